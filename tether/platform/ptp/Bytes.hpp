// Byte buffers and little-endian writing, PTP's byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvt::ptp {

using Bytes = std::vector<uint8_t>;

inline void putU8(Bytes& b, uint8_t v) { b.push_back(v); }
inline void putU16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void putU32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void putU64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline uint16_t getU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t getU32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void setU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// A PTP string: u8 count of UTF-16 units with the terminating NUL, then the units. Longer texts are
// cut to 254 units so the count and its NUL still fit.
void putString(Bytes& b, const std::string& utf8);
// The UTF-16 code units of a UTF-8 text (malformed bytes become U+FFFD).
std::vector<uint16_t> utf16UnitsOf(const std::string& utf8);

// Two lower-case hex digits a byte, no separators; at most `limit` bytes.
std::string hexBytes(const uint8_t* data, size_t n, size_t limit = SIZE_MAX);
inline std::string hexBytes(const Bytes& b, size_t limit = SIZE_MAX) {
  return hexBytes(b.data(), b.size(), limit);
}
// "0x%04x" and "0x%08x".
std::string hex16(uint16_t v);
std::string hex32(uint32_t v);

}  // namespace kvt::ptp
