// The per-pixel steps of negativeToPositive, each a pure function of the prepared uniforms.
// The block driver (NegativeKernelBlock.cpp) calls each step in its own loop, only when the
// uniforms select it, so that the loops carry no uniform branches and vectorise.
#pragma once

#include "engine/pipeline/negative/EditStage.hpp"
#include "engine/pipeline/negative/NegativeKernelMath.hpp"
#include "engine/pipeline/negative/NegativeKernelUniforms.hpp"
#include "engine/pipeline/negative/NegativeKernelVecMath.hpp"

namespace kv::negpix {

using kmath::F3;
using kmath::clampf;
using kmath::fmaxf_;
using kmath::fminf_;
using U = NegativeUniforms;

// Status-A paper density of RA-4 paper over log exposure, piecewise linear.
KV_KERNEL_INLINE float ra4StatusAPaperDensity(float logE) {
  constexpr float kLogE[10] = {-2.60f, -2.20f, -2.00f, -1.80f, -1.60f, -1.40f, -1.20f, -1.00f, -0.80f, -0.40f};
  constexpr float kD[10] = {0.05f, 0.06f, 0.09f, 0.20f, 0.55f, 1.15f, 1.75f, 2.03f, 2.12f, 2.17f};
  // Clamping holds the end densities, 0.05 and 2.17, beyond the table.
  const float x = clampf(logE, -2.60f, -0.40f);
  float d = kD[0];
  // Evaluates every segment and keeps the last one that starts at or below x, which avoids an
  // early exit in the vectorised loop. For x = -1.50 that is the segment from -1.60: 0.55 + 0.60 *
  // 0.5 = 0.85.
  for (int i = 0; i < 9; ++i) {
    const float seg = kD[i] + (kD[i + 1] - kD[i]) * ((x - kLogE[i]) * (1.0f / (kLogE[i + 1] - kLogE[i])));
    d = x >= kLogE[i] ? seg : d;
  }
  return d;
}

KV_KERNEL_INLINE F3 log10_3(F3 v) { return {vmath::log10v(v.r), vmath::log10v(v.g), vmath::log10v(v.b)}; }
KV_KERNEL_INLINE F3 exp10_3(F3 v) { return {vmath::exp10v(v.r), vmath::exp10v(v.g), vmath::exp10v(v.b)}; }
KV_KERNEL_INLINE F3 pow3(F3 v, float e) { return {vmath::powv(v.r, e), vmath::powv(v.g, e), vmath::powv(v.b, e)}; }
KV_KERNEL_INLINE F3 pow3(F3 v, F3 e) { return {vmath::powv(v.r, e.r), vmath::powv(v.g, e.g), vmath::powv(v.b, e.b)}; }
KV_KERNEL_INLINE F3 encode3(F3 v) { return {edit::encode(v.r), edit::encode(v.g), edit::encode(v.b)}; }
KV_KERNEL_INLINE F3 decode3(F3 v) { return {edit::decode(v.r), edit::decode(v.g), edit::decode(v.b)}; }

// Step 1: the floored input the density and the hole test read.
KV_KERNEL_INLINE F3 flooredInput(const U& u, F3 pixel) {
  const F3 absolute = kmath::max3(pixel, 0.000001f);
  // Holds a channel at no less than 1/10000 of the base, which limits the density computed from it
  // to 4.
  const F3 relative = u.baseRGB * kmath::max3(pixel * u.invBaseRGB, 0.0001f);
  return edit::select(u.relativeFloor, relative, absolute);
}

// Step 2: normalised density, 0 at the black density and 1 at the white density.
KV_KERNEL_INLINE F3 normalisedDensity(const U& u, F3 inputRGB) {
  // Base 0.8 over input 0.08 is density 1; with dmin 0.2 and invSpan 1/1.6 that becomes 0.5. The
  // result is not clamped, because neutralCurve rolls off the part above 1.
  return (log10_3(u.baseRGB / inputRGB) - u.dmin) * u.invSpan;
}

KV_KERNEL_INLINE F3 v2Perceptual(const U& u, F3 pixel) {
  // The inversion happens on sRGB-encoded values, then returns to linear. With an upper code of
  // 0.9 and an inverse span of 1/0.6, code 0.6 becomes 0.5, which decodes to about 0.214.
  const F3 code = encode3(kmath::max3(pixel, 0.0f));
  return decode3(kmath::clamp3((u.v2UpperCode - code) * u.v2InvCodeSpan, 0.0f, 1.0f));
}
KV_KERNEL_INLINE F3 v2Linear(const U& u, F3 pixel) {
  return kmath::clamp3((u.v2Upper - pixel) * u.v2InvRange, 0.0f, 1.0f);
}

KV_KERNEL_INLINE float ra4Channel(const U& u, float n) {
  const float x = clampf(n, 0.0f, 1.0f);
  // Denser negative means less exposure of the paper and so a brighter print. x = 0 gives log
  // exposure -0.55 and reflectance of about 0.007; x = 1 gives -2.55 and about 0.89. The next line
  // rescales this to the output range.
  const float r = vmath::exp10v(-ra4StatusAPaperDensity(-0.55f - 2.0f * x));
  return clampf((r - u.ra4Thin) * u.ra4InvRange, 0.0f, 1.0f);
}
KV_KERNEL_INLINE F3 ra4Neutral(const U& u, F3 d) { return {ra4Channel(u, d.r), ra4Channel(u, d.g), ra4Channel(u, d.b)}; }

KV_KERNEL_INLINE F3 neutralCurve(const U& u, F3 d) {
  // Turns the normalised density back into a linear transmission, so that the master curve can
  // work on light rather than density.
  const F3 effective = u.baseRGB / exp10_3(u.dmin + d * u.span);
  const F3 linear = kmath::max3((u.blackInput - effective) * u.invInputRange, 0.0f);
  const F3 bounded = kmath::min3(linear, 1.0f);
  // Bounding to 1 and flooring the argument keep the logarithm finite; what lies above 1 is added
  // separately below.
  F3 master = F3{0.0f, 0.0f, 0.0f} -
              log10_3(kmath::max3(1.0f - bounded * u.oneMinusRatio, 0.000001f)) * u.invMasterSpan;
  const F3 over = kmath::max3(linear - 1.0f, 0.0f);
  // The shoulder starts with slope 1 and adds less than 0.15: an excess of 0.15 contributes 0.075.
  master = master + over * 0.15f / (over + 0.15f);
  const F3 nd = kmath::max3(d, 0.0f);
  const F3 dover = kmath::max3(nd - 1.0f, 0.0f);
  const F3 continuous = kmath::min3(nd, 1.0f) + dover * 0.15f / (dover + 0.15f);
  // Three parts density curve to one part master curve.
  const F3 value = kmath::mix3(continuous, master, 0.25f);
  // Highlight compression above 0.8 on the largest channel, hue kept.
  const float peak = kmath::largest(value);
  const float delta = peak - 0.80f;
  // Approaches 0.94: a peak of 0.94 becomes 0.87. The denominator can reach 0 for a peak below
  // 0.80, but the select discards that result.
  const float compressed = 0.80f + delta * 0.14f / (0.14f + delta);
  return edit::select(peak > 0.80f, value * (compressed / fmaxf_(peak, 0.000001f)), value);
}

KV_KERNEL_INLINE F3 processingCorrection(const U& u, F3 value) {
  // Luma is taken before the gamma and tints and restored at the end, so the correction changes
  // colour and keeps brightness.
  const float Y = kmath::luma709(value);
  F3 c = pow3(kmath::clamp3(value, 0.000001f, 1.0f), u.processingGamma);
  const float L = kmath::luma709(c);
  const float ws = 1.0f - edit::smooth(0.0f, 0.55f, L);
  const float wh = edit::smooth(0.45f, 1.0f, L);
  // Peaks in the middle: L = 0.25 gives 0.5 * 1.6 = 0.8, and the clamp holds 1 around L = 0.5.
  const float wm = clampf(edit::smooth(0.0f, 0.5f, L) * (1.0f - edit::smooth(0.5f, 1.0f, L)) * 1.6f, 0.0f, 1.0f);
  c = c * edit::exp2_3(u.processingShadow * ws + u.processingMid * wm + u.processingHighlight * wh);
  return c * (Y / fmaxf_(kmath::luma709(c), 0.000001f));
}

KV_KERNEL_INLINE F3 sceneBalance(const U& u, F3 value) {
  value = kmath::clamp3(value, 0.0f, 1.0f);
  // Measured after the clamp and restored twice, after the gains and after the cast. The tonal
  // weights therefore do not depend on the gains.
  const float sY = kmath::lumaROMM(value);
  value = value * u.sceneGain;
  value = value * (sY / fmaxf_(kmath::lumaROMM(value), 0.000001f));
  const float ws = 1.0f - edit::smooth(0.06f, 0.22f, sY);
  const float wh = edit::smooth(0.35f, 0.70f, sY);
  // The shadow ramp ends at 0.22 and the highlight ramp starts at 0.35, so the three weights sum
  // to 1 and midtones have full weight in between.
  const float wm = fmaxf_(1.0f - ws - wh, 0.0f);
  const F3 residual = u.sceneShadow * ws + u.sceneMidtone * wm + u.sceneHighlight * wh;
  value = value * edit::exp2_3(residual * u.sceneCast);
  return value * (sY / fmaxf_(kmath::lumaROMM(value), 0.000001f));
}

KV_KERNEL_INLINE F3 rgbLuminanceTone(const U& u, F3 value) {
  const float L = kmath::lumaROMM(kmath::max3(value, 0.0f));
  // One factor for the three channels keeps their ratios. With L = 0.25 and exponent 0.5 the
  // factor is 2, giving luminance 0.5.
  return value * (vmath::powv(fmaxf_(L, 0.0f), u.toneExponent) / fmaxf_(L, 0.000001f));
}

KV_KERNEL_INLINE F3 scannerMatrix(const U& u, F3 value) {
  const float* m = u.matrix;
  const float sl = kmath::luma709(value);
  F3 s{m[0] * value.r + m[1] * value.g + m[2] * value.b, m[3] * value.r + m[4] * value.g + m[5] * value.b,
       m[6] * value.r + m[7] * value.g + m[8] * value.b};
  // Restores the luma the matrix changed by an equal shift: from 0.46 back to 0.50 adds 0.04 to
  // each channel.
  s = s + (sl - kmath::luma709(s));
  const float ws = 1.0f - edit::smooth(0.16f, 0.48f, sl);
  const float wh = edit::smooth(0.55f, 0.88f, sl);
  const float wm = fmaxf_(1.0f - ws - wh, 0.0f);
  const float chroma = ws * u.shadowChroma + wm * u.midtoneChroma + wh * u.highlightChroma;
  // Scales the distance from grey; a chroma of 1 returns the matrix result and 0 returns grey.
  return sl + (s - sl) * chroma;
}

// Soft chroma limit in display-referred sRGB primaries for the scene-balanced backlight path.
KV_KERNEL_INLINE F3 sceneDisplayGamut(F3 value) {
  const F3 display{2.03411342f * value.r - 0.72736510f * value.g - 0.30683778f * value.b,
                   -0.22862221f * value.r + 1.23156437f * value.g - 0.00295135f * value.b,
                   -0.00850950f * value.r - 0.15330337f * value.g + 1.16224996f * value.b};
  const float gy = clampf(kmath::lumaROMM(value), 0.0f, 1.0f);
  const F3 chroma = display - gy;
  // Distance from the grey to the display limit on the side the channel leans to. An occupancy of
  // 1 means the channel sits exactly on that limit.
  const F3 room{chroma.r >= 0.0f ? 1.0f - gy : gy, chroma.g >= 0.0f ? 1.0f - gy : gy,
                chroma.b >= 0.0f ? 1.0f - gy : gy};
  const F3 occupancy =
      F3{kmath::fabsf_(chroma.r), kmath::fabsf_(chroma.g), kmath::fabsf_(chroma.b)} / kmath::max3(room, 0.000001f);
  const float peak = kmath::largest(occupancy);
  const float excess = peak - 0.85f;
  // Compresses occupancy above 0.85 towards 1: a peak of 1 maps to 0.925. The shared scale keeps
  // the chroma direction.
  const float mapped = 0.85f + 0.15f * excess / (0.15f + excess);
  const F3 d = gy + chroma * (mapped / peak);
  // Inverse of the matrix above, back to the working primaries. Colours under the limit skip this
  // round trip and its rounding.
  const F3 mappedValue{0.52930488f * d.r + 0.33010759f * d.g + 0.14057647f * d.b,
                       0.09829820f * d.r + 0.87353706f * d.g + 0.02816925f * d.b,
                       0.01684110f * d.r + 0.11763840f * d.g + 0.86514494f * d.b};
  return edit::select(peak > 0.85f, mappedValue, value);
}

KV_KERNEL_INLINE F3 huePreservingGamut(F3 value) {
  const float mn = kmath::smallest(value), mx = kmath::largest(value);
  // Keeps the middle channel's relative place between the extremes: (1.2, 0.6, 0) becomes (1, 0.5,
  // 0). The floor covers greys, where the extremes coincide.
  const F3 ratio = (value - mn) / fmaxf_(mx - mn, 0.000001f);
  const float lo = clampf(mn, 0.0f, 1.0f);
  const F3 mapped = lo + ratio * (clampf(mx, 0.0f, 1.0f) - lo);
  return edit::select((mn < 0.0f) | (mx > 1.0f), mapped, value);
}

// Output white knee above 0.92, inside the photo region only (outside is 0 or 1).
KV_KERNEL_INLINE F3 whiteKnee(F3 value, float outside) {
  const float peak = kmath::largest(value);
  const float delta = peak - 0.92f;
  // Approaches 0.985: a peak of 1 becomes about 0.956.
  const float soft = 0.92f + delta * 0.065f / (0.065f + delta);
  return edit::select(peak > 0.92f, kmath::mix3(value * (soft / fmaxf_(peak, 0.000001f)), value, outside), value);
}

// Sprocket holes: the median channel of the input relative to the hole reference decides, so a
// perforation counts with one clipped channel while single-channel dust does not.
template <bool scoreZero>
KV_KERNEL_INLINE F3 whitenHole(const U& u, F3 value, F3 inputRGB, float outside) {
  const F3 rel = inputRGB * u.invHoleBase;
  // The sum less both extremes is the median: (1.3, 1.1, 0.4) scores 1.1.
  const float score = scoreZero ? 0.0f : rel.r + rel.g + rel.b - kmath::smallest(rel) - kmath::largest(rel);
  // A threshold of 1.05 ramps up to 1.23, so a score of 1.14 gives half strength. Multiplying by
  // outside leaves the photo region unchanged.
  const float hole = edit::smooth(u.holeThreshold, u.holeThreshold + 0.18f, score) * outside * u.whitenHoles;
  return kmath::mix3(value, kmath::splat(1.0f), clampf(hole, 0.0f, 1.0f));
}

}  // namespace kv::negpix
