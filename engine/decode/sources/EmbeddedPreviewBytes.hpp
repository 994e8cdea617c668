// Bounded reading of untrusted file bytes for the embedded-preview readers: every read is checked
// against the end and gives nothing past it; numbers in the byte order the caller names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kv::embedded {

class ByteView {
 public:
  ByteView(const uint8_t* data, size_t size, bool bigEndian = false)
      : data_(data), size_(size), big_(bigEndian) {}

  size_t size() const { return size_; }
  const uint8_t* data() const { return data_; }
  bool has(uint64_t offset, uint64_t length) const { return offset <= size_ && length <= size_ - offset; }

  std::optional<uint16_t> u16(uint64_t offset) const {
    if (!has(offset, 2)) return std::nullopt;
    const uint8_t* p = data_ + offset;
    return big_ ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
  }
  std::optional<uint32_t> u32(uint64_t offset) const {
    if (!has(offset, 4)) return std::nullopt;
    const uint8_t* p = data_ + offset;
    return big_ ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
  }

 private:
  const uint8_t* data_;
  size_t size_;
  bool big_;
};

// Pixel size a JPEG's frame header declares, read from the markers before its first scan; nothing
// when the bytes do not start with FF D8, the header is damaged, the frame has a side of 0 or is
// lossless (sensor data, not a picture).
struct JpegFrameSize {
  int width = 0, height = 0;
  uint64_t area() const { return uint64_t(width) * uint64_t(height); }
};
std::optional<JpegFrameSize> jpegFrameSize(const uint8_t* data, size_t size);

}  // namespace kv::embedded
