/*
 * Runs the positive kernel on single pixels and compares the result with hand-computed values.
 * Each edit test goes through run(), which wraps one RGBA value as an image, applies the kernel
 * with arguments built from the settings and reads the pixel back. The last test calls the kernel
 * directly with a short argument list.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/convert/PositiveKernel.hpp"
#include "engine/platform/image/Context.hpp"

using namespace kv;

namespace {

std::array<float, 4> run(const EditSettings& e, std::array<float, 4> in) {
  // No colour space here or in the render call, so values reach the kernel and come back
  // unconverted.
  auto b = img::Bitmap::allocate(1, 1, img::PixelFormat::RGBAf, nullptr);
  std::copy(in.begin(), in.end(), b->rowAs<float>(0));
  const auto im = img::Image::fromBitmap(*b);
  auto k = compileRestorePositive();
  auto out = k->apply(im.extent(), restorePositiveArguments(im, e));
  EXPECT_TRUE(out);
  std::array<float, 4> px{};
  img::Context().render(*out, {0, 0, 1, 1}, img::PixelFormat::RGBAf, nullptr, px.data(), 16);
  return px;
}

}  // namespace

TEST(PositiveKernel, NeutralEditsPassPixelsThrough) {
  const auto p = run(EditSettings{}, {0.2f, 0.4f, 0.6f, 0.5f});
  EXPECT_NEAR(p[0], 0.2f, 1e-5);
  EXPECT_NEAR(p[2], 0.6f, 1e-5);
  EXPECT_EQ(p[3], 0.5f);
  const auto neg = run(EditSettings{}, {-0.2f, 0.4f, 0.6f, 1});
  EXPECT_EQ(neg[0], 0.0f);
}

TEST(PositiveKernel, ExposureFollowsTheRationalCurve) {
  EditSettings e;
  e.brightness = 1;
  const auto p = run(e, {0.18f, 0.18f, 0.18f, 1});
  // The expected 2x / (1 + x) doubles dark values but still maps 1 to 1, so highlights are
  // compressed instead of clipped.
  EXPECT_NEAR(p[1], 2 * 0.18 / (1 + 0.18), 1e-4);  // about 0.305, not 0.36
}

TEST(PositiveKernel, OutOfRangeColoursKeepTheirHue) {
  const auto p = run(EditSettings{}, {1.6f, 0.8f, 0.4f, 1});
  EXPECT_NEAR(p[0], 1.0f, 1e-5);
  EXPECT_NEAR(p[2], 0.4f, 1e-5);
  // The middle channel keeps its relative place, 0.4 / 1.2 = 1/3, so green lands near 0.6;
  // clipping each channel alone would leave it at 0.8.
  EXPECT_NEAR((p[1] - p[2]) / (p[0] - p[2]), (0.8 - 0.4) / (1.6 - 0.4), 1e-4);
}

TEST(PositiveKernel, BalanceAndSaturation) {
  EditSettings warm;
  warm.temperature = 100;
  const auto p = run(warm, {0.3f, 0.3f, 0.3f, 1});
  EXPECT_GT(p[0], p[1]);
  EXPECT_LT(p[2], p[1]);
  EditSettings grey;
  grey.saturation = -100;
  const auto g = run(grey, {0.5f, 0.2f, 0.1f, 1});
  EXPECT_NEAR(g[0], g[2], 1e-5);
}

TEST(PositiveKernel, WrongArgumentsGiveNoImage) {
  auto k = compileRestorePositive();
  auto b = img::Bitmap::allocate(1, 1, img::PixelFormat::RGBAf, nullptr);
  const auto im = img::Image::fromBitmap(*b);
  auto args = restorePositiveArguments(im, EditSettings{});
  args.pop_back();
  EXPECT_FALSE(k->apply(im.extent(), args));
}
