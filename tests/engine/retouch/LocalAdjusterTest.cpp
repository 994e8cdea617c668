#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "LocalAdjusterTestSupport.hpp"
#include "engine/retouch/LocalAdjuster.hpp"

using namespace kv;
using namespace kvtest;

namespace {

int maxDiff(const img::Bitmap& a, const img::Bitmap& b, int x0, int r0, int x1, int r1) {
  int d = 0;
  for (int r = r0; r < r1; ++r)
    for (int x = x0; x < x1; ++x)
      for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(int(px(a, x, r)[c]) - int(px(b, x, r)[c])));
  return d;
}

img::Bitmap gradient(int w, int h) {
  return picture(w, h, [w, h](int x, int r) {
    return std::array<uint8_t, 3>{uint8_t(40 + 180 * x / w), uint8_t(60 + 120 * r / h), uint8_t(200 - 150 * x / w)};
  });
}

}  // namespace

TEST(LocalAdjuster, RadialExposureBrightensInsideOnly) {
  const img::Bitmap in = gradient(160, 120);
  LocalAdjust a;
  a.exposure = 1;
  LocalAdjuster adj;
  const auto out = adj.apply(in, {mask({radial(0.3, 0.4, 0.15)}, a)}, plainGeometry(160, 120), std::nullopt, false);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->width, 160);
  ASSERT_EQ(out->height, 120);
  // Centre at (48, 48): a stop brighter; far corner untouched.
  for (int c = 0; c < 3; ++c) EXPECT_GT(int(px(*out, 48, 48)[c]), int(px(in, 48, 48)[c]) + 20) << c;
  EXPECT_LE(maxDiff(*out, in, 110, 0, 160, 120), 1);
  EXPECT_LE(maxDiff(*out, in, 0, 90, 160, 120), 1);
}

TEST(LocalAdjuster, SaturationMinusHundredOverEverythingIsGrey) {
  const img::Bitmap in = gradient(90, 70);
  LocalAdjust a;
  a.saturation = -100;
  LocalAdjuster adj;
  const auto out = adj.apply(in, {mask({everything()}, a)}, plainGeometry(90, 70), std::nullopt, false);
  ASSERT_TRUE(out);
  for (int r = 0; r < 70; ++r)
    for (int x = 0; x < 90; ++x) {
      const uint8_t* p = px(*out, x, r);
      ASSERT_LE(std::abs(int(p[0]) - int(p[1])), 1) << x << "," << r;
      ASSERT_LE(std::abs(int(p[2]) - int(p[1])), 1) << x << "," << r;
    }
}
