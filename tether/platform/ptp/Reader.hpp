// A little-endian reader over PTP data that never fails: a byte past the end reads as 0 and the
// offset still advances, so a truncated dataset gives zero or empty fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tether/platform/ptp/Bytes.hpp"

namespace kvt::ptp {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : d_(data), n_(size) {}
  explicit Reader(const Bytes& b) : d_(b.data()), n_(b.size()) {}

  uint8_t u8() {
    const uint8_t v = o_ < n_ ? d_[o_] : 0;
    ++o_;
    return v;
  }
  uint16_t u16() { return uint16_t(u8() | (u8() << 8)); }
  uint32_t u32() { return uint32_t(u16()) | (uint32_t(u16()) << 16); }
  uint64_t u64() { return uint64_t(u32()) | (uint64_t(u32()) << 32); }
  // A PTP string: u8 unit count (NUL included), the UTF-16 units; trailing zero units dropped.
  std::string string();

  size_t offset() const { return o_; }
  void seek(size_t o) { o_ = o; }
  void skip(size_t n) { o_ += n; }
  size_t remaining() const { return o_ < n_ ? n_ - o_ : 0; }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t o_ = 0;
};

// UTF-16 code units to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf16ToUtf8(const uint16_t* units, size_t n);

}  // namespace kvt::ptp
