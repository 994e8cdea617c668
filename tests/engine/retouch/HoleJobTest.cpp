#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/platform/image/KernelCompiler.hpp"
#include "engine/protocol/PixelHelpers.hpp"
#include "engine/retouch/HoleJob.hpp"

namespace kv {
namespace {

constexpr int kW = 240, kH = 160;
const float kBase[3] = {0.5f, 0.35f, 0.2f};

// Rectangles in pixels of the negative, rows from the top.
struct Box {
  int x0, y0, x1, y1;
  bool contains(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};
// Two holes in the top margin (outside the default photo rectangle, which starts 24 rows down),
// the right one running 30 rows into the picture; a bright patch inside the picture touching nothing.
const Box kHoleLeft{20, 0, 60, 12}, kHoleRight{150, 0, 190, 54}, kInsideBright{100, 90, 130, 120};

img::Image negative(int w = kW, int h = kH) {
  auto b = img::Bitmap::allocate(w, h, img::PixelFormat::RGBAf, linearProPhotoColorSpace());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float* p = b->rowAs<float>(y) + 4 * x;
      const bool picture = x >= w * 0.15 && x < w * 0.85 && y >= h * 0.15 && y < h * 0.85;
      float f = picture ? 0.4f + 0.3f * float((x / 7 + y / 5) % 3) / 2 : 1.0f;  // denser film in the picture
      if (kHoleLeft.contains(x, y) || kHoleRight.contains(x, y) || kInsideBright.contains(x, y)) f = 1.8f;
      for (int c = 0; c < 3; ++c) p[c] = kBase[c] * f;
      p[3] = 1;
    }
  return img::Image::fromBitmap(*b);
}

// A converted positive: holes come out black, everything else a mid grey.
img::Bitmap positive(int w, int h, img::PixelFormat f = img::PixelFormat::RGBA8,
                     color::ColorSpacePtr space = color::srgb()) {
  auto b = img::Bitmap::allocate(w, h, f, std::move(space));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int v = 90 + (x * 7 + y * 3) % 60;
      if (f == img::PixelFormat::RGBA8) {
        uint8_t* p = b->row(y) + 4 * x;
        p[0] = uint8_t(v), p[1] = uint8_t(v + 10), p[2] = uint8_t(v - 20), p[3] = 255;
      } else {
        uint16_t* p = b->rowAs<uint16_t>(y) + 4 * x;
        p[0] = uint16_t(v * 257), p[1] = uint16_t((v + 10) * 257), p[2] = uint16_t((v - 20) * 257), p[3] = 65535;
      }
    }
  return *b;
}

FilmBase base(float r = kBase[0], float g = kBase[1], float b = kBase[2]) {
  FilmBase f;
  f.red = r, f.green = g, f.blue = b;
  return f;
}

HoleJob job(double strength, std::optional<double> feather = 0) {
  HoleJob j;
  j.negative = negative();
  j.base = base();
  j.params = HoleParams{strength, feather};
  return j;
}

const uint8_t* px(const img::Bitmap& b, int x, int y) { return b.row(y) + 4 * x; }

bool white(const img::Bitmap& b, int x, int y) {
  const uint8_t* p = px(b, x, y);
  return p[0] == 255 && p[1] == 255 && p[2] == 255;
}

bool same(const img::Bitmap& a, const img::Bitmap& b, int x, int y) {
  return std::equal(px(a, x, y), px(a, x, y) + 4, px(b, x, y));
}

TEST(HoleJob, HolesOutsideThePictureAndTheirConnectedPartsTurnWhite) {
  const img::Bitmap in = positive(kW, kH);
  const auto out = HoleJob::apply(in, job(100), false);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width, kW);
  EXPECT_EQ(out->height, kH);
  EXPECT_EQ(out->format, img::PixelFormat::RGBA8);
  EXPECT_EQ(out->colorSpace, in.colorSpace);
  // The fill's mask is softened by one pixel of its grid: a few pixels of slack at hole borders.
  const auto inset = [](const Box& b, int d) { return Box{b.x0 + d, std::max(b.y0 + d, 0), b.x1 - d, b.y1 - d}; };
  const auto grown = [](const Box& b, int d) { return Box{b.x0 - d, 0, b.x1 + d, b.y1 + d}; };
  long changedElsewhere = 0, grey = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      if (inset(kHoleLeft, 3).contains(x, y) || inset(kHoleRight, 3).contains(x, y)) grey += !white(*out, x, y);
      if (!grown(kHoleLeft, 4).contains(x, y) && !grown(kHoleRight, 4).contains(x, y))
        changedElsewhere += !same(*out, in, x, y);
    }
  EXPECT_EQ(grey, 0);
  // The part of the right hole inside the picture is followed; the bright patch is left alone.
  EXPECT_TRUE(white(*out, 170, 45));
  EXPECT_TRUE(same(*out, in, 115, 105));
  EXPECT_EQ(changedElsewhere, 0);
}

TEST(HoleJob, NothingIsDoneWithoutStrengthOrAUsableFilmBase) {
  const img::Bitmap in = positive(kW, kH);
  EXPECT_FALSE(HoleJob::apply(in, job(0), false));
  EXPECT_FALSE(HoleJob::apply(in, job(-3), false));
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct BaseCase {
    float r, g, b;
    bool usable;
  };
  const BaseCase cases[] = {{0.5f, 0.35f, 0.2f, true}, {0.002f, 0.95f, 0.5f, true}, {0.001f, 0.3f, 0.2f, false},
                            {0.5f, 0.96f, 0.2f, false}, {0.5f, 0.3f, nan, false},   {inf, 0.3f, 0.2f, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(isUsableForHoles(base(c.r, c.g, c.b)), c.usable) << c.r << " " << c.g << " " << c.b;
    if (c.usable) continue;
    HoleJob j = job(100);
    j.base = base(c.r, c.g, c.b);
    EXPECT_FALSE(HoleJob::apply(in, j, false)) << c.r << " " << c.g << " " << c.b;
  }
  HoleJob empty = job(100);
  empty.negative = img::Image();
  EXPECT_FALSE(HoleJob::apply(in, empty, false));
}

TEST(HoleJob, StrengthAboveTheScaleActsAsFull) {
  const img::Bitmap in = positive(kW, kH);
  const auto a = HoleJob::apply(in, job(100, std::nullopt), false), b = HoleJob::apply(in, job(250, std::nullopt), false);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::equal(a->data.get(), a->data.get() + a->rowBytes * kH, b->data.get()));
}

TEST(HoleJob, FeatherSoftensTheMaskEdgeInOutputPixels) {
  const img::Bitmap in = positive(kW, kH);
  const auto hard = HoleJob::apply(in, job(100, 0), false);
  const auto soft = HoleJob::apply(in, job(100, std::nullopt), false);  // absent: σ = 1
  const auto wide = HoleJob::apply(in, job(100, 8), false);
  ASSERT_TRUE(hard && soft && wide);
  // Three pixels right of the left hole: untouched by a hard or σ 1 edge, lifted by σ 8.
  EXPECT_TRUE(same(*hard, in, kHoleLeft.x1 + 3, 5));
  EXPECT_TRUE(same(*soft, in, kHoleLeft.x1 + 3, 5));
  EXPECT_GT(px(*wide, kHoleLeft.x1 + 3, 5)[0], px(in, kHoleLeft.x1 + 3, 5)[0]);
  // Inside the hole's edge the wide mask is below full.
  EXPECT_TRUE(white(*hard, kHoleLeft.x1 - 4, 5));
  EXPECT_FALSE(white(*wide, kHoleLeft.x1 - 4, 5));
}

TEST(HoleJob, TheMaskFollowsCropAndScaleIntoTheOutput) {
  // The left half of the frame at half size: the left hole lands at half its coordinates, the
  // right one is cut away.
  HoleJob j = job(100, 0);
  j.crop = Rect{0, 0, 0.5, 1};
  const img::Bitmap in = positive(kW / 4, kH / 2);
  const auto out = HoleJob::apply(in, j, false);
  ASSERT_TRUE(out);
  EXPECT_TRUE(white(*out, 20, 2));
  for (int y = 0; y < out->height; ++y)
    for (int x = 0; x < out->width; ++x)
      if (x < 6 || x > 34 || y > 10) {
        EXPECT_TRUE(same(*out, in, x, y)) << x << "," << y;
      }
}

TEST(HoleJob, SixteenBitsAndImagesWithoutAColourSpace) {
  const img::Bitmap in16 = positive(kW, kH, img::PixelFormat::RGBA16, color::displayP3());
  const auto out16 = HoleJob::apply(in16, job(100), true);
  ASSERT_TRUE(out16);
  // The picture keeps its exact 16-bit values.
  EXPECT_TRUE(std::equal(in16.rowAs<uint16_t>(80) + 4 * 60, in16.rowAs<uint16_t>(80) + 4 * 180,
                         out16->rowAs<uint16_t>(80) + 4 * 60));
  const auto down = HoleJob::apply(in16, job(100), false);  // 16 bits in, 8 asked for
  ASSERT_TRUE(down);
  EXPECT_EQ(down->format, img::PixelFormat::RGBA8);
  EXPECT_TRUE(white(*down, 40, 5));
  EXPECT_NEAR(px(*down, 120, 80)[0], in16.rowAs<uint16_t>(80)[4 * 120] / 257.0, 1.0);
  EXPECT_EQ(out16->format, img::PixelFormat::RGBA16);
  EXPECT_EQ(out16->colorSpace, color::displayP3());
  const uint16_t* hole = out16->rowAs<uint16_t>(5) + 4 * 40;
  // White of the working space, within the colour conversion's rounding.
  for (int c = 0; c < 3; ++c) EXPECT_GE(hole[c], 65530) << c;
  const img::Bitmap bare = positive(kW, kH, img::PixelFormat::RGBA8, nullptr);
  const auto out = HoleJob::apply(bare, job(100), false);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->colorSpace, color::srgb());
  EXPECT_TRUE(white(*out, 40, 5));
  EXPECT_TRUE(same(*out, bare, 120, 80));
}

TEST(HoleJob, ATinyGridStillWhitensOutsideThePhoto) {
  // 2 × 1200: the fill's grid would be 2 pixels wide, too narrow; candidates outside the photo
  // rectangle are used as they are.
  auto b = img::Bitmap::allocate(2, 1200, img::PixelFormat::RGBAf, linearProPhotoColorSpace());
  for (int y = 0; y < 1200; ++y)
    for (int x = 0; x < 2; ++x) {
      float* p = b->rowAs<float>(y) + 4 * x;
      const float f = y < 100 || (y >= 500 && y < 600) ? 2.0f : 0.5f;
      for (int c = 0; c < 3; ++c) p[c] = kBase[c] * f;
      p[3] = 1;
    }
  HoleJob j = job(100);
  j.negative = img::Image::fromBitmap(*b);
  const img::Bitmap in = positive(2, 1200);
  const auto out = HoleJob::apply(in, j, false);
  ASSERT_TRUE(out);
  EXPECT_TRUE(white(*out, 0, 50));
  EXPECT_TRUE(same(*out, in, 0, 550));  // bright, but inside the photo rectangle
}

// Kernels are made once per process, so a missing one is seen in a fresh one.
TEST(HoleJobDeathTest, MissingKernels) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct KernelCase {
    const char* name;
    int want;  // 0 nothing, 1 whitened outside the photo only, 2 whitened with the connected part
  };
  for (const KernelCase& c : {KernelCase{"holeScore", 0}, KernelCase{"holeMix", 0}, KernelCase{"holeSeed", 0},
                              KernelCase{"holeGate", 1}}) {
    EXPECT_EXIT(
        {
          img::failKernelCompilationForTesting(c.name, true);
          const img::Bitmap in = positive(kW, kH);
          const auto out = HoleJob::apply(in, job(100), false);
          const int got = !out ? 0 : white(*out, 170, 45) ? 2 : white(*out, 170, 5) ? 1 : 3;
          std::exit(got);
        },
        ::testing::ExitedWithCode(c.want), "")
        << c.name;
  }
}

}  // namespace
}  // namespace kv
