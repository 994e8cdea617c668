/*
 * Lets decoders start at a later restart interval of a sequential JPEG without copying its
 * entropy-coded data. One pass over the headers and the scan records where each interval starts,
 * and gives nothing for any layout it does not expect. The band functions only read that map, so
 * threads can share it. The spans they return point into the file, the band's header and the
 * static code table, so file and header must outlive the decoding.
 */
#include "engine/platform/imageio/JpegRestartBands.hpp"

#include <cstring>

namespace kv::imageio::detail {
namespace {

constexpr uint8_t kSOF0 = 0xC0, kSOF1 = 0xC1, kDHT = 0xC4, kSOI = 0xD8, kEOI = 0xD9, kSOS = 0xDA;
constexpr uint8_t kRST0 = 0xD0, kRST7 = 0xD7, kAPP0 = 0xE0, kAPP14 = 0xEE, kCOM = 0xFE;

bool isFrame(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != kDHT && m != 0xC8 && m != 0xCC; }

// Markers that only carry metadata: the bands' decoders read none of them. APP0 (JFIF) and APP14
// (Adobe) stay, as they decide the colour transform.
bool isMetadata(uint8_t m) { return (m > kAPP0 && m <= 0xEF && m != kAPP14) || m == kCOM; }

const uint8_t kRestartCodes[8] = {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7};

}  // namespace

std::optional<JpegRestartMap> mapJpegRestarts(const uint8_t* data, size_t size, size_t entropyStart,
                                              size_t intervals) {
  if (size < 4 || data[0] != 0xFF || data[1] != kSOI || intervals == 0) return std::nullopt;
  JpegRestartMap map;
  map.header = {0xFF, kSOI};
  bool sawFrame = false;
  size_t pos = 2;
  for (;;) {
    if (pos >= size || data[pos] != 0xFF) return std::nullopt;
    while (pos < size && data[pos] == 0xFF) ++pos;  // fill bytes
    if (pos + 2 >= size) return std::nullopt;
    const uint8_t m = data[pos];
    if ((m >= kRST0 && m <= kRST7) || m == kSOI || m == kEOI || m == 0x01 || m == 0x00) return std::nullopt;
    const size_t length = size_t(data[pos + 1]) << 8 | data[pos + 2];
    if (length < 2 || length > size - pos - 1) return std::nullopt;
    const uint8_t* segment = data + pos - 1;  // from its 0xFF
    const size_t bytes = length + 2;
    if (isFrame(m)) {
      if ((m != kSOF0 && m != kSOF1) || sawFrame || length < 8) return std::nullopt;
      sawFrame = true;
      // The height follows the marker (2 bytes), the length (2) and the precision (1). Taken
      // before the segment is appended, this is an offset into the copied header, not the file.
      map.heightAt = map.header.size() + 5;
    }
    if (!isMetadata(m)) map.header.insert(map.header.end(), segment, segment + bytes);
    pos += length + 1;
    if (m == kSOS) break;
  }
  if (!sawFrame || pos != entropyStart) return std::nullopt;

  map.starts.push_back(pos);
  for (;;) {
    const void* hit = std::memchr(data + pos, 0xFF, size - pos);
    if (!hit) return std::nullopt;
    const size_t at = size_t(static_cast<const uint8_t*>(hit) - data);
    if (at + 1 >= size) return std::nullopt;
    const uint8_t next = data[at + 1];
    if (next == 0x00) {  // a stuffed 0xFF
      pos = at + 2;
      continue;
    }
    if (next == kEOI) {
      map.end = at;
      break;
    }
    // Markers must cycle in order: with one start known RST0 is due, with nine RST0 again. A lost
    // or swapped marker ends the mapping.
    if (next != kRestartCodes[(map.starts.size() - 1) & 7]) return std::nullopt;
    map.starts.push_back(at + 2);
    pos = at + 2;
    if (map.starts.size() > intervals) return std::nullopt;
  }
  if (map.starts.size() != intervals) return std::nullopt;
  return map;
}

std::vector<uint8_t> jpegBandHeader(const JpegRestartMap& map, int height) {
  std::vector<uint8_t> h = map.header;
  // Big-endian, so 3000 becomes 0x0B 0xB8; the height must fit 16 bits.
  h[map.heightAt] = uint8_t(height >> 8);
  h[map.heightAt + 1] = uint8_t(height);
  return h;
}

// A decoder expects RST0 after its first interval, so codes count from `first`: with first = 5,
// the file's RST5 is replaced by RST0.
std::vector<JpegSpan> jpegBandStream(const uint8_t* data, const JpegRestartMap& map,
                                     const std::vector<uint8_t>& header, size_t first) {
  std::vector<JpegSpan> spans;
  spans.reserve(2 * (map.starts.size() - first) + 1);
  spans.push_back({header.data(), header.size()});
  for (size_t i = first; i + 1 < map.starts.size(); ++i) {
    // Up to and with the marker's 0xFF; its code byte renumbered.
    spans.push_back({data + map.starts[i], map.starts[i + 1] - 1 - map.starts[i]});
    spans.push_back({&kRestartCodes[(i - first) & 7], 1});
  }
  // The last interval has no restart marker after it; the 2 takes in the EOI.
  spans.push_back({data + map.starts.back(), map.end + 2 - map.starts.back()});
  return spans;
}

}  // namespace kv::imageio::detail
