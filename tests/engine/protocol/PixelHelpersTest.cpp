/*
 * Checks the pixel helpers on tiny inputs whose answers can be worked out by hand. The percentile
 * and patch tests pass plain vectors, while the rendering and monochrome tests start from
 * allocated bitmaps. Float pixels are four packed channels with no row padding, so a pixel starts
 * at (row * width + col) * 4. The tests share no fixture and each builds its own input.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/protocol/PixelHelpers.hpp"

using namespace kv;

TEST(PixelHelpers, LinearProPhotoIsRommWithD50) {
  const auto& cs = linearProPhotoColorSpace();
  // A second call must hand out the same object, so the space can be recognised by comparing
  // pointers.
  EXPECT_EQ(cs.get(), linearProPhotoColorSpace().get());
  EXPECT_TRUE(cs->isLinear());
  const auto y = cs->luminanceWeights();
  EXPECT_DOUBLE_EQ(y[0], 0.2880402);
  EXPECT_DOUBLE_EQ(y[1], 0.7118741);
  EXPECT_DOUBLE_EQ(y[2], 0.0000857);
  const auto w = color::apply(cs->toXYZ(), {1, 1, 1});
  EXPECT_NEAR(w[0], 0.9642, 5e-4);  // the primaries sum to the white within their rounding
  EXPECT_NEAR(w[2], 0.8249, 5e-4);
}

TEST(PixelHelpers, Percentiles) {
  struct Case { std::vector<float> v; double q; float want; };
  // The wanted values fit an index of floor(q * (n - 1)) with q clamped to 0..1 and no
  // interpolation: for four values q = 0.5 gives 1.5, so index 1 and the value 2.
  const Case cases[] = {
      {{}, 0.5, 0}, {{1, 2, 3, 4}, 0.5, 2}, {{1, 2, 3, 4}, 1.0, 4}, {{1, 2, 3, 4}, -0.2, 1},
      {{1, 2, 3, 4}, 1.2, 4}, {{7}, 0.9, 7},
  };
  for (const auto& c : cases) EXPECT_EQ(percentile(c.v, c.q), c.want) << c.q;
  // 0.99 * 2 = 1.98 still truncates to index 1, so the largest value is reached only at q = 1.
  EXPECT_EQ(percentileDouble({0.5, 1.5, 2.5}, 0.99), 1.5);
  EXPECT_EQ(percentileDouble({}, 0.3), 0.0);
}

namespace {
std::vector<float> filled(int w, int h, float v) { return std::vector<float>(size_t(w) * h * 4, v); }
void setPixel(std::vector<float>& b, int w, int row, int col, float r, float g, float bl) {
  float* p = b.data() + (size_t(row) * w + col) * 4;
  p[0] = r, p[1] = g, p[2] = bl;
}
}  // namespace

TEST(PixelHelpers, CenterPatchMeanUsesTheMiddleTenthAndRejectsDark) {
  auto one = filled(1, 1, 0.5f);
  ASSERT_TRUE(centerPatchMean(one, 1, 1));
  EXPECT_DOUBLE_EQ((*centerPatchMean(one, 1, 1))[0], 0.5);

  auto ten = filled(10, 10, 0.01f);
  // At 10 × 10 the patch is this single pixel; averaging in one neighbour at 0.01 would pull red
  // far below 0.3.
  setPixel(ten, 10, 4, 4, 0.3f, 0.4f, 0.5f);
  const auto m = centerPatchMean(ten, 10, 10);
  ASSERT_TRUE(m);
  EXPECT_NEAR((*m)[0], 0.3, 1e-7);
  EXPECT_NEAR((*m)[2], 0.5, 1e-7);

  // Here the patch is rows and columns 45 to 54, and the black surround lowers the mean if the
  // patch strays by a single row.
  auto hundred = filled(100, 100, 0.0f);
  for (int r = 45; r < 55; ++r)
    for (int c = 45; c < 55; ++c) setPixel(hundred, 100, r, c, 1, 1, 1);
  EXPECT_NEAR((*centerPatchMean(hundred, 100, 100))[1], 1.0, 1e-9);

  auto darkBlue = filled(10, 10, 0.0f);
  // One channel close to zero is enough to reject the patch, however bright the other two are.
  setPixel(darkBlue, 10, 4, 4, 0.8f, 0.8f, 0.0001f);
  EXPECT_FALSE(centerPatchMean(darkBlue, 10, 10));
  EXPECT_FALSE(centerPatchMean(one, 2, 2)) << "buffer smaller than its size";
}

TEST(PixelHelpers, RenderFloatRGBATruncatesAndRunsTopFirst) {
  auto b = img::Bitmap::allocate(3, 2, img::PixelFormat::RGBAf, linearProPhotoColorSpace());
  b->rowAs<float>(0)[0] = 0.75f;  // top-left
  b->rowAs<float>(1)[0] = 0.25f;  // bottom-left
  const auto ctx = makeCIContext(linearProPhotoColorSpace());
  // The fractional size truncates to 3 × 2 pixels, which makes 24 floats.
  const auto px = renderFloatRGBA(img::Image::fromBitmap(*b), nullptr, {0, 0, 3.9, 2.2}, *ctx);
  ASSERT_EQ(px.size(), 3u * 2 * 4);
  EXPECT_FLOAT_EQ(px[0], 0.75f);
  // Three pixels of four floats precede the second row, hence index 12.
  EXPECT_FLOAT_EQ(px[12], 0.25f);
  EXPECT_TRUE(renderFloatRGBA(img::Image::fromBitmap(*b), nullptr, {0, 0, 0.5, 2}, *ctx).empty());
}

TEST(PixelHelpers, MonochromeIsTheNeutralOfLuminance) {
  EXPECT_FALSE(monochromeImage(img::Bitmap{}));
  auto b = img::Bitmap::allocate(2, 1, img::PixelFormat::RGBA8, nullptr);
  const uint8_t px[8] = {255, 0, 0, 255, 128, 128, 128, 255};
  std::copy(px, px + 8, b->row(0));
  const auto m = monochromeImage(*b);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->colorSpace.get(), color::srgb().get()) << "untagged images are taken as sRGB";
  EXPECT_EQ(m->format, img::PixelFormat::RGBA16);
  const uint16_t* o = m->rowAs<uint16_t>(0);
  EXPECT_EQ(o[0], o[1]);
  EXPECT_EQ(o[1], o[2]);
  EXPECT_EQ(o[3], 65535);
  // Pure red has the luminance of its D50-adapted Y (0.2225): sRGB-encoded about 0.5.
  EXPECT_NEAR(o[0] / 65535.0, color::srgb()->transfer().fromLinear(0.2225f), 2e-3);
  EXPECT_NEAR(o[4] / 65535.0, 128 / 255.0, 2e-3) << "grey stays its own grey";
}
