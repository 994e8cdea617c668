// The global edits that negativeToPositive runs between the tone response and the gamut step:
// exposure, basic tone controls, contrast, layered CMY/RGB balance, white and channel balance,
// three-way colour grading, HSL mixer and saturation. Each operation is a pure per-pixel function
// of prepared uniforms; an operation whose sliders are all 0 is switched off once, in prepare.
#pragma once

#include "engine/pipeline/negative/NegativeKernelArguments.hpp"
#include "engine/pipeline/negative/NegativeKernelMath.hpp"
#include "engine/pipeline/negative/NegativeKernelVecMath.hpp"

namespace kv {

struct EditUniforms {
  bool exposure = false;
  float exposureGain = 1, exposureGainMinus1 = 0;  // g = exp2(exposure), g - 1
  bool tone = false;
  float highlights = 0, shadows = 0, blacks = 0;
  float whitesScale = 1;  // 1 / max(1 - whites * 0.22, 0.50)
  float blacksLift = 0;   // blacks * 0.12 when blacks >= 0
  float blacksP = 0, blacksInvDivisor = 1;  // p = -blacks * 0.12 and 1 / max(1 - p, 0.001) otherwise
  bool contrast = false;
  float contrastSlope = 1;
  bool layered = false;
  kmath::F3 layerShadow{0, 0, 0}, layerMidtone{0, 0, 0}, layerHighlight{0, 0, 0};
  kmath::F3 balance{1, 1, 1};  // white balance and channel balance gains
  bool grading = false;
  kmath::F3 gradeShadow{0, 0, 0}, gradeMidtone{0, 0, 0}, gradeHighlight{0, 0, 0};
  bool hslBands = false;  // some band of the HSL mixer is not 0
  float hslHue[8] = {}, hslSaturation[8] = {}, hslLuminance[8] = {};
  float saturationMix = 1;  // 1 + saturation
};

EditUniforms prepareEditUniforms(const NegativeKernelArguments& a);

namespace edit {

using kmath::F3;
using kmath::fmaxf_;
using kmath::fminf_;
using kmath::clampf;

// smoothstep with the edge difference folded into a constant reciprocal.
KV_KERNEL_INLINE float smooth(float e0, float e1, float x) {
  const float t = clampf((x - e0) * (1.0f / (e1 - e0)), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}
KV_KERNEL_INLINE float encode(float x) { return x <= 0.0031308f ? 12.92f * x : 1.055f * vmath::powv(x, 1.0f / 2.4f) - 0.055f; }
KV_KERNEL_INLINE float decode(float y) {
  return y <= 0.04045f ? y * (1.0f / 12.92f) : vmath::powv((y + 0.055f) * (1.0f / 1.055f), 2.4f);
}
KV_KERNEL_INLINE F3 exp2_3(F3 v) { return {vmath::exp2v(v.r), vmath::exp2v(v.g), vmath::exp2v(v.b)}; }
KV_KERNEL_INLINE F3 select(bool c, F3 a, F3 b) { return {c ? a.r : b.r, c ? a.g : b.g, c ? a.b : b.b}; }

KV_KERNEL_INLINE F3 exposurePixel(const EditUniforms& u, F3 value) {
  const float Y = kmath::luma709(kmath::max3(value, 0.0f));
  const float b = clampf(Y, 0.0f, 1.0f);
  float m = u.exposureGain * b / fmaxf_(1.0f + u.exposureGainMinus1 * b, 0.000001f);
  m = Y > 1.0f ? m + (Y - 1.0f) : m;
  return select(Y <= 0.000001f, value, value * (m / Y));
}

KV_KERNEL_INLINE float toneLuma(const EditUniforms& u, float p) {
  float v = fmaxf_(p, 0.0f);
  const float s = clampf(v, 0.0f, 1.0f);
  v += u.shadows * (1.0f - smooth(0.12f, 0.52f, s)) * s * (1.0f - s) * 0.70f;
  v = fmaxf_(v, 0.0f);
  const float h = clampf(v, 0.0f, 1.0f);
  v += u.highlights * smooth(0.48f, 0.88f, h) * h * (1.0f - h) * 0.70f;
  v = fmaxf_(v, 0.0f);
  const float w = smooth(0.70f, 0.96f, clampf(v, 0.0f, 1.0f));
  v = kmath::mixf(v, v * u.whitesScale, w);
  const float k = 1.0f - smooth(0.04f, 0.35f, clampf(v, 0.0f, 1.0f));
  const float target = u.blacks >= 0.0f ? v + (1.0f - v) * u.blacksLift : (v - u.blacksP) * u.blacksInvDivisor;
  return fmaxf_(kmath::mixf(v, target, k), 0.0f);
}

KV_KERNEL_INLINE F3 tonePixel(const EditUniforms& u, F3 value) {
  const float Y = kmath::luma709(kmath::max3(value, 0.0f));
  const float m = decode(toneLuma(u, encode(Y)));
  return select(Y <= 0.000001f, kmath::splat(m), value * m / Y);
}

KV_KERNEL_INLINE F3 contrastPixel(const EditUniforms& u, F3 value) {
  const float Y = kmath::luma709(kmath::max3(value, 0.0f));
  const float P = encode(Y);
  const float b = clampf(P, 0.0f, 1.0f);
  const float lo = vmath::powv(fmaxf_(b, 0.000001f), u.contrastSlope);
  const float hi = vmath::powv(fmaxf_(1.0f - b, 0.000001f), u.contrastSlope);
  float m = lo / fmaxf_(lo + hi, 0.000001f);
  m = P > 1.0f ? m + (P - 1.0f) : m;
  return select(Y <= 0.000001f, value, value * (decode(m) / Y));
}

KV_KERNEL_INLINE F3 layeredPixel(const EditUniforms& u, F3 value) {
  const float Y = kmath::luma709(value);
  const float ws = 1.0f - smooth(0.14f, 0.52f, Y);
  const float wh = smooth(0.48f, 0.86f, Y);
  const float wm = fmaxf_(1.0f - ws - wh, 0.0f);
  const F3 x = u.layerShadow * ws + u.layerMidtone * wm + u.layerHighlight * wh;
  F3 opponent{x.r - 0.5f * x.g - 0.5f * x.b, -0.5f * x.r + x.g - 0.5f * x.b, -0.5f * x.r - 0.5f * x.g + x.b};
  opponent = opponent - kmath::luma709(opponent);
  F3 balanced = value * exp2_3(opponent * 0.55f);
  balanced = balanced * (Y / fmaxf_(kmath::luma709(balanced), 0.000001f));
  const F3 delta = balanced - Y;
  float g = 1.0f;
  g = delta.r > 0.0f ? fminf_(g, (1.0f - Y) / delta.r) : (delta.r < 0.0f ? fminf_(g, Y / -delta.r) : g);
  g = delta.g > 0.0f ? fminf_(g, (1.0f - Y) / delta.g) : (delta.g < 0.0f ? fminf_(g, Y / -delta.g) : g);
  g = delta.b > 0.0f ? fminf_(g, (1.0f - Y) / delta.b) : (delta.b < 0.0f ? fminf_(g, Y / -delta.b) : g);
  return Y + delta * clampf(g, 0.0f, 1.0f);
}

KV_KERNEL_INLINE F3 gradingPixel(const EditUniforms& u, F3 value) {
  const float L = kmath::luma709(value);
  const float ws = 1.0f - smooth(0.0f, 0.55f, L);
  const float wh = smooth(0.45f, 1.0f, L);
  const float wm = clampf(smooth(0.0f, 0.5f, L) * (1.0f - smooth(0.5f, 1.0f, L)) * 1.6f, 0.0f, 1.0f);
  return value * exp2_3(u.gradeShadow * ws + u.gradeMidtone * wm + u.gradeHighlight * wh);
}

// With every band 0 (`Bands` false) the band weights only ever meet zeros: the sums are 0 without
// them, and the colour goes through the same HSV round trip.
template <bool Bands>
KV_KERNEL_INLINE F3 hslMixerPixel(const EditUniforms& u, F3 color) {
  constexpr float kCentres[8] = {0.0f, 0.0833333f, 0.1666667f, 0.3333333f, 0.5f, 0.6666667f, 0.75f, 0.8333333f};
  const F3 c = kmath::max3(color, 0.0f);
  // rgbToHsv; red is compared first, then green.
  const float mx = kmath::largest(c), mn = kmath::smallest(c), delta = mx - mn;
  const float invDelta = 1.0f / (delta > 0.000001f ? delta : 1.0f);
  const float qr = (c.g - c.b) * invDelta;
  const float hr = (qr - 6.0f * vmath::floorv(qr * (1.0f / 6.0f))) * (1.0f / 6.0f);
  const float hg = ((c.b - c.r) * invDelta + 2.0f) * (1.0f / 6.0f);
  const float hb = ((c.r - c.g) * invDelta + 4.0f) * (1.0f / 6.0f);
  float h = mx == c.r ? hr : (mx == c.g ? hg : hb);
  h = h < 0.0f ? h + 1.0f : h;
  h = delta > 0.000001f ? h : 0.0f;
  float s = mx > 0.000001f ? delta / mx : 0.0f;
  float v = mx;

  float invTotal = 1.0f, hueAdj = 0.0f, satAdj = 0.0f, lumAdj = 0.0f;
  const float confidence = smooth(0.025f, 0.16f, s);
  if constexpr (Bands) {
    float w[8], total = 0.0f;
    for (int i = 0; i < 8; ++i) {
      const float dist = kmath::fabsf_(h - kCentres[i]);
      total += w[i] = 1.0f - smooth(0.055f, 0.155f, fminf_(dist, 1.0f - dist));
    }
    invTotal = 1.0f / fmaxf_(total, 0.000001f);
    for (int i = 0; i < 8; ++i) {
      hueAdj += w[i] * u.hslHue[i];
      satAdj += w[i] * u.hslSaturation[i];
      lumAdj += w[i] * u.hslLuminance[i];
    }
  }
  const float hs = h + hueAdj * invTotal * confidence * (1.0f / 12.0f) + 1.0f;
  h = hs - vmath::floorv(hs);
  s = clampf(s * (1.0f + satAdj * invTotal * confidence), 0.0f, 2.0f);
  v *= vmath::exp2v(lumAdj * invTotal * confidence * 0.75f);

  // hsvToRgb
  auto channel = [&](float offset) {
    const float p = h + offset;
    const float phase = kmath::fabsf_((p - vmath::floorv(p)) * 6.0f - 3.0f);
    const float chroma = clampf(phase - 1.0f, 0.0f, 1.0f);
    return (1.0f + (chroma - 1.0f) * s) * v;
  };
  return {channel(0.0f), channel(0.6666667f), channel(0.3333333f)};
}

}  // namespace edit

// Runs the edit stage over n pixels held as three planes (in place).
void editStageBlock(const EditUniforms& u, float* r, float* g, float* b, int n);

}  // namespace kv
