// IEEE half floats, for RGBAh buffers and the preview cache.
#pragma once

#include <cstdint>
#include <cstring>

namespace kv::img {

extern const float* const kHalfToFloat;  // 65536 entries, filled at start-up
inline float halfToFloat(uint16_t h) { return kHalfToFloat[h]; }

inline uint16_t floatToHalf(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t absx = x & 0x7fffffffu;
  if (absx >= 0x7f800000u) return uint16_t(sign | (absx > 0x7f800000u ? 0x7e00u : 0x7c00u));  // NaN, inf
  if (absx >= 0x477ff000u) return uint16_t(sign | 0x7c00u);                                    // overflow
  if (absx < 0x38800000u) {                                                                   // subnormal
    if (absx < 0x33000000u) return uint16_t(sign);
    const uint32_t mant = (absx & 0x7fffffu) | 0x800000u;
    const int shift = 126 - int(absx >> 23);  // half subnormals count units of 2^-24
    uint32_t v = mant >> shift;
    const uint32_t rem = mant & ((1u << shift) - 1);
    const uint32_t half = 1u << (shift - 1);
    if (rem > half || (rem == half && (v & 1))) ++v;
    return uint16_t(sign | v);
  }
  uint32_t v = ((absx - 0x38000000u) >> 13);
  const uint32_t rem = absx & 0x1fffu;
  if (rem > 0x1000u || (rem == 0x1000u && (v & 1))) ++v;  // round to nearest even
  return uint16_t(sign | v);
}

}  // namespace kv::img
