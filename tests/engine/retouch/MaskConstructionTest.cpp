/*
 * Checks how masks are built, from single shapes through combined lists to painted brush strokes,
 * mostly on a 64 by 48 picture with no rotation or crop. A component becomes a mask image, is
 * rendered to one float per pixel and then probed at a few pixels chosen well inside or outside
 * the shape. Brush strokes take a second path: the boxed raster is spread over the full picture
 * and compared byte for byte with a slow painter that visits the whole picture for each dab. The
 * tests share only constants, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "LocalAdjusterTestSupport.hpp"
#include "engine/protocol/PixelHelpers.hpp"
#include "engine/retouch/BrushRaster.hpp"
#include "engine/retouch/LocalAdjuster.hpp"

using namespace kv;
using namespace kvtest;

namespace {

constexpr int W = 64, H = 48;
const img::Rect kExtent{0, 0, W, H};
const MaskGeometry kGeo = plainGeometry(W, H);

// A grey in linear ProPhoto whose L* is `L`.
img::Image greyOfLightness(double L) {
  // Inverse of the CIE L* curve, with its straight part at 8 and below. L = 50 gives f = 66 / 116
  // = 0.569 and Y = 0.184.
  const double f = (L + 16) / 116, Y = L > 8 ? f * f * f : L / 903.3;
  return img::Image::constant(float(Y), float(Y), float(Y), 1);
}

// An empty vector stands for "no mask was made", which the tests tell apart from a mask full of
// zeros. The default grey source serves the kinds whose result does not depend on the picture.
std::vector<float> componentValues(const MaskComponent& c, const img::Image& source = img::Image::constant(0.2f, 0.2f, 0.2f, 1)) {
  const auto m = LocalAdjuster::componentMask(c, source, kGeo, kExtent);
  if (!m) return {};
  return maskValues(*m, W, H);
}

// Row 0 is the top, matching the order maskValues returns. There is no bounds check, and an empty
// vector must not be passed.
float at(const std::vector<float>& v, int x, int row) { return v[size_t(row) * W + x]; }

MaskComponent withOp(MaskComponent c, const char* op, bool invert = false) {
  if (op) c.op = op;
  if (invert) c.invert = true;
  return c;
}

// The brush raster as written out: every dab of every segment, over the whole picture.
std::vector<uint8_t> naiveBrush(const std::vector<MaskBrushStroke>& strokes, const MaskGeometry& g, int w, int h) {
  // F holds the coverage built up over the strokes so far, in list order; S below holds one
  // stroke's own shape.
  std::vector<float> F(size_t(w) * h, 0);
  const double f = g.lengthScale();
  for (const auto& s : strokes) {
    std::vector<std::pair<double, double>> pts;
    for (const auto& p : s.points)
      if (p.size() >= 2) {
        const auto m = g.mapPoint(p[0], p[1]);
        // mapPoint answers with y up, while the raster's rows run from the top, hence h - y.
        pts.emplace_back(m.x, h - m.y);
      }
    if (pts.empty()) continue;
    // Size is a diameter as a fraction of the source width, so it is halved. At a length scale of
    // 1, size 0.12 on 64 pixels gives r = 3.84; the floor of 0.75 keeps thin brushes visible.
    const double r = std::max(s.size * g.srcW * f * 0.5, 0.75);
    // r0 is the radius of the fully covered core. Feather 80 leaves 0.2 r, and a missing feather
    // leaves half of r.
    const double r0 = r * (1 - (s.feather ? std::clamp(*s.feather / 100, 0.0, 1.0) : 0.5));
    const double q = s.flow ? std::clamp(*s.flow / 100, 0.01, 1.0) : 1.0;
    std::vector<float> S(F.size(), 0);
    const auto dab = [&](double cx, double cy) {
      for (int row = 0; row < h; ++row)
        for (int col = 0; col < w; ++col) {
          const double d = std::hypot(col + 0.5 - cx, row + 0.5 - cy);
          if (d > r) continue;
          const float v = d <= r0 ? 1.0f : float((r - d) / std::max(r - r0, 0.001));
          // Dabs of one stroke combine by maximum, so their overlap does not build up. Flow is
          // applied once per stroke, after the last dab.
          S[size_t(row) * w + col] = std::max(S[size_t(row) * w + col], v);
        }
    };
    dab(pts[0].first, pts[0].second);
    for (size_t i = 1; i < pts.size(); ++i) {
      const auto [x0, y0] = pts[i - 1];
      const auto [x1, y1] = pts[i];
      // Dabs lie at most a quarter radius apart, or half a pixel for small brushes. With r = 3.84
      // the spacing is 0.96, so a 32 pixel segment takes ceil(33.3) = 34 steps. The lower limit of
      // 1 keeps a repeated point from dividing by zero.
      const double m = std::max(std::ceil(std::hypot(x1 - x0, y1 - y0) / std::max(0.25 * r, 0.5)), 1.0);
      // Counting starts at 1 because the segment's first point was painted by the previous segment
      // or by the opening dab.
      for (double k = 1; k <= m; ++k) dab(x0 + (x1 - x0) * k / m, y0 + (y1 - y0) * k / m);
    }
    for (size_t i = 0; i < F.size(); ++i) {
      const float a = float(q) * S[i];
      // Painting covers a share of what is still uncovered, and erasing removes a share of what is
      // there. Two full passes at flow 0.6 give 0.6, then 0.6 + 0.6 × 0.4 = 0.84, so coverage
      // stays within 0 to 1.
      if (a > 0) F[i] = s.erase.value_or(false) ? F[i] * (1 - a) : F[i] + a * (1 - F[i]);
    }
  }
  std::vector<uint8_t> out(F.size());
  for (size_t i = 0; i < F.size(); ++i) out[i] = uint8_t(std::round(std::clamp(F[i] * 255.0f, 0.0f, 255.0f)));
  return out;
}

// The raster stores only a box of boxW by boxH bytes whose top left corner is at (col0, row0).
// Pixels outside the box are zero here, which lets the result be compared with naiveBrush.
std::vector<uint8_t> fullRaster(const BrushRaster& r) {
  std::vector<uint8_t> out(size_t(r.width) * r.height, 0);
  for (int row = 0; row < r.boxH; ++row)
    for (int c = 0; c < r.boxW; ++c)
      out[size_t(row + r.row0) * r.width + c + r.col0] = r.bytes[size_t(row) * r.boxW + c];
  return out;
}

MaskBrushStroke stroke(std::vector<std::vector<double>> points, double size) {
  MaskBrushStroke s;
  s.points = std::move(points);
  s.size = size;
  return s;
}

}  // namespace

TEST(MaskConstruction, RadialShapes) {
  // Centre (32, 24) in output pixels; radius 0.25 of the width (16 px) and of the height (12 px).
  const auto hard = componentValues(radial(0.5, 0.5, 0.25, 0));
  ASSERT_FALSE(hard.empty());
  EXPECT_EQ(at(hard, 32, 24), 1.0f);
  EXPECT_EQ(at(hard, 32 + 14, 24), 1.0f);  // e < 0.999 inside
  EXPECT_EQ(at(hard, 32 + 17, 24), 0.0f);
  const auto soft = componentValues(radial(0.5, 0.5, 0.25, 100));
  // Even the pixel next to the centre has lost some coverage, because its own centre lies 1.5
  // pixels to the right of the ellipse's.
  EXPECT_LT(at(soft, 33, 24), 1.0f);  // falls from the very centre
  EXPECT_GT(at(soft, 33, 24), at(soft, 40, 24));
  // A radius below a pixel is one pixel.
  const auto tiny = componentValues(radial(0.5, 0.5, 0.0001, 0));
  EXPECT_EQ(at(tiny, 32, 24), 1.0f);  // the centre pixel's centre is 0.71 px off the centre
  EXPECT_EQ(at(tiny, 34, 24), 0.0f);
  // Rotated ellipse: the long axis follows the angle.
  MaskComponent tilted = radial(0.5, 0.5, 0.3, 0);
  // The radii are 0.3 × 64 = 19.2 and 0.05 × 48 = 2.4 pixels. Turned by 90 degrees the long one
  // stands upright, so ten rows up is inside and ten columns across is outside.
  tilted.ry = 0.05, tilted.angle = 90;
  const auto t = componentValues(tilted);
  EXPECT_EQ(at(t, 32, 24 - 10), 1.0f);
  EXPECT_EQ(at(t, 32 + 10, 24), 0.0f);
}

TEST(MaskConstruction, LinearLuminanceAndColour) {
  MaskComponent lin;
  lin.kind = "linear";
  // The ramp runs from x = 16 to x = 48, at 1 before it and 0 after it. Pixel 32 has its centre at
  // 32.5, just past the middle, hence the loose tolerance around 0.5.
  lin.from = std::vector<double>{0.25, 0.5};
  lin.to = std::vector<double>{0.75, 0.5};
  const auto l = componentValues(lin);
  EXPECT_EQ(at(l, 10, 5), 1.0f);
  EXPECT_NEAR(at(l, 32, 40), 0.5f, 0.06f);
  EXPECT_EQ(at(l, 60, 5), 0.0f);
  EXPECT_EQ(at(componentValues(everything()), 3, 47), 1.0f);  // from = to: 1 everywhere

  MaskComponent band;
  band.kind = "luminance";
  band.lo = 0.3, band.hi = 0.6;
  struct Case { double L; float want; };
  // Lightness 31 and 59 sit just inside the band of 30 to 60 and count fully. At 19 and 71, eleven
  // units outside, the soft edges must have reached zero.
  for (const Case c : {Case{19, 0}, Case{31, 1}, Case{45, 1}, Case{59, 1}, Case{71, 0}}) {
    const auto v = componentValues(band, greyOfLightness(c.L));
    EXPECT_NEAR(at(v, 5, 5), c.want, 2e-3) << c.L;
  }

  // A grey picture has OKLab a = b = 0: sampling grey selects it, sampling a strong colour does not.
  MaskComponent col;
  col.kind = "color";
  const img::Image grey = greyOfLightness(50);
  col.samples = std::vector<std::vector<double>>{{0.3, 0.2}, {0.6, 0.25, 0.1}};
  EXPECT_EQ(at(componentValues(col, grey), 1, 1), 0.0f);
  col.samples->push_back({0.3, 0.2});  // short entries never count
  // These four bring the usable samples to five. The next one would select the grey if it were
  // counted, so a result of 0 shows that it was not.
  for (int i = 0; i < 4; ++i) col.samples->push_back({0.6, 0.25, 0.1});
  col.samples->push_back({0.5304, 0, 0});  // a sixth usable sample: ignored
  EXPECT_EQ(at(componentValues(col, grey), 1, 1), 0.0f);
  col.samples = std::vector<std::vector<double>>{{0.5304, 0, 0}};
  EXPECT_NEAR(at(componentValues(col, grey), 1, 1), 1.0f, 1e-3);
  // With only short samples there is no mask at all, rather than an empty one.
  col.samples = std::vector<std::vector<double>>{{1, 2}};
  EXPECT_TRUE(componentValues(col, grey).empty());

  MaskComponent unknown;
  unknown.kind = "lasso";
  EXPECT_TRUE(componentValues(unknown).empty());
  MaskComponent noCentre;
  noCentre.kind = "radial";
  EXPECT_TRUE(componentValues(noCentre).empty());
}

TEST(MaskConstruction, CombiningComponents) {
  // Covers the left side: 1 up to x = 25.6, falling to 0 at x = 38.4. The disc below is centred at
  // (16, 24), within the full part.
  const MaskComponent left = [] {
    MaskComponent c;
    c.kind = "linear";
    c.from = std::vector<double>{0.4, 0.5};
    c.to = std::vector<double>{0.6, 0.5};
    return c;
  }();
  const MaskComponent disc = radial(0.25, 0.5, 0.1, 0);
  struct Case {
    const char* name;
    std::vector<MaskComponent> components;
    float atDiscCentre, farLeftTop, right;
  };
  // The three numbers are the values at (16, 24), (1, 1) and (62, 24). Combining starts from an
  // empty mask, so a leading subtract or intersect has nothing to work on and stays at 0. A
  // component that yields no mask leaves the others' result unchanged.
  const Case cases[] = {
      {"subtract first stays empty", {withOp(left, "subtract")}, 0, 0, 0},
      {"intersect first stays empty", {withOp(left, "intersect")}, 0, 0, 0},
      {"inverted alone", {withOp(left, nullptr, true)}, 0, 0, 1},
      {"add then subtract a disc", {left, withOp(disc, "subtract")}, 0, 1, 0},
      {"add then intersect with a disc", {left, withOp(disc, "intersect")}, 1, 0, 0},
      {"failing component is skipped", {MaskComponent{"radial"}, left}, 1, 1, 0},
  };
  for (const auto& c : cases) {
    const auto v = maskValues(LocalAdjuster::combinedMask(c.components, img::Image::constant(0.2f, 0.2f, 0.2f, 1), kGeo, kExtent), W, H);
    EXPECT_EQ(at(v, 16, 24), c.atDiscCentre) << c.name;
    EXPECT_EQ(at(v, 1, 1), c.farLeftTop) << c.name;
    EXPECT_EQ(at(v, 62, 24), c.right) << c.name;
  }
}

TEST(MaskConstruction, BrushMatchesEveryDabPainted) {
  // The repeated middle point makes a segment of zero length, which must still be handled like the
  // others.
  MaskBrushStroke soft = stroke({{0.1, 0.2}, {0.5, 0.6}, {0.5, 0.6}, {0.9, 0.3}}, 0.12);
  soft.feather = 80;
  soft.flow = 60;
  MaskBrushStroke eraser = stroke({{0.2, 0.9}, {0.6, 0.1}}, 0.08);
  eraser.erase = true;
  MaskBrushStroke gone = stroke({{0.3}, {-3, 0.5}, {-2.9, 0.7}}, 0.1);  // wholly off the picture
  MaskBrushStroke far = stroke({{0.7, 0.7}, {12, 0.7}}, 0.05);           // runs 12 widths out
  MaskBrushStroke dot = stroke({{1.02, -0.01}}, 0.2);                     // a dab outside a corner
  struct Case {
    const char* name;
    std::vector<MaskBrushStroke> strokes;
    MaskGeometry g;
  };
  const Case cases[] = {
      {"feathered low-flow stroke and an eraser", {soft, eraser}, kGeo},
      {"strokes off the picture and far beyond it", {gone, far, dot}, kGeo},
      {"through straighten and crop", {soft, far}, {300, 200, 6, Rect{0.1, 0.1, 0.7, 0.8}, double(W), double(H)}},
  };
  for (const auto& c : cases) {
    const auto r = rasterizeBrush(c.strokes, c.g, W, H);
    ASSERT_TRUE(r) << c.name;
    // Equality is exact, so the fast raster has to follow the same rounding and the same float
    // arithmetic as naiveBrush.
    EXPECT_TRUE(fullRaster(*r) == naiveBrush(c.strokes, c.g, W, H)) << c.name;
  }
}

TEST(MaskConstruction, BrushEdgeCases) {
  // No strokes, or an output less than one pixel wide, give no raster.
  EXPECT_FALSE(rasterizeBrush({}, kGeo, W, H));
  EXPECT_FALSE(rasterizeBrush({stroke({{0.5, 0.5}}, 0.1)}, kGeo, 0.5, H));
  // One point: one dab. Flow 0 counts as 1 %.
  MaskBrushStroke faint = stroke({{0.5, 0.5}}, 0.2);
  faint.flow = 0;
  const auto one = fullRaster(*rasterizeBrush({faint}, kGeo, W, H));
  EXPECT_EQ(one[size_t(24) * W + 32], 3);  // round(0.01 × 255)
  EXPECT_EQ(one[size_t(24) * W + 50], 0);
  // Erasing an unpainted picture still returns a raster, but one whose bytes are zero.
  MaskBrushStroke eraser = stroke({{0.5, 0.5}}, 0.5);
  eraser.erase = true;
  const auto erased = fullRaster(*rasterizeBrush({eraser}, kGeo, W, H));
  EXPECT_TRUE(std::all_of(erased.begin(), erased.end(), [](uint8_t v) { return v == 0; }));
  // Far-away points, huge brushes and absurd coordinates finish at once.
  const auto t0 = std::chrono::steady_clock::now();
  // The last size, multiplied by the 64 pixel width, exceeds the largest double, so the radius may
  // become infinite.
  const auto r = rasterizeBrush({stroke({{0.5, 0.5}, {1e12, -1e12}, {-1e300, 1e300}}, 0.01),
                                 stroke({{0.5, 0.5}, {0.6, 0.5}}, 1e9), stroke({{0.5, 0.5}}, 1e308)},
                                kGeo, W, H);
  ASSERT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(fullRaster(*r)[size_t(24) * W + 32], 255);
  // The brush mask image puts the painted box in its place.
  const auto m = LocalAdjuster::brushMask({stroke({{0.25, 0.25}}, 0.1)}, kGeo, kExtent);
  ASSERT_TRUE(m);
  const auto v = maskValues(*m, W, H);
  EXPECT_EQ(at(v, 16, 12), 1.0f);
  EXPECT_EQ(at(v, 48, 36), 0.0f);
}

// Components are combined in a loop per tile: a mask of very many components needs no deeper
// stack than one of a few (a node per component used to overflow it near 100 000).
TEST(MaskConstruction, ManyComponentsCombineInALoop) {
  std::vector<MaskComponent> many(120000, radial(0.25, 0.5, 0.1, 0));
  // The subtracted ellipse is half as large as the disc, 3.2 by 2.4 pixels against 6.4 by 4.8, so
  // a ring remains. It comes last because a later disc would fill the hole again.
  many.push_back(withOp(radial(0.25, 0.5, 0.05, 0), "subtract"));
  const img::Image m = LocalAdjuster::combinedMask(many, img::Image::constant(0.2f, 0.2f, 0.2f, 1), kGeo, kExtent);
  img::Context ctx;
  // Index 2 is x = 16 in the hole, index 7 is x = 21 in the ring and index 36 is x = 50 outside.
  // One row of 40 pixels gives the 160 floats.
  const auto row = renderFloatRGBA(m, nullptr, {14, 23, 40, 1}, ctx);  // x 14 … 53 through the centre
  ASSERT_EQ(row.size(), size_t(160));
  EXPECT_EQ(row[4 * 2], 0.0f);  // the hole in the middle
  EXPECT_EQ(row[4 * 7], 1.0f);
  EXPECT_EQ(row[4 * 36], 0.0f);
}
