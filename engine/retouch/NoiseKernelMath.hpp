// What the noise kernels share: logs of a pixel, its level, the modelled noise at a level, and the
// usual smoothstep and mix, in float32 forms the compiler can vectorise.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "engine/pipeline/negative/NegativeKernelVecMath.hpp"

namespace kv::noise {

inline constexpr float kLn2 = 0.69314718055994531f;
inline constexpr float kLog2e = 1.4426950408889634f;
inline constexpr float kFloor = 1e-5f;  // darkest value taken into the log

// ln(max(v, 1e-5)).
KV_KERNEL_INLINE float logv(float v) { return vmath::log2v(v > kFloor ? v : kFloor) * kLn2; }
KV_KERNEL_INLINE float expv(float x) { return vmath::exp2v(x * kLog2e); }

// 2^x for the weights, x ≤ 0: no infinities or NaN to look after and a shorter polynomial than
// exp2v's (interpolating at Chebyshev nodes, relative error below 2e-7), as the weights take most
// of the kernels' time (~10 % less than exp2v).
KV_KERNEL_INLINE float weight2(float x) {
  const float xc = x < -126.0f ? -126.0f : x;
  const float n = vmath::floorv(xc + 0.5f);
  const float f = xc - n;  // in [−0.5, 0.5]
  const float p =
      1.0000000754548972f +
      f * (0.6931471880262287f +
           f * (0.24022107485308208f + f * (0.05550357114219461f + f * (0.009676031918326564f + f * 0.0013390863364533504f))));
  const float r = std::bit_cast<float>(std::bit_cast<int32_t>(p) + (int32_t(n) << 23));
  return x < -126.0f ? 0.0f : r;
}

// The level of a pixel: the mean of its three logs.
KV_KERNEL_INLINE float level(const float* p) { return (logv(p[0]) + logv(p[1]) + logv(p[2])) * (1.0f / 3.0f); }

// Noise standard deviation at level d of the model c0 + c1·x + c2·x², x = exp(−d).
KV_KERNEL_INLINE float sigmaAt(float d, const float m[3]) {
  const float x = expv(-d);
  const float v = m[0] + m[1] * x + m[2] * x * x;
  return std::sqrt(v > 1e-8f ? v : 1e-8f);
}

KV_KERNEL_INLINE float smoothstep(float a, float b, float v) {
  float t = (v - a) / (b - a);
  t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
  return t * t * (3.0f - 2.0f * t);
}

// Plain selects: std::fmax is a library call that keeps a loop scalar.
KV_KERNEL_INLINE float maxf(float a, float b) { return a > b ? a : b; }

KV_KERNEL_INLINE float mix(float a, float b, float t) { return a + (b - a) * t; }

}  // namespace kv::noise
