/*
 * Checks the numbers behind the lens warp without rendering a picture: the frame derived from an
 * extent, the distortion parameters, the output scale and the sampling margin. The frame gives the
 * centre and the unit of length, and the scale is chosen so that no channel samples outside the
 * picture. These values then feed lensWarpPoint, which maps a destination point to its source. The
 * expectations come from hand-worked figures, from a slow double-precision search and from walking
 * the borders of several frames with each built-in profile.
 */
#include "engine/decode/lens/LensGeometry.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/pipeline/lens/LensKernels.hpp"

namespace kv {
namespace {

// Radii are measured in half short sides. For 6000 by 4000 the unit is 2000, and the corner lies
// at sqrt(3000² + 2000²) / 2000, about 1.803.
TEST(LensFrame, CentreHalfSidesAndCornerRadius) {
  const auto f = lensFrame({0, 0, 6000, 4000});
  ASSERT_TRUE(f.has_value());
  EXPECT_FLOAT_EQ(f->cx, 3000);
  EXPECT_FLOAT_EQ(f->cy, 2000);
  EXPECT_FLOAT_EQ(f->halfShort, 2000);
  EXPECT_NEAR(f->halfDiagonal, 3605.551f, 0.01f);
  EXPECT_NEAR(f->rCorner, 3605.551f / 2000, 1e-5f);

  // The centre follows the origin of the extent: -10 + 100 / 2 = 40 and 20 + 300 / 2 = 170.
  const auto shifted = lensFrame({-10, 20, 100, 300});
  ASSERT_TRUE(shifted.has_value());
  EXPECT_FLOAT_EQ(shifted->cx, 40);
  EXPECT_FLOAT_EQ(shifted->cy, 170);

  // An endless extent has no centre and a zero width has no area, so both give no frame.
  EXPECT_FALSE(lensFrame(img::Rect::infinite()).has_value());
  EXPECT_FALSE(lensFrame({0, 0, 0, 10}).has_value());
}

// A double-precision search straight from the definition, as the oracle for the float one.
double referenceScale(const LensDistortionUniforms& d, const LensChannelTCA& t, double rCorner) {
  double m = std::fabs(t.v);
  // Starts at 1 because the ratio below divides by r. The last step lands exactly on the corner
  // radius, where the magnification is often largest.
  for (int n = 1; n <= 4096; ++n) {
    const double r = rCorner * n / 4096;
    const double rd = d.model < 0.5 ? r * (1 - d.p0 + d.p0 * r * r)
                                    : r * (d.p0 * r * r * r + d.p1 * r * r + d.p2 * r + 1 - d.p0 - d.p1 - d.p2);
    // The distorted radius goes through the channel's own polynomial, and dividing by r gives the
    // magnification at that radius.
    m = std::max(m, std::fabs(rd * (t.b * rd * rd + t.c * rd + t.v) / r));
  }
  // Adds a thousandth of headroom only when something magnifies: m = 1.02 gives 1.02102, while m =
  // 0.999 gives exactly 1.
  return m > 1 ? 1.001 * m : 1;
}

TEST(LensOutputScale, MatchesTheSearchAndIsExactlyOneWithoutMagnification) {
  const float rCorner = 3605.551f / 2000;
  for (const auto& p : EmbeddedLensProfile::builtIn()) {
    const auto d = lensDistortionUniforms(p.distortion);
    const auto channels = lensChannelTCAs(p.tca);
    double want = 1;
    // One scale serves all the channels, so the largest need decides. Separate scales would shift
    // the channels against each other.
    for (const auto& t : channels) want = std::max(want, referenceScale(d, t, rCorner));
    EXPECT_NEAR(lensOutputScale(d, channels, rCorner), want, 2e-6) << p.id;
  }
  // No distortion, no fringe: m is 1 everywhere.
  const LensDistortionUniforms none{0, 0, 0, 0};
  const auto flat = lensChannelTCAs({0, 0, 1, 0, 0, 1});
  // Exact equality matters here: a neutral profile must not enlarge the picture even by a rounding
  // error.
  EXPECT_EQ(lensOutputScale(none, flat, rCorner), 1.0f);
  EXPECT_EQ(lensLargestDisplacement(none, flat[0], rCorner), 0.0f);
  // Shrinking channels only: still 1.
  EXPECT_EQ(lensOutputScale(none, lensChannelTCAs({0, 0, 0.999f, 0, 0, 0.998f}), rCorner), 1.0f);
}

TEST(LensDistortionUniforms, ModelAndParameters) {
  const auto p3 = lensDistortionUniforms(LensDistortionPoly3{0.25f});
  EXPECT_EQ(p3.model, 0);
  EXPECT_EQ(p3.p0, 0.25f);
  EXPECT_EQ(p3.p1, 0);
  const auto pt = lensDistortionUniforms(LensDistortionPTLens{1, 2, 3});
  EXPECT_EQ(pt.model, 1);
  EXPECT_EQ(pt.p2, 3);
  // poly3 and ptlens keep radius 1 fixed.
  EXPECT_FLOAT_EQ(lensDistortedRadius(p3, 1), 1);
  // At radius 1 the terms cancel: p0 + p1 + p2 + 1 - p0 - p1 - p2 = 1. For poly3 it is 1 - 0.25 +
  // 0.25.
  EXPECT_FLOAT_EQ(lensDistortedRadius(lensDistortionUniforms(LensDistortionPTLens{0.01f, -0.02f, 0.03f}), 1), 1);
}

// For every profile and frame shape, every destination point on the frame's border takes its
// source from inside the frame (no empty corners), and no source lies farther than the margin.
TEST(LensWarpGeometry, BorderSamplesInsideTheFrameWithinTheMargin) {
  // Covers landscape, portrait, a square away from the origin and a very small frame, since the
  // unit, the centre and the corner radius differ between them.
  const img::Rect frames[] = {{0, 0, 6000, 4000}, {0, 0, 4000, 6000}, {100, -50, 900, 900}, {0, 0, 64, 40}};
  for (const auto& extent : frames) {
    const auto f = *lensFrame(extent);
    for (const auto& p : EmbeddedLensProfile::builtIn()) {
      const auto d = lensDistortionUniforms(p.distortion);
      const auto channels = lensChannelTCAs(p.tca);
      const float scale = lensOutputScale(d, channels, f.rCorner);
      for (const auto& t : channels) {
        const float margin = lensWarpMargin(f, scale, lensLargestDisplacement(d, t, f.rCorner));
        const LensWarpUniforms u{d, t, f.cx, f.cy, f.halfShort, scale};
        // Both ends are included, so the four corners are tested along with the points between
        // them.
        for (int i = 0; i <= 64; ++i) {
          const double s = i / 64.0;
          const double pts[4][2] = {{extent.x + s * extent.width, extent.y},
                                    {extent.x + s * extent.width, extent.maxY()},
                                    {extent.x, extent.y + s * extent.height},
                                    {extent.maxX(), extent.y + s * extent.height}};
          for (const auto& pt : pts) {
            float sx, sy;
            lensWarpPoint(u, float(pt[0]), float(pt[1]), sx, sy);
            // The slack of 0.01 pixel allows for float rounding at coordinates in the thousands.
            EXPECT_GE(sx, extent.x - 1e-2) << p.id;
            EXPECT_LE(sx, extent.maxX() + 1e-2) << p.id;
            EXPECT_GE(sy, extent.y - 1e-2) << p.id;
            EXPECT_LE(sy, extent.maxY() + 1e-2) << p.id;
            EXPECT_LE(std::hypot(sx - pt[0], sy - pt[1]), margin) << p.id;
          }
        }
      }
    }
  }
}

TEST(LensWarpGeometry, TheCentreStaysPut) {
  const auto f = *lensFrame({0, 0, 600, 400});
  const LensWarpUniforms u{lensDistortionUniforms(LensDistortionPTLens{0.05f, -0.02f, 0.01f}),
                           {0.001f, 0.002f, 1.01f}, f.cx, f.cy, f.halfShort, 1.02f};
  float sx, sy;
  // The radius is 0 at the centre, where a plain ratio of radii would be 0 / 0. Exact results rule
  // out both a NaN and a slight drift.
  lensWarpPoint(u, 300, 200, sx, sy);
  EXPECT_EQ(sx, 300);
  EXPECT_EQ(sy, 200);
}

}  // namespace
}  // namespace kv
