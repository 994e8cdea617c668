// What the noise kernels share: logs of a pixel, its level, the modelled noise at a level, and the
// usual smoothstep and mix, in float32 forms the compiler can vectorise.
#pragma once

#include <cmath>

#include "engine/convert/NegativeKernelVecMath.hpp"

namespace kv::noise {

inline constexpr float kLn2 = 0.69314718055994531f;
inline constexpr float kLog2e = 1.4426950408889634f;
inline constexpr float kFloor = 1e-5f;  // darkest value taken into the log

// ln(max(v, 1e-5)).
KV_KERNEL_INLINE float logv(float v) { return vmath::log2v(v > kFloor ? v : kFloor) * kLn2; }
KV_KERNEL_INLINE float expv(float x) { return vmath::exp2v(x * kLog2e); }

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

KV_KERNEL_INLINE float mix(float a, float b, float t) { return a + (b - a) * t; }

}  // namespace kv::noise
