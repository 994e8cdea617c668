/*
 * Checks the mapping from normalised source points, measured from the top left, to output pixels
 * with y up. Tables of worked cases cover the straightened frame, the crop and the mapping of
 * single points. The matrix form is then held against the point form, and finally a dot is drawn,
 * sent through the real image operations and located again. That last test ties the formulas to
 * the picture itself, so a change to straightening or cropping must keep both in step.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/platform/image/Context.hpp"
#include "engine/protocol/PixelHelpers.hpp"
#include "engine/protocol/RectMapping.hpp"
#include "engine/protocol/Straighten.hpp"
#include "engine/retouch/MaskGeometry.hpp"

using namespace kv;

TEST(MaskGeometry, StraightenedFrameAndCrop) {
  struct Case {
    const char* name;
    MaskGeometry g;
    double scale, width, height;
    img::Rect crop;
  };
  // A frame shrunk by k and turned by five degrees must fit the 3000 by 2000 picture both ways.
  // Its height allows 2000 / 2253.9 = 0.887 and its width 3000 / 3162.9 = 0.949, so the smaller
  // one decides.
  const double k5 = std::min(2000 / (std::sin(5 * M_PI / 180) * 3000 + std::cos(5 * M_PI / 180) * 2000),
                             3000 / (std::cos(5 * M_PI / 180) * 3000 + std::sin(5 * M_PI / 180) * 2000));
  // For the flipped crop, y = 500 × (1 - 0.2 - 0.4) = 200. The last crop reaches from -0.5 to 0.5
  // down the picture, and only its lower half, the picture's top 250 rows, survives.
  const Case cases[] = {
      {"a thousandth of a degree is no rotation", {3000, 2000, 0.001, std::nullopt, 300, 200}, 1, 3000, 2000,
       {0, 0, 3000, 2000}},
      {"five degrees shrinks the frame", {3000, 2000, 5, std::nullopt, 300, 200}, k5, 3000 * k5, 2000 * k5,
       {0, 0, 3000 * k5, 2000 * k5}},
      {"crop is flipped to a bottom-left origin", {1000, 500, 0, Rect{0.1, 0.2, 0.5, 0.4}, 100, 40}, 1, 1000, 500,
       {100, 200, 500, 200}},
      {"crop outside the unit square is cut", {1000, 500, 0, Rect{0.5, -0.5, 1, 1}, 100, 40}, 1, 1000, 500,
       {500, 250, 500, 250}},
  };
  for (const auto& c : cases) {
    const auto f = c.g.straighten();
    EXPECT_NEAR(f.scale, c.scale, 1e-12) << c.name;
    EXPECT_NEAR(f.width, c.width, 1e-9) << c.name;
    EXPECT_NEAR(f.height, c.height, 1e-9) << c.name;
    const img::Rect k = c.g.cropRect();
    EXPECT_NEAR(k.x, c.crop.x, 1e-9) << c.name;
    EXPECT_NEAR(k.y, c.crop.y, 1e-9) << c.name;
    EXPECT_NEAR(k.width, c.crop.width, 1e-9) << c.name;
    EXPECT_NEAR(k.height, c.crop.height, 1e-9) << c.name;
  }
}

TEST(MaskGeometry, MapPointTable) {
  struct Case {
    const char* name;
    MaskGeometry g;
    double u, v, x, y;
  };
  // In the crop case u = 0.75 is x = 300, which is 100 pixels into a crop 200 wide, so at half
  // scale it lands on 50. The crop under a pixel is 0.4 wide but counts as 1, giving a scale of 3.
  // That scale comes from the width and also applies to y: 50 × 3 = 150.
  const Case cases[] = {
      {"top left lands at the top of the output", {400, 200, 0, std::nullopt, 100, 50}, 0, 0, 0, 50},
      {"no centre shift below the angle threshold", {400, 200, -0.0009, std::nullopt, 400, 200}, 0.25, 0.75, 100,
       50},
      {"centre stays centred when rotated", {400, 200, 10, std::nullopt, 400, 200}, 0.5, 0.5, 200, 100},
      {"crop moves and scales", {400, 200, 0, Rect{0.5, 0, 0.5, 0.5}, 100, 50}, 0.75, 0.25, 50, 25},
      {"a crop under a pixel wide divides by one", {400, 200, 0, Rect{0.5, 0, 0.001, 0.5}, 3, 50}, 0.75, 0.25, 300,
       150},
      {"a one pixel wide image divides by one", {1, 200, 0, std::nullopt, 7, 200}, 1, 1, 7, 0},
  };
  for (const auto& c : cases) {
    const auto p = c.g.mapPoint(c.u, c.v);
    EXPECT_NEAR(p.x, c.x, 1e-6) << c.name;
    EXPECT_NEAR(p.y, c.y, 1e-6) << c.name;
  }
}

TEST(MaskGeometry, OutputTransformAgreesWithMapPoint) {
  const MaskGeometry geometries[] = {
      {3000, 2000, 0, std::nullopt, 1500, 1000},
      {3000, 2000, -7.5, Rect{0.1, 0.2, 0.6, 0.5}, 640, 360},
      {2000, 3000, 3, std::nullopt, 2000, 3000},
  };
  for (const auto& g : geometries) {
    const img::Affine t = g.outputTransform();
    for (double u : {0.0, 0.3, 1.0})
      for (double v : {0.0, 0.6, 1.0}) {
        const auto p = g.mapPoint(u, v);
        double x, y;
        // The transform takes source pixels with y up, so v, which runs downwards, is turned over
        // first.
        t.apply(u * g.srcW, (1 - v) * g.srcH, x, y);
        EXPECT_NEAR(x, p.x, 1e-6);
        EXPECT_NEAR(y, p.y, 1e-6);
      }
  }
}

// A dot drawn on the source is found where mapPoint puts it after the picture is straightened,
// cropped and reduced the way a preview is.
TEST(MaskGeometry, PointFollowsThePictureThroughStraightenCropAndScale) {
  const int W = 600, H = 400;
  const double u = 0.62, v = 0.35;
  auto src = img::Bitmap::allocate(W, H, img::PixelFormat::RGBAf, nullptr);
  ASSERT_TRUE(src);
  for (int r = 0; r < H; ++r)
    for (int x = 0; x < W; ++x) {
      float* p = src->rowAs<float>(r) + 4 * x;
      // Distances are taken from pixel centres. The dot has a radius of 6 pixels around (372,
      // 140), counted from the top left.
      const double dx = x + 0.5 - u * W, dy = r + 0.5 - v * H;
      p[0] = p[1] = p[2] = dx * dx + dy * dy < 36 ? 1.0f : 0.0f;
      p[3] = 1;
    }
  struct Case {
    double angle;
    std::optional<Rect> crop;
    double outW;
  };
  const Case cases[] = {{0, std::nullopt, 300}, {6, std::nullopt, 600}, {-4, Rect{0.3, 0.1, 0.6, 0.7}, 200}};
  img::Context ctx;
  for (const auto& c : cases) {
    const img::Image straight = straightenImage(img::Image::fromBitmap(*src), c.angle);
    const img::Rect e = straight.extent();
    const img::Rect k = c.crop ? mapNormalizedRect(e, *c.crop) : e;
    const double f = c.outW / k.width;
    // The crop's corner must be moved to the origin before scaling, because k is in unscaled
    // pixels.
    const img::Image out = straight.translated(-k.x, -k.y).transformed(img::Affine::scale(f, f));
    // A partly covered last row or column is dropped, and the geometry below is given the same
    // whole-pixel size.
    const img::Rect oe{0, 0, std::floor(k.width * f), std::floor(k.height * f)};
    const auto px = renderFloatRGBA(out, nullptr, oe, ctx);
    double sx = 0, sy = 0, sw = 0;
    const int ow = int(oe.width), oh = int(oe.height);
    for (int r = 0; r < oh; ++r)
      for (int x = 0; x < ow; ++x) {
        // White on black makes red a weight, so the sums give the dot's centroid even after
        // resampling has blurred its rim.
        const double w = px[(size_t(r) * ow + x) * 4];
        sx += w * (x + 0.5);
        sy += w * (oh - r - 0.5);  // rows top first; y up
        sw += w;
      }
    ASSERT_GT(sw, 0);
    const MaskGeometry g{double(W), double(H), c.angle, c.crop, oe.width, oe.height};
    const auto p = g.mapPoint(u, v);
    // The tolerance of 0.6 pixels leaves room for resampling and for the size lost to rounding
    // down.
    EXPECT_NEAR(sx / sw, p.x, 0.6) << c.angle;
    EXPECT_NEAR(sy / sw, p.y, 0.6) << c.angle;
  }
}
