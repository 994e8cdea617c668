// Lets the compiler compute both sides of the kernel's selects (a division may then run on a
// lane whose result is discarded); results are unchanged, and without it the loops stay scalar.
#pragma GCC optimize("no-trapping-math")

#include "engine/pipeline/negative/EditStage.hpp"

#include <cmath>

namespace kv {
namespace {

using kmath::F3;

// Builds one tonal range's exponent offsets, which gradingPixel weights and passes to exp2. The
// wheel projects (x, y) on three axes 120 degrees apart, so its part sums to zero: x = 1, y = 0
// gives (0.35, -0.175, -0.175). Temperature trades red against blue, tint moves green against
// both, and luminance shifts the three channels equally.
F3 gradeOf(float T, float Ti, float Lu, float x, float y) {
  const F3 wheel = F3{x, -0.5f * x + 0.8660254f * y, -0.5f * x - 0.8660254f * y} * 0.35f;
  return wheel + F3{T * 0.20f + Ti * 0.08f, -Ti * 0.12f, -T * 0.20f + Ti * 0.08f} + Lu * 0.50f;
}
bool isZero(F3 v) { return v.r == 0.0f && v.g == 0.0f && v.b == 0.0f; }
// Slot order has to match kCentres in hslMixerPixel: b.x lands in slot 4, whose centre is hue 0.5.
void bands(const img::Vec4& a, const img::Vec4& b, float* out) {
  const float v[8] = {a.x, a.y, a.z, a.w, b.x, b.y, b.z, b.w};
  for (int i = 0; i < 8; ++i) out[i] = v[i];
}

}  // namespace

EditUniforms prepareEditUniforms(const NegativeKernelArguments& a) {
  EditUniforms u;
  // Written as a negated less-than, so a NaN slider leaves the step on.
  u.exposure = !(std::fabs(a.exposure) < 0.000001f);
  u.exposureGain = std::exp2(a.exposure);
  // exposurePixel maps luma b to g * b / (1 + (g - 1) * b), which pins 0 and 1. Exposure 1 gives g
  // = 2 and takes 0.5 to 0.667.
  u.exposureGainMinus1 = u.exposureGain - 1.0f;

  u.tone = !(std::fabs(a.highlights) + std::fabs(a.shadows) + std::fabs(a.whites) + std::fabs(a.blacks) < 0.000001f);
  u.highlights = a.highlights;
  u.shadows = a.shadows;
  u.blacks = a.blacks;
  // Whites 1 gives 1 / 0.78, about 1.28; the 0.50 floor caps the scale at 2.
  u.whitesScale = 1.0f / kmath::fmaxf_(1.0f - a.whites * 0.22f, 0.50f);
  // toneLuma uses the lift for blacks >= 0 and the other pair below 0. Blacks 1 raises 0 to 0.12;
  // blacks -1 gives p = 0.12 and sends 0.12 to 0, while 1 stays at 1 both ways.
  u.blacksLift = a.blacks * 0.12f;
  u.blacksP = -a.blacks * 0.12f;
  u.blacksInvDivisor = 1.0f / kmath::fmaxf_(1.0f - u.blacksP, 0.001f);

  u.contrast = !(std::fabs(a.contrast) < 0.000001f);
  // Exponent of the S-curve b^s / (b^s + (1 - b)^s), which holds encoded 0.5 in place; contrast 1
  // gives s of about 1.68.
  u.contrastSlope = std::exp2(a.contrast * 0.75f);

  u.layerShadow = {a.shadowCyanRed, a.shadowMagentaGreen, a.shadowYellowBlue};
  u.layerMidtone = {a.midtoneCyanRed, a.midtoneMagentaGreen, a.midtoneYellowBlue};
  u.layerHighlight = {a.highlightCyanRed, a.highlightMagentaGreen, a.highlightYellowBlue};
  // Absolute values are summed so that opposite sliders cannot cancel and switch the step off.
  const float layered = std::fabs(a.shadowCyanRed) + std::fabs(a.shadowMagentaGreen) + std::fabs(a.shadowYellowBlue) +
                        std::fabs(a.midtoneCyanRed) + std::fabs(a.midtoneMagentaGreen) +
                        std::fabs(a.midtoneYellowBlue) + std::fabs(a.highlightCyanRed) +
                        std::fabs(a.highlightMagentaGreen) + std::fabs(a.highlightYellowBlue);
  u.layered = layered > 0.000001f;

  u.balance = {std::exp2(a.temperature * 0.20f + a.tint * 0.08f + a.redBalance * 0.20f),
               std::exp2(-a.tint * 0.12f + a.greenBalance * 0.20f),
               std::exp2(-a.temperature * 0.20f + a.tint * 0.08f + a.blueBalance * 0.20f)};

  u.gradeShadow = gradeOf(a.shadowTemperature, a.shadowTint, a.shadowLuminance, a.shadowColorX, a.shadowColorY);
  u.gradeMidtone =
      gradeOf(a.midtoneTemperature, a.midtoneTint, a.midtoneLuminance, a.midtoneColorX, a.midtoneColorY);
  u.gradeHighlight = gradeOf(a.highlightTemperature, a.highlightTint, a.highlightLuminance, a.highlightColorX,
                             a.highlightColorY);
  // With every grade 0 the factor is exp2(0) = 1 for any finite weight.
  u.grading = !(isZero(u.gradeShadow) && isZero(u.gradeMidtone) && isZero(u.gradeHighlight));

  bands(a.hslHueA, a.hslHueB, u.hslHue);
  bands(a.hslSaturationA, a.hslSaturationB, u.hslSaturation);
  bands(a.hslLuminanceA, a.hslLuminanceB, u.hslLuminance);

  for (int i = 0; i < 8; ++i)
    u.hslBands = u.hslBands || u.hslHue[i] != 0.0f || u.hslSaturation[i] != 0.0f || u.hslLuminance[i] != 0.0f;
  u.saturationMix = 1.0f + a.saturation;
  return u;
}

// Each operation is its own loop over the block so that switched-off ones cost nothing and the
// others vectorise without uniform branches inside.
#define KV_EDIT_LOOP(op)                                  \
  _Pragma("omp simd") for (int i = 0; i < n; ++i) {       \
    const F3 v = op(u, F3{r[i], g[i], b[i]});             \
    r[i] = v.r;                                           \
    g[i] = v.g;                                           \
    b[i] = v.b;                                           \
  }

// The order matters: the steps share the planes in place, and the luma weights of a later step see
// what earlier ones wrote.
KV_KERNEL_CLONES void editStageBlock(const EditUniforms& uniforms, float* r, float* g, float* b, int n) {
  const EditUniforms u = uniforms;  // a local copy: the planes cannot alias it
  if (u.exposure) KV_EDIT_LOOP(edit::exposurePixel)
  if (u.tone) KV_EDIT_LOOP(edit::tonePixel)
  if (u.contrast) KV_EDIT_LOOP(edit::contrastPixel)
  if (u.layered) KV_EDIT_LOOP(edit::layeredPixel)
  const F3 wb = u.balance;
#pragma omp simd
  // Runs without a switch, since neutral sliders give gains of 1.
  for (int i = 0; i < n; ++i) {
    r[i] *= wb.r;
    g[i] *= wb.g;
    b[i] *= wb.b;
  }
  if (u.grading) KV_EDIT_LOOP(edit::gradingPixel)
  if (u.hslBands) KV_EDIT_LOOP(edit::hslMixerPixel<true>)
  else KV_EDIT_LOOP(edit::hslMixerPixel<false>)
  const float s = u.saturationMix;
#pragma omp simd
  // The luma weights sum to 1, so L survives the mix. A factor of 0 gives grey; a factor above 1
  // can push channels outside 0 to 1.
  for (int i = 0; i < n; ++i) {
    const float L = 0.2126f * r[i] + 0.7152f * g[i] + 0.0722f * b[i];
    r[i] = L + (r[i] - L) * s;
    g[i] = L + (g[i] - L) * s;
    b[i] = L + (b[i] - L) * s;
  }
}

#undef KV_EDIT_LOOP

}  // namespace kv
