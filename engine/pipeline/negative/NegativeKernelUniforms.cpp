/*
 * Works out, once for a set of arguments, what negativeToPositiveReference recomputes at every
 * pixel. Float switches become enum choices and booleans, divisors become reciprocals, and
 * constant logs and powers are evaluated ahead. The tests and floors follow the reference step by
 * step, so a change to one has to be made in the other. Edit settings are handed to
 * prepareEditUniforms.
 */
#include "engine/pipeline/negative/NegativeKernelUniforms.hpp"

#include <cmath>

#include "engine/pipeline/negative/NegativeKernelPixels.hpp"

namespace kv {
namespace {

using kmath::F3;
using kmath::fmaxf_;

// Does not guard against zero; every caller here floors its argument first.
F3 reciprocal(F3 v) { return {1.0f / v.r, 1.0f / v.g, 1.0f / v.b}; }
F3 pow10_3(F3 v) { return {std::pow(10.0f, v.r), std::pow(10.0f, v.g), std::pow(10.0f, v.b)}; }

}  // namespace

NegativeUniforms prepareNegativeUniforms(const NegativeKernelArguments& a) {
  using U = NegativeUniforms;
  U u;
  const bool v2 = a.rgbBacklightV2 > 0.5f;
  const bool rgb = a.rgbBacklight > 0.5f;

  // Set from rgb alone, even under v2, because the hole test still reads the floored input there.
  u.relativeFloor = rgb;
  u.baseRGB = kmath::max3(F3{a.baseR, a.baseG, a.baseB}, 0.000001f);
  u.invBaseRGB = reciprocal(u.baseRGB);
  u.dmin = {a.blackR, a.blackG, a.blackB};
  const F3 dmax{a.whiteR, a.whiteG, a.whiteB};
  u.span = kmath::max3(dmax - u.dmin, 0.05f);
  u.invSpan = reciprocal(u.span);

  u.imageMinX = a.imageMinX;
  u.imageMinY = a.imageMinY;
  u.width = fmaxf_(a.imageWidth, 1.0f);
  u.height = fmaxf_(a.imageHeight, 1.0f);
  u.photoLeft = a.photoLeft;
  u.photoRight = a.photoRight;
  u.photoLower = a.photoLower;
  u.photoUpper = a.photoUpper;

  // The order of these branches is the precedence of the modes and must match the reference. Each
  // branch assigns just the fields its own transform uses.
  if (v2) {
    u.v2Lower = {a.rgbV2LowR, a.rgbV2LowG, a.rgbV2LowB};
    u.v2Upper = {a.rgbV2HighR, a.rgbV2HighG, a.rgbV2HighB};
    if (a.rgbBacklightV2Perceptual > 0.5f) {
      u.baseTransform = U::BaseTransform::v2Perceptual;
      const F3 lowerCode = kmath::srgbEncode3(kmath::max3(u.v2Lower, 0.0f));
      u.v2UpperCode = kmath::srgbEncode3(kmath::max3(u.v2Upper, 0.0f));
      u.v2InvCodeSpan = reciprocal(kmath::max3(u.v2UpperCode - lowerCode, 0.001f));
    } else {
      u.baseTransform = U::BaseTransform::v2Linear;
      u.v2InvRange = reciprocal(kmath::max3(u.v2Upper - u.v2Lower, 0.001f));
    }
  } else if (a.conversionMode > 1.5f) {
    u.baseTransform = U::BaseTransform::ra4Neutral;
    // The end reflectances of the paper curve, about 0.007 and 0.889, do not depend on the
    // arguments.
    u.ra4Thin = std::pow(10.0f, -negpix::ra4StatusAPaperDensity(-0.55f));
    const float thick = std::pow(10.0f, -negpix::ra4StatusAPaperDensity(-2.55f));
    u.ra4InvRange = 1.0f / fmaxf_(thick - u.ra4Thin, 0.000001f);
  } else if (rgb) {
    u.baseTransform = U::BaseTransform::rgbDensity;
  } else if (a.conversionMode > 0.5f) {
    u.baseTransform = U::BaseTransform::neutralCurve;
    u.blackInput = u.baseRGB / pow10_3(u.dmin);
    const F3 whiteInput = u.baseRGB / pow10_3(dmax);
    u.invInputRange = reciprocal(kmath::max3(u.blackInput - whiteInput, 0.000001f));
    const float masterSpan = fmaxf_(u.span.g, 0.30f);
    u.invMasterSpan = 1.0f / masterSpan;
    // Folds the reference's 1 - ratio into one factor: a master span of 1 gives 0.9.
    u.oneMinusRatio = 1.0f - std::pow(10.0f, -masterSpan);
  } else {
    u.baseTransform = U::BaseTransform::density;
  }
  // Both v2 transforms start from the pixel itself, while all the others start from normalised
  // density.
  u.needsDensity = !v2;

  u.processing = a.processingCorrection > 0.5f && a.processingStrength > 0.0001f && !v2;
  if (u.processing) {
    const F3 M = kmath::clamp3(F3{a.redMidtone, a.greenMidtone, a.blueMidtone}, 0.25f, 0.80f);
    // Gives the exponent that moves midtone m to 0.5, softened by strength in the log domain. For
    // m = 0.25 it is 0.5 at full strength and about 0.71 at half.
    auto gammaOf = [&](float m) {
      const float baseGamma = std::log(0.5f) / std::log(m);
      return kmath::clampf(std::exp2(std::log2(fmaxf_(baseGamma, 0.05f)) * a.processingStrength), 0.30f, 3.50f);
    };
    u.processingGamma = {gammaOf(M.r), gammaOf(M.g), gammaOf(M.b)};
    // Strength can be multiplied in early because the tonal weights combine these offsets
    // linearly.
    u.processingShadow = F3{a.shadowRed, a.shadowGreen, a.shadowBlue} * a.processingStrength;
    u.processingMid = F3{a.midRed, a.midGreen, a.midBlue} * a.processingStrength;
    u.processingHighlight = F3{a.highlightRed, a.highlightGreen, a.highlightBlue} * a.processingStrength;
  }

  // The scene switch counts only under v2, and it selects both the tone response and the gamut
  // step, which have to agree.
  const bool scene = v2 && a.sceneWhiteBalance.w > 0.5f;
  if (v2) {
    u.tone = scene ? U::ToneResponse::v2Scene : U::ToneResponse::v2;
    u.sceneGain = {a.sceneWhiteBalance.x, a.sceneWhiteBalance.y, a.sceneWhiteBalance.z};
    u.sceneShadow = {a.sceneShadow.x, a.sceneShadow.y, a.sceneShadow.z};
    u.sceneMidtone = {a.sceneMidtone.x, a.sceneMidtone.y, a.sceneMidtone.z};
    u.sceneHighlight = {a.sceneHighlight.x, a.sceneHighlight.y, a.sceneHighlight.z};
    u.sceneCast = a.sceneShadow.w;
  } else if (rgb && a.conversionMode < 1.5f) {
    u.tone = U::ToneResponse::rgbLuminance;
    u.toneExponent = (1.0f / fmaxf_(a.filmGamma, 0.1f)) * 1.18f;
  } else if (a.conversionMode < 1.5f) {
    u.tone = U::ToneResponse::gamma;
    u.toneExponent = 1.0f / fmaxf_(a.filmGamma, 0.1f);
  } else {
    u.tone = U::ToneResponse::none;
  }

  // Depends on rgb and the mode but not on v2, as in the reference.
  u.scannerCurve = a.conversionMode > 0.5f && a.conversionMode < 1.5f && !rgb;
  u.clampNegative = rgb;
  u.scannerMatrix = a.scannerAmount > 0.5f && !v2;
  const float m[9] = {a.m00, a.m01, a.m02, a.m10, a.m11, a.m12, a.m20, a.m21, a.m22};
  for (int i = 0; i < 9; ++i) u.matrix[i] = m[i];
  u.shadowChroma = a.shadowChroma;
  u.midtoneChroma = a.midtoneChroma;
  u.highlightChroma = a.highlightChroma;

  u.edit = prepareEditUniforms(a);

  u.gamut = scene ? U::Gamut::sceneDisplay
                  : (a.huePreservingGamut > 0.5f || rgb ? U::Gamut::huePreserving : U::Gamut::none);
  u.knee = !v2;

  u.invHoleBase = reciprocal(kmath::max3(F3{a.holeBaseR, a.holeBaseG, a.holeBaseB}, 0.000001f));
  u.holeThreshold = a.holeThreshold;
  u.whitenHoles = a.whitenHoles;
  u.holeScoreZero = v2 && a.useDminForRGBHoles < 0.5f;
  // A zero weight, or a score held at 0 below the threshold, leaves every pixel as it is.
  const bool zeroScoreWhitens = kmath::smoothstepf(a.holeThreshold, a.holeThreshold + 0.18f, 0.0f) != 0.0f;
  // With a threshold of -0.10, a score of 0 already sits 0.10 into the 0.18 ramp, so the step must
  // run even when the score is held at zero.
  u.holes = a.whitenHoles != 0.0f && (!u.holeScoreZero || zeroScoreWhitens);
  return u;
}

}  // namespace kv
