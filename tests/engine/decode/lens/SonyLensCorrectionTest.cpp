/*
 * Follows raw lens correction lists from integers to corrected pixels. makeModel checks the lists
 * and turns them into factors at 16 radii, radialFactor interpolates between those, and
 * outputScale and roiMargin derive how much to enlarge and how far samples can move. apply runs
 * the whole chain on an image. The tests rebuild the model from the same lists and compare
 * rendered pixels with sonyWarpPoint and radialFactor. Unusable lists or images give an empty
 * result, while neutral lists hand back the same image.
 */
#include "engine/decode/lens/SonyLensCorrection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/platform/image/Context.hpp"

namespace kv::SonyLensCorrection {
namespace {

using List = std::optional<std::vector<int32_t>>;

std::vector<int32_t> filled(size_t n, int32_t v) { return std::vector<int32_t>(n, v); }
// rising(16, 400) runs 0, 400, 800 and so on up to 6000, a correction that grows from the centre
// outwards.
std::vector<int32_t> rising(size_t n, int32_t step) {
  std::vector<int32_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = int32_t(i) * step;
  return v;
}

TEST(SonyLensModel, BuildsGainsAndFactors) {
  std::vector<int32_t> vig = filled(16, 0);
  // The gains checked below fit 2^(2^(v / 8192 - 1) - 0.5): 0 gives 1, 8192 gives 2^0.5, and -8192
  // gives 2^-0.25. Values of equal size and opposite sign therefore do not give reciprocal gains.
  vig[1] = 8192;
  vig[2] = -8192;
  std::vector<int32_t> dist = filled(16, 0);
  // The distortion factors fit 1 + v / 16384, so 16384 doubles the radius and -8192 halves it.
  dist[3] = 16384;
  dist[4] = -8192;
  // The chromatic list holds 16 values for red and then 16 for blue, in much finer steps: 2097 /
  // 2097152 is about 0.001. Green has no values of its own and stays at 1 as the reference.
  std::vector<int32_t> ca = filled(32, 0);
  ca[0] = 2097;
  ca[16] = -20971;
  const auto m = makeModel(vig, dist, ca);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->vignettingGains.size(), 16u);
  EXPECT_EQ(m->vignettingGains[0], 1.0f);
  EXPECT_NEAR(m->vignettingGains[1], std::sqrt(2.0f), 1e-6f);
  EXPECT_NEAR(m->vignettingGains[2], std::pow(2.0f, -0.25f), 1e-6f);
  EXPECT_EQ(m->distortion[0], 1.0f);
  EXPECT_EQ(m->distortion[3], 2.0f);
  EXPECT_EQ(m->distortion[4], 0.5f);
  EXPECT_FLOAT_EQ(m->red[0], 1.0f + 2097.0f / 2097152.0f);
  EXPECT_FLOAT_EQ(m->blue[0], 1.0f - 20971.0f / 2097152.0f);
  EXPECT_EQ(m->red[1], 1.0f);
  for (float g : m->green) EXPECT_EQ(g, 1.0f);

  const auto onlyDistortion = makeModel(std::nullopt, dist, std::nullopt);
  ASSERT_TRUE(onlyDistortion.has_value());
  // A missing vignetting list leaves the gains empty, whereas missing chromatic values become
  // factors of 1. Code that reads the gains must therefore check for an empty list first.
  EXPECT_TRUE(onlyDistortion->vignettingGains.empty());
  for (float f : onlyDistortion->red) EXPECT_EQ(f, 1.0f);
}

TEST(SonyLensModel, RejectsMalformedLists) {
  struct Case {
    const char* name;
    List v, d, c;
  };
  const auto d16 = filled(16, 0), c32 = filled(32, 0);
  auto high = d16;
  high[5] = 40000;
  auto collapse = d16;
  // 1 - 16384 / 16384 = 0 would collapse the ring onto the centre, so the value is refused
  // although it fits in 16 bits.
  collapse[2] = -16384;  // factor 0
  auto low = c32;
  low[0] = -32769;
  // One bad list rejects the whole model, even if the others are good. An empty list is malformed,
  // which is not the same as an absent one, but at least one list must be present.
  const Case cases[] = {
      {"all absent", {}, {}, {}},
      {"chromatic list of 31", d16, d16, filled(31, 0)},
      {"distortion of 15", {}, filled(15, 0), c32},
      {"vignetting of 17", filled(17, 0), d16, c32},
      {"distortion value 40000", d16, high, c32},
      {"distortion factor 0", {}, collapse, {}},
      {"chromatic value below the 16-bit range", {}, {}, low},
      {"empty distortion", {}, std::vector<int32_t>{}, {}},
  };
  for (const Case& c : cases) EXPECT_FALSE(makeModel(c.v, c.d, c.c).has_value()) << c.name;
}

// The radial function as the generated kernel text spells it: a chain of comparisons.
float chain(float radius, const Knots& k) {
  const Knots& p = knotRadii();
  if (radius < p[0]) return k[0];
  for (int i = 1; i < 16; ++i)
    if (radius < p[i]) {
      const float t = (radius - p[i - 1]) / (p[i] - p[i - 1]);
      return k[i - 1] + (k[i] - k[i - 1]) * t;
    }
  // Reached for radii at or past the last knot, and also for NaN, since each comparison with NaN
  // is false.
  return k[15];
}

TEST(SonyRadialFactor, KnotsAndPiecewiseLinearEvaluation) {
  const Knots& p = knotRadii();
  EXPECT_EQ(p[0], 0.033333333f);
  // The last knot lies past radius 1, the corner of the frame, so corners are still interpolated
  // and don't sit on the flat end.
  EXPECT_EQ(p[15], 1.033333333f);
  Knots k;
  // i * i % 7 goes up and down (0, 1, 4, 2, 2, 4, 1, 0), so picking the wrong segment usually
  // changes the result.
  for (int i = 0; i < 16; ++i) k[i] = 1.0f + 0.01f * float(i * i % 7);
  for (int i = -10; i <= 1300; ++i) {
    const float r = float(i) / 1000.0f;
    // The comparison is exact, not within a tolerance: both forms must do the same arithmetic in
    // the same order. The range starts below 0 and ends past the last knot.
    ASSERT_EQ(radialFactor(r, k), chain(r, k)) << r;
  }
  for (int i = 0; i < 16; ++i) {
    EXPECT_FLOAT_EQ(radialFactor(p[i], k), k[i]);
    // One float step to either side of a knot is where a slip between < and <= or a wrong segment
    // index would show.
    EXPECT_EQ(radialFactor(std::nextafter(p[i], 2.0f), k), chain(std::nextafter(p[i], 2.0f), k));
    EXPECT_EQ(radialFactor(std::nextafter(p[i], -2.0f), k), chain(std::nextafter(p[i], -2.0f), k));
  }
  EXPECT_FLOAT_EQ(radialFactor((p[3] + p[4]) / 2, k), (k[3] + k[4]) / 2);
  EXPECT_EQ(radialFactor(0, k), k[0]);
  EXPECT_EQ(radialFactor(5, k), k[15]);
  EXPECT_EQ(radialFactor(std::numeric_limits<float>::infinity(), k), k[15]);
  EXPECT_EQ(radialFactor(std::numeric_limits<float>::quiet_NaN(), k), k[15]);
}

TEST(SonyLensGeometry, FrameScaleAndMargin) {
  const auto f = frame({0, 0, 6000, 4000});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->cx, 3000);
  EXPECT_EQ(f->cy, 2000);
  EXPECT_NEAR(f->halfDiagonal, 3605.551f, 0.01f);
  // A side of 1 pixel is too small for a frame, whereas 2 by 2 is accepted, also at negative
  // coordinates.
  EXPECT_FALSE(frame({0, 0, 1, 1000}).has_value());
  EXPECT_FALSE(frame({0, 0, 1000, 1}).has_value());
  EXPECT_FALSE(frame(img::Rect::infinite()).has_value());
  EXPECT_TRUE(frame({-5, -5, 2, 2}).has_value());

  Model m;
  m.distortion.fill(1.0f);
  m.red.fill(1.0f);
  m.green.fill(1.0f);
  m.blue.fill(0.999f);
  EXPECT_EQ(outputScale(m), 1.0f);  // nothing magnifies
  m.distortion[7] = 1.02f;
  m.red[2] = 1.001f;
  // The largest distortion factor is multiplied by the largest channel factor, 1.02 * 1.001,
  // although they sit at different knots. The result may be more than strictly needed but never
  // too small for a knot.
  EXPECT_FLOAT_EQ(outputScale(m), 1.02102f);

  const float s = outputScale(m);
  const float margin = roiMargin(m.distortion, m.red, m.green, m.blue, s, 1000.0f);
  // Samples can move inwards or outwards, so the larger of the two shifts counts. The outermost
  // factor divided by s is 1 and moves nothing, while the innermost, 0.999 / 1.02102, gives about
  // 21.6 pixels at a radius of 1000.
  EXPECT_NEAR(margin, 1000.0f * std::max(std::fabs(0.999f / s - 1), std::fabs(1.02f * 1.001f / s - 1)), 1e-3f);
  EXPECT_NEAR(margin, 1000.0f * (1 - 0.999f / 1.02102f), 1e-3f);
}

constexpr int kW = 96, kH = 64;

img::Image ramp() {
  auto b = img::Bitmap::allocate(kW, kH, img::PixelFormat::RGBAf, nullptr);
  for (int row = 0; row < kH; ++row) {
    float* p = b->rowAs<float>(row);
    for (int x = 0; x < kW; ++x) {
      p[4 * x] = (float(x) + 0.5f) / kW;
      // Row 0 is the top of the bitmap but has the highest image y, so green starts at 63.5 / 64
      // and falls from row to row.
      p[4 * x + 1] = (float(kH - row) - 0.5f) / kH;
      p[4 * x + 2] = (float(x) + 0.5f) / kW;
      p[4 * x + 3] = 1;
    }
  }
  return img::Image::fromBitmap(*b);
}

std::vector<float> render(const img::Image& im) {
  std::vector<float> px(size_t(kW) * kH * 4);
  img::Context ctx;
  EXPECT_TRUE(ctx.render(im, {0, 0, kW, kH}, img::PixelFormat::RGBAf, nullptr, px.data(), kW * 16));
  return px;
}
// Takes image coordinates with y up and flips them to the top-first rows. The pointer looks into
// px, so the vector has to outlive it.
const float* at(const std::vector<float>& px, int x, int y) { return &px[(size_t(kH - 1 - y) * kW + x) * 4]; }

TEST(SonyLensCorrection, NeutralListsLeaveTheImageAlone) {
  const img::Image in = ramp();
  const auto a = apply(in, filled(16, 0), std::nullopt, std::nullopt);
  ASSERT_TRUE(a.has_value());
  // Identity of the object is checked, not just equal pixels: lists that change nothing must not
  // add a rendering step.
  EXPECT_TRUE(a->sameObject(in));
  const auto b = apply(in, std::nullopt, filled(16, 0), filled(32, 0));
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->sameObject(in));
}

TEST(SonyLensCorrection, UnusableInputGivesNoImage) {
  const img::Image in = ramp();
  EXPECT_FALSE(apply(in, std::nullopt, std::nullopt, std::nullopt).has_value());
  auto high = filled(16, 0);
  high[0] = 40000;
  // The vignetting list alone would be usable, but a bad distortion list stops the whole
  // correction. No part of it is applied by itself.
  EXPECT_FALSE(apply(in, filled(16, 100), high, filled(32, 0)).has_value());
  EXPECT_FALSE(apply(in, filled(16, 100), filled(16, 10), filled(31, 0)).has_value());
  // These lists are valid, so the refusal comes from the frame: one image is a single pixel wide
  // and the next has no edges.
  EXPECT_FALSE(apply(in.cropped({0, 0, 1, 50}), std::nullopt, filled(16, 10), std::nullopt).has_value());
  EXPECT_FALSE(apply(in.clampedToExtent(), std::nullopt, filled(16, 10), std::nullopt).has_value());
}

TEST(SonyLensCorrection, VignettingMultipliesByTheRadialGain) {
  const img::Image in = ramp();
  const auto vig = rising(16, 400);
  const auto out = apply(in, vig, std::nullopt, std::nullopt);
  ASSERT_TRUE(out.has_value());
  const auto model = *makeModel(vig, std::nullopt, std::nullopt);
  // The model keeps its gains in a vector that may be empty, while radialFactor takes a fixed set
  // of 16. The copy relies on the list having been given, as it is here.
  Knots gains;
  std::copy(model.vignettingGains.begin(), model.vignettingGains.end(), gains.begin());
  const auto f = *frame(in.extent());
  const auto px = render(*out), src = render(in);
  for (int y = 0; y < kH; y += 3)
    for (int x = 0; x < kW; x += 5) {
      const float dx = x + 0.5f - f.cx, dy = y + 0.5f - f.cy;
      // The distance is divided by half the diagonal, so the knots mean the same at each image
      // size and a corner is at radius 1.
      const float g = radialFactor(std::sqrt(dx * dx + dy * dy) / f.halfDiagonal, gains);
      EXPECT_NEAR(at(px, x, y)[1], at(src, x, y)[1] * g, 1e-5f);
      EXPECT_EQ(at(px, x, y)[3], 1.0f);
    }
  EXPECT_GT(at(px, 0, 0)[3], 0.0f);
}

// Checks each channel of a rendered correction against the warp maths (read back through the ramps:
// red and blue carry x, green carries y).
void expectWarped(const std::vector<float>& px, const Knots& distortion, const Knots& red, const Knots& green,
                  const Knots& blue, float s) {
  const auto f = *frame({0, 0, kW, kH});
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const float* v = at(px, x, y);
      ASSERT_NEAR(v[3], 1.0f, 1e-6f) << x << "," << y;  // the corners are filled
      float sx, sy;
      sonyWarpPoint({distortion, red, f.cx, f.cy, f.halfDiagonal, s}, x + 0.5f, y + 0.5f, sx, sy);
      // Sources outside the pixel centres read the edge pixel, so the expected position is clamped
      // to 0.5 and 95.5 before it is turned into a colour.
      ASSERT_NEAR(v[0], std::clamp(sx, 0.5f, kW - 0.5f) / kW, 2e-4f) << x << "," << y;
      sonyWarpPoint({distortion, green, f.cx, f.cy, f.halfDiagonal, s}, x + 0.5f, y + 0.5f, sx, sy);
      ASSERT_NEAR(v[1], std::clamp(sy, 0.5f, kH - 0.5f) / kH, 2e-4f) << x << "," << y;
      sonyWarpPoint({distortion, blue, f.cx, f.cy, f.halfDiagonal, s}, x + 0.5f, y + 0.5f, sx, sy);
      ASSERT_NEAR(v[2], std::clamp(sx, 0.5f, kW - 0.5f) / kW, 2e-4f) << x << "," << y;
    }
}

TEST(SonyLensCorrection, DistortionAloneWarpsAllChannelsAlike) {
  const auto dist = rising(16, 60);  // up to 1.055 at the corner
  const auto out = apply(ramp(), std::nullopt, dist, std::nullopt);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->extent(), (img::Rect{0, 0, kW, kH}));
  const auto m = *makeModel(std::nullopt, dist, std::nullopt);
  // Without chromatic values the factors are 1 throughout, so green's knots stand in for red and
  // blue as well.
  expectWarped(render(*out), m.distortion, m.green, m.green, m.green, outputScale(m));
}

TEST(SonyLensCorrection, ChromaticAberrationMovesRedAndBlueApart) {
  std::vector<int32_t> ca(32);
  for (int i = 0; i < 16; ++i) {
    ca[size_t(i)] = 1500 * i;         // red grows to about 1.011
    // Reaches -18000 / 2097152 at the last knot, a factor of about 0.991, against red's 1.011.
    ca[size_t(16 + i)] = -1200 * i;   // blue shrinks
  }
  const auto dist = rising(16, -20);
  const auto out = apply(ramp(), std::nullopt, dist, ca);
  ASSERT_TRUE(out.has_value());
  const auto m = *makeModel(std::nullopt, dist, ca);
  // Distortion only shrinks here, but its first factor is still 1 and red grows above 1, so their
  // product asks for some enlargement.
  EXPECT_GT(outputScale(m), 1.0f);
  const auto px = render(*out);
  expectWarped(px, m.distortion, m.red, m.green, m.blue, outputScale(m));
  // Red and blue carry the same ramp in the input, so a difference at the corner can only come
  // from their separate warps.
  EXPECT_GT(std::fabs(at(px, 0, 0)[0] - at(px, 0, 0)[2]), 1e-3f);
}

}  // namespace
}  // namespace kv::SonyLensCorrection
