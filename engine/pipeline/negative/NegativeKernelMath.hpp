// Small float32 vector maths shared by the conversion kernel and its edit stage: an RGB triple and
// the shading-language helpers (smoothstep, mix, clamp, sRGB transfer) the kernel is written in.
#pragma once

#include <algorithm>
#include <cmath>

namespace kv::kmath {

// An aggregate with no default values: a plain F3 declaration leaves the channels uninitialised.
struct F3 {
  float r, g, b;
};

// The operators work channel by channel; a scalar operand is applied to the three channels alike.
inline F3 operator+(F3 a, F3 b) { return {a.r + b.r, a.g + b.g, a.b + b.b}; }
inline F3 operator-(F3 a, F3 b) { return {a.r - b.r, a.g - b.g, a.b - b.b}; }
inline F3 operator*(F3 a, F3 b) { return {a.r * b.r, a.g * b.g, a.b * b.b}; }
inline F3 operator/(F3 a, F3 b) { return {a.r / b.r, a.g / b.g, a.b / b.b}; }
inline F3 operator+(F3 a, float s) { return {a.r + s, a.g + s, a.b + s}; }
inline F3 operator-(F3 a, float s) { return {a.r - s, a.g - s, a.b - s}; }
inline F3 operator*(F3 a, float s) { return {a.r * s, a.g * s, a.b * s}; }
inline F3 operator/(F3 a, float s) { return {a.r / s, a.g / s, a.b / s}; }
inline F3 operator+(float s, F3 a) { return {s + a.r, s + a.g, s + a.b}; }
inline F3 operator-(float s, F3 a) { return {s - a.r, s - a.g, s - a.b}; }
inline F3 operator*(float s, F3 a) { return {s * a.r, s * a.g, s * a.b}; }
inline F3 operator/(float s, F3 a) { return {s / a.r, s / a.g, s / a.b}; }
inline F3 splat(float s) { return {s, s, s}; }

// Shading-language min/max: the second operand wins when the first is not a number.
inline float fmaxf_(float a, float b) { return a > b ? a : b; }
inline float fminf_(float a, float b) { return a < b ? a : b; }
inline float fabsf_(float a) { return a < 0.0f ? -a : a; }
// A NaN x comes out as lo, because the inner maximum picks its second operand.
inline float clampf(float x, float lo, float hi) { return fminf_(fmaxf_(x, lo), hi); }
// Also replaces a NaN channel by s.
inline F3 max3(F3 a, float s) { return {fmaxf_(a.r, s), fmaxf_(a.g, s), fmaxf_(a.b, s)}; }
inline F3 max3(F3 a, F3 b) { return {fmaxf_(a.r, b.r), fmaxf_(a.g, b.g), fmaxf_(a.b, b.b)}; }
inline F3 min3(F3 a, float s) { return {fminf_(a.r, s), fminf_(a.g, s), fminf_(a.b, s)}; }
inline F3 clamp3(F3 a, float lo, float hi) { return {clampf(a.r, lo, hi), clampf(a.g, lo, hi), clampf(a.b, lo, hi)}; }
inline float largest(F3 a) { return fmaxf_(fmaxf_(a.r, a.g), a.b); }
inline float smallest(F3 a) { return fminf_(fminf_(a.r, a.g), a.b); }

// t is not clamped, so values outside 0 to 1 extrapolate.
inline float mixf(float a, float b, float t) { return a + (b - a) * t; }
inline F3 mix3(F3 a, F3 b, float t) { return a + (b - a) * t; }
// Needs e0 != e1. A quarter of the way along the ramp gives 0.0625 * 2.5 = 0.156.
inline float smoothstepf(float e0, float e1, float x) {
  const float t = clampf((x - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}
// Wraps negatives upwards: -0.25 gives 0.75.
inline float fractf(float x) { return x - std::floor(x); }

// The weights sum to 1, so a grey keeps its value and adding the same amount to each channel
// shifts luma by that amount. Several steps restore luma on this basis.
inline float luma709(F3 v) { return 0.2126f * v.r + 0.7152f * v.g + 0.0722f * v.b; }
// These weights also sum to 1.
inline float lumaROMM(F3 v) { return 0.2880402f * v.r + 0.7118741f * v.g + 0.0000857f * v.b; }

// Negative input takes the linear branch, so pow does not see a negative base.
inline float srgbEncode(float x) {
  return x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f;
}
// The threshold is the encoder's, seen from the other side: 0.0031308 * 12.92 is about 0.04045.
inline float srgbDecode(float y) {
  return y <= 0.04045f ? y / 12.92f : std::pow((y + 0.055f) / 1.055f, 2.4f);
}
inline F3 srgbEncode3(F3 v) { return {srgbEncode(v.r), srgbEncode(v.g), srgbEncode(v.b)}; }
inline F3 srgbDecode3(F3 v) { return {srgbDecode(v.r), srgbDecode(v.g), srgbDecode(v.b)}; }

}  // namespace kv::kmath
