// The orientation of image 0 from a few small reads where the layout allows it: the first
// directory of a TIFF structure (TIFF files and the TIFF-based RAW files) and the EXIF segment of a
// JPEG. Files are read, never mapped, so knowing the orientation of a large file must not cost
// reading all of it; other layouts are read whole by the caller.
#include "engine/platform/imageio/QuickOrientation.hpp"

#include <unistd.h>

#include <cstring>
#include <vector>

#include "engine/platform/RegularFile.hpp"

namespace kv::imageio::detail {
namespace {

struct Reader {
  int fd;
  uint64_t size;
  bool read(uint64_t at, void* out, size_t n) const { return at <= size && n <= size - at && readFully(fd, out, n, at); }
};

uint32_t get(const uint8_t* p, int n, bool little) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint32_t(p[little ? i : n - 1 - i]) << (little ? 8 * i : 8 * (n - 1 - i));
  return v;
}

// Tag 274 of the first directory of the TIFF structure at `base`; unknown when the structure or
// the entry is of a kind the full reader may read otherwise.
QuickOrientation tiffOrientation(const Reader& r, uint64_t base, uint64_t end) {
  uint8_t head[8];
  if (end < base + 8 || !r.read(base, head, 8)) return {};
  const bool little = head[0] == 'I' && head[1] == 'I';
  if (!little && !(head[0] == 'M' && head[1] == 'M')) return {};
  if (get(head + 2, 2, little) != 42) return {};
  const uint64_t ifd = base + get(head + 4, 4, little);
  uint8_t countBytes[2];
  if (ifd + 2 > end || !r.read(ifd, countBytes, 2)) return {};
  const uint32_t count = get(countBytes, 2, little);
  if (count == 0 || ifd + 2 + uint64_t(count) * 12 > end) return {};
  std::vector<uint8_t> entries(size_t(count) * 12);
  if (!r.read(ifd + 2, entries.data(), entries.size())) return {};
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = entries.data() + size_t(i) * 12;
    if (get(e, 2, little) != 274) continue;
    const uint32_t type = get(e + 2, 2, little), n = get(e + 4, 4, little);
    if (n != 1 || (type != 3 && type != 4)) return {};
    return {true, int64_t(get(e + 8, type == 3 ? 2 : 4, little))};
  }
  return {true, std::nullopt};
}

// The first EXIF segment before the image data; none means no orientation.
QuickOrientation jpegOrientation(const Reader& r) {
  uint64_t at = 2;
  for (int segments = 0; segments < 4096; ++segments) {
    uint8_t m[4];
    if (!r.read(at, m, 4) || m[0] != 0xFF) return {};
    const int marker = m[1];
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01 || marker == 0xFF) return {};
    if (marker == 0xDA || marker == 0xD9) return {true, std::nullopt};  // image data: no EXIF before it
    const uint32_t length = get(m + 2, 2, false);
    if (length < 2) return {};
    if (marker == 0xE1 && length >= 2 + 6 + 8) {
      uint8_t id[6];
      if (!r.read(at + 4, id, 6)) return {};
      if (std::memcmp(id, "Exif\0\0", 6) == 0) return tiffOrientation(r, at + 10, at + 2 + length);
    }
    at += 2 + uint64_t(length);
  }
  return {};
}

}  // namespace

QuickOrientation quickOrientation(const std::string& path) {
  FileStamp stamp;
  const int fd = openRegularFile(path, &stamp);
  if (fd < 0) return {};
  const Reader r{fd, uint64_t(stamp.size)};
  uint8_t magic[2];
  QuickOrientation q;
  if (r.read(0, magic, 2)) {
    if ((magic[0] == 'I' && magic[1] == 'I') || (magic[0] == 'M' && magic[1] == 'M')) q = tiffOrientation(r, 0, r.size);
    else if (magic[0] == 0xFF && magic[1] == 0xD8) q = jpegOrientation(r);
  }
  ::close(fd);
  return q;
}

}  // namespace kv::imageio::detail
