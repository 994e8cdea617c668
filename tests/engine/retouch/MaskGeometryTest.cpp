#include <gtest/gtest.h>

#include "engine/retouch/MaskGeometry.hpp"

namespace kv {
namespace {

struct StraightenCase {
  const char* name;
  double w, h, angle;
  double wantScale, wantW, wantH;
};

TEST(MaskGeometry, StraightenKeepsTheLargestFrameOfTheSameShape) {
  const StraightenCase cases[] = {
      {"a tiny angle is no rotation", 3000, 2000, 0.001, 1, 3000, 2000},
      {"quarter turn", 3000, 2000, 90, 2.0 / 3, 2000, 2000.0 * 2 / 3},
      {"small tilt", 3000, 2000, 2, 2000 / (3000 * std::sin(M_PI / 90) + 2000 * std::cos(M_PI / 90)), 0, 0},
  };
  for (const auto& c : cases) {
    const StraightenedFrame f = straighten(MaskGeometry{c.w, c.h, c.angle, std::nullopt, 100, 100});
    EXPECT_NEAR(f.scale, c.wantScale, 1e-9) << c.name;
    EXPECT_NEAR(f.width, c.w * c.wantScale, 1e-6) << c.name;
    EXPECT_NEAR(f.height, c.h * c.wantScale, 1e-6) << c.name;
    if (c.wantW > 0) {
      EXPECT_NEAR(f.width, c.wantW, 1e-6) << c.name;
    }
  }
}

struct MapCase {
  const char* name;
  MaskGeometry g;
  double u, v, wantX, wantY;
};

TEST(MaskGeometry, MapPointCarriesNormalisedPointsIntoOutputPixels) {
  const MapCase cases[] = {
      {"no rotation, no crop, half size", {400, 200, 0, std::nullopt, 200, 100}, 0.25, 0.25, 50, 75},
      {"tiny angle: no centre shift", {400, 200, 0.0005, std::nullopt, 400, 200}, 0, 0, 0, 200},
      {"crop of the right half at full scale", {400, 200, 0, Rect{0.5, 0, 0.5, 1}, 200, 200}, 0.75, 0.5, 100, 100},
      {"a crop reaching outside is cut to the frame", {400, 200, 0, Rect{0.5, 0, 0.8, 1}, 200, 200}, 0.75, 0.5, 100, 100},
      {"a crop one pixel wide divides by 1", {400, 200, 0, Rect{0.5, 0, 0.001, 1}, 10, 10}, 0.5, 1, 0, 0},
      {"quarter turn: the centre stays the centre", {400, 200, 90, std::nullopt, 200, 100}, 0.5, 0.5, 100, 50},
  };
  for (const auto& c : cases) {
    double x, y;
    mapPoint(c.g, c.u, c.v, x, y);
    EXPECT_NEAR(x, c.wantX, 1e-6) << c.name;
    EXPECT_NEAR(y, c.wantY, 1e-6) << c.name;
  }
}

TEST(MaskGeometry, OutputTransformAgreesWithMapPoint) {
  const MaskGeometry geometries[] = {
      {600, 400, 0, std::nullopt, 300, 200},
      {600, 400, 3.5, Rect{0.1, 0.2, 0.6, 0.5}, 900, 500},
      {600, 400, -12, Rect{0, 0, 1, 1}, 600, 400},
      {1, 300, 0, std::nullopt, 1, 300},
  };
  for (const auto& g : geometries)
    for (const auto& [u, v] : {std::pair{0.0, 0.0}, std::pair{0.3, 0.8}, std::pair{1.0, 0.5}}) {
      double mx, my, tx, ty;
      mapPoint(g, u, v, mx, my);
      outputTransform(g).apply(u * g.srcW, (1 - v) * g.srcH, tx, ty);
      EXPECT_NEAR(tx, mx, 1e-6) << g.angle << " " << u << "," << v;
      EXPECT_NEAR(ty, my, 1e-6) << g.angle << " " << u << "," << v;
    }
}

}  // namespace
}  // namespace kv
