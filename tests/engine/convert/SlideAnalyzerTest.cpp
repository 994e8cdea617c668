/*
 * Checks the estimate of light, base and white for a scanned slide and the mapping built from it.
 * slide() draws a known light and a ramp inside the photo area, analyzeSlide() must name where its
 * values came from, and applySlideAnalysis() is then tested on two pixels with a hand-made
 * analysis. The last test fixes the size of the sampling grid.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/convert/SlideAnalyzer.hpp"
#include "engine/platform/image/Context.hpp"

using namespace kv;

namespace {

// A slide in the sampling space: light `light` outside the photo area (the film gaps), inside a
// horizontal ramp from `dark` to `bright` (in light-balanced units) times the light.
img::Image slide(int w, int h, std::array<float, 3> light, float dark, float bright, bool gaps = true) {
  auto b = img::Bitmap::allocate(w, h, img::PixelFormat::RGBAf, slideSamplingSpace());
  for (int row = 0; row < h; ++row) {
    float* p = b->rowAs<float>(row);
    for (int x = 0; x < w; ++x) {
      // The inner 80 % is the photo, which has to agree with kPhoto below. The ramp runs over the
      // full width, so at w = 960 the photo begins near t = 0.1 and not at dark itself.
      const bool inPhoto = x >= w / 10 && x < w * 9 / 10 && row >= h / 10 && row < h * 9 / 10;
      const float t = float(x) / float(w - 1);
      const float v = inPhoto ? dark + (bright - dark) * t : (gaps ? 1.0f : dark);
      for (int c = 0; c < 3; ++c) p[4 * x + c] = v * light[size_t(c)];
      p[4 * x + 3] = 1;
    }
  }
  return img::Image::fromBitmap(*b);
}

const Rect kPhoto{0.1, 0.1, 0.8, 0.8};

}  // namespace

TEST(SlideAnalyzer, FindsTheLightInTheGaps) {
  const auto a = analyzeSlide(slide(960, 640, {0.9f, 0.7f, 0.5f}, 0.02f, 0.6f), kPhoto, std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt);
  EXPECT_EQ(a.lightSource, "holes");
  ASSERT_EQ(a.light.size(), 3u);
  EXPECT_NEAR(a.light[0], 0.9, 0.02);  // Lanczos ringing at the frame edge lifts the brightest gap pixels
  EXPECT_NEAR(a.light[2], 0.5, 0.012);
  EXPECT_TRUE(a.clipped) << "a flat bright light shows no spread at its top";
  EXPECT_EQ(a.baseSource, "darkest");
  EXPECT_LE(a.base[0], 0.5 * a.white);
  EXPECT_GE(a.white, 0.15);
}

TEST(SlideAnalyzer, LightChoice) {
  // Without gaps the border is as dark as the ramp's start, so no light source shows there and the
  // other choices come into play.
  const auto img = slide(960, 640, {0.9f, 0.7f, 0.5f}, 0.02f, 0.6f, false);
  const auto asShot = analyzeSlide(img, kPhoto, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(asShot.lightSource, "asShot");
  EXPECT_EQ(asShot.light, (std::vector<double>{1, 1, 1}));
  EXPECT_EQ(asShot.whiteSource, "frame");
  const auto given = analyzeSlide(img, kPhoto, std::nullopt, std::nullopt, std::vector<double>{0.8, 0.6, 0.4}, "flat");
  EXPECT_EQ(given.lightSource, "flat");
  const auto unnamed = analyzeSlide(img, kPhoto, std::nullopt, std::nullopt, std::vector<double>{0.8, 0.6, 0.4}, std::nullopt);
  EXPECT_EQ(unnamed.lightSource, "given");
  // A given light needs three values; with two it is ignored, label and all, and the as-shot light
  // is used.
  const auto twoValues = analyzeSlide(img, kPhoto, std::nullopt, std::nullopt, std::vector<double>{0.8, 0.6}, "flat");
  EXPECT_EQ(twoValues.lightSource, "asShot");
  // The D-max box over bright content becomes a manual light; one over black is ignored.
  const auto manual = analyzeSlide(img, kPhoto, std::nullopt, Rect{0.8, 0.4, 0.05, 0.1}, std::nullopt, std::nullopt);
  EXPECT_EQ(manual.lightSource, "manual");
  // Red has no light at all, so the box reads 0 in that channel and cannot serve as a light to
  // divide by.
  const auto blackBox = analyzeSlide(slide(960, 640, {0, 0.7f, 0.5f}, 0.02f, 0.6f, false), kPhoto, std::nullopt,
                                     Rect{0.8, 0.4, 0.05, 0.1}, std::nullopt, std::nullopt);
  EXPECT_NE(blackBox.lightSource, "manual");
}

TEST(SlideAnalyzer, EdgeBaseAndWhiteLimit) {
  const auto img = slide(960, 640, {0.9f, 0.7f, 0.5f}, 0.05f, 0.95f);
  const auto a = analyzeSlide(img, kPhoto, Rect{0.12, 0.2, 0.02, 0.5}, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(a.baseSource, "edge");
  // The ramp reaches about 0.05 + 0.9 · 0.9 = 0.86 at the right edge of the photo, above the limit
  // of 0.8, so white stops there and its source is the light.
  EXPECT_EQ(a.whiteSource, "light");
  EXPECT_DOUBLE_EQ(a.white, 0.8);
}

TEST(SlideAnalyzer, ApplyMapsBaseToBlackAndWhiteToOne) {
  SlideAnalysis a;
  a.light = {0.8, 0.6, 0.4};
  a.base = {0.05, 0.05, 0.05};
  a.white = 0.75;
  a.lift = 1;
  auto b = img::Bitmap::allocate(2, 1, img::PixelFormat::RGBAf, slideSamplingSpace());
  float* p = b->rowAs<float>(0);
  // The pixels are base and white, each multiplied by the light. Dividing by the light and taking
  // (v − 0.05) / (0.75 − 0.05) gives 0 and 1 in each channel.
  const float px[8] = {0.8f * 0.05f, 0.6f * 0.05f, 0.4f * 0.05f, 1, 0.8f * 0.75f, 0.6f * 0.75f, 0.4f * 0.75f, 1};
  std::copy(px, px + 8, p);
  const auto in = img::Image::fromBitmap(*b);
  float out[8];
  img::Context ctx({slideSamplingSpace(), std::nullopt, std::nullopt});
  ctx.render(applySlideAnalysis(in, a, 1), {0, 0, 2, 1}, img::PixelFormat::RGBAf, nullptr, out, 32);
  EXPECT_NEAR(out[0], 0, 1e-5);
  EXPECT_NEAR(out[4], 1, 1e-5);
  EXPECT_NEAR(out[6], 1, 1e-5);
  ctx.render(applySlideAnalysis(in, a, 0), {0, 0, 2, 1}, img::PixelFormat::RGBAf, nullptr, out, 32);
  EXPECT_NEAR(out[4], px[4], 1e-6) << "strength 0 is the identity";
  a.lift = 0.5;
  ctx.render(applySlideAnalysis(in, a, 1), {0, 0, 2, 1}, img::PixelFormat::RGBAf, nullptr, out, 32);
  EXPECT_NEAR(out[4], 1, 1e-4) << "the lift keeps white at 1";
  // A base with two entries makes the analysis unusable, and the input comes back as the same
  // object.
  a.base = {0.05, 0.05};
  EXPECT_TRUE(applySlideAnalysis(in, a, 1).sameObject(in));
}

TEST(SlideAnalyzer, SamplingGridSize) {
  const auto wide = renderDownsampledPixels(slide(4000, 100, {1, 1, 1}, 0.1f, 0.5f), 480);
  EXPECT_EQ(wide.width, 480);
  EXPECT_EQ(wide.height, 12);
  // 20 · 480 / 4000 would be 2.4 rows, so the height is raised to 8; the 100 rows above scale to
  // 12 and need no such floor.
  const auto thin = renderDownsampledPixels(slide(4000, 20, {1, 1, 1}, 0.1f, 0.5f), 480);
  EXPECT_EQ(thin.height, 8);
}
