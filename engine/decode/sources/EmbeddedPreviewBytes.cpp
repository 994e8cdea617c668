#include "engine/decode/sources/EmbeddedPreviewBytes.hpp"

namespace kv::embedded {

std::optional<JpegFrameSize> jpegFrameSize(const uint8_t* data, size_t size) {
  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return std::nullopt;
  const ByteView v(data, size, true);
  uint64_t pos = 2;
  // Real files hold a handful of segments before the frame header; the bound keeps a hostile span
  // from costing more than a glance.
  for (int segments = 0; segments < 4096; ++segments) {
    while (pos < size && data[pos] == 0xFF && pos + 1 < size && data[pos + 1] == 0xFF) ++pos;  // fill bytes
    if (!v.has(pos, 2) || data[pos] != 0xFF) return std::nullopt;
    const uint8_t marker = data[pos + 1];
    pos += 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA || marker == 0x00) return std::nullopt;
    const auto length = v.u16(pos);
    if (!length || *length < 2 || !v.has(pos, *length)) return std::nullopt;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (marker == 0xC3 || marker == 0xC7 || marker == 0xCB || marker == 0xCF) return std::nullopt;
      if (*length < 8) return std::nullopt;
      const auto h = v.u16(pos + 3), w = v.u16(pos + 5);
      if (!h || !w || *h == 0 || *w == 0) return std::nullopt;
      return JpegFrameSize{int(*w), int(*h)};
    }
    pos += *length;
  }
  return std::nullopt;
}

}  // namespace kv::embedded
