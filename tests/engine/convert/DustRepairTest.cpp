/*
 * Tests dust removal from input image to repaired image, then its pixel kernel alone. Frames with
 * painted specks go through removeDust, and the result is rendered back to 8-bit sRGB or to floats
 * and compared with hand-worked values. The tests cover the cases that must return the input
 * untouched, the strength, the region's margin, shifted and fractional extents, and a frame large
 * enough to be searched at reduced size. The kernel tests fix how far it reads around a pixel and
 * which neighbours it averages.
 */
#include "engine/convert/DustRepair.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "engine/convert/DustRepairKernel.hpp"
#include "engine/platform/color/ColorSpace.hpp"
#include "engine/protocol/PixelHelpers.hpp"

namespace kv {
namespace {

// Built on first use and shared by the tests, so the render context is set up once per process.
const img::Context& context() {
  static const img::ContextPtr c = makeCIContext(linearProPhotoColorSpace());
  return *c;
}

// An sRGB 8-bit frame, rows top first; set(x, row) addresses bitmap rows.
struct Frame {
  img::Bitmap bitmap;
  Frame(int w, int h, uint8_t grey = 100) {
    bitmap = *img::Bitmap::allocate(w, h, img::PixelFormat::RGBA8, color::srgb());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* p = bitmap.row(y) + 4 * x;
        p[0] = p[1] = p[2] = grey;
        p[3] = 255;
      }
  }
  void set(int x, int row, uint8_t v, uint8_t alpha = 255) {
    uint8_t* p = bitmap.row(row) + 4 * x;
    p[0] = p[1] = p[2] = v;
    p[3] = alpha;
  }
  img::Image image() const { return img::Image::fromBitmap(bitmap); }
};

// Renders the whole extent into tightly packed rows, so x and row index the result from the
// image's own corner, even when it is translated. The size is cut to whole pixels. A failed render
// marks the test as failed but does not stop it.
std::vector<uint8_t> levels(const img::Image& im) {
  const img::Rect e = im.extent();
  std::vector<uint8_t> out(size_t(e.width) * size_t(e.height) * 4);
  EXPECT_TRUE(context().render(im, e, img::PixelFormat::RGBA8, color::srgb(), out.data(), size_t(e.width) * 4));
  return out;
}

// Red alone is enough, as the frames hold only greys.
uint8_t red(const std::vector<uint8_t>& px, int w, int x, int row) { return px[(size_t(row) * w + x) * 4]; }

struct GuardCase {
  const char* name;
  double strength;
  int size;
  bool withRegion;
  img::Rect region;
};

class DustGuardTest : public testing::TestWithParam<GuardCase> {};

TEST_P(DustGuardTest, ReturnsTheVeryInput) {
  const GuardCase& c = GetParam();
  Frame f(c.size, c.size);
  // Gives the search something to find, so an untouched result is due to the guard and not to an
  // empty picture. In the region_5x5 case the speck lies inside the region, which leaves the
  // region's size as the reason.
  if (c.size > 10) f.set(c.size / 2, c.size / 2, 250);
  const img::Image in = f.image();
  const auto region = c.withRegion ? std::optional<img::Rect>(c.region) : std::nullopt;
  const DustRemovalResult r = removeDust(context(), in, c.strength, region);
  // Stricter than equal pixels: no new image may be wrapped around the input.
  EXPECT_TRUE(r.image.sameObject(in));
  EXPECT_EQ(r.specks, 0);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const GuardCase kGuards[] = {
    {"strength_zero", 0, 40, false, {}},
    {"strength_negative", -5, 40, false, {}},
    {"strength_infinite", kInf, 40, false, {}},
    {"strength_nan", kNaN, 40, false, {}},
    {"image_7x7", 100, 7, false, {}},
    {"region_5x5", 100, 40, true, {17, 17, 5, 5}},
    {"region_outside", 100, 40, true, {100, 100, 20, 20}},
    {"region_not_finite", 100, 40, true, {0, 0, kInf, 10}},
};
INSTANTIATE_TEST_SUITE_P(Cases, DustGuardTest, testing::ValuesIn(kGuards),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(DustRepair, SpeckIsRepairedAndLineIsNot) {
  Frame f(160, 128);
  f.set(30, 20, 220);  // excess 120: mask 196 of 255
  for (int x = 0; x < 160; ++x) f.set(x, 100, 220);  // in another row of tiles
  const DustRemovalResult r = removeDust(context(), f.image(), 100);
  EXPECT_EQ(r.width, 160);
  EXPECT_EQ(r.height, 128);
  EXPECT_EQ(r.specks, 1);
  EXPECT_EQ(r.image.extent(), (img::Rect{0, 0, 160, 128}));
  const auto px = levels(r.image);
  // The mix happens in linear light: 220 is about 0.716 and 100 about 0.127. With 196/255 = 0.77
  // of the surroundings and 0.23 of the speck the result is about 0.264, which encodes to 140.
  // Mixing the encoded values would give about 128.
  EXPECT_NEAR(red(px, 160, 30, 20), 140, 1);
  for (int x = 0; x < 160; ++x) ASSERT_EQ(red(px, 160, x, 100), 220) << x;
  EXPECT_EQ(red(px, 160, 31, 20), 100);
}

TEST(DustRepair, TranslucentSpeckIsNoCandidate) {
  Frame f(64, 64);
  f.set(30, 30, 220, 249);
  const DustRemovalResult r = removeDust(context(), f.image(), 100);
  EXPECT_EQ(r.candidates, 0);
  // An alpha of 249 rules the speck out despite its excess of 120, and its colour stays as it was.
  EXPECT_EQ(red(levels(r.image), 64, 30, 30), 220);
}

// A white speck on black: candidate byte 255, so the mask is full and the strength is the mix.
TEST(DustRepair, StrengthSetsTheMixAndStopsAtOneHundred) {
  Frame f(64, 64, 0);
  f.set(30, 30, 255);
  const img::Image in = f.image();
  const std::vector<float> before = renderFloatRGBA(in, nullptr, in.extent(), context());
  const size_t at = (30 * 64 + 30) * 4;
  for (double s : {50.0, 100.0, 150.0}) {
    const DustRemovalResult r = removeDust(context(), in, s);
    ASSERT_EQ(r.specks, 1) << s;
    const std::vector<float> after = renderFloatRGBA(r.image, nullptr, r.image.extent(), context());
    // The surroundings are black, so what remains is the speck's own share: half at strength 50,
    // nothing at 100, and 150 behaves like 100.
    const float keep = s >= 100 ? 0.0f : 0.5f;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(after[at + c], before[at + c] * keep, 1e-4) << s;
    EXPECT_FLOAT_EQ(after[at + 3], 1.0f);
  }
}

// 64 pixels across: patch distance 2, margin 4 detection pixels inside the region's edges.
TEST(DustRepair, SpecksInTheRegionMarginAreLeftAlone) {
  const img::Rect region{10, 10, 40, 40};  // bitmap rows 14 … 53
  struct Spot { int x, row; bool repaired; };
  // The margin leaves columns 14 to 45 and rows 18 to 49. Each edge is tried with the last pixel
  // inside and the first one outside, such as columns 14 and 13 on the left.
  const Spot spots[] = {{13, 30, false}, {14, 30, true}, {45, 22, true}, {46, 40, false},
                        {30, 49, true},  {30, 50, false}, {22, 18, true}, {40, 17, false}};
  for (const Spot& s : spots) {
    Frame f(64, 64);
    f.set(s.x, s.row, 220);
    const DustRemovalResult r = removeDust(context(), f.image(), 100, region);
    EXPECT_EQ(r.specks, s.repaired ? 1 : 0) << s.x << "," << s.row;
    EXPECT_EQ(red(levels(r.image), 64, s.x, s.row) != 220, s.repaired) << s.x << "," << s.row;
  }
}

TEST(DustRepair, OffsetExtentKeepsItsPlace) {
  Frame f(64, 64);
  f.set(30, 30, 220);
  // The region below moves along with the image and covers all of it, so detection must work
  // relative to the extent's corner and the result must be put back there.
  const img::Image in = f.image().translated(100, -40);
  const DustRemovalResult r = removeDust(context(), in, 100, img::Rect{100, -40, 64, 64});
  EXPECT_EQ(r.specks, 1);
  EXPECT_EQ(r.image.extent(), in.extent());
  EXPECT_NEAR(red(levels(r.image), 64, 30, 30), 140, 1);
}

TEST(DustRepair, FractionalExtentIsResampledAndKeepsItsExtent) {
  Frame f(64, 64);
  f.set(30, 30, 255);
  // The width becomes 64.64 and the image runs from 0.25 to 64.89, so the whole pixels that
  // enclose it are 65 wide. The result still has to report the fractional extent.
  const img::Image in = f.image().transformed(img::Affine::scale(1.01, 1.0)).translated(0.25, 0);
  const DustRemovalResult r = removeDust(context(), in, 100);
  EXPECT_EQ(r.width, 65);
  EXPECT_EQ(r.image.extent(), in.extent());
  EXPECT_EQ(r.specks, 1);
}

TEST(DustRepair, LargeFrameIsSearchedReducedAndRepairedAtFullSize) {
  // 12000 wide: detected at 4096 × 22, patch distance 18 source pixels, 7 detection pixels.
  Frame f(12000, 64);
  // Reduction by 12000 / 4096, about 2.93, leaves this 4 × 4 block little more than one detection
  // pixel wide.
  for (int x = 6000; x < 6004; ++x)
    for (int row = 30; row < 34; ++row) f.set(x, row, 255);
  const DustRemovalResult r = removeDust(context(), f.image(), 100);
  EXPECT_EQ(r.width, 4096);
  EXPECT_EQ(r.height, 22);
  EXPECT_EQ(r.specks, 1);
  EXPECT_EQ(r.image.extent(), f.image().extent());
  const auto out = levels(r.image);
  EXPECT_LT(red(out, 12000, 6001, 31), 160) << "the speck is painted over at full resolution";
  const auto in = levels(f.image());
  // Beyond 40 columns from the speck the red bytes must match exactly, so neither the reduced
  // search nor the repair may resample the rest of the picture.
  size_t changedFarAway = 0;
  for (int row = 0; row < 64; ++row)
    for (int x = 0; x < 12000; ++x)
      if (std::abs(x - 6002) > 40 && out[(size_t(row) * 12000 + x) * 4] != in[(size_t(row) * 12000 + x) * 4])
        ++changedFarAway;
  EXPECT_EQ(changedFarAway, 0u);
}

TEST(RepairDustKernel, RegionOfInterestGrowsOnlyTheSource) {
  const img::Rect extent{0, 0, 100, 80};
  // Input 0 is read up to 4.5 pixels away on each side: 10 - 4.5 = 5.5, and 20 + 9 = 29. In the
  // second case the growth is clipped to the extent, from 65.5 to the top at 80, which leaves
  // 14.5. Input 1 is read only where output is asked for.
  const auto roi = repairDustRegionOfInterest(4.5f, extent);
  EXPECT_EQ(roi(0, img::Rect{10, 10, 20, 20}), (img::Rect{5.5, 5.5, 29, 29}));
  EXPECT_EQ(roi(0, img::Rect{0, 70, 10, 10}), (img::Rect{0, 65.5, 14.5, 14.5}));
  EXPECT_EQ(roi(1, img::Rect{10, 10, 20, 20}), (img::Rect{10, 10, 20, 20}));
}

TEST(RepairDustKernel, TakesTheSmootherAxis) {
  const img::Vec4 src{1, 1, 1, 0.5f};
  const img::Vec4 l{0.2f, 0.2f, 0.2f, 1}, r{0.4f, 0.4f, 0.4f, 1}, d{0, 0, 0, 1}, u{1, 1, 1, 1};
  // Left and right differ by 0.2, down and up by 1, so the horizontal pair wins and its mean is
  // 0.3; the other pair would give 0.5. Alpha comes from the source pixel.
  const img::Vec4 out = repairDustPixel(src, 1.0f, 1.0f, l, r, d, u);
  EXPECT_FLOAT_EQ(out.x, 0.3f);
  EXPECT_FLOAT_EQ(out.w, 0.5f);
  const img::Vec4 vertical = repairDustPixel(src, 1.0f, 1.0f, d, u, l, r);
  EXPECT_FLOAT_EQ(vertical.y, 0.3f);
  // An amount this small must return the source itself: even a faint mix towards 0.3 would give
  // 0.99993, which the comparison would not accept as 1.
  const img::Vec4 faint = repairDustPixel(src, 0.0001f, 1.0f, l, r, d, u);
  EXPECT_FLOAT_EQ(faint.x, 1.0f);
}

}  // namespace
}  // namespace kv
