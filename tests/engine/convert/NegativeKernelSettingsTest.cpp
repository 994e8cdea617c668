// The kernel arguments derived from the film base, conversion and edit settings.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/convert/NegativeKernelSettings.hpp"

namespace kv {
namespace {

// An origin away from zero, with four different numbers, shows up a mix-up between position and
// size or between x and y.
const img::Rect kExtent{10, 20, 6000, 4000};

// Channel values low enough to be accepted as a real film base, which the hole whitening depends
// on. The default base of 1 is not accepted.
FilmBase plausibleBase() {
  FilmBase b;
  b.red = 0.62f, b.green = 0.41f, b.blue = 0.26f;
  return b;
}

// A base measured under narrow-band light, with lower and upper ends far enough apart in each
// channel to be usable. Whether they are used then depends on the version, so tests vary that
// alone.
FilmBase v2Base(int64_t version) {
  FilmBase b = plausibleBase();
  b.detectedIllumination = ScanIllumination::rgbBacklight;
  b.rgbBacklightV2Version = version;
  b.rgbBacklightV2LowerRed = 0.02f, b.rgbBacklightV2LowerGreen = 0.03f, b.rgbBacklightV2LowerBlue = 0.01f;
  b.rgbBacklightV2UpperRed = 0.6f, b.rgbBacklightV2UpperGreen = 0.4f, b.rgbBacklightV2UpperBlue = 0.25f;
  return b;
}

// Defaults stand in for whatever a test leaves out, so the settings named in a call are the ones
// under test.
NegativeKernelArguments derive(const FilmBase& b, const ConversionSettings& c = {}, const EditSettings& e = {},
                               const std::optional<Rect>& photo = std::nullopt) {
  return negativeKernelArguments(b, c, e, photo, kExtent);
}

TEST(NegativeKernelSettings, DefaultsGiveTheNeutralSoftConversion) {
  const NegativeKernelArguments a = derive(FilmBase{});
  EXPECT_EQ(a.baseR, 1.0f);
  EXPECT_FLOAT_EQ(a.whiteG, 1.8f);
  EXPECT_FLOAT_EQ(a.filmGamma, 0.82f);
  EXPECT_EQ(a.conversionMode, 1.0f);
  EXPECT_EQ(a.rgbBacklight, 0.0f);
  EXPECT_EQ(a.rgbBacklightV2, 0.0f);
  EXPECT_FLOAT_EQ(a.exposure, 0.15f);
  EXPECT_FLOAT_EQ(a.saturation, 0.0f);  // (0 + 3 + 0 − 3) / 100
  // This fits the line checked in SprocketHoles, 1.05 + 0.6 · cleanup / 100, at a cleanup of 40.
  EXPECT_FLOAT_EQ(a.holeThreshold, 1.29f);
  EXPECT_EQ(a.whitenHoles, 0.0f);  // a base of 1 is no plausible film base
  // Without a photo region the kernel gets the middle 70 % of the frame in both directions.
  EXPECT_FLOAT_EQ(a.photoLeft, 0.15f);
  EXPECT_FLOAT_EQ(a.photoRight, 0.85f);
  EXPECT_FLOAT_EQ(a.photoLower, 0.15f);
  EXPECT_FLOAT_EQ(a.photoUpper, 0.85f);
  EXPECT_EQ(a.imageMinX, 10.0f);
  EXPECT_EQ(a.imageWidth, 6000.0f);
  EXPECT_EQ(a.imageMinY, 20.0f);
  EXPECT_EQ(a.imageHeight, 4000.0f);
  // The w component acts as the switch or strength of its vector, so 0 turns the scene correction
  // off.
  EXPECT_EQ(a.sceneWhiteBalance.w, 0.0f);
  EXPECT_EQ(a.sceneShadow.w, 0.0f);
}

// Two inputs followed by the kernel values expected from them. The rows below are filled by
// position, so a new field must be added in the same place in each row.
struct ModelCase {
  const char* name;
  ColorModel model;
  ToneProfile tone;
  float gamma, mode, scanner, exposure, saturation, hue;
};

const ModelCase kModels[] = {
    {"neutral standard", ColorModel::neutral, ToneProfile::standard, 0.70f, 1, 0, 0.15f, 0.0f, 0},
    {"RA-4 ignores the tone profile", ColorModel::ra4Neutral, ToneProfile::standard, 1.0f, 2, 0, 0.0f, 0.03f, 0},
    {"frontier linear", ColorModel::frontier, ToneProfile::linearGamma, 1.0f, 0, 1, 0.15f, 0.0f, 0},
    {"noritsu soft", ColorModel::noritsu, ToneProfile::soft, 0.82f, 0, 1, 0.15f, 0.0f, 1},
    {"kodak 2383 saturation offset", ColorModel::kodak2383, ToneProfile::soft, 0.82f, 0, 0, 0.15f, 0.12f, 0},
};

TEST(NegativeKernelSettings, ColourModelConstants) {
  for (const ModelCase& m : kModels) {
    ConversionSettings c;
    c.colorModel = m.model;
    c.toneProfile = m.tone;
    const NegativeKernelArguments a = derive(plausibleBase(), c);
    EXPECT_FLOAT_EQ(a.filmGamma, m.gamma) << m.name;
    EXPECT_EQ(a.conversionMode, m.mode) << m.name;
    EXPECT_EQ(a.scannerAmount, m.scanner) << m.name;
    EXPECT_FLOAT_EQ(a.exposure, m.exposure) << m.name;
    // Some expected values are 0, where a comparison in units of the last place leaves almost no
    // room for rounding, so an absolute tolerance is used.
    EXPECT_NEAR(a.saturation, m.saturation, 1e-7) << m.name;
    EXPECT_EQ(a.huePreservingGamut, m.hue) << m.name;
  }
  ConversionSettings c;
  // The tone profile is left at its default here, since the matrix and the shadow chroma are what
  // this part checks.
  c.colorModel = ColorModel::noritsu;
  const NegativeKernelArguments a = derive(plausibleBase(), c);
  EXPECT_FLOAT_EQ(a.m00, 1.065f);
  EXPECT_FLOAT_EQ(a.m21, 0.0f);
  EXPECT_FLOAT_EQ(a.m22, 1.005f);
  EXPECT_FLOAT_EQ(a.shadowChroma, 0.96f);
}

TEST(NegativeKernelSettings, DensityBoundsAndDmaxOffsets) {
  FilmBase b = plausibleBase();
  b.blackDensityRed = 0.1f, b.whiteDensityRed = 1.5f;
  b.frontierBlackDensityRed = 0.2f, b.frontierWhiteDensityRed = 1.2f;
  ConversionSettings c;
  // Global and channel offsets add up: red becomes 1.5 + 0.1 + 0.05 = 1.65. Green starts from the
  // default 1.8 and would reach −3.1, so it is held just above its black of 0, which keeps the
  // density range from collapsing or turning over.
  c.dmaxGlobalOffset = 0.1, c.dmaxRedOffset = 0.05, c.dmaxGreenOffset = -5;
  NegativeKernelArguments a = derive(b, c);
  EXPECT_FLOAT_EQ(a.blackR, 0.1f);
  EXPECT_FLOAT_EQ(a.whiteR, 1.65f);
  EXPECT_FLOAT_EQ(a.whiteG, 0.05f);  // held at black + 0.05
  // The frontier model reads its own pair of densities, and the same offsets apply to it: 1.2 +
  // 0.15 = 1.35.
  c.colorModel = ColorModel::frontier;
  a = derive(b, c);
  EXPECT_FLOAT_EQ(a.blackR, 0.2f);
  EXPECT_FLOAT_EQ(a.whiteR, 1.35f);
}

TEST(NegativeKernelSettings, V2EndpointsByVersion) {
  struct Case { int64_t version; bool usable, perceptual; };
  // Of the versions tried, 3, 6 and 8 can use the endpoints, and 6 and 8 are also perceptual.
  // Versions 2 and 9 lie outside the known range and fall back to plain narrow-band handling,
  // which keeps rgbBacklight at 1 but lowers the exposure to −0.35.
  for (const Case k : {Case{2, false, false}, Case{3, true, false}, Case{6, true, true}, Case{8, true, true},
                       Case{9, false, false}}) {
    const NegativeKernelArguments a = derive(v2Base(k.version));
    EXPECT_EQ(a.rgbBacklight, 1.0f) << k.version;
    EXPECT_EQ(a.rgbBacklightV2, k.usable ? 1.0f : 0.0f) << k.version;
    EXPECT_EQ(a.rgbBacklightV2Perceptual, k.perceptual ? 1.0f : 0.0f) << k.version;
    EXPECT_FLOAT_EQ(a.exposure, k.usable ? 0.0f : -0.35f) << k.version;
    EXPECT_FLOAT_EQ(a.saturation, k.usable ? 0.0f : 0.0f) << k.version;
  }
  FilmBase narrow = v2Base(5);
  narrow.rgbBacklightV2UpperBlue = 0.0105f;  // 0.0005 above the lower end
  // One channel with too small a span switches the endpoints off for all three.
  EXPECT_EQ(derive(narrow).rgbBacklightV2, 0.0f);
  FilmBase absent = v2Base(5);
  // A missing upper end is not an error: it is taken as 1, which leaves red a span of 0.02 to 1,
  // and the endpoints stay in use.
  absent.rgbBacklightV2UpperRed.reset();
  const NegativeKernelArguments a = derive(absent);
  EXPECT_EQ(a.rgbV2HighR, 1.0f);
  EXPECT_EQ(a.rgbBacklightV2, 1.0f);
  ConversionSettings standard;
  // An illumination chosen in the settings wins over the one detected in the film base.
  standard.scanIllumination = ScanIllumination::standard;
  EXPECT_EQ(derive(v2Base(8), standard).rgbBacklightV2, 0.0f);
}

TEST(NegativeKernelSettings, Version7WhiteBalanceOnTheInputAndHoleReference) {
  FilmBase b = v2Base(7);
  b.rgbBacklightV2WhiteBalanceRed = 1.5f, b.rgbBacklightV2WhiteBalanceGreen = 1.0f;
  b.rgbBacklightV2WhiteBalanceBlue = 2.0f;
  // These gains multiply the picture before the kernel sees it. The hole reference has to be
  // scaled by the same gains, or holes would be compared with a base in another scale: 0.62 · 1.5
  // = 0.93 for red.
  const auto gains = negativeInputWhiteBalance(b, {});
  ASSERT_TRUE(gains);
  EXPECT_EQ((*gains)[2], 2.0f);
  const NegativeKernelArguments a = derive(b);
  EXPECT_FLOAT_EQ(a.holeBaseR, 0.62f * 1.5f);
  EXPECT_FLOAT_EQ(a.holeBaseB, 0.26f * 2.0f);

  // A single gain of zero makes the whole set invalid, and the hole reference then returns to the
  // bare base, 0.26 for blue.
  b.rgbBacklightV2WhiteBalanceBlue = 0.0f;
  EXPECT_FALSE(negativeInputWhiteBalance(b, {}));
  EXPECT_FLOAT_EQ(derive(b).holeBaseB, 0.26f);
  b.rgbBacklightV2WhiteBalanceBlue = 2.0f;
  // The same gains are ignored under version 8, which balances through the scene vectors instead.
  b.rgbBacklightV2Version = 8;
  EXPECT_FALSE(negativeInputWhiteBalance(b, {}));
}

TEST(NegativeKernelSettings, Version8SceneBalance) {
  FilmBase b = v2Base(8);
  RGBSceneColorAnalysis scene;
  // One value too large, one ordinary and one not finite. The gain of 4 is held at 2, and NaN
  // becomes the neutral gain 1.
  scene.autoWhiteBalanceGains = {4.0f, 1.0f, NAN};
  // Residuals have a different limit and a different neutral value: 0.5 is held at 0.35, −0.1
  // passes unchanged, and infinity becomes 0.
  scene.shadowResidual = {0.5f, -0.1f, INFINITY};
  b.rgbSceneColorAnalysis = scene;
  EditSettings e;
  e.rgbColorCastCorrectionEnabled = true;
  // A strength is a percentage limited to 0 to 100, so 250 gives 1, 40 gives 0.4 and −3 gives 0.
  // An unset strength means full correction, not none.
  e.rgbColorCastCorrectionStrength = 250;
  NegativeKernelArguments a = derive(b, {}, e);
  EXPECT_EQ(a.sceneWhiteBalance.x, 2.0f);
  EXPECT_EQ(a.sceneWhiteBalance.z, 1.0f);
  EXPECT_EQ(a.sceneWhiteBalance.w, 1.0f);
  EXPECT_FLOAT_EQ(a.sceneShadow.x, 0.35f);
  EXPECT_FLOAT_EQ(a.sceneShadow.y, -0.1f);
  EXPECT_EQ(a.sceneShadow.z, 0.0f);
  EXPECT_EQ(a.sceneShadow.w, 1.0f);

  // Turning the automatic balance off returns the gain to 1, while the cast correction keeps
  // working with its own strength.
  e.rgbAutoWhiteBalanceEnabled = false;
  e.rgbColorCastCorrectionStrength = 40;
  a = derive(b, {}, e);
  EXPECT_EQ(a.sceneWhiteBalance.x, 1.0f);
  EXPECT_FLOAT_EQ(a.sceneShadow.w, 0.4f);
  e.rgbColorCastCorrectionStrength = -3;
  EXPECT_EQ(derive(b, {}, e).sceneShadow.w, 0.0f);
  e.rgbColorCastCorrectionStrength.reset();
  EXPECT_EQ(derive(b, {}, e).sceneShadow.w, 1.0f);
  // The cast strength does not depend on the version; the scene vectors do.
  e.rgbColorCastCorrectionEnabled = true;
  a = derive(plausibleBase(), {}, e);
  EXPECT_EQ(a.sceneShadow.w, 1.0f);
  EXPECT_EQ(a.sceneWhiteBalance.w, 0.0f);
  EXPECT_EQ(a.sceneShadow.x, 0.0f);
}

TEST(NegativeKernelSettings, EditSliderScaling) {
  EditSettings e;
  // Brightness is added unscaled to the standard exposure, 0.15 + 0.5 = 0.65, while the other
  // sliders in this line are divided by 100.
  e.brightness = 0.5, e.contrast = 50, e.saturation = 20, e.highlights = -30, e.whites = 100;
  e.temperature = 10, e.tint = -20;
  // The first three numbers are percentages; the last two are a position on the colour plane and
  // pass through as they are.
  e.midtoneColor = {50, -50, 20, 0.3, -0.4};
  // The eight mixer colours are packed into two vectors of four. Orange is the second entry of A
  // and magenta the last of B, so a change in the packing order shows here.
  e.hslMixer.orange.hue = 40, e.hslMixer.magenta.luminance = -100;
  e.redBalance = 1.2;
  e.processingCorrectionEnabled = true, e.processingCorrectionStrength = 80;
  // The triples are shadows, midtones and highlights. Values are divided by 100 and held to −1 to
  // 1, so 250 gives 1, −400 gives −1 and −30 gives −0.3.
  e.layeredCMYRGB = LayeredCMYRGBSettings{{250, -30, 0}, {0, 0, -400}, {10, 0, 0}};
  const NegativeKernelArguments a = derive(plausibleBase(), {}, e);
  EXPECT_FLOAT_EQ(a.exposure, 0.65f);
  EXPECT_FLOAT_EQ(a.contrast, 0.5f);
  EXPECT_FLOAT_EQ(a.saturation, 0.2f);
  EXPECT_FLOAT_EQ(a.highlights, -0.3f);
  EXPECT_FLOAT_EQ(a.whites, 1.0f);
  EXPECT_FLOAT_EQ(a.temperature, 0.1f);
  EXPECT_FLOAT_EQ(a.midtoneTemperature, 0.5f);
  EXPECT_FLOAT_EQ(a.midtoneLuminance, 0.2f);
  EXPECT_FLOAT_EQ(a.midtoneColorX, 0.3f);
  EXPECT_FLOAT_EQ(a.midtoneColorY, -0.4f);
  EXPECT_FLOAT_EQ(a.hslHueA.y, 0.4f);
  EXPECT_FLOAT_EQ(a.hslLuminanceB.w, -1.0f);
  EXPECT_FLOAT_EQ(a.redBalance, 0.5f);
  EXPECT_EQ(a.processingCorrection, 1.0f);
  EXPECT_FLOAT_EQ(a.processingStrength, 0.8f);
  EXPECT_EQ(a.shadowCyanRed, 1.0f);
  EXPECT_FLOAT_EQ(a.shadowMagentaGreen, -0.3f);
  EXPECT_EQ(a.midtoneYellowBlue, -1.0f);
  EXPECT_FLOAT_EQ(a.highlightCyanRed, 0.1f);
}

TEST(NegativeKernelSettings, SprocketHoles) {
  ConversionSettings c;
  EXPECT_EQ(derive(plausibleBase(), c).whitenHoles, 1.0f);
  EXPECT_EQ(derive(plausibleBase(), c).useDminForRGBHoles, 0.0f);
  FilmBase bright = plausibleBase();
  // One channel this bright is enough to make the base implausible and switch the whitening off.
  bright.red = 0.95f;
  EXPECT_EQ(derive(bright, c).whitenHoles, 0.0f);
  c.whiteSprocketHoles = false;
  EXPECT_EQ(derive(plausibleBase(), c).whitenHoles, 0.0f);

  // With the V2 endpoints the photo region must be given and valid.
  EXPECT_EQ(derive(v2Base(8)).whitenHoles, 0.0f);
  // Left and right come from position plus width, 0.1 + 0.8 = 0.9. The region is centred
  // vertically, so lower and upper are 0.2 and 0.8 from whichever end they are counted.
  const Rect photo{0.1, 0.2, 0.8, 0.6};
  NegativeKernelArguments a = derive(v2Base(8), {}, {}, photo);
  EXPECT_EQ(a.whitenHoles, 1.0f);
  EXPECT_EQ(a.useDminForRGBHoles, 1.0f);
  EXPECT_FLOAT_EQ(a.photoLeft, 0.1f);
  EXPECT_FLOAT_EQ(a.photoRight, 0.9f);
  EXPECT_FLOAT_EQ(a.photoLower, 0.2f);
  EXPECT_FLOAT_EQ(a.photoUpper, 0.8f);
  // 0.5 + 0.8 = 1.3 runs past the right edge, which makes the region invalid, and the whitening
  // goes off as if none had been given.
  EXPECT_EQ(derive(v2Base(8), {}, {}, Rect{0.5, 0.2, 0.8, 0.6}).whitenHoles, 0.0f);

  struct Threshold { double cleanup; float want; };
  // Cleanup is limited to 0 to 100 and moves the threshold evenly from 1.05 to 1.65, so 50 gives
  // 1.35 and 400 the same as 100.
  for (const Threshold t : {Threshold{0, 1.05f}, Threshold{-5, 1.05f}, Threshold{50, 1.35f}, Threshold{400, 1.65f}}) {
    c.sprocketCleanup = t.cleanup;
    EXPECT_FLOAT_EQ(derive(plausibleBase(), c).holeThreshold, t.want) << t.cleanup;
  }
  FilmBase broken = plausibleBase();
  // A NaN in green alone replaces the whole reference, so red reads 1 and not its own valid 0.62.
  broken.green = NAN;
  EXPECT_EQ(derive(broken).holeBaseR, 1.0f);
}

}  // namespace
}  // namespace kv
