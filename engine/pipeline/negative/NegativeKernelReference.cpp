/*
 * Turns one RGBA pixel of a scanned negative into a positive, one numbered step after another,
 * each rewriting the value the previous step left. The pixel is divided into the film base to get
 * a density, and one of several base transforms inverts it. Correction, tone, scanner, edit, gamut
 * and knee steps then shape the result. Two early results travel past the others: the floored
 * input, which the hole test at the end reads again, and the inside/outside flag, which steers
 * both knee and holes. Nothing is kept between calls, so a pixel depends only on its arguments,
 * and reordering steps changes the picture because most of them measure luma afresh.
 */
#include "engine/pipeline/negative/NegativeKernelReference.hpp"

#include <cmath>

#include "engine/pipeline/negative/NegativeKernelMath.hpp"

namespace kv {
namespace {

using namespace kmath;

float pow10f(float x) { return std::pow(10.0f, x); }
F3 log10_3(F3 v) { return {std::log10(v.r), std::log10(v.g), std::log10(v.b)}; }
F3 pow10_3(F3 v) { return {pow10f(v.r), pow10f(v.g), pow10f(v.b)}; }
F3 pow3(F3 v, float e) { return {std::pow(v.r, e), std::pow(v.g, e), std::pow(v.b, e)}; }
F3 pow3(F3 v, F3 e) { return {std::pow(v.r, e.r), std::pow(v.g, e.g), std::pow(v.b, e.b)}; }
F3 exp2_3(F3 v) { return {std::exp2(v.r), std::exp2(v.g), std::exp2(v.b)}; }
F3 xyz(img::Vec4 v) { return {v.x, v.y, v.z}; }

float ra4StatusAPaperDensity(float logE) {
  static const float kLogE[] = {-2.60f, -2.20f, -2.00f, -1.80f, -1.60f, -1.40f, -1.20f, -1.00f, -0.80f, -0.40f};
  static const float kD[] = {0.05f, 0.06f, 0.09f, 0.20f, 0.55f, 1.15f, 1.75f, 2.03f, 2.12f, 2.17f};
  const float x = clampf(logE, -2.60f, -0.40f);
  // The knots ascend, so the first right-hand knot at or above x closes the segment holding it.
  // Both tables must stay the same length and in step.
  for (int i = 0; i < 9; ++i)
    if (x <= kLogE[i + 1]) return mixf(kD[i], kD[i + 1], (x - kLogE[i]) / (kLogE[i + 1] - kLogE[i]));
  return kD[9];
}

// Prints a normalised density through the paper curve. A rising n lowers the log exposure from
// -0.55 to -2.55, so paper density falls and reflectance 10^-D grows. Rescaling between the two
// end reflectances pins 0 to 0 and 1 to 1. For n = 0.5 the exposure is -1.55, the density 0.70,
// the reflectance about 0.20 and the result about 0.22.
float ra4NeutralChannel(float n) {
  const float x = clampf(n, 0.0f, 1.0f);
  const float thin = pow10f(-ra4StatusAPaperDensity(-0.55f));
  const float thick = pow10f(-ra4StatusAPaperDensity(-2.55f));
  const float r = pow10f(-ra4StatusAPaperDensity(-0.55f - 2.0f * x));
  return clampf((r - thin) / fmaxf_(thick - thin, 0.000001f), 0.0f, 1.0f);
}

// Multiplies the odds Y / (1 - Y) by 2^exposure rather than Y itself, so 0 and 1 stay fixed and
// highlights never clip. One stop up takes 0.5 to 1 / 1.5 = 0.667. Luma above 1 gets its excess
// added back and comes out unchanged. Scaling the three channels by one factor keeps their ratios.
F3 applyPerceptualExposure(F3 value, float exposure) {
  if (std::fabs(exposure) < 0.000001f) return value;
  const float Y = luma709(max3(value, 0.0f));
  if (Y <= 0.000001f) return value;
  const float b = clampf(Y, 0.0f, 1.0f);
  const float g = std::exp2(exposure);
  float m = g * b / fmaxf_(1.0f + (g - 1.0f) * b, 0.000001f);
  if (Y > 1.0f) m += Y - 1.0f;
  return value * (m / Y);
}

// Applies shadows, highlights, whites and blacks in that order, each weighting itself by the luma
// the previous one produced. Input and output are sRGB-encoded luma, not linear light.
float applyBasicToneLuma(float sourceLuma, float highlights, float shadows, float whites, float blacks) {
  float v = fmaxf_(sourceLuma, 0.0f);
  const float s = clampf(v, 0.0f, 1.0f);
  // The s * (1 - s) factor vanishes at both ends, so this slider cannot move pure black or white.
  // Its weight is full up to 0.12 and gone by 0.52.
  v += shadows * (1.0f - smoothstepf(0.12f, 0.52f, s)) * s * (1.0f - s) * 0.70f;
  v = fmaxf_(v, 0.0f);
  const float h = clampf(v, 0.0f, 1.0f);
  v += highlights * smoothstepf(0.48f, 0.88f, h) * h * (1.0f - h) * 0.70f;
  v = fmaxf_(v, 0.0f);
  const float w = smoothstepf(0.70f, 0.96f, clampf(v, 0.0f, 1.0f));
  // The 0.50 floor caps the gain at 2. A whites value of 1 gives 1 / 0.78, about 1.28, faded in
  // between 0.70 and 0.96.
  const float scale = 1.0f / fmaxf_(1.0f - whites * 0.22f, 0.50f);
  v = mixf(v, v * scale, w);
  const float k = 1.0f - smoothstepf(0.04f, 0.35f, clampf(v, 0.0f, 1.0f));
  float target;
  if (blacks >= 0.0f) {
    // Lifting moves v toward 1, so blacks = 1 raises a luma of 0 to 0.12. The negative branch does
    // the reverse, moving 0.12 to 0 while holding 1 in place. Values under that point turn
    // negative and are caught by the final floor.
    target = v + (1.0f - v) * blacks * 0.12f;
  } else {
    const float p = -blacks * 0.12f;
    target = (v - p) / fmaxf_(1.0f - p, 0.001f);
  }
  return fmaxf_(mixf(v, target, k), 0.0f);
}

F3 applyBasicToneControls(F3 value, float highlights, float shadows, float whites, float blacks) {
  if (std::fabs(highlights) + std::fabs(shadows) + std::fabs(whites) + std::fabs(blacks) < 0.000001f) return value;
  const float Y = luma709(max3(value, 0.0f));
  const float P = srgbEncode(Y);
  const float m = srgbDecode(applyBasicToneLuma(P, highlights, shadows, whites, blacks));
  // Black has no channel ratios to scale, so a lifted black comes back as neutral grey instead of
  // dividing by almost zero.
  if (Y <= 0.000001f) return splat(m);
  return value * m / Y;
}

// Bends encoded luma along an S-curve that keeps 0.5 fixed, by raising the odds b / (1 - b) to the
// power 2^(0.75 * contrast). With contrast 1 the power is about 1.68 and 0.75 becomes about 0.86.
// The part of P above 1 is added back so bright values stay distinct.
F3 applyPerceptualContrast(F3 value, float contrast) {
  if (std::fabs(contrast) < 0.000001f) return value;
  const float Y = luma709(max3(value, 0.0f));
  if (Y <= 0.000001f) return value;
  const float P = srgbEncode(Y);
  const float b = clampf(P, 0.0f, 1.0f);
  const float slope = std::exp2(contrast * 0.75f);
  const float lo = std::pow(fmaxf_(b, 0.000001f), slope);
  const float hi = std::pow(fmaxf_(1.0f - b, 0.000001f), slope);
  float m = lo / fmaxf_(lo + hi, 0.000001f);
  if (P > 1.0f) m += P - 1.0f;
  return value * (srgbDecode(m) / Y);
}

// Hues are fractions of a turn and must lie in 0..1. The shorter way round is taken, so 0.95 and
// 0.05 are 0.10 apart, not 0.90.
float circularHueDistance(float a, float b) {
  const float d = std::fabs(a - b);
  return fminf_(d, 1.0f - d);
}
float mixerWeight(float hue, float center) {
  return 1.0f - smoothstepf(0.055f, 0.155f, circularHueDistance(hue, center));
}

F3 rgbToHsv(F3 c) {
  const float mx = largest(c), mn = smallest(c), delta = mx - mn;
  float h = 0.0f;
  if (delta > 0.000001f) {
    if (mx == c.r) {
      const float q = (c.g - c.b) / delta;
      // Subtracting whole sixes wraps a negative sextant: q = -0.5 becomes 5.5, a hue of 0.917.
      h = (q - 6.0f * std::floor(q / 6.0f)) / 6.0f;
    } else if (mx == c.g) {
      h = ((c.b - c.r) / delta + 2.0f) / 6.0f;
    } else {
      h = ((c.r - c.g) / delta + 4.0f) / 6.0f;
    }
    if (h < 0.0f) h += 1.0f;
  }
  const float s = mx > 0.000001f ? delta / mx : 0.0f;
  return {h, s, mx};
}

// Builds the pure hue from three triangle waves a third of a turn apart, then blends it with white
// by saturation. The mixer may pass a saturation up to 2, which extrapolates past the pure hue and
// can make channels negative.
F3 hsvToRgb(F3 hsv) {
  const F3 phase{std::fabs(fractf(hsv.r + 0.0f) * 6.0f - 3.0f), std::fabs(fractf(hsv.r + 0.6666667f) * 6.0f - 3.0f),
                 std::fabs(fractf(hsv.r + 0.3333333f) * 6.0f - 3.0f)};
  const F3 chroma = clamp3(phase - 1.0f, 0.0f, 1.0f);
  return mix3(splat(1.0f), chroma, hsv.g) * hsv.b;
}

float dot4(const float* w, img::Vec4 a, img::Vec4 b) {
  return w[0] * a.x + w[1] * a.y + w[2] * a.z + w[3] * a.w + w[4] * b.x + w[5] * b.y + w[6] * b.z + w[7] * b.w;
}

// Averages eight hue bands' sliders by closeness to the pixel's hue and applies the result in HSV.
// It has no early exit, so even with zero sliders negative channels are cut to 0 here.
F3 applyHSLMixer(F3 color, img::Vec4 hueA, img::Vec4 hueB, img::Vec4 satA, img::Vec4 satB, img::Vec4 lumA,
                 img::Vec4 lumB) {
  static const float kCentres[8] = {0.0f, 0.0833333f, 0.1666667f, 0.3333333f, 0.5f, 0.6666667f, 0.75f, 0.8333333f};
  F3 hsv = rgbToHsv(max3(color, 0.0f));
  float w[8], total = 0.0f;
  for (int i = 0; i < 8; ++i) total += w[i] = mixerWeight(hsv.r, kCentres[i]);
  // Dividing by the total makes overlapping bands an average, not a sum. At hue 0.25 the bands at
  // 0.1667 and 0.3333 weigh the same, so each slider counts half.
  total = fmaxf_(total, 0.000001f);
  // Near-grey pixels have an unreliable hue, and exact greys report 0, so the adjustment fades out
  // below saturation 0.16 and is off at 0.025.
  const float confidence = smoothstepf(0.025f, 0.16f, hsv.g);
  const float hueAdj = dot4(w, hueA, hueB) / total;
  const float satAdj = dot4(w, satA, satB) / total;
  const float lumAdj = dot4(w, lumA, lumB) / total;
  // A full slider turns the hue by a twelfth of a circle. The added 1 keeps the sum positive
  // before the fraction is taken.
  hsv.r = fractf(hsv.r + hueAdj * confidence / 12.0f + 1.0f);
  hsv.g = clampf(hsv.g * (1.0f + satAdj * confidence), 0.0f, 2.0f);
  hsv.b *= std::exp2(lumAdj * confidence * 0.75f);
  return hsvToRgb(hsv);
}

// Returns per-channel offsets in stops, which the caller feeds to exp2. The wheel position is
// projected on three axes 120 degrees apart, so its offsets sum to zero: x = 1, y = 0 gives 0.35,
// -0.175, -0.175.
F3 gradeOf(float T, float Ti, float Lu, float x, float y) {
  const F3 wheel = F3{x, -0.5f * x + 0.8660254f * y, -0.5f * x - 0.8660254f * y} * 0.35f;
  return wheel + F3{T * 0.20f + Ti * 0.08f, -Ti * 0.12f, -T * 0.20f + Ti * 0.08f} + Lu * 0.50f;
}

F3 editStage(const NegativeKernelArguments& a, F3 value) {
  value = applyPerceptualExposure(value, a.exposure);
  value = applyBasicToneControls(value, a.highlights, a.shadows, a.whites, a.blacks);
  value = applyPerceptualContrast(value, a.contrast);

  const F3 sh{a.shadowCyanRed, a.shadowMagentaGreen, a.shadowYellowBlue};
  const F3 mi{a.midtoneCyanRed, a.midtoneMagentaGreen, a.midtoneYellowBlue};
  const F3 hi{a.highlightCyanRed, a.highlightMagentaGreen, a.highlightYellowBlue};
  const float layered = std::fabs(sh.r) + std::fabs(sh.g) + std::fabs(sh.b) + std::fabs(mi.r) + std::fabs(mi.g) +
                        std::fabs(mi.b) + std::fabs(hi.r) + std::fabs(hi.g) + std::fabs(hi.b);
  if (layered > 0.000001f) {
    const float Y = luma709(value);
    const float ws = 1.0f - smoothstepf(0.14f, 0.52f, Y);
    const float wh = smoothstepf(0.48f, 0.86f, Y);
    const float wm = fmaxf_(1.0f - ws - wh, 0.0f);
    const F3 axes = sh * ws + mi * wm + hi * wh;
    // Each axis is opposed by half of the other two, so equal settings on all three cancel and
    // cause no shift.
    F3 opponent{axes.r - 0.5f * axes.g - 0.5f * axes.b, -0.5f * axes.r + axes.g - 0.5f * axes.b,
                -0.5f * axes.r - 0.5f * axes.g + axes.b};
    opponent = opponent - luma709(opponent);
    F3 balanced = value * exp2_3(opponent * 0.55f);
    // Restores the luma measured before the gains, leaving a change of colour only.
    balanced = balanced * (Y / fmaxf_(luma709(balanced), 0.000001f));
    const F3 delta = balanced - Y;
    // Finds the largest share of the colour offset that keeps the channels within 0..1. With Y =
    // 0.8 and a red offset of 0.4 only 0.2 of room is left, so all offsets are halved and the hue
    // survives.
    float g = 1.0f;
    for (float dc : {delta.r, delta.g, delta.b}) {
      if (dc > 0.0f) g = fminf_(g, (1.0f - Y) / dc);
      else if (dc < 0.0f) g = fminf_(g, Y / (-dc));
    }
    value = Y + delta * clampf(g, 0.0f, 1.0f);
  }

  value.r *= std::exp2(a.temperature * 0.20f + a.tint * 0.08f + a.redBalance * 0.20f);
  value.g *= std::exp2(-a.tint * 0.12f + a.greenBalance * 0.20f);
  value.b *= std::exp2(-a.temperature * 0.20f + a.tint * 0.08f + a.blueBalance * 0.20f);

  {
    // Luma is measured again because the temperature and balance gains just moved it. These three
    // weights overlap and need not sum to 1.
    const float L = luma709(value);
    const float ws = 1.0f - smoothstepf(0.0f, 0.55f, L);
    const float wh = smoothstepf(0.45f, 1.0f, L);
    const float wm = clampf(smoothstepf(0.0f, 0.5f, L) * (1.0f - smoothstepf(0.5f, 1.0f, L)) * 1.6f, 0.0f, 1.0f);
    const F3 sg = gradeOf(a.shadowTemperature, a.shadowTint, a.shadowLuminance, a.shadowColorX, a.shadowColorY);
    const F3 mg = gradeOf(a.midtoneTemperature, a.midtoneTint, a.midtoneLuminance, a.midtoneColorX, a.midtoneColorY);
    const F3 hg = gradeOf(a.highlightTemperature, a.highlightTint, a.highlightLuminance, a.highlightColorX,
                          a.highlightColorY);
    value = value * exp2_3(sg * ws + mg * wm + hg * wh);
  }

  value = applyHSLMixer(value, a.hslHueA, a.hslHueB, a.hslSaturationA, a.hslSaturationB, a.hslLuminanceA,
                        a.hslLuminanceB);

  const float L = luma709(value);
  // A saturation of -1 gives grey, 0 changes nothing, and positive values push channels away from
  // luma.
  return mix3(splat(L), value, 1.0f + a.saturation);
}

}  // namespace

// Both pointers need four floats. They may be the same pixel, since the colour is copied first and
// alpha is read before it is written.
void negativeToPositiveReference(const NegativeKernelArguments& a, const float* in, double x, double y,
                                 float* out) {
  const F3 pixel{in[0], in[1], in[2]};
  const F3 base{a.baseR, a.baseG, a.baseB};

  // 1. floors
  F3 inputRGB = max3(pixel, 0.000001f);
  const F3 baseRGB = max3(base, 0.000001f);
  // The floor here follows the base, at one ten-thousandth of it, which caps density at 4 in every
  // channel.
  if (a.rgbBacklight > 0.5f) inputRGB = baseRGB * max3(pixel / baseRGB, 0.0001f);

  // 2. density
  const F3 density = log10_3(baseRGB / inputRGB);
  const F3 dmin{a.blackR, a.blackG, a.blackB};
  const F3 dmax{a.whiteR, a.whiteG, a.whiteB};
  // Keeps the division finite when the white and black densities coincide or are swapped. With
  // dmin 0.1 and dmax 1.9, a density of 1.0 gives d = 0.5.
  const F3 span = max3(dmax - dmin, 0.05f);
  const F3 d = (density - dmin) / span;

  // 3. photo region
  const float ny = (float(y) - a.imageMinY) / fmaxf_(a.imageHeight, 1.0f);
  const float nx = (float(x) - a.imageMinX) / fmaxf_(a.imageWidth, 1.0f);
  // Left and lower edges belong to the photo, right and upper ones do not. The flag is a float
  // because later steps multiply by it.
  const float outside = (nx < a.photoLeft || nx >= a.photoRight || ny < a.photoLower || ny >= a.photoUpper) ? 1.0f : 0.0f;

  // 4. base transform
  F3 value;
  // Branch order sets precedence: this flag beats every conversion mode, and a mode above 1.5
  // beats rgbBacklight.
  if (a.rgbBacklightV2 > 0.5f) {
    const F3 lower{a.rgbV2LowR, a.rgbV2LowG, a.rgbV2LowB};
    const F3 upper{a.rgbV2HighR, a.rgbV2HighG, a.rgbV2HighB};
    if (a.rgbBacklightV2Perceptual > 0.5f) {
      const F3 pixelCode = srgbEncode3(max3(pixel, 0.0f));
      const F3 lowerCode = srgbEncode3(max3(lower, 0.0f));
      const F3 upperCode = srgbEncode3(max3(upper, 0.0f));
      const F3 codeSpan = max3(upperCode - lowerCode, 0.001f);
      // Upper minus pixel inverts the negative: a pixel at the upper bound gives 0, one at the
      // lower bound gives 1.
      value = srgbDecode3(clamp3((upperCode - pixelCode) / codeSpan, 0.0f, 1.0f));
    } else {
      value = clamp3((upper - pixel) / max3(upper - lower, 0.001f), 0.0f, 1.0f);
    }
  } else if (a.conversionMode > 1.5f) {
    value = {ra4NeutralChannel(d.r), ra4NeutralChannel(d.g), ra4NeutralChannel(d.b)};
  } else if (a.rgbBacklight > 0.5f) {
    value = clamp3(d, 0.0f, 4.0f);
  } else if (a.conversionMode > 0.5f) {
    const F3 blackInput = baseRGB / pow10_3(dmin);
    const F3 whiteInput = baseRGB / pow10_3(dmax);
    // Algebraically this is the floored input again, since dmin + d * span is the density.
    const F3 effective = baseRGB / pow10_3(dmin + d * span);
    const F3 linear = max3((blackInput - effective) / max3(blackInput - whiteInput, 0.000001f), 0.0f);
    const F3 bounded = min3(linear, 1.0f);
    const float masterSpan = fmaxf_(span.g, 0.30f);
    const float ratio = pow10f(-masterSpan);
    // Returns to a log scale using the green span for all channels, with 0 and 1 kept fixed. For a
    // span of 1, a bounded value of 0.5 gives -log10(0.55), about 0.26.
    F3 master = F3{0.0f, 0.0f, 0.0f} - log10_3(max3(1.0f - bounded * (1.0f - ratio), 0.000001f)) / masterSpan;
    const F3 over = max3(linear - 1.0f, 0.0f);
    // Whatever exceeds 1 is squeezed into less than 0.15 of extra range.
    master = master + over * 0.15f / (over + 0.15f);
    const F3 nd = max3(d, 0.0f);
    const F3 dover = max3(nd - 1.0f, 0.0f);
    const F3 continuous = min3(nd, 1.0f) + dover * 0.15f / (dover + 0.15f);
    value = mix3(continuous, master, 0.25f);
    const float peak = largest(value);
    if (peak > 0.80f) {
      const float delta = peak - 0.80f;
      // The shoulder starts at 0.80 with slope 1 and approaches 0.94; a peak of 1.0 becomes about
      // 0.88.
      const float compressed = 0.80f + delta * 0.14f / (0.14f + delta);
      value = value * (compressed / fmaxf_(peak, 0.000001f));
    }
  } else {
    value = clamp3(d, 0.0f, 1.0f);
  }

  // 5. processing correction
  if (a.processingCorrection > 0.5f && a.processingStrength > 0.0001f && a.rgbBacklightV2 < 0.5f) {
    const float Y = luma709(value);
    const F3 M = clamp3(F3{a.redMidtone, a.greenMidtone, a.blueMidtone}, 0.25f, 0.80f);
    // This exponent sends the measured midtone to 0.5; a midtone of 0.25 needs 0.5. The clamp on M
    // keeps its log away from zero.
    const F3 baseGamma{std::log(0.5f) / std::log(M.r), std::log(0.5f) / std::log(M.g), std::log(0.5f) / std::log(M.b)};
    // Strength scales the exponent's logarithm, so 0 would mean gamma 1, and half strength turns
    // 0.5 into about 0.71.
    F3 gamma{std::exp2(std::log2(fmaxf_(baseGamma.r, 0.05f)) * a.processingStrength),
             std::exp2(std::log2(fmaxf_(baseGamma.g, 0.05f)) * a.processingStrength),
             std::exp2(std::log2(fmaxf_(baseGamma.b, 0.05f)) * a.processingStrength)};
    gamma = clamp3(gamma, 0.30f, 3.50f);
    F3 c = pow3(clamp3(value, 0.000001f, 1.0f), gamma);
    const float L = luma709(c);
    const float ws = 1.0f - smoothstepf(0.0f, 0.55f, L);
    const float wh = smoothstepf(0.45f, 1.0f, L);
    const float wm = clampf(smoothstepf(0.0f, 0.5f, L) * (1.0f - smoothstepf(0.5f, 1.0f, L)) * 1.6f, 0.0f, 1.0f);
    const F3 offset = F3{a.shadowRed, a.shadowGreen, a.shadowBlue} * ws + F3{a.midRed, a.midGreen, a.midBlue} * wm +
                      F3{a.highlightRed, a.highlightGreen, a.highlightBlue} * wh;
    c = c * exp2_3(offset * a.processingStrength);
    // Puts back the luma from before the correction, so only colour balance changes.
    c = c * (Y / fmaxf_(luma709(c), 0.000001f));
    value = c;
  }

  // 6. tone response
  if (a.rgbBacklightV2 > 0.5f) {
    value = clamp3(value, 0.0f, 1.0f);
    if (a.sceneWhiteBalance.w > 0.5f) {
      const float sY = lumaROMM(value);
      value = value * xyz(a.sceneWhiteBalance);
      value = value * (sY / fmaxf_(lumaROMM(value), 0.000001f));
      const float ws = 1.0f - smoothstepf(0.06f, 0.22f, sY);
      const float wh = smoothstepf(0.35f, 0.70f, sY);
      const float wm = fmaxf_(1.0f - ws - wh, 0.0f);
      const F3 residual = xyz(a.sceneShadow) * ws + xyz(a.sceneMidtone) * wm + xyz(a.sceneHighlight) * wh;
      value = value * exp2_3(residual * a.sceneShadow.w);
      value = value * (sY / fmaxf_(lumaROMM(value), 0.000001f));
    }
  } else if (a.rgbBacklight > 0.5f && a.conversionMode < 1.5f) {
    const float L = lumaROMM(max3(value, 0.0f));
    const float exponent = (1.0f / fmaxf_(a.filmGamma, 0.1f)) * 1.18f;
    // The power acts on luminance alone and the channels share one factor, unlike the per-channel
    // power in the next branch.
    value = value * (std::pow(fmaxf_(L, 0.0f), exponent) / fmaxf_(L, 0.000001f));
  } else if (a.conversionMode < 1.5f) {
    value = pow3(value, 1.0f / fmaxf_(a.filmGamma, 0.1f));
  }

  // 7. scanner curve
  if (a.conversionMode > 0.5f && a.conversionMode < 1.5f && a.rgbBacklight < 0.5f) value = pow3(max3(value, 0.0f), 1.4f);
  // 8.
  if (a.rgbBacklight > 0.5f) value = max3(value, 0.0f);

  // 9. scanner matrix
  if (a.scannerAmount > 0.5f && a.rgbBacklightV2 < 0.5f) {
    const float sl = luma709(value);
    F3 s{a.m00 * value.r + a.m01 * value.g + a.m02 * value.b, a.m10 * value.r + a.m11 * value.g + a.m12 * value.b,
         a.m20 * value.r + a.m21 * value.g + a.m22 * value.b};
    // Adding one amount to all channels restores the luma the matrix disturbed, so the chroma
    // scaling below pivots on sl.
    s = s + (sl - luma709(s));
    const float ws = 1.0f - smoothstepf(0.16f, 0.48f, sl);
    const float wh = smoothstepf(0.55f, 0.88f, sl);
    const float wm = fmaxf_(1.0f - ws - wh, 0.0f);
    const float chroma = ws * a.shadowChroma + wm * a.midtoneChroma + wh * a.highlightChroma;
    value = sl + (s - sl) * chroma;
  }

  // 10. edits
  value = editStage(a, value);

  // 11. gamut
  if (a.rgbBacklightV2 > 0.5f && a.sceneWhiteBalance.w > 0.5f) {
    F3 display{2.03411342f * value.r - 0.72736510f * value.g - 0.30683778f * value.b,
               -0.22862221f * value.r + 1.23156437f * value.g - 0.00295135f * value.b,
               -0.00850950f * value.r - 0.15330337f * value.g + 1.16224996f * value.b};
    const float gy = clampf(lumaROMM(value), 0.0f, 1.0f);
    const F3 chroma = display - gy;
    // Room is the distance from the grey level to the wall each channel is heading for, so an
    // occupancy of 1 touches 0 or 1.
    const F3 room{chroma.r >= 0.0f ? 1.0f - gy : gy, chroma.g >= 0.0f ? 1.0f - gy : gy, chroma.b >= 0.0f ? 1.0f - gy : gy};
    const F3 occupancy = F3{std::fabs(chroma.r), std::fabs(chroma.g), std::fabs(chroma.b)} / max3(room, 0.000001f);
    const float peak = largest(occupancy);
    if (peak > 0.85f) {
      const float excess = peak - 0.85f;
      // Occupancy above 0.85 is eased toward 1: 1.45 becomes 0.85 + 0.09 / 0.75 = 0.97. The result
      // is then converted back, so value keeps its colour space whether or not this ran.
      const float mapped = 0.85f + 0.15f * excess / (0.15f + excess);
      display = gy + chroma * (mapped / peak);
      value = {0.52930488f * display.r + 0.33010759f * display.g + 0.14057647f * display.b,
               0.09829820f * display.r + 0.87353706f * display.g + 0.02816925f * display.b,
               0.01684110f * display.r + 0.11763840f * display.g + 0.86514494f * display.b};
    }
  } else if (a.huePreservingGamut > 0.5f || a.rgbBacklight > 0.5f) {
    const float mn = smallest(value), mx = largest(value);
    if (mn < 0.0f || mx > 1.0f) {
      // Keeps the middle channel's relative place between the extremes, and so the hue: (-0.2,
      // 0.4, 1.2) becomes (0, 0.43, 1).
      const F3 ratio = (value - mn) / fmaxf_(mx - mn, 0.000001f);
      value = clampf(mn, 0.0f, 1.0f) + ratio * (clampf(mx, 0.0f, 1.0f) - clampf(mn, 0.0f, 1.0f));
    }
  }

  // 12. output knee
  if (a.rgbBacklightV2 < 0.5f) {
    const float peak = largest(value);
    if (peak > 0.92f) {
      const float delta = peak - 0.92f;
      const float soft = 0.92f + delta * 0.065f / (0.065f + delta);
      // Only photo pixels take the knee, which approaches 0.985; outside the photo the unbent
      // value is kept.
      value = mix3(value * (soft / fmaxf_(peak, 0.000001f)), value, outside);
    }
  }

  // 13. sprocket holes
  const F3 rel = inputRGB / max3(F3{a.holeBaseR, a.holeBaseG, a.holeBaseB}, 0.000001f);
  // Sum minus smallest and largest leaves the middle channel, so one odd channel cannot decide the
  // hole test.
  float score = rel.r + rel.g + rel.b - smallest(rel) - largest(rel);
  if (a.rgbBacklightV2 > 0.5f && a.useDminForRGBHoles < 0.5f) score = 0.0f;
  const float hole = smoothstepf(a.holeThreshold, a.holeThreshold + 0.18f, score) * outside * a.whitenHoles;
  value = mix3(value, splat(1.0f), clampf(hole, 0.0f, 1.0f));

  // 14.
  out[0] = fmaxf_(value.r, 0.0f);
  out[1] = fmaxf_(value.g, 0.0f);
  out[2] = fmaxf_(value.b, 0.0f);
  out[3] = in[3];
}

}  // namespace kv
