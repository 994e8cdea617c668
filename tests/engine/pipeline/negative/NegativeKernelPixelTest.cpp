// Pixels whose results follow from the conversion's formulas, checked on the plain reference and
// on the tuned kernel alike.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "engine/pipeline/negative/NegativeKernelBlock.hpp"
#include "engine/pipeline/negative/NegativeKernelReference.hpp"
#include "engine/pipeline/negative/NegativeKernelUniforms.hpp"

namespace kv {
namespace {

using Px = std::array<float, 4>;

enum class Impl { reference, tuned };

// Runs one pixel through the chosen implementation. The tuned one takes prepared uniforms and a
// row, here of length 1. The default position is the middle of the 100 × 100 scan, inside the
// photo region, so the white knee applies there to values above 0.92; tests with brighter results
// pass a position near the edge instead.
Px run(Impl impl, const NegativeKernelArguments& a, Px in, double x = 50.5, double y = 50.5) {
  Px out{};
  if (impl == Impl::reference) {
    negativeToPositiveReference(a, in.data(), x, y, out.data());
  } else {
    const NegativeUniforms u = prepareNegativeUniforms(a);
    negativeToPositiveRow(u, in.data(), out.data(), 1, x, y);
  }
  return out;
}

// A 100 × 100 scan, film base (0.6, 0.4, 0.25), no edits, no offsets: the bare conversion.
NegativeKernelArguments bare() {
  NegativeKernelArguments a;
  a.baseR = 0.6f, a.baseG = 0.4f, a.baseB = 0.25f;
  a.blackR = a.blackG = a.blackB = 0.0f;
  // With black at 0 and white at 1.8, a density of 1.8 above the base normalises to 1, which is
  // the span scanAt() uses by default.
  a.whiteR = a.whiteG = a.whiteB = 1.8f;
  a.filmGamma = 1.0f;
  a.conversionMode = 0.0f;
  a.imageWidth = 100, a.imageHeight = 100;
  a.holeBaseR = 0.6f, a.holeBaseG = 0.4f, a.holeBaseB = 0.25f;
  return a;
}

// The scan value of a channel at normalised density d (0 at the base, 1 at the white density).
float scanAt(float base, double d, double span = 1.8) { return float(base / std::pow(10.0, d * span)); }

// Paper density for a log exposure, by straight lines between the ten table points. For -1.05 the
// segment from -1.20 to -1.00 applies: 1.75 + 0.28 × 0.75 = 1.96. The expected values are computed
// here in double, apart from the code under test.
double paperDensity(double logE) {
  const double e[] = {-2.60, -2.20, -2.00, -1.80, -1.60, -1.40, -1.20, -1.00, -0.80, -0.40};
  const double dd[] = {0.05, 0.06, 0.09, 0.20, 0.55, 1.15, 1.75, 2.03, 2.12, 2.17};
  // Exposures beyond the table take the density of its nearest end.
  logE = std::clamp(logE, -2.60, -0.40);
  for (int i = 0; i < 9; ++i)
    if (logE <= e[i + 1]) return dd[i] + (dd[i + 1] - dd[i]) * (logE - e[i]) / (e[i + 1] - e[i]);
  return dd[9];
}

class KernelPixels : public ::testing::TestWithParam<Impl> {};

// A pixel equal to the base has density log10(1) = 0 in each channel, and the scanner curve must
// leave it there. Alpha is compared exactly because it is passed through without arithmetic.
TEST_P(KernelPixels, FilmBaseBecomesBlackAndAlphaPasses) {
  NegativeKernelArguments a = bare();
  a.conversionMode = 1.0f;
  const Px out = run(GetParam(), a, {0.6f, 0.4f, 0.25f, 0.7f});
  EXPECT_NEAR(out[0], 0.0f, 1e-6);
  EXPECT_NEAR(out[1], 0.0f, 1e-6);
  EXPECT_NEAR(out[2], 0.0f, 1e-6);
  EXPECT_EQ(out[3], 0.7f);
}

TEST_P(KernelPixels, WhiteDensityGivesTheHighlightCompressedValue) {
  // Neutral scanner curve: 1 at the white density, compressed to 0.8 + 0.2·0.14/0.34, then the
  // scanner curve's power 1.4 (film gamma 1) and nothing else.
  NegativeKernelArguments a = bare();
  a.conversionMode = 1.0f;
  const Px in{scanAt(0.6f, 1), scanAt(0.4f, 1), scanAt(0.25f, 1), 1};
  const Px out = run(GetParam(), a, in);
  // The excess of 0.2 over the start at 0.8 is compressed as t·k / (t + k) with k = 0.14, giving
  // about 0.882. The power 1.4 then yields about 0.839, below the white knee.
  const double compressed = 0.8 + 0.2 * 0.14 / 0.34;
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[c], std::pow(compressed, 1.4), 2e-5) << c;
}

// A channel at 0.3 comes out as 0.3^(1/0.82), about 0.230. The largest result, from 0.7, is about
// 0.647, so the knee stays out of play although the pixel lies inside the photo.
TEST_P(KernelPixels, SoftToneProfileRaisesByTheFilmGamma) {
  NegativeKernelArguments a = bare();
  a.filmGamma = 0.82f;
  const Px in{scanAt(0.6f, 0.3), scanAt(0.4f, 0.5), scanAt(0.25f, 0.7), 1};
  const Px out = run(GetParam(), a, in);
  const double d[3] = {0.3, 0.5, 0.7};
  // Saturation 0 keeps the mix factor 1; the HSL mixer with zero bands is a round trip.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[c], std::pow(d[c], 1 / 0.82), 2e-5) << c;
}

TEST_P(KernelPixels, RA4NeutralFollowsThePaperCurve) {
  NegativeKernelArguments a = bare();
  a.conversionMode = 2.0f;
  a.filmGamma = 0.7f;  // ignored: no tone response on the RA-4 path
  const double d[3] = {0.25, 0.5, 0.8};
  const Px in{scanAt(0.6f, d[0]), scanAt(0.4f, d[1]), scanAt(0.25f, d[2]), 1};
  const Px out = run(GetParam(), a, in, 5.5, 50.5);  // outside the photo: no white knee
  // The two ends of the paper range: log exposure -0.55 belongs to the film base and -2.55 to the
  // white density. Rescaling reflectance between them maps those ends to 0 and 1.
  const double thin = std::pow(10.0, -paperDensity(-0.55)), thick = std::pow(10.0, -paperDensity(-2.55));
  for (int c = 0; c < 3; ++c) {
    // Density d lowers the log exposure by 2d. For d = 0.25 that is -1.05, paper density 1.96 and
    // reflectance 0.01096, which rescales to about 0.0044. For d = 0.8 the result is about 0.96,
    // high enough for the knee to change it inside the photo.
    const double r = std::pow(10.0, -paperDensity(-0.55 - 2 * d[c]));
    EXPECT_NEAR(out[c], (r - thin) / (thick - thin), 2e-5) << c;
  }
}

// This path inverts between two endpoints per channel instead of dividing by the film base: the
// high endpoint becomes 0 and the low one 1. Red gives (0.9 - 0.4) / (0.9 - 0.05) = 0.588.
TEST_P(KernelPixels, V2EndpointInversion) {
  NegativeKernelArguments a = bare();
  a.rgbBacklight = 1, a.rgbBacklightV2 = 1;
  a.rgbV2LowR = 0.05f, a.rgbV2LowG = 0.04f, a.rgbV2LowB = 0.03f;
  a.rgbV2HighR = 0.9f, a.rgbV2HighG = 0.8f, a.rgbV2HighB = 0.7f;
  const Px in{0.4f, 0.3f, 0.5f, 1};
  const float lo[3] = {0.05f, 0.04f, 0.03f}, hi[3] = {0.9f, 0.8f, 0.7f};

  const Px linear = run(GetParam(), a, in);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(linear[c], (hi[c] - in[c]) / (hi[c] - lo[c]), 2e-5) << c;

  // The same interpolation now runs on sRGB-encoded values, and the ratio is decoded afterwards.
  // Encoding the pixel but not the endpoints, or leaving out the decoding, would give different
  // numbers.
  a.rgbBacklightV2Perceptual = 1;
  auto enc = [](double x) { return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055; };
  auto dec = [](double y) { return y <= 0.04045 ? y / 12.92 : std::pow((y + 0.055) / 1.055, 2.4); };
  const Px perceptual = run(GetParam(), a, in);
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(perceptual[c], dec((enc(hi[c]) - enc(in[c])) / (enc(hi[c]) - enc(lo[c]))), 2e-5) << c;
}

TEST_P(KernelPixels, ScannerMatrixMixesAboutTheLumaWithTonalChroma) {
  NegativeKernelArguments a = bare();  // density model, gamma 1
  a.scannerAmount = 1;
  // Each row sums to 1, so the matrix leaves greys unchanged and acts on colour differences.
  const float m[9] = {1.04f, -0.015f, -0.025f, -0.035f, 1.09f, -0.055f, -0.015f, -0.045f, 1.06f};
  a.m00 = m[0], a.m01 = m[1], a.m02 = m[2], a.m10 = m[3], a.m11 = m[4], a.m12 = m[5];
  a.m20 = m[6], a.m21 = m[7], a.m22 = m[8];
  a.shadowChroma = 0.88f, a.midtoneChroma = 1.16f, a.highlightChroma = 0.90f;
  const double v[3] = {0.2, 0.5, 0.35};
  const Px out = run(GetParam(), a, {scanAt(0.6f, v[0]), scanAt(0.4f, v[1]), scanAt(0.25f, v[2]), 1});

  auto luma = [](const double* p) { return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]; };
  auto smooth = [](double e0, double e1, double x) {
    const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
  };
  const double sl = luma(v);
  double s[3];
  for (int r = 0; r < 3; ++r) s[r] = m[3 * r] * v[0] + m[3 * r + 1] * v[1] + m[3 * r + 2] * v[2];
  // The matrix changes the luma; adding this shift to the three channels restores it, so the
  // chroma scaling below pivots on the luma of the original pixel.
  const double shift = sl - luma(s);
  // The zone weights come from the luma before the matrix. Here sl = 0.425, so the shadow weight
  // is about 0.077, the highlight weight 0 and the midtone weight 0.923, which makes the chroma
  // factor about 1.138.
  const double ws = 1 - smooth(0.16, 0.48, sl), wh = smooth(0.55, 0.88, sl), wm = std::max(1 - ws - wh, 0.0);
  const double chroma = ws * 0.88 + wm * 1.16 + wh * 0.90;
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[c], sl + (s[c] + shift - sl) * chroma, 2e-5) << c;
}

TEST_P(KernelPixels, WhiteKneeActsInsideThePhotoRegionOnly) {
  NegativeKernelArguments a = bare();
  const double v[3] = {0.97, 0.5, 0.3};
  const Px in{scanAt(0.6f, v[0]), scanAt(0.4f, v[1]), scanAt(0.25f, v[2]), 1};
  // The brightest channel, 0.97, is 0.05 above the knee start at 0.92 and is compressed to about
  // 0.948. The three channels are scaled by the same 0.948 / 0.97, so their ratios hold: 0.5
  // becomes about 0.489.
  const double soft = 0.92 + 0.05 * 0.065 / (0.065 + 0.05);
  const Px inside = run(GetParam(), a, in, 50.5, 50.5);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(inside[c], v[c] * soft / 0.97, 2e-5) << c;
  const Px outside = run(GetParam(), a, in, 5.5, 50.5);  // nx = 0.055 < 0.15
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(outside[c], v[c], 2e-5) << c;
}

struct HoleCase {
  const char* name;
  float rel[3];  // input relative to the hole reference
  double x, y;
  bool white;
};

// The score is the middle one of the three ratios. {1.5, 1.5, 1.0} scores 1.5 and passes 1.29,
// while {1.5, 1.0, 1.0} scores 1.0 and does not. Either axis can put a pixel outside the photo:
// the second case does so through y = 95.5.
const HoleCase kHoleCases[] = {
    {"bright perforation outside the photo", {1.5f, 1.5f, 1.5f}, 3.5, 50.5, true},
    {"one clipped channel still counts", {1.5f, 1.5f, 1.0f}, 50.5, 95.5, true},
    {"single-channel dust does not", {1.5f, 1.0f, 1.0f}, 3.5, 50.5, false},
    {"inside the photo region nothing", {1.5f, 1.5f, 1.5f}, 50.5, 50.5, false},
};

TEST_P(KernelPixels, SprocketHolesWhitenOnTheMedianChannel) {
  NegativeKernelArguments a = bare();
  a.whitenHoles = 1;
  a.holeThreshold = 1.29f;
  for (const HoleCase& c : kHoleCases) {
    const Px in{0.6f * c.rel[0], 0.4f * c.rel[1], 0.25f * c.rel[2], 1};
    const Px out = run(GetParam(), a, in, c.x, c.y);
    if (c.white) {
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], 1.0f, 1e-6) << c.name;
    } else {
      // Above the base the density is negative: the density model clamps it to 0.
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], 0.0f, 1e-6) << c.name;
    }
  }
  a.whitenHoles = 0;
  // The same 1.5 × pixel as in the first case now runs through the ordinary conversion, where its
  // negative density is clamped to black.
  const Px off = run(GetParam(), a, {0.9f, 0.6f, 0.375f, 1}, 3.5, 50.5);
  EXPECT_NEAR(off[0], 0.0f, 1e-6);
}

TEST_P(KernelPixels, V2HoleScoreNeedsTheDminSwitch) {
  NegativeKernelArguments a = bare();
  a.rgbBacklight = 1, a.rgbBacklightV2 = 1, a.whitenHoles = 1, a.holeThreshold = 1.05f;
  const Px in{0.9f, 0.6f, 0.375f, 1};  // 1.5 × the reference, outside the photo
  // Without the switch the bright pixel is converted like picture content. The check is just a
  // bound, well apart from the whitened value of 1.
  EXPECT_LT(run(GetParam(), a, in, 3.5, 50.5)[1], 0.5f);
  a.useDminForRGBHoles = 1;
  EXPECT_NEAR(run(GetParam(), a, in, 3.5, 50.5)[1], 1.0f, 1e-6);
}

// One stop gives g = 2. The formula maps 0 to 0 and 1 to g / g = 1, so the ends hold while the
// middle moves.
TEST_P(KernelPixels, PerceptualExposureKeepsBlackAndWhite) {
  NegativeKernelArguments a = bare();
  a.exposure = 1.0f;
  // Grey 0.25: g·b / (1 + (g − 1)·b) = 0.5 / 1.25.
  const Px grey = run(GetParam(), a, {scanAt(0.6f, 0.25), scanAt(0.4f, 0.25), scanAt(0.25f, 0.25), 1});
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(grey[c], 0.4, 2e-5);
  const Px black = run(GetParam(), a, {0.6f, 0.4f, 0.25f, 1});
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(black[c], 0.0, 1e-6);
}

TEST_P(KernelPixels, BasicToneBlacksLiftABlackPixelToGrey) {
  NegativeKernelArguments a = bare();
  a.blacks = 1.0f;
  const Px out = run(GetParam(), a, {0.6f, 0.4f, 0.25f, 1});
  // P = 0, k = 1, target = 0.12; the grey is its sRGB decoding.
  const double m = std::pow((0.12 + 0.055) / 1.055, 2.4);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[c], m, 2e-5);
}

TEST_P(KernelPixels, SaturationMinusOneMakesGrey) {
  NegativeKernelArguments a = bare();
  // At -1 the mix factor reaches 0 and each channel collapses to the luma, here about 0.451.
  a.saturation = -1.0f;
  const Px out = run(GetParam(), a, {scanAt(0.6f, 0.2), scanAt(0.4f, 0.5), scanAt(0.25f, 0.7), 1});
  const double L = 0.2126 * 0.2 + 0.7152 * 0.5 + 0.0722 * 0.7;
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[c], L, 2e-5);
}

TEST_P(KernelPixels, HSLMixerOrangeCentreActsAtAbout0383) {
  NegativeKernelArguments a = bare();
  a.hslLuminanceA = {0, 1, 0, 0};  // orange +100
  // A saturated orange: hue 1/12, saturation 1, value 0.8.
  const double v[3] = {0.8, 0.4, 0.0};
  const Px in{scanAt(0.6f, v[0]), scanAt(0.4f, v[1]), 0.25f, 1};
  const Px out = run(GetParam(), a, in, 5.5, 50.5);  // outside the photo: no white knee
  // Weights: orange 1, red and yellow 1 − smoothstep(0.055, 0.155, 1/12) each.
  const double t = (1.0 / 12 - 0.055) / 0.1, side = 1 - t * t * (3 - 2 * t);
  // The active bands' weights are normalised by their sum. With t = 0.283 each neighbour weighs
  // about 0.805, so orange keeps 1 / 2.609 = 0.383 of its setting, and red rises from 0.8 to about
  // 0.976.
  const double adj = 1 / (1 + 2 * side);
  EXPECT_NEAR(adj, 0.383, 0.001);
  const double gain = std::exp2(adj * 0.75);
  EXPECT_NEAR(out[0], 0.8 * gain, 1e-4);
  EXPECT_NEAR(out[1], 0.4 * gain, 1e-4);
}

TEST_P(KernelPixels, LayeredBalanceStaysInRange) {
  NegativeKernelArguments a = bare();
  a.midtoneCyanRed = 1.0f, a.shadowCyanRed = 1.0f, a.highlightCyanRed = 1.0f;
  // Three full pushes towards red meet a channel already at 0.95. Red may rise but not pass 1, and
  // the other two must give way so that the luma stays at about 0.596. The corner position keeps
  // the knee from lowering red first.
  const Px out = run(GetParam(), a, {scanAt(0.6f, 0.95), scanAt(0.4f, 0.5), scanAt(0.25f, 0.5), 1}, 5.5, 5.5);
  const double Y = 0.2126 * 0.95 + 0.7152 * 0.5 + 0.0722 * 0.5;
  EXPECT_LE(out[0], 1.0f + 1e-6);
  EXPECT_NEAR(0.2126 * out[0] + 0.7152 * out[1] + 0.0722 * out[2], Y, 1e-5);
  EXPECT_GT(out[0], 0.95f);
}

TEST_P(KernelPixels, NonFiniteAndNegativeInputsStayFinite) {
  NegativeKernelArguments a = bare();
  a.conversionMode = 1;
  a.filmGamma = 0.82f;
  // A plain log10(base / in) breaks on these: the log of a negative number for -1, a division by
  // zero for 0, and NaN or infinity carried straight through. The colour channels must still come
  // out finite and not negative.
  for (const Px& in : {Px{-1, 0, 0, 1}, Px{NAN, 0.2f, 0.1f, 1}, Px{INFINITY, 0.2f, 0.1f, 1}, Px{0, 0, 0, 1}}) {
    const Px out = run(GetParam(), a, in);
    for (int c = 0; c < 3; ++c) {
      EXPECT_TRUE(std::isfinite(out[c])) << in[0];
      EXPECT_GE(out[c], 0.0f);
    }
  }
}

// The name generator replaces the numeric suffixes, so a failure names the implementation at
// fault.
INSTANTIATE_TEST_SUITE_P(BothImplementations, KernelPixels, ::testing::Values(Impl::reference, Impl::tuned),
                         [](const auto& info) { return info.param == Impl::reference ? "reference" : "tuned"; });

}  // namespace
}  // namespace kv
