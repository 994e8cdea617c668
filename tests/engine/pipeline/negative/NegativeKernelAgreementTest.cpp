// The tuned kernel against the plain reference over random settings and pixels: every branch
// selector is drawn, and rows of odd lengths exercise whole blocks and their tails.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/pipeline/negative/NegativeKernelBlock.hpp"
#include "engine/pipeline/negative/NegativeKernelReference.hpp"
#include "engine/pipeline/negative/NegativeKernelUniforms.hpp"

namespace kv {
namespace {

// Random values from one seeded engine. Each draw advances it, so adding, removing or moving a
// call changes the values drawn after it. The standard leaves the distributions' algorithms open,
// so a seed repeats its values only with the same standard library.
struct Draw {
  std::mt19937 rng;
  float in(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }
  // Picks one entry of a list that must not be empty. Repeating an entry raises its weight: {0, 0,
  // 1} gives 0 two times in three.
  float pick(std::initializer_list<float> v) {
    // The integer distribution includes its upper bound, hence size minus one.
    return *(v.begin() + std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng));
  }
  bool coin() { return pick({0, 1}) > 0.5f; }
  // Gives exactly zero about half the time, a value that a plain draw from the range would hardly
  // ever hit.
  float maybe(float lo, float hi) { return coin() ? 0.0f : in(lo, hi); }
};

NegativeKernelArguments randomArguments(Draw& r) {
  NegativeKernelArguments a;
  a.baseR = r.in(0.05f, 1), a.baseG = r.in(0.05f, 1), a.baseB = r.in(0.05f, 1);
  a.blackR = r.in(0, 0.3f), a.blackG = r.in(0, 0.3f), a.blackB = r.in(0, 0.3f);
  // White is drawn as a distance of at least 0.02 above black, so the span between them cannot be
  // zero or negative: black 0.3 gives white 0.32 or more.
  a.whiteR = a.blackR + r.in(0.02f, 2.5f), a.whiteG = a.blackG + r.in(0.02f, 2.5f);
  a.whiteB = a.blackB + r.in(0.02f, 2.5f);
  a.filmGamma = r.pick({1.0f, 0.82f, 0.7f, 0.3f});
  a.conversionMode = r.pick({0, 1, 2});
  a.rgbBacklight = r.pick({0, 1});
  a.rgbBacklightV2 = r.pick({0, 0, 1});
  a.rgbBacklightV2Perceptual = r.pick({0, 1});
  a.rgbV2LowR = r.in(0, 0.2f), a.rgbV2LowG = r.in(0, 0.2f), a.rgbV2LowB = r.in(0, 0.2f);
  // The highs start at 0.3 and the lows end at 0.2, so each pair keeps a gap of about 0.1 or more.
  a.rgbV2HighR = r.in(0.3f, 1), a.rgbV2HighG = r.in(0.3f, 1), a.rgbV2HighB = r.in(0.3f, 1);
  a.sceneWhiteBalance = {r.in(0.5f, 2), r.in(0.5f, 2), r.in(0.5f, 2), r.pick({0, 1})};
  a.sceneShadow = {r.in(-0.35f, 0.35f), r.in(-0.35f, 0.35f), r.in(-0.35f, 0.35f), r.in(0, 1)};
  a.sceneMidtone = {r.in(-0.35f, 0.35f), r.in(-0.35f, 0.35f), r.in(-0.35f, 0.35f), 0};
  a.sceneHighlight = {r.in(-0.35f, 0.35f), r.in(-0.35f, 0.35f), r.in(-0.35f, 0.35f), 0};
  a.scannerAmount = r.pick({0, 1});
  // The matrix stays near the identity, with 0.9 to 1.1 on the diagonal and at most 0.1 either way
  // elsewhere.
  a.m00 = r.in(0.9f, 1.1f), a.m01 = r.in(-0.1f, 0.1f), a.m02 = r.in(-0.1f, 0.1f);
  a.m10 = r.in(-0.1f, 0.1f), a.m11 = r.in(0.9f, 1.1f), a.m12 = r.in(-0.1f, 0.1f);
  a.m20 = r.in(-0.1f, 0.1f), a.m21 = r.in(-0.1f, 0.1f), a.m22 = r.in(0.9f, 1.1f);
  a.shadowChroma = r.in(0.8f, 1.2f), a.midtoneChroma = r.in(0.8f, 1.2f), a.highlightChroma = r.in(0.8f, 1.2f);
  a.huePreservingGamut = r.pick({0, 1});
  a.processingCorrection = r.pick({0, 1});
  a.processingStrength = r.in(0, 1);
  a.redMidtone = r.in(0.2f, 0.9f), a.greenMidtone = r.in(0.2f, 0.9f), a.blueMidtone = r.in(0.2f, 0.9f);
  a.shadowRed = r.in(-0.3f, 0.3f), a.shadowGreen = r.in(-0.3f, 0.3f), a.shadowBlue = r.in(-0.3f, 0.3f);
  a.midRed = r.in(-0.3f, 0.3f), a.midGreen = r.in(-0.3f, 0.3f), a.midBlue = r.in(-0.3f, 0.3f);
  a.highlightRed = r.in(-0.3f, 0.3f), a.highlightGreen = r.in(-0.3f, 0.3f), a.highlightBlue = r.in(-0.3f, 0.3f);
  a.exposure = r.maybe(-2, 2);
  a.contrast = r.maybe(-1, 1);
  a.saturation = r.in(-1, 1);
  a.highlights = r.maybe(-1, 1), a.shadows = r.maybe(-1, 1), a.whites = r.maybe(-1, 1), a.blacks = r.maybe(-1, 1);
  a.temperature = r.in(-1, 1), a.tint = r.in(-1, 1);
  float* tonal[] = {&a.shadowTemperature, &a.shadowTint, &a.shadowLuminance, &a.shadowColorX, &a.shadowColorY,
                    &a.midtoneTemperature, &a.midtoneTint, &a.midtoneLuminance, &a.midtoneColorX,
                    &a.midtoneColorY, &a.highlightTemperature, &a.highlightTint, &a.highlightLuminance,
                    &a.highlightColorX, &a.highlightColorY};
  // One coin decides for all fifteen values. Separate coins would almost never leave the whole
  // group at zero, and that case must be tried too.
  const bool grading = r.coin();
  for (float* t : tonal) *t = grading ? r.in(-0.5f, 0.5f) : 0.0f;
  // Each component is zeroed on its own, so bands at rest and moved bands mix within one vector.
  // Values in braces are evaluated from left to right, which keeps the order of draws fixed.
  for (img::Vec4* v : {&a.hslHueA, &a.hslHueB, &a.hslSaturationA, &a.hslSaturationB, &a.hslLuminanceA,
                       &a.hslLuminanceB})
    *v = {r.maybe(-1, 1), r.maybe(-1, 1), r.maybe(-1, 1), r.maybe(-1, 1)};
  // As with the grading values, one coin sets or clears the whole group of nine.
  const bool layered = r.coin();
  for (float* l : {&a.shadowCyanRed, &a.shadowMagentaGreen, &a.shadowYellowBlue, &a.midtoneCyanRed,
                   &a.midtoneMagentaGreen, &a.midtoneYellowBlue, &a.highlightCyanRed, &a.highlightMagentaGreen,
                   &a.highlightYellowBlue})
    *l = layered ? r.in(-1, 1) : 0.0f;
  a.redBalance = r.in(-0.4f, 0.4f), a.greenBalance = r.in(-0.4f, 0.4f), a.blueBalance = r.in(-0.4f, 0.4f);
  a.whitenHoles = r.pick({0, 1});
  a.useDminForRGBHoles = r.pick({0, 1});
  // The hole base repeats the film base already drawn, so it uses up no random numbers.
  a.holeBaseR = a.baseR, a.holeBaseG = a.baseG, a.holeBaseB = a.baseB;
  a.holeThreshold = r.in(1.05f, 1.65f);
  // The image area is 200 × 100 from the origin, and the agreement test chooses its row lengths
  // and y positions to suit it.
  a.imageMinX = 0, a.imageWidth = 200, a.imageMinY = 0, a.imageHeight = 100;
  return a;
}

TEST(NegativeKernelAgreement, TunedMatchesReferenceOverRandomSettings) {
  // A fixed seed makes a failing trial number repeatable.
  Draw r{std::mt19937(20261221)};
  for (int trial = 0; trial < 400; ++trial) {
    const NegativeKernelArguments a = randomArguments(r);
    // The tuned kernel takes these prepared uniforms while the reference takes the raw arguments,
    // so the comparison covers the preparation as well.
    const NegativeUniforms u = prepareNegativeUniforms(a);
    const long n = 1 + long(r.in(0, 200));  // blocks and tails
    // Pixel centers near the top, in the middle and near the bottom of the 100 rows.
    const double y = r.pick({5.5f, 50.5f, 97.5f});
    std::vector<float> in(4 * n), out(4 * n);
    for (long i = 0; i < n; ++i) {
      // Mostly between the white density and somewhat above the base, sometimes beyond both.
      for (int c = 0; c < 3; ++c) in[4 * i + c] = r.in(-0.02f, 1.3f) * (c == 0 ? a.baseR : c == 1 ? a.baseG : a.baseB);
      in[4 * i + 3] = r.in(0, 1);
    }
    // The whole row goes through in one call that gets only the x of its first pixel center.
    negativeToPositiveRow(u, in.data(), out.data(), n, 0.5, y);
    for (long i = 0; i < n; ++i) {
      float want[4];
      // The reference works pixel by pixel and needs each center itself: pixel 3 lies at x = 3.5.
      negativeToPositiveReference(a, &in[4 * i], 0.5 + double(i), y, want);
      for (int c = 0; c < 4; ++c) {
        const float got = out[4 * i + c];
        // Tested first so that a NaN or an infinity is reported as such and not as a mere
        // difference.
        ASSERT_TRUE(std::isfinite(got)) << "trial " << trial << " pixel " << i;
        // The tolerance has a fixed and a relative part: 3e-5 where 0 is wanted, 6e-5 where 1 is
        // wanted. The fixed part keeps values near zero from needing an exact match.
        ASSERT_NEAR(got, want[c], 3e-5f + 3e-5f * std::fabs(want[c]))
            << "trial " << trial << " pixel " << i << " channel " << c << " input " << in[4 * i] << ","
            << in[4 * i + 1] << "," << in[4 * i + 2];
      }
    }
  }
}

TEST(NegativeKernelAgreement, InPlaceRowEqualsSeparateOutput) {
  Draw r{std::mt19937(7)};
  const NegativeKernelArguments a = randomArguments(r);
  const NegativeUniforms u = prepareNegativeUniforms(a);
  std::vector<float> in(4 * 150);
  for (float& v : in) v = r.in(0, 1);
  // same starts as a copy of the input and is then both source and target of the second call.
  std::vector<float> out(in.size()), same = in;
  negativeToPositiveRow(u, in.data(), out.data(), 150, 0.5, 10.5);
  // In place, each pixel must be read before its result is written over it, in the whole blocks as
  // well as in the tail.
  negativeToPositiveRow(u, same.data(), same.data(), 150, 0.5, 10.5);
  // Exact equality is asked for because both calls run the same kernel on the same numbers.
  EXPECT_EQ(out, same);
}

}  // namespace
}  // namespace kv
