/*
 * Checks how straightening changes an image's size and origin, and how a region given in fractions
 * of the frame follows the same turn. The expected numbers come from one rule: the result is the
 * largest frame of the original shape that fits inside the turned image. Images are blank apart
 * from one bright pixel, since geometry alone matters here.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/platform/image/Context.hpp"
#include "engine/protocol/Straighten.hpp"

using namespace kv;

namespace {

img::Image blank(double w, double h, double x = 0, double y = 0) {
  auto b = img::Bitmap::allocate(int(w), int(h), img::PixelFormat::RGBA8, nullptr);
  return img::Image::fromBitmap(*b).translated(x, y);
}

struct StraightenCase { const char* name; double w, h, angle; double wantW, wantH; };
// For a 3:2 frame the scale is 1 / (cos a + 1.5 sin a), with a taken without its sign. At 2
// degrees that is 1 / (0.99939 + 0.05235) = 0.950806; at 90 degrees it is 1 / 1.5, so 3000 × 2000
// becomes 2000 × 1333.33.
const StraightenCase kCases[] = {
    {"quarter turn", 3000, 2000, 90, 2000, 1333.3333},
    {"two degrees keeps 3:2", 3000, 2000, 2, 3000 * 0.950806, 2000 * 0.950806},
    {"negative angle mirrors", 3000, 2000, -2, 3000 * 0.950806, 2000 * 0.950806},
};

}  // namespace

TEST(Straighten, ImageGeometry) {
  for (const auto& c : kCases) {
    const auto out = straightenImage(blank(c.w, c.h, 17, -5), c.angle);
    const auto e = out.extent();
    EXPECT_NEAR(e.x, 0, 1e-6) << c.name;
    EXPECT_NEAR(e.y, 0, 1e-6) << c.name;
    EXPECT_NEAR(e.width, c.wantW, 0.05) << c.name;
    EXPECT_NEAR(e.height, c.wantH, 0.05) << c.name;
  }
}

TEST(Straighten, TinyAnglesLeaveTheImageWhereItWas) {
  const auto in = blank(300, 200, 10, 20);
  // At 0.001 degrees the input comes back as it is, origin (10, 20) included; just above that a
  // new image starts at (0, 0).
  const auto same = straightenImage(in, 0.001);
  EXPECT_TRUE(same.sameObject(in));
  EXPECT_EQ(same.extent(), in.extent());
  const auto turned = straightenImage(in, 0.0011);
  EXPECT_FALSE(turned.sameObject(in));
  EXPECT_NEAR(turned.extent().x, 0, 1e-9);
  EXPECT_NEAR(turned.extent().y, 0, 1e-9);
}

TEST(Straighten, ContentStaysPutUnderTheCentre) {
  // A bright pixel at the centre of the frame stays at the centre of the straightened image.
  auto b = img::Bitmap::allocate(101, 61, img::PixelFormat::RGBAf, nullptr);
  b->rowAs<float>(30)[4 * 50] = 1.0f;
  const auto out = straightenImage(img::Image::fromBitmap(*b), 3);
  const auto e = out.extent();
  // Resampling can spread the pixel over its neighbours, so a 3 × 3 window is summed instead of
  // one pixel being read.
  const img::Rect px{std::floor(e.width / 2) - 1, std::floor(e.height / 2) - 1, 3, 3};
  float buf[36];
  img::Context().render(out, px, img::PixelFormat::RGBAf, nullptr, buf, 48);
  float sum = 0;
  for (int i = 0; i < 9; ++i) sum += buf[4 * i];
  EXPECT_GT(sum, 0.5f);
}

TEST(Straighten, Regions) {
  EXPECT_FALSE(straightenRegion(std::nullopt, 2, 1.5).has_value());
  const Rect whole{0, 0, 1, 1};
  for (double a : {0.01, 2.0, -7.0, 45.0}) EXPECT_EQ(*straightenRegion(whole, a, 1.5), whole) << a;
  const Rect centred{0.25, 0.25, 0.5, 0.5};
  const auto r = *straightenRegion(centred, 2, 1.5);
  const double k = 0.950806;
  EXPECT_NEAR(r.x + r.w / 2, 0.5, 1e-9);
  EXPECT_NEAR(r.y + r.h / 2, 0.5, 1e-9);
  // The frame shrinks by k while the content keeps its size, so the region covers a larger share:
  // 0.5 / 0.950806 is about 0.526.
  EXPECT_NEAR(r.w, 0.5 / k, 1e-5);
  EXPECT_NEAR(r.h, 0.5 / k, 1e-5);
  EXPECT_EQ(*straightenRegion(centred, 0.0005, 1.5), centred);
  // Content right of centre moves up when the image turns counter-clockwise.
  const auto right = *straightenRegion(Rect{0.7, 0.45, 0.1, 0.1}, 5, 1.5);
  EXPECT_LT(right.y, 0.45);
  const auto nanRegion = *straightenRegion(Rect{NAN, 0.2, 0.1, 0.1}, 5, 1.5);
  EXPECT_EQ(nanRegion.x, 0.0);
}
