#include "engine/platform/imageio/JpegRestartSplice.hpp"

namespace kv::imageio::detail {
namespace {

struct Layout {
  size_t sofHeight = 0;  // offset of the frame's height field
  size_t scanHeaderEnd = 0;  // first byte of the entropy-coded data
  size_t sosStart = 0;   // the SOS marker
};

// Walks the marker segments from SOI to the first SOS.
std::optional<Layout> layoutOf(const JpegStrip& s) {
  const uint8_t* d = s.data;
  if (!d || s.size < 4 || d[0] != 0xFF || d[1] != 0xD8) return std::nullopt;
  if (d[s.size - 2] != 0xFF || d[s.size - 1] != 0xD9) return std::nullopt;
  Layout l;
  size_t p = 2;
  while (p + 4 <= s.size) {
    if (d[p] != 0xFF) return std::nullopt;
    const uint8_t m = d[p + 1];
    const size_t len = size_t(d[p + 2]) << 8 | d[p + 3];
    if (len < 2 || p + 2 + len > s.size) return std::nullopt;
    if (m == 0xC0) {  // baseline frame only
      if (len < 8) return std::nullopt;
      l.sofHeight = p + 5;
    } else if (m == 0xC1 || m == 0xC2 || m == 0xC3 || m == 0xDD) {
      return std::nullopt;  // not a plain baseline strip, or one with restarts of its own
    } else if (m == 0xDA) {
      if (!l.sofHeight) return std::nullopt;
      l.sosStart = p;
      l.scanHeaderEnd = p + 2 + len;
      return l.scanHeaderEnd <= s.size - 2 ? std::optional<Layout>(l) : std::nullopt;
    }
    p += 2 + len;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<uint8_t>> joinJpegStrips(const std::vector<JpegStrip>& strips, int fullHeight,
                                                   unsigned mcusPerStrip) {
  if (strips.empty() || fullHeight <= 0 || fullHeight > 65535 || mcusPerStrip == 0 || mcusPerStrip > 65535)
    return std::nullopt;
  std::vector<Layout> layouts;
  size_t total = 6;  // DRI
  for (const JpegStrip& s : strips) {
    const auto l = layoutOf(s);
    if (!l) return std::nullopt;
    layouts.push_back(*l);
    total += s.size - l->scanHeaderEnd + 2;
  }
  const JpegStrip& first = strips.front();
  const Layout& fl = layouts.front();
  std::vector<uint8_t> out;
  out.reserve(total + fl.scanHeaderEnd);
  out.insert(out.end(), first.data, first.data + fl.sosStart);
  out[fl.sofHeight] = uint8_t(fullHeight >> 8);
  out[fl.sofHeight + 1] = uint8_t(fullHeight);
  const uint8_t dri[6] = {0xFF, 0xDD, 0x00, 0x04, uint8_t(mcusPerStrip >> 8), uint8_t(mcusPerStrip)};
  out.insert(out.end(), dri, dri + 6);
  out.insert(out.end(), first.data + fl.sosStart, first.data + fl.scanHeaderEnd);
  for (size_t i = 0; i < strips.size(); ++i) {
    if (i > 0) {
      out.push_back(0xFF);
      out.push_back(uint8_t(0xD0 + (i - 1) % 8));
    }
    // Each strip's data ends byte-aligned with one-bits, as a restart interval must.
    const JpegStrip& s = strips[i];
    out.insert(out.end(), s.data + layouts[i].scanHeaderEnd, s.data + s.size - 2);
  }
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

}  // namespace kv::imageio::detail
