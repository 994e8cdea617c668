/*
 * Decodes all 65536 half bit patterns into a table during static initialisation. Static
 * initialisers in other source files may run earlier and must not rely on it.
 */
#include "engine/platform/image/Half.hpp"


namespace kv::img {

namespace {

float decodeHalf(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1fu;
  uint32_t mant = h & 0x3ffu;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // Each shift towards the implicit leading bit lowers the exponent. A mantissa of 1 takes ten
      // shifts, 113 down to 103, giving 2^-24.
      exp = 127 - 15 + 1;
      while (!(mant & 0x400u)) {
        mant <<= 1;
        --exp;
      }
      mant &= 0x3ffu;
      bits = sign | (exp << 23) | (mant << 13);
    }
  } else if (exp == 31) {
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace

namespace {
const float* buildTable() {
  static float t[65536];
  for (uint32_t i = 0; i < 65536; ++i) t[i] = decodeHalf(uint16_t(i));
  return t;
}
}  // namespace

const float* const kHalfToFloat = buildTable();

}  // namespace kv::img
