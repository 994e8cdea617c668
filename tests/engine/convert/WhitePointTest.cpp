/*
 * Tests the estimate of a negative's white density on synthetic frames whose densities are known
 * in advance. The wedge helper turns densities into linear pixels and `analysed` supplies the film
 * base that matches them, so both must use kBase for the expected numbers to hold. Most tests then
 * run WhitePoint::estimate and look at which source won (percentile, neutral or the D-max box) and
 * at the densities it wrote into the returned film base. The rest check the density helpers and
 * the test for a foreign base.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "engine/convert/WhitePoint.hpp"
#include "engine/protocol/PixelHelpers.hpp"

using namespace kv;

namespace {

// The channels differ so that mixing them up changes the results.
const Float3 kBase{0.8f, 0.5f, 0.3f};

// A negative in linear ProPhoto: a horizontal wedge of neutral densities from 0.1 to `top`,
// with an optional block of density `patch` in the upper left quarter.
img::Image wedge(int w, int h, float top, std::optional<Float3> patch = std::nullopt) {
  auto b = img::Bitmap::allocate(w, h, img::PixelFormat::RGBAf, linearProPhotoColorSpace());
  for (int row = 0; row < h; ++row) {
    float* p = b->rowAs<float>(row);
    for (int x = 0; x < w; ++x) {
      Float3 d;
      // Runs from 0.1 in the first column to exactly `top` in the last; `w` must be above 1.
      const float t = 0.1f + (top - 0.1f) * float(x) / float(w - 1);
      d = {t, t, t};
      if (patch && x < w / 4 && row < h / 4) d = *patch;
      // Density is counted from the base: red at density 1 becomes 0.8 / 10 = 0.08, the value
      // DensityAndHelpers turns back into 1.
      for (int c = 0; c < 3; ++c) p[4 * x + c] = kBase[c] / std::pow(10.0f, d[c]);
      p[4 * x + 3] = 1;
    }
  }
  return img::Image::fromBitmap(*b);
}

// The percentile white of 1.2 lies below the dense end of the wedges (1.3 or 1.6), so a test can
// tell a new estimate from the old value.
FilmBase analysed() {
  FilmBase fb;
  fb.red = kBase[0], fb.green = kBase[1], fb.blue = kBase[2];
  fb.blackDensity = fb.blackDensityRed = fb.blackDensityGreen = fb.blackDensityBlue = 0.1f;
  fb.whiteDensityRed = fb.whiteDensityGreen = fb.whiteDensityBlue = 1.2f;
  fb.detectedIllumination = ScanIllumination::standard;
  return fb;
}

}  // namespace

TEST(WhitePoint, DensityAndHelpers) {
  const auto d = WhitePoint::density({0.08f, 0.5f, 1e-9f}, kBase);
  EXPECT_NEAR(d[0], 1.0f, 1e-6);
  EXPECT_NEAR(d[1], 0.0f, 1e-6);
  EXPECT_NEAR(d[2], std::log10(0.3f / 1e-9f), 1e-4);
  // log10(1 / 1e9) would be -9; pixels far brighter than the base stop at -6.
  EXPECT_EQ(WhitePoint::density({1e9f, 1, 1}, {1, 1, 1})[0], -6.0f);
  EXPECT_EQ(WhitePoint::componentMax({1, 5, 2}, {3, 0, 2}), (Float3{3, 5, 2}));
  std::vector<bool> m(25, false);
  for (int i : {6, 7, 8, 11, 12}) m[size_t(i)] = true;  // 5×5: a small blob
  long n = 0;
  const auto f = WhitePoint::neighbourFilter(m, 5, 5, n);
  EXPECT_TRUE(f[12]);   // centre sees 6, 7, 8 and 11
  EXPECT_TRUE(f[7]);    // sees 6, 8, 11, 12
  EXPECT_FALSE(f[0]);   // borders never set
  // `n` must equal the kept pixels among the five that were set, so the filter may not switch on
  // one that was off. Pixels 6 and 11 have three neighbours and 8 has two; whether they survive is
  // left open.
  EXPECT_EQ(n, long(f[6]) + long(f[7]) + long(f[8]) + long(f[11]) + long(f[12]));
}

TEST(WhitePoint, OnlyStandardIlluminationIsEstimated) {
  FilmBase fb = analysed();
  fb.detectedIllumination = ScanIllumination::rgbBacklight;
  auto e = WhitePoint::estimate(fb, wedge(400, 300, 1.6f), std::nullopt, std::nullopt, 10);
  EXPECT_EQ(e.source, WhitePoint::Source::percentile);
  EXPECT_FALSE(e.neutralFraction);
  // Without an estimate the film base comes back unchanged.
  EXPECT_EQ(e.filmBase, fb);
  fb.detectedIllumination.reset();
  EXPECT_FALSE(WhitePoint::estimate(fb, wedge(400, 300, 1.6f), std::nullopt, std::nullopt, 10).neutralFraction);
  setenv("KV_WHITE_OFF", "", 1);
  e = WhitePoint::estimate(analysed(), wedge(400, 300, 1.6f), std::nullopt, std::nullopt, 10);
  // The environment belongs to the whole process, so the switch is cleared before the checks; left
  // set, it would turn off the estimate in later tests.
  unsetenv("KV_WHITE_OFF");
  EXPECT_FALSE(e.neutralFraction);
}

TEST(WhitePoint, NeutralWedgeFindsItsDensestNeutral) {
  const auto e = WhitePoint::estimate(analysed(), wedge(640, 480, 1.6f), std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(e.neutralFraction);
  EXPECT_GT(*e.neutralFraction, 0.5f);
  EXPECT_EQ(e.source, WhitePoint::Source::neutral);
  // The white moves from 1.2 to the dense end of the wedge at 1.6, equally in red and blue because
  // the wedge is neutral.
  EXPECT_NEAR(e.filmBase.whiteDensityRed, 1.6f, 0.05f);
  EXPECT_NEAR(e.filmBase.whiteDensityRed, e.filmBase.whiteDensityBlue, 1e-3f);
  EXPECT_GE(e.filmBase.whiteDensity, e.filmBase.blackDensity + 0.15f);
  EXPECT_EQ(e.filmBase.frontierWhiteDensityRed, analysed().frontierWhiteDensityRed) << "only the D-max box sets it";
}

TEST(WhitePoint, DmaxBoxSetsTheWhiteUnlessTooThin) {
  // The box is the densest part of the frame: no gap, so the white is the box itself.
  const auto img = wedge(640, 480, 1.3f, Float3{1.5f, 1.4f, 1.3f});
  // In fractions of the frame: it ends at 0.22, inside the patch, which reaches to 0.25, so no
  // wedge pixel mixes in.
  const Rect box{0.02, 0.02, 0.2, 0.2};
  const auto e = WhitePoint::estimate(analysed(), img, std::nullopt, box, 0);
  EXPECT_EQ(e.source, WhitePoint::Source::dmaxRegion);
  EXPECT_NEAR(e.filmBase.whiteDensityRed, 1.5f, 0.02f);
  EXPECT_NEAR(e.filmBase.whiteDensityBlue, 1.3f, 0.02f);
  EXPECT_EQ(e.filmBase.frontierWhiteDensityBlue, e.filmBase.whiteDensityBlue);

  // 0.15 is just 0.05 above the black density of 0.1, too little for a white, so the box is passed
  // over.
  const auto thin = wedge(640, 480, 1.6f, Float3{0.15f, 0.15f, 0.15f});
  EXPECT_NE(WhitePoint::estimate(analysed(), thin, std::nullopt, box, 0).source, WhitePoint::Source::dmaxRegion);
  const Rect outside{1.5, 1.5, 0.2, 0.2};
  EXPECT_NE(WhitePoint::estimate(analysed(), img, std::nullopt, outside, 0).source, WhitePoint::Source::dmaxRegion);
}

TEST(WhitePoint, MostlyEmptyFrameKeepsThePercentileWhite) {
  auto b = img::Bitmap::allocate(400, 300, img::PixelFormat::RGBAf, linearProPhotoColorSpace());
  // 400 pixels of four floats make the 1600 values in a row.
  for (int row = 0; row < 300; ++row)
    for (int i = 0; i < 1600; ++i) b->rowAs<float>(row)[i] = NAN;  // nothing finite to measure
  const auto e = WhitePoint::estimate(analysed(), img::Image::fromBitmap(*b), std::nullopt, std::nullopt, 0);
  EXPECT_EQ(e.source, WhitePoint::Source::percentile);
  EXPECT_FALSE(e.neutralFraction);
}

TEST(WhitePoint, BaseCheck) {
  const auto frame = wedge(640, 480, 1.6f);
  EXPECT_FALSE(WhitePoint::baseCheckForeign(frame, std::nullopt, kBase, 0));
  // A base four stops denser in red than anything the frame shows, and even in blue: foreign.
  EXPECT_TRUE(WhitePoint::baseCheckForeign(frame, std::nullopt, {kBase[0] * 16, kBase[1] * 2, kBase[2]}, 0));
  // Denser by 1.5 stops everywhere: the ratios do not differ by a stop, so not foreign.
  EXPECT_FALSE(WhitePoint::baseCheckForeign(frame, std::nullopt, {kBase[0] * 2.9f, kBase[1] * 2.9f, kBase[2] * 2.9f}, 0));
  // A base that is not a number cannot be compared, and the answer then is "not foreign".
  EXPECT_FALSE(WhitePoint::baseCheckForeign(frame, std::nullopt, {NAN, 1, 1}, 0));
}
