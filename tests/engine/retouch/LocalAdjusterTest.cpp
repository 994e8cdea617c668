/*
 * Tests local adjustments at three levels: whole pictures through LocalAdjuster::apply, single
 * pixels through localAdjustPixel, and the fused passes against the kernel run mask after mask.
 * The picture tests build a bitmap, join a mask component and its sliders with mask(), call apply
 * and compare pixels with the input. Here the last argument of apply goes with the depth of the
 * result, false for 8 bits and true for 16, and the reading code must use the matching type. Small
 * tolerances cover rounding, and several tests also demand a clear change, so doing nothing cannot
 * pass them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "LocalAdjusterTestSupport.hpp"
#include "engine/platform/image/Filters.hpp"
#include "engine/protocol/PixelHelpers.hpp"
#include "engine/retouch/FieldBlur.hpp"
#include "engine/retouch/LocalAdjustNodes.hpp"
#include "engine/retouch/LocalAdjustKernel.hpp"
#include "engine/retouch/LocalAdjuster.hpp"

using namespace kv;
using namespace kvtest;

namespace {

// Largest difference over red, green and blue in the half-open area x0 ≤ x < x1, r0 ≤ r < r1;
// alpha is left out. Both bitmaps must be 8-bit and cover the area, since nothing is checked here.
// An empty area gives 0.
int maxDiff(const img::Bitmap& a, const img::Bitmap& b, int x0, int r0, int x1, int r1) {
  int d = 0;
  for (int r = r0; r < r1; ++r)
    for (int x = x0; x < x1; ++x)
      for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(int(px(a, x, r)[c]) - int(px(b, x, r)[c])));
  return d;
}

// Red stays in 40 to 220, green in 60 to 180 and blue in 50 to 200, so the casts to uint8_t cannot
// wrap and there is headroom for brightening.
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
  // The mask is centred at (0.3 · 160, 0.4 · 120) = (48, 48). These two areas begin 62 columns to
  // the right of it and 42 rows below it, outside the radial's reach.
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
      // Grey means equal channels; one level is left for rounding to 8 bits. ASSERT ends the test
      // at the first coloured pixel rather than reporting up to 6300.
      ASSERT_LE(std::abs(int(p[0]) - int(p[1])), 1) << x << "," << r;
      ASSERT_LE(std::abs(int(p[2]) - int(p[1])), 1) << x << "," << r;
    }
}

namespace {

LocalAdjustUniforms neutralUniforms() {
  LocalAdjustUniforms u;
  u.p1 = {1, 0, 0, 0};
  u.p2 = {0, -0.3f, 0, 0};
  u.p3 = {0, 1.4f, 2.25f, 0};
  u.p4 = {0.3f, 60, 0, 0.2f};
  return u;
}

std::array<float, 4> adjustPixel(const LocalAdjustUniforms& u, std::array<float, 4> p, float mask = 1) {
  // The zero tables hold 64 × 64 RGBA entries and serve both pointer arguments. The inputs are
  // given bare pointers, so the vector has to live through the call.
  static const std::vector<float> none(4 * 4096, 0.0f);
  const LocalAdjustInputs in{mask, 0, 0, 0, 0, none.data(), none.data()};
  std::array<float, 4> out{};
  localAdjustPixel(u, in, p.data(), out.data());
  return out;
}

// Saturation by k about the maximum, in the 1/2.2 power domain.
std::array<float, 4> boosted(std::array<float, 4> p, float k) {
  float q[3], mx = 0;
  for (int c = 0; c < 3; ++c) mx = std::max(mx, q[c] = std::pow(p[c], 1 / 2.2f));
  // The brightest channel stays and the others move away from it. For green (0.1, 0.4, 0.1) and k
  // = 2.25 the powers are 0.351 and 0.659, and 0.659 - 0.308 · 2.25 is below 0. The limit at 0 is
  // needed because pow of a negative base with exponent 2.2 is NaN.
  for (int c = 0; c < 3; ++c) p[c] = std::pow(std::max(mx - (mx - q[c]) * k, 0.0f), 2.2f);
  return p;
}

}  // namespace

TEST(LocalAdjustPixel, SaturationAndNegativeDehaze) {
  struct Case {
    const char* name;
    float saturation, dehaze, amount;
    std::array<float, 4> in, want;
  };
  const std::array<float, 4> green{0.1f, 0.4f, 0.1f, 0.7f}, red{0.5f, 0.1f, 0.1f, 1}, teal{0.1f, 0.3f, 0.35f, 1};
  // Teal's grey is the midpoint of its largest and smallest channel, 0.225. Desaturation moves
  // channels straight towards it: keeping 70 % takes 0.1 to 0.225 - 0.125 · 0.7 = 0.1375.
  const float mid = (0.35f + 0.1f) / 2;
  // Amount acts on the slider before the boost factor is found: 0.5 · 2 = 1 gives 2.25, whereas
  // doubling the gain of the half boost would give 1.8.
  const Case cases[] = {
      {"full boost away from red", 1, 0, 1, green, boosted(green, 2.25f)},
      {"full boost at pure red is 30 %", 1, 0, 1, red, boosted(red, 1 + 1.25f * 0.3f)},
      {"half boost", 0.5f, 0, 1, green, boosted(green, 1.4f)},
      {"amount 2 doubles a half boost", 0.5f, 0, 2, green, boosted(green, 2.25f)},
      {"saturation -100 is grey", -1, 0, 1, teal, {mid, mid, mid, 1}},
      {"dehaze -50 keeps 70 % of the colour", 0, -0.5f, 1, teal,
       {mid + (0.1f - mid) * 0.7f, mid + (0.3f - mid) * 0.7f, mid + (0.35f - mid) * 0.7f, 1}},
      {"amount 0.5 halves the desaturation", -1, 0, 0.5f, teal,
       {mid + (0.1f - mid) * 0.5f, mid + (0.3f - mid) * 0.5f, mid + (0.35f - mid) * 0.5f, 1}},
  };
  for (const auto& c : cases) {
    LocalAdjustUniforms u = neutralUniforms();
    u.p1.x = c.amount;
    u.p3.x = c.saturation;
    u.p2.x = c.dehaze;
    const auto got = adjustPixel(u, c.in);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[k], c.want[k], 2e-5f) << c.name << " channel " << k;
  }
  // Outside the mask nothing moves, whatever the sliders.
  LocalAdjustUniforms u = neutralUniforms();
  u.p3.x = 1, u.p1.w = 1;
  // Red is below 0 and green above 1 here, so exact equality also shows that a mask of 0 passes
  // such values through unclamped.
  const auto same = adjustPixel(u, {-0.2f, 2.0f, 0.3f, 0.5f}, 0);
  EXPECT_EQ(same, (std::array<float, 4>{-0.2f, 2.0f, 0.3f, 0.5f}));
}

TEST(LocalAdjuster, AmountScalesTheEffect) {
  // 16 bits in linear light: the curve's mix is linear in the mask strength.
  auto in = *img::Bitmap::allocate(8, 8, img::PixelFormat::RGBA16, color::linearSRGB());
  for (int r = 0; r < 8; ++r)
    for (int x = 0; x < 8; ++x) {
      uint16_t* p = in.rowAs<uint16_t>(r) + 4 * x;
      p[0] = 6000, p[1] = 9000, p[2] = 4000, p[3] = 65535;
    }
  LocalAdjust a;
  a.exposure = 1;
  LocalAdjuster adj;
  double delta[3];
  const double amounts[3] = {0.5, 1, 2};
  for (int i = 0; i < 3; ++i) {
    LocalMask m = mask({everything()}, a);
    m.amount = amounts[i];
    const auto out = adj.apply(in, {m}, plainGeometry(8, 8), std::nullopt, true);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->format, img::PixelFormat::RGBA16);
    delta[i] = double(out->rowAs<uint16_t>(3)[4 * 3 + 1]) - 9000;
    EXPECT_EQ(out->rowAs<uint16_t>(3)[4 * 3 + 3], 65535);
  }
  EXPECT_GT(delta[0], 500);
  // Green at 9000 leaves enough room for amount 2 to stay below white; clipping would break the
  // proportion. The second tolerance is twice the first because the rounding error of delta[1] is
  // doubled with it.
  EXPECT_NEAR(delta[0], delta[1] / 2, 3);
  EXPECT_NEAR(delta[2], delta[1] * 2, 6);
}

TEST(LocalAdjuster, MasksThatSelectNothingLeaveEveryPixel) {
  const img::Bitmap in = gradient(50, 40);
  LocalAdjust a;
  a.exposure = 2, a.clarity = 80, a.saturation = 50;
  MaskComponent broken;
  broken.kind = "radial";  // no centre
  // Radial centres are fractions of the picture, so (5, 5) lies far outside: x = 250 in a width of
  // 50.
  MaskComponent offPicture = radial(5, 5, 0.1);
  LocalAdjuster adj;
  for (const auto& components : {std::vector<MaskComponent>{broken}, std::vector<MaskComponent>{offPicture},
                                  std::vector<MaskComponent>{MaskComponent{"lasso"}}}) {
    const auto out = adj.apply(in, {mask(components, a)}, plainGeometry(50, 40), std::nullopt, false);
    ASSERT_TRUE(out);
    EXPECT_LE(maxDiff(*out, in, 0, 0, 50, 40), 1);
  }
  // And at 16 bits: the finisher's road.
  auto in16 = *img::Bitmap::allocate(50, 40, img::PixelFormat::RGBA16, color::srgb());
  for (int r = 0; r < 40; ++r)
    for (int x = 0; x < 50; ++x)
      for (int c = 0; c < 4; ++c) in16.rowAs<uint16_t>(r)[4 * x + c] = uint16_t(c == 3 ? 65535 : 1000 * x + 300 * r + 9000 * c);
  const auto out16 = adj.apply(in16, {mask({offPicture}, a)}, plainGeometry(50, 40), std::nullopt, true);
  ASSERT_TRUE(out16);
  int worst = 0;
  for (int r = 0; r < 40; ++r)
    for (int i = 0; i < 4 * 50; ++i)
      worst = std::max(worst, std::abs(int(out16->rowAs<uint16_t>(r)[i]) - int(in16.rowAs<uint16_t>(r)[i])));
  EXPECT_LE(worst, 2);
}

TEST(LocalAdjuster, DetailDehazeAndShadowsAct) {
  // Vertical stripes on a hazy veil, darker at the bottom.
  const img::Bitmap in = picture(120, 80, [](int x, int r) {
    // Stripes are six pixels wide, dark from 0 and light from 6, with a step of 25. At row 40 that
    // is 110 and 135 in green, and contrastOf measures this step between columns 5 and 6.
    const int v = 150 + ((x / 6) % 2 ? 25 : 0) - r;
    return std::array<uint8_t, 3>{uint8_t(v), uint8_t(v), uint8_t(v + 8)};
  });
  const img::Bitmap flat = picture(120, 80, [](int, int) { return std::array<uint8_t, 3>{120, 110, 100}; });
  LocalAdjuster adj;
  const auto contrastOf = [](const img::Bitmap& b, int row) { return int(px(b, 6, row)[1]) - int(px(b, 5, row)[1]); };  // across an edge
  struct Case {
    const char* name;
    LocalAdjust adjust;
    bool stripesGainContrast;
    bool darkens;
  };
  LocalAdjust clarity, texture, dehaze, shadows;
  clarity.clarity = 100;
  texture.texture = 100, texture.sharpness = 100;
  dehaze.dehaze = 80;
  shadows.shadows = 100;
  for (const Case& c : {Case{"clarity", clarity, true, false}, Case{"texture and sharpness", texture, true, false},
                        Case{"dehaze", dehaze, true, true}}) {
    const auto out = adj.apply(in, {mask({everything()}, c.adjust)}, plainGeometry(120, 80), std::nullopt, false);
    ASSERT_TRUE(out) << c.name;
    EXPECT_GT(contrastOf(*out, 40), contrastOf(in, 40) + 2) << c.name;
    if (c.darkens) EXPECT_LT(px(*out, 3, 40)[1], px(in, 3, 40)[1]) << c.name;
    // Detail terms see no detail on a flat picture.
    if (!c.darkens) {
      const auto f = adj.apply(flat, {mask({everything()}, c.adjust)}, plainGeometry(120, 80), std::nullopt, false);
      ASSERT_TRUE(f);
      EXPECT_LE(maxDiff(*f, flat, 0, 0, 120, 80), 1) << c.name;
    }
  }
  const img::Bitmap dark = picture(120, 80, [](int x, int) { return std::array<uint8_t, 3>{uint8_t(10 + x), uint8_t(10 + x), uint8_t(10 + x)}; });
  const auto lifted = adj.apply(dark, {mask({everything()}, shadows)}, plainGeometry(120, 80), std::nullopt, false);
  ASSERT_TRUE(lifted);
  EXPECT_GT(px(*lifted, 5, 40)[1], px(dark, 5, 40)[1] + 5);
}

// The wide blurs run on a reduced copy of the picture; brought back, they must lie exactly over it.
// On a picture whose log-luminance is a plane, a blur changes nothing, so clarity and shadows see
// a flat surround and leave the inside of the picture as it was. A shift of even one pixel would not.
TEST(LocalAdjuster, ReducedBlursStayInRegister) {
  for (const auto& [w, h] : {std::pair{1100, 700}, std::pair{700, 1537}}) {
    auto in = *img::Bitmap::allocate(w, h, img::PixelFormat::RGBA16, color::linearSRGB());
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x) {
        // The exponent runs from -6 to just under -0.5, so Y stays between 1/64 and 0.71 and does
        // not clip. The darkest value is 1024 of 65535, where rounding costs at most 0.05 %, well
        // inside the 0.15 % allowed below.
        const double Y = std::exp2(-6.0 + 4.0 * double(r) / h + 1.5 * double(x) / w);
        uint16_t* p = in.rowAs<uint16_t>(r) + 4 * x;
        p[0] = p[1] = p[2] = uint16_t(std::lround(Y * 65535)), p[3] = 65535;
      }
    LocalAdjust a;
    a.clarity = 100;
    LocalAdjuster adj;
    const auto out = adj.apply(in, {mask({everything()}, a)}, plainGeometry(w, h), std::nullopt, true);
    ASSERT_TRUE(out);
    double worst = 0;
    // Near the border the clamped edge bends the plane, so a blur does change it there. A margin
    // of 5 % of the longer side, 55 or 76 pixels, is left out.
    const int margin = int(0.05 * std::max(w, h));
    for (int r = margin; r < h - margin; r += 7)
      for (int x = margin; x < w - margin; x += 7) {
        const double o = out->rowAs<uint16_t>(r)[4 * x + 1], i = in.rowAs<uint16_t>(r)[4 * x + 1];
        worst = std::max(worst, std::fabs(o / i - 1));
      }
    EXPECT_LT(worst, 0.0015) << w << "x" << h;
  }
}

// The fused per-tile passes against the kernel applied mask after mask.
TEST(LocalAdjuster, FusedPassesMatchTheKernelMaskByMask) {
  const int w = 40, h = 30;
  const img::Rect E{0, 0, w, h};
  auto bmp = *img::Bitmap::allocate(w, h, img::PixelFormat::RGBAf, nullptr);
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) {
      float* p = bmp.rowAs<float>(r) + 4 * x;
      p[0] = 0.02f + 0.02f * x, p[1] = 0.05f + 0.01f * r, p[2] = 0.3f, p[3] = 1;
    }
  const img::Image src = img::Image::fromBitmap(bmp);
  // Clamping first repeats the border pixels outwards; without it the blur would mix transparent
  // pixels into the edges.
  const img::Image t = img::filters::gaussianBlur(src.clampedToExtent(), 1.5).cropped(E);
  const img::Image zero = img::Image::constant(0, 0, 0, 1).cropped(E);
  const MaskGeometry g = plainGeometry(w, h);
  LocalAdjust a1, a2;
  a1.exposure = 0.8, a1.highlights = -60, a1.saturation = 70;
  a2.temp = -40, a2.contrast = 50, a2.texture = 60, a2.blacks = -30;
  const std::vector<std::pair<LocalAdjust, MaskComponent>> masks = {{a1, radial(0.4, 0.5, 0.3)}, {a2, everything()}};
  const auto& kernel = localAdjustLRKernel();
  ASSERT_TRUE(kernel);
  img::Image chained = src;
  std::vector<LocalAdjustPass> passes;
  for (const auto& [adjust, component] : masks) {
    LocalAdjustPass p;
    p.mask = LocalAdjuster::combinedMask({component}, src, g, E);
    p.lut = LocalAdjuster::curveRows(adjust);
    p.u.rows = int(p.lut.size() / (4 * 260));
    p.u.p1 = {1, float(LocalAdjuster::textureTable(adjust.texture.value_or(0)) / 100), 0, 0};
    p.u.p2 = {0, -0.3f, 0, 0};
    p.u.p3 = {float(adjust.saturation.value_or(0) / 100), 1.4f, 2.25f, 0};
    p.u.p4 = {0.3f, 60, 0, 0.2f};
    p.t = true;
    const auto table = LocalAdjuster::curveTable(adjust);
    ASSERT_TRUE(table.image);
    const img::Image grid = img::Image::constant(0, 0, 0, 1).cropped({0, 0, 4, 1});
    const auto next = kernel->apply(E, localAdjustLRROI(table.image->extent(), grid.extent()),
                                    {chained, p.mask, zero, t, *table.image, zero, grid, zero, float(table.rows), p.u.p1,
                                     p.u.p2, p.u.p3, p.u.p4, p.u.p5, p.u.p6});
    ASSERT_TRUE(next);
    // The second mask reads what the first one wrote, whereas the blurred t stays that of src. p
    // is moved into the list after the kernel call because that call still reads its members.
    chained = *next;
    passes.push_back(std::move(p));
  }
  const img::Image fused = localAdjustPasses(src, {zero, t, zero, zero}, std::move(passes), E);
  img::Context ctx;
  const auto a = renderFloatRGBA(chained, nullptr, E, ctx), b = renderFloatRGBA(fused, nullptr, E, ctx);
  ASSERT_EQ(a.size(), b.size());
  double worst = 0, moved = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, double(std::fabs(a[i] - b[i])));
  const auto s = renderFloatRGBA(src, nullptr, E, ctx);
  // Compares with the unadjusted picture, since two roads that both did nothing would agree
  // perfectly.
  for (size_t i = 0; i < a.size(); ++i) moved = std::max(moved, double(std::fabs(a[i] - s[i])));
  EXPECT_LT(worst, 1e-6);
  EXPECT_GT(moved, 0.01);
}

TEST(FieldBlur, MatchesTheImageLayerBlurOfTheClampedField) {
  const int w = 37, h = 23;
  std::vector<float> px(size_t(w) * h * 4);
  auto bmp = *img::Bitmap::allocate(w, h, img::PixelFormat::RGBAf, nullptr);
  // Fills vector and bitmap with the same values from 0 to 1. The steps 7, 13 and 5 differ, so
  // swapped axes or channels would show.
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c)
        px[(size_t(r) * w + x) * 4 + c] = bmp.rowAs<float>(r)[4 * x + c] = float((x * 7 + r * 13 + c * 5) % 11) / 10;
  img::Context ctx;
  // At sigma 12 the blur reaches past both ends of the 23 rows, so the repeated border weighs
  // heavily in the result. The field blur works in place, hence a fresh copy for each sigma.
  for (double sigma : {0.7, 3.0, 12.0}) {
    std::vector<float> mine = px;
    blurFieldClamped(mine, w, h, sigma);
    const auto want = renderFloatRGBA(img::filters::gaussianBlur(img::Image::fromBitmap(bmp).clampedToExtent(), sigma),
                                      nullptr, {0, 0, double(w), double(h)}, ctx);
    double worst = 0;
    for (size_t i = 0; i < mine.size(); ++i) worst = std::max(worst, double(std::fabs(mine[i] - want[i])));
    EXPECT_LT(worst, 1e-5) << sigma;
  }
}

// Slider values far past any scale would overflow the tables into infinities; such a mask is left
// out instead of writing undefined pixels.
TEST(LocalAdjuster, SlidersBeyondAnyScaleSkipTheMask) {
  const img::Bitmap in = gradient(30, 20);
  LocalAdjuster adj;
  struct Case {
    const char* name;
    // A pointer to member lets a table row name the one slider to set; the others stay as
    // LocalAdjust leaves them.
    std::optional<double> LocalAdjust::*slider;
    double value;
  };
  for (const Case& c : {Case{"texture", &LocalAdjust::texture, 1e308}, Case{"clarity", &LocalAdjust::clarity, -1e308},
                        Case{"saturation", &LocalAdjust::saturation, 1e300}, Case{"dehaze", &LocalAdjust::dehaze, 1e308},
                        Case{"sharpness", &LocalAdjust::sharpness, -1e308}}) {
    LocalAdjust a;
    a.*c.slider = c.value;
    const auto out = adj.apply(in, {mask({everything()}, a)}, plainGeometry(30, 20), std::nullopt, false);
    ASSERT_TRUE(out) << c.name;
    EXPECT_LE(maxDiff(*out, in, 0, 0, 30, 20), 1) << c.name;
  }
  // Exposure that large is only a curve pushed to its limits: white above black.
  LocalAdjust bright;
  bright.exposure = 1e308;
  const auto out = adj.apply(in, {mask({everything()}, bright)}, plainGeometry(30, 20), std::nullopt, false);
  ASSERT_TRUE(out);
  EXPECT_EQ(px(*out, 15, 10)[1], 255);
}
