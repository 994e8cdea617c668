/*
 * Turns the measured film base, the conversion settings and the user's edits into the flat set of
 * numbers the negative kernel takes, then runs the kernel on a scan. One test decides whether the
 * narrow-band V2 endpoints count, and that answer steers exposure, saturation, scene colour and
 * hole whitening. Version 7 gains are applied to the scan before the kernel, so the hole reference
 * colour is scaled by the same gains. Nothing here keeps state between calls apart from constant
 * colour model tables.
 */
#include "engine/convert/NegativeKernelSettings.hpp"

#include <algorithm>
#include <cmath>

#include "engine/convert/RGBBacklightV2Analyzer.hpp"
#include "engine/platform/image/Filters.hpp"

namespace kv {
namespace {

// The matrix is stored row by row and is copied to m00 through m22 in that order. The saturation
// offset is in slider points, so it is added before the division by 100, and V2 renders ignore it.
struct ColorModelConstants {
  float conversionMode, scannerAmount, shadowChroma, midtoneChroma, highlightChroma, huePreservingGamut;
  float matrix[9];
  float saturationOffset;
};

// The reference points to a function-local static, so callers may hold on to it. An enum value
// outside the switch gets the neutral set.
const ColorModelConstants& constantsOf(ColorModel m) {
  static const ColorModelConstants kNeutral{1, 0, 1.0f, 1.0f, 1.0f, 0, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0};
  static const ColorModelConstants kRA4{2, 0, 1.0f, 1.0f, 1.0f, 0, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0};
  // Each matrix row sums to 1 (1.04 - 0.015 - 0.025), as do the rows of the other models, so
  // multiplying a grey by the matrix leaves it grey. Keep the sums when changing a coefficient.
  static const ColorModelConstants kFrontier{
      0, 1, 0.88f, 1.16f, 0.90f, 0, {1.04f, -0.015f, -0.025f, -0.035f, 1.09f, -0.055f, -0.015f, -0.045f, 1.06f}, 0};
  static const ColorModelConstants kNoritsu{
      0, 1, 0.96f, 1.02f, 0.98f, 1, {1.065f, -0.035f, -0.03f, -0.015f, 1.03f, -0.015f, -0.005f, 0.0f, 1.005f}, 0};
  static const ColorModelConstants kKodak2383{0, 0, 1.0f, 1.0f, 1.0f, 0, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 12};
  switch (m) {
    case ColorModel::neutral: return kNeutral;
    case ColorModel::ra4Neutral: return kRA4;
    case ColorModel::frontier: return kFrontier;
    case ColorModel::noritsu: return kNoritsu;
    case ColorModel::kodak2383: return kKodak2383;
  }
  return kNeutral;
}

// The RA-4 model returns before the tone profile is looked at, so changing the profile has no
// effect on its gamma.
float filmGammaOf(const ConversionSettings& c) {
  if (c.colorModel == ColorModel::ra4Neutral) return 1.0f;
  switch (c.toneProfile) {
    case ToneProfile::linearGamma: return 1.0f;
    case ToneProfile::soft: return 0.82f;
    case ToneProfile::standard: return 0.70f;
  }
  return 1.0f;
}

bool finite(float v) { return std::isfinite(v); }

// The gains are all or nothing: one missing, non-finite or non-positive channel drops all three,
// since scaling only some channels would shift the colour.
std::optional<std::array<float, 3>> v2Gains(const FilmBase& b) {
  if (!b.rgbBacklightV2WhiteBalanceRed || !b.rgbBacklightV2WhiteBalanceGreen || !b.rgbBacklightV2WhiteBalanceBlue)
    return std::nullopt;
  const std::array<float, 3> g{*b.rgbBacklightV2WhiteBalanceRed, *b.rgbBacklightV2WhiteBalanceGreen,
                               *b.rgbBacklightV2WhiteBalanceBlue};
  if (!finite(g[0]) || !finite(g[1]) || !finite(g[2])) return std::nullopt;
  if (!(std::min({g[0], g[1], g[2]}) > 0.0f)) return std::nullopt;
  return g;
}

// Coordinates are fractions of the image, and a region that touches the edges still passes. The
// comparison has no tolerance, so an x + w even slightly above 1 is rejected.
bool photoRegionValid(const std::optional<Rect>& r) {
  if (!r) return false;
  if (!std::isfinite(r->x) || !std::isfinite(r->y) || !std::isfinite(r->w) || !std::isfinite(r->h)) return false;
  if (!(r->w > 0) || !(r->h > 0)) return false;
  return r->x >= 0 && r->y >= 0 && r->x + r->w <= 1 && r->y + r->h <= 1;
}

// The finite test comes first because std::clamp would let a NaN through. An infinite value also
// becomes the fallback, not the nearer limit.
float clampedOr(float v, float lo, float hi, float fallback) { return finite(v) ? std::clamp(v, lo, hi) : fallback; }

img::Vec4 residual(const Float3& v) {
  return {clampedOr(v[0], -0.35f, 0.35f, 0.0f), clampedOr(v[1], -0.35f, 0.35f, 0.0f),
          clampedOr(v[2], -0.35f, 0.35f, 0.0f), 0.0f};
}

// Returns 0 to 1. Only an explicit true enables it, and an unset strength means full: unset gives
// 1, 40 gives 0.4, 150 is capped at 1.
float colorCastStrength(const EditSettings& e) {
  if (e.rgbColorCastCorrectionEnabled != true) return 0.0f;
  const double s = e.rgbColorCastCorrectionStrength.value_or(100.0);
  if (!std::isfinite(s) || s <= 0) return 0.0f;
  return float(std::min(s, 100.0) / 100.0);
}

// Unlike the tonal and HSL sliders, which are only divided by 100, these are limited first: 25
// gives 0.25 and -150 gives -1.
float layered(double v) { return float(std::clamp(v, -100.0, 100.0) / 100.0); }

}  // namespace

// Missing endpoints count as 0 and 1, so a base that has only a suitable version passes. The range
// is signed, so one channel whose upper end lies below its lower end fails the whole test.
bool rgbBacklightV2Usable(const FilmBase& b, const ConversionSettings& c) {
  if (c.resolvedIllumination(b) != ScanIllumination::rgbBacklight) return false;
  if (!b.rgbBacklightV2Version || *b.rgbBacklightV2Version < 3 || *b.rgbBacklightV2Version > 8) return false;
  const float lo[3] = {b.rgbBacklightV2LowerRed.value_or(0.0f), b.rgbBacklightV2LowerGreen.value_or(0.0f),
                       b.rgbBacklightV2LowerBlue.value_or(0.0f)};
  const float hi[3] = {b.rgbBacklightV2UpperRed.value_or(1.0f), b.rgbBacklightV2UpperGreen.value_or(1.0f),
                       b.rgbBacklightV2UpperBlue.value_or(1.0f)};
  float smallestRange = INFINITY;
  for (int i = 0; i < 3; ++i) {
    if (!finite(lo[i]) || !finite(hi[i])) return false;
    smallestRange = std::min(smallestRange, hi[i] - lo[i]);
  }
  return smallestRange >= 0.001f;
}

// Both the scan scaling in applyNegativeKernel and the hole colour in negativeKernelArguments ask
// this function, which keeps the two in step.
std::optional<std::array<float, 3>> negativeInputWhiteBalance(const FilmBase& b, const ConversionSettings& c) {
  if (!rgbBacklightV2Usable(b, c) || b.rgbBacklightV2Version != 7) return std::nullopt;
  return v2Gains(b);
}

NegativeKernelArguments negativeKernelArguments(const FilmBase& b, const ConversionSettings& c, const EditSettings& e,
                                                const std::optional<Rect>& photoRegion, const img::Rect& extent) {
  const ColorModelConstants& model = constantsOf(c.colorModel);
  const bool rgb = c.resolvedIllumination(b) == ScanIllumination::rgbBacklight;
  const bool v2 = rgbBacklightV2Usable(b, c);
  const int64_t version = b.rgbBacklightV2Version.value_or(0);
  const bool ra4 = c.colorModel == ColorModel::ra4Neutral;
  NegativeKernelArguments a;

  a.baseR = b.red, a.baseG = b.green, a.baseB = b.blue;
  // The Frontier model has its own pair of black and white densities; mixing one set's black with
  // the other's white would give a range that was never measured.
  const bool frontier = c.colorModel == ColorModel::frontier;
  const float black[3] = {frontier ? b.frontierBlackDensityRed : b.blackDensityRed,
                          frontier ? b.frontierBlackDensityGreen : b.blackDensityGreen,
                          frontier ? b.frontierBlackDensityBlue : b.blackDensityBlue};
  const float white[3] = {frontier ? b.frontierWhiteDensityRed : b.whiteDensityRed,
                          frontier ? b.frontierWhiteDensityGreen : b.whiteDensityGreen,
                          frontier ? b.frontierWhiteDensityBlue : b.whiteDensityBlue};
  const double offsets[3] = {c.dmaxRedOffset, c.dmaxGreenOffset, c.dmaxBlueOffset};
  float whiteOut[3];
  // White is held at least 0.05 above black, so negative offsets can't collapse or invert the
  // range. With black 0.3, white 0.9 and a global offset of -0.7, the sum 0.2 is raised to 0.35.
  for (int i = 0; i < 3; ++i)
    whiteOut[i] = float(std::max(double(white[i]) + c.dmaxGlobalOffset + offsets[i], double(black[i]) + 0.05));
  a.blackR = black[0], a.blackG = black[1], a.blackB = black[2];
  a.whiteR = whiteOut[0], a.whiteG = whiteOut[1], a.whiteB = whiteOut[2];

  a.filmGamma = filmGammaOf(c);
  a.conversionMode = model.conversionMode;
  a.rgbBacklight = rgb ? 1.0f : 0.0f;
  a.rgbBacklightV2 = v2 ? 1.0f : 0.0f;
  a.rgbBacklightV2Perceptual = v2 && version >= 6 && version <= 8 ? 1.0f : 0.0f;
  // These fallbacks must match those in rgbBacklightV2Usable, so that the range it tested is the
  // range the kernel receives.
  a.rgbV2LowR = b.rgbBacklightV2LowerRed.value_or(0.0f);
  a.rgbV2LowG = b.rgbBacklightV2LowerGreen.value_or(0.0f);
  a.rgbV2LowB = b.rgbBacklightV2LowerBlue.value_or(0.0f);
  a.rgbV2HighR = b.rgbBacklightV2UpperRed.value_or(1.0f);
  a.rgbV2HighG = b.rgbBacklightV2UpperGreen.value_or(1.0f);
  a.rgbV2HighB = b.rgbBacklightV2UpperBlue.value_or(1.0f);

  // Neutral values for every render other than V2 version 8; the fourth white balance component
  // stays 0 there and becomes 1 for version 8.
  a.sceneWhiteBalance = {1, 1, 1, 0};
  a.sceneShadow = {0, 0, 0, 0};
  a.sceneMidtone = {0, 0, 0, 0};
  a.sceneHighlight = {0, 0, 0, 0};
  if (v2 && version == 8) {
    Float3 gains{1, 1, 1};
    // Switching auto white balance off only resets the gains to 1; the residuals below are still
    // passed on. Without an analysis the gains are 1 as well.
    if (b.rgbSceneColorAnalysis && e.rgbAutoWhiteBalanceEnabled != false) gains = b.rgbSceneColorAnalysis->autoWhiteBalanceGains;
    a.sceneWhiteBalance = {clampedOr(gains[0], 0.5f, 2.0f, 1.0f), clampedOr(gains[1], 0.5f, 2.0f, 1.0f),
                           clampedOr(gains[2], 0.5f, 2.0f, 1.0f), 1.0f};
    if (b.rgbSceneColorAnalysis) {
      a.sceneShadow = residual(b.rgbSceneColorAnalysis->shadowResidual);
      a.sceneMidtone = residual(b.rgbSceneColorAnalysis->midtoneResidual);
      a.sceneHighlight = residual(b.rgbSceneColorAnalysis->highlightResidual);
    }
  }
  // This has to follow the block above, because assigning a residual replaces the whole vector and
  // sets w to 0. The strength is sent for every version, not just 8.
  a.sceneShadow.w = colorCastStrength(e);

  a.scannerAmount = model.scannerAmount;
  a.m00 = model.matrix[0], a.m01 = model.matrix[1], a.m02 = model.matrix[2];
  a.m10 = model.matrix[3], a.m11 = model.matrix[4], a.m12 = model.matrix[5];
  a.m20 = model.matrix[6], a.m21 = model.matrix[7], a.m22 = model.matrix[8];
  a.shadowChroma = model.shadowChroma, a.midtoneChroma = model.midtoneChroma;
  a.highlightChroma = model.highlightChroma;
  a.huePreservingGamut = model.huePreservingGamut;

  a.processingCorrection = e.processingCorrectionEnabled ? 1.0f : 0.0f;
  a.processingStrength = float(e.processingCorrectionStrength / 100.0);
  a.redMidtone = b.processingMidtoneRed, a.greenMidtone = b.processingMidtoneGreen;
  a.blueMidtone = b.processingMidtoneBlue;
  a.shadowRed = b.processingShadowRed, a.shadowGreen = b.processingShadowGreen, a.shadowBlue = b.processingShadowBlue;
  a.midRed = b.processingMidRed, a.midGreen = b.processingMidGreen, a.midBlue = b.processingMidBlue;
  a.highlightRed = b.processingHighlightRed, a.highlightGreen = b.processingHighlightGreen;
  a.highlightBlue = b.processingHighlightBlue;

  // V2 gets no offset, and the backlight is tested before the model, so RA-4 under an RGB
  // backlight without V2 still gets -0.35: a brightness of 0.5 becomes 0.15.
  const double exposureOffset = v2 ? 0.0 : (rgb ? -0.35 : (ra4 ? 0.0 : 0.15));
  a.exposure = float(e.brightness + exposureOffset);
  a.contrast = float(e.contrast / 100.0);
  // V2 uses the slider alone. Otherwise the points are summed first: Kodak 2383 with the slider at
  // 10 and no pre-saturation gives (10 + 12 - 3) / 100 = 0.19.
  a.saturation = v2 ? float(e.saturation / 100.0)
                    : float((e.saturation + c.preSaturation + model.saturationOffset + (ra4 ? 0.0 : -3.0)) / 100.0);
  a.highlights = float(e.highlights / 100.0), a.shadows = float(e.shadows / 100.0);
  a.whites = float(e.whites / 100.0), a.blacks = float(e.blacks / 100.0);
  a.temperature = float(e.temperature / 100.0), a.tint = float(e.tint / 100.0);

  // The colour x and y are passed on unscaled, while the other three are slider points divided by
  // 100.
  auto tonal = [](const TonalColorAdjustment& t, float& T, float& Ti, float& Lu, float& x, float& y) {
    T = float(t.temperature / 100.0), Ti = float(t.tint / 100.0), Lu = float(t.luminance / 100.0);
    x = float(t.colorX), y = float(t.colorY);
  };
  tonal(e.shadowColor, a.shadowTemperature, a.shadowTint, a.shadowLuminance, a.shadowColorX, a.shadowColorY);
  tonal(e.midtoneColor, a.midtoneTemperature, a.midtoneTint, a.midtoneLuminance, a.midtoneColorX, a.midtoneColorY);
  tonal(e.highlightColor, a.highlightTemperature, a.highlightTint, a.highlightLuminance, a.highlightColorX,
        a.highlightColorY);

  const HSLMixerSettings& m = e.hslMixer;
  // The member pointer picks which slider is read, so one helper packs hue, saturation and
  // luminance. Every A vector holds red to green and every B vector aqua to magenta; keep the
  // order the same in all six.
  auto band4 = [](const HSLBandAdjustment& p, const HSLBandAdjustment& q, const HSLBandAdjustment& r,
                  const HSLBandAdjustment& s, double HSLBandAdjustment::*f) {
    return img::Vec4{float(p.*f / 100.0), float(q.*f / 100.0), float(r.*f / 100.0), float(s.*f / 100.0)};
  };
  a.hslHueA = band4(m.red, m.orange, m.yellow, m.green, &HSLBandAdjustment::hue);
  a.hslHueB = band4(m.aqua, m.blue, m.purple, m.magenta, &HSLBandAdjustment::hue);
  a.hslSaturationA = band4(m.red, m.orange, m.yellow, m.green, &HSLBandAdjustment::saturation);
  a.hslSaturationB = band4(m.aqua, m.blue, m.purple, m.magenta, &HSLBandAdjustment::saturation);
  a.hslLuminanceA = band4(m.red, m.orange, m.yellow, m.green, &HSLBandAdjustment::luminance);
  a.hslLuminanceB = band4(m.aqua, m.blue, m.purple, m.magenta, &HSLBandAdjustment::luminance);

  if (e.layeredCMYRGB) {
    const LayeredCMYRGBSettings& l = *e.layeredCMYRGB;
    a.shadowCyanRed = layered(l.shadows.cyanRed), a.shadowMagentaGreen = layered(l.shadows.magentaGreen);
    a.shadowYellowBlue = layered(l.shadows.yellowBlue);
    a.midtoneCyanRed = layered(l.midtones.cyanRed), a.midtoneMagentaGreen = layered(l.midtones.magentaGreen);
    a.midtoneYellowBlue = layered(l.midtones.yellowBlue);
    a.highlightCyanRed = layered(l.highlights.cyanRed), a.highlightMagentaGreen = layered(l.highlights.magentaGreen);
    a.highlightYellowBlue = layered(l.highlights.yellowBlue);
  }

  a.redBalance = float(e.redBalance / 2.4), a.greenBalance = float(e.greenBalance / 2.4);
  a.blueBalance = float(e.blueBalance / 2.4);

  // A V2 render needs a valid region given by the caller before holes are whitened; the default
  // rectangle used further down doesn't count. Other renders whiten without one.
  const bool whiten = c.whiteSprocketHoles && RGBBacklightV2Analyzer::isPlausibleBase({b.red, b.green, b.blue}) &&
                      (!v2 || photoRegionValid(photoRegion));
  a.whitenHoles = whiten ? 1.0f : 0.0f;
  a.useDminForRGBHoles = whiten && v2 ? 1.0f : 0.0f;

  // The hole colour must be on the same scale as the kernel's input. With a version 7 red gain of
  // 1.2, a base red of 0.5 becomes 0.6, just as a scan pixel of 0.5 does. An unusable base leaves
  // white, and an unusable product leaves the unscaled base.
  std::array<float, 3> hole{1, 1, 1};
  if (finite(b.red) && finite(b.green) && finite(b.blue) && std::min({b.red, b.green, b.blue}) > 0.0f) {
    hole = {b.red, b.green, b.blue};
    if (const auto g = negativeInputWhiteBalance(b, c)) {
      const std::array<float, 3> p{b.red * (*g)[0], b.green * (*g)[1], b.blue * (*g)[2]};
      if (finite(p[0]) && finite(p[1]) && finite(p[2]) && std::min({p[0], p[1], p[2]}) > 0.0f) hole = p;
    }
  }
  a.holeBaseR = hole[0], a.holeBaseG = hole[1], a.holeBaseB = hole[2];
  // The threshold runs from 1.05 at 0 to 1.65 at 100 and stays there above; 50 gives 1.35.
  a.holeThreshold = c.sprocketCleanup <= 0 ? 1.05f : float(std::min(c.sprocketCleanup, 100.0) / 100.0 * 0.6 + 1.05);

  // Without a region the central 70 percent is used, from 0.15 to 0.85 on both axes. The region's
  // y runs down from the top while the kernel's limits run upwards, so y 0.1 with height 0.3 gives
  // lower 0.6 and upper 0.9.
  const Rect r = photoRegion.value_or(Rect{0.15, 0.15, 0.7, 0.7});
  a.photoLeft = float(r.x), a.photoRight = float(r.x + r.w);
  a.photoLower = float(1.0 - (r.y + r.h)), a.photoUpper = float(1.0 - r.y);

  a.imageMinX = float(extent.x), a.imageWidth = float(extent.width);
  a.imageMinY = float(extent.y), a.imageHeight = float(extent.height);
  return a;
}

std::optional<img::Image> applyNegativeKernel(const img::ColorKernel& kernel, const img::Image& scan,
                                              const FilmBase& base, const ConversionSettings& conversion,
                                              const EditSettings& edits, const std::optional<Rect>& photoRegion) {
  img::Image input = scan;
  // Only the colour channels are scaled; the alpha row is the identity and the bias is zero.
  // Without gains the scan goes in as it is.
  if (const auto g = negativeInputWhiteBalance(base, conversion))
    input = img::filters::colorMatrix(scan, {(*g)[0], 0, 0, 0}, {0, (*g)[1], 0, 0}, {0, 0, (*g)[2], 0}, {0, 0, 0, 1},
                                      {0, 0, 0, 0});
  const img::Rect extent = scan.extent();
  const NegativeKernelArguments a = negativeKernelArguments(base, conversion, edits, photoRegion, extent);
  return kernel.apply(extent, negativeKernelArgList(input, a));
}

}  // namespace kv
