// Branch-free float32 log2, exp2 and pow that the compiler can vectorise (the C library's cannot be
// without -ffast-math). Accurate to a few units in the last place over the kernel's ranges:
// exp2 by a degree-7 polynomial on [-0.5, 0.5], log2 by the atanh series on [0.707, 1.414].
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

// The kernel's loops only vectorise when these are inlined into them.
#define KV_KERNEL_INLINE inline __attribute__((always_inline))
// The loops that drive them are built for AVX-512, AVX2 and the baseline on x86-64, and the
// processor picks at load time (measured on the conversion kernel: AVX2 ~2.5x the baseline,
// AVX-512 another ~1.4x).
// Not under ThreadSanitizer: it instruments the clones' resolver, which runs before its runtime is up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define KV_KERNEL_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default"), optimize("no-trapping-math")))
#else
#define KV_KERNEL_CLONES
#endif

namespace kv::vmath {

// floor by the 2^23 rounding trick (round to nearest, then step down): selects and arithmetic
// only, so it vectorises on every target. Floats from 2^23 on are already whole.
KV_KERNEL_INLINE float floorv(float x) {
  const float big = 8388608.0f;
  const float ax = x < 0.0f ? -x : x;
  float r = (ax + big) - big;
  r = x < 0.0f ? -r : r;
  r = r > x ? r - 1.0f : r;
  return ax < big ? r : x;
}

KV_KERNEL_INLINE float exp2v(float x) {
  const float xc = x > 127.99f ? 127.99f : (x < -126.0f ? -126.0f : x);
  const float n = floorv(xc + 0.5f);
  const float f = xc - n;
  // Taylor series of 2^f = e^(f ln 2); the eighth term is below 5e-9 for |f| <= 0.5.
  float p = 1.5252733804059841e-05f;
  p = p * f + 1.5403530393381609e-04f;
  p = p * f + 1.3333558146428443e-03f;
  p = p * f + 9.6181291076284772e-03f;
  p = p * f + 5.5504108664821580e-02f;
  p = p * f + 2.4022650695910071e-01f;
  p = p * f + 6.9314718055994531e-01f;
  p = p * f + 1.0f;
  const float r = std::bit_cast<float>(std::bit_cast<int32_t>(p) + (int32_t(n) << 23));
  float out = x < -126.0f ? 0.0f : r;
  out = x >= 128.0f ? std::numeric_limits<float>::infinity() : out;
  return x != x ? x : out;
}

KV_KERNEL_INLINE float log2v(float x) {
  const int32_t bits = std::bit_cast<int32_t>(x);
  int32_t e = ((bits >> 23) & 0xff) - 127;
  float m = std::bit_cast<float>((bits & 0x007fffff) | 0x3f800000);
  const bool high = m > 1.41421356f;
  m = high ? m * 0.5f : m;
  e = high ? e + 1 : e;
  const float t = (m - 1.0f) / (m + 1.0f);
  const float t2 = t * t;
  // ln m = 2 atanh t; |t| <= 0.1716, so the series to t^9 is exact to float precision.
  float s = 1.0f / 9.0f;
  s = s * t2 + 1.0f / 7.0f;
  s = s * t2 + 1.0f / 5.0f;
  s = s * t2 + 1.0f / 3.0f;
  s = s * t2 + 1.0f;
  const float lnm = 2.0f * t * s;
  float r = float(e) + lnm * 1.4426950408889634f;
  r = x == std::numeric_limits<float>::infinity() ? x : r;
  r = x > 0.0f ? r : (x == 0.0f ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN());
  return x != x ? x : r;
}

// x >= 0 (0 gives 0 for y > 0).
KV_KERNEL_INLINE float powv(float x, float y) { return exp2v(y * log2v(x)); }
KV_KERNEL_INLINE float log10v(float x) { return log2v(x) * 0.30102999566398120f; }
KV_KERNEL_INLINE float exp10v(float x) { return exp2v(x * 3.3219280948873623f); }

}  // namespace kv::vmath
