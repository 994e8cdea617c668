/*
 * Renders small synthetic images through the image filters and compares single pixels with values
 * worked out by hand or by a brute-force scan. makeImage stores rows top first but hands its
 * generator a y that counts from the bottom, and Render::at undoes the same flip, so the tests
 * address pixels in one bottom-left system that also takes negative coordinates. Both directions
 * use float pixels and a null colour space, which lets the expected numbers be compared without
 * any colour conversion.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/platform/image/Context.hpp"
#include "engine/platform/image/Filters.hpp"

using namespace kv;
using namespace kv::img;

namespace {

// w×h float image, value f(x, y) in all three colour channels, alpha 1.
template <class F>
Image makeImage(int w, int h, F f) {
  auto b = Bitmap::allocate(w, h, PixelFormat::RGBAf, nullptr);
  for (int row = 0; row < h; ++row) {
    float* p = b->rowAs<float>(row);
    for (int x = 0; x < w; ++x) {
      // Buffer row 0 is the top of the picture: with h = 4 it holds y = 3, and row 3 holds y = 0.
      const float v = f(x, h - 1 - row);
      p[4 * x] = p[4 * x + 1] = p[4 * x + 2] = v;
      p[4 * x + 3] = 1;
    }
  }
  return Image::fromBitmap(*b);
}

// Holds the rendered rectangle beside its pixels, because at needs the origin and size to find a
// pixel. The rectangle must have whole-number edges, since at truncates them to int.
struct Render {
  Rect r;
  std::vector<float> px;
  const float* at(int x, int y) const {
    // For r = {-3, -2, 96, 74}, y = -2 gives row 73, the last one, and x = -3 gives column 0.
    // Coordinates outside r are not checked.
    const int row = int(r.height) - 1 - (y - int(r.y));
    return px.data() + (size_t(row) * size_t(r.width) + size_t(x - int(r.x))) * 4;
  }
};

Render render(const Image& im, Rect r) {
  Render out{r, std::vector<float>(size_t(r.width * r.height * 4))};
  // The last argument is the row stride in bytes: four floats of four bytes make 16 per pixel. A
  // refused render is reported here but does not stop the test, which then reads zeros.
  EXPECT_TRUE(Context().render(im, r, PixelFormat::RGBAf, nullptr, out.px.data(), size_t(r.width) * 16));
  return out;
}

}  // namespace

TEST(Filters, PerPixelFilters) {
  const Image im = makeImage(4, 4, [](int x, int) { return 0.25f * float(x); });
  // Column 1 holds 0.25, so doubled red gives 0.5. Blue has a zero factor and gets its 0.5 from
  // the offset vector alone.
  const auto m = render(filters::colorMatrix(im, {2, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1},
                                             {0, 0, 0.5f, 0}),
                        {0, 0, 4, 4});
  EXPECT_FLOAT_EQ(m.at(1, 0)[0], 0.5f);
  EXPECT_FLOAT_EQ(m.at(1, 0)[2], 0.5f);
  // Gamma is applied as a power: column 2 holds 0.5, and 0.5 squared is 0.25.
  const auto g = render(filters::gammaAdjust(im, 2), {0, 0, 4, 4});
  EXPECT_FLOAT_EQ(g.at(2, 1)[1], 0.25f);
  // Red is 0 in column 0 and rises to the lower bound 0.3; column 3 holds 0.75 and drops to the
  // upper bound 0.6.
  const auto c = render(filters::colorClamp(im, {0.3f, 0, 0, 0}, {0.6f, 1, 1, 1}), {0, 0, 4, 4});
  EXPECT_FLOAT_EQ(c.at(0, 0)[0], 0.3f);
  EXPECT_FLOAT_EQ(c.at(3, 0)[0], 0.6f);
  const Image one = makeImage(4, 4, [](int, int) { return 1.0f; });
  EXPECT_FLOAT_EQ(render(filters::dissolve(im, one, 0.5f), {0, 0, 4, 4}).at(0, 0)[0], 0.5f);
  const Image mask = makeImage(4, 4, [](int x, int) { return x < 2 ? 1.0f : 0.0f; });
  // Mask 1 keeps the first image (0.25 in column 1), mask 0 shows the second (1.0 in column 3,
  // where the first has 0.75).
  const auto b = render(filters::blendWithMask(im, one, mask), {0, 0, 4, 4});
  EXPECT_FLOAT_EQ(b.at(1, 0)[0], 0.25f);
  EXPECT_FLOAT_EQ(b.at(3, 0)[0], 1.0f);
}

TEST(Filters, ColorCubeIdentityAndInversion) {
  const int n = 9;
  auto ident = std::make_shared<std::vector<float>>(), invert = std::make_shared<std::vector<float>>();
  // Red runs fastest and blue slowest, which is the order the cube expects its entries in.
  // Swapping the loops would exchange channels.
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r) {
        const float v[3] = {r / float(n - 1), g / float(n - 1), b / float(n - 1)};
        ident->insert(ident->end(), {v[0], v[1], v[2], 1});
        invert->insert(invert->end(), {1 - v[0], 1 - v[1], 1 - v[2], 1});
      }
  // The inputs are sevenths while the grid steps are eighths, so all but the two ends fall between
  // nodes and test the interpolation too.
  const Image im = makeImage(8, 1, [](int x, int) { return float(x) / 7.0f; });
  const auto id = render(filters::colorCube(im, {n, ident}, nullptr), {0, 0, 8, 1});
  const auto inv = render(filters::colorCube(im, {n, invert}, color::srgb()), {0, 0, 8, 1});
  for (int x = 0; x < 8; ++x) {
    EXPECT_NEAR(id.at(x, 0)[0], x / 7.0f, 1e-6);
    EXPECT_EQ(id.at(x, 0)[3], 1);
  }
  // Inverted in sRGB-encoded values: linear 0 becomes 1 and 1 becomes 0.
  EXPECT_NEAR(inv.at(0, 0)[0], 1.0f, 1e-4);
  EXPECT_NEAR(inv.at(7, 0)[0], 0.0f, 1e-4);
}

TEST(Filters, GaussianBlurKeepsFlatAndSpreadsAPoint) {
  const Image flat = makeImage(300, 300, [](int, int) { return 0.4f; });
  // Pixel (150, 150) lies ten sigmas or more from each border, so the transparency outside cannot
  // darken it.
  const auto f = render(filters::gaussianBlur(flat, 5), {100, 100, 140, 140});
  EXPECT_NEAR(f.at(150, 150)[0], 0.4f, 1e-5);
  const Image point = makeImage(61, 61, [](int x, int y) { return x == 30 && y == 30 ? 1.0f : 0.0f; });
  const Image blurred = filters::gaussianBlur(point, 3);
  // The extent grows by three sigmas on each side: 61 + 2·9 = 79.
  EXPECT_EQ(blurred.extent(), (Rect{-9, -9, 79, 79}));
  const auto p = render(blurred, {0, 0, 61, 61});
  // The point spreads over 21 to 39 in both axes, well inside the window, so the sum catches the
  // whole kernel weight.
  double sum = 0;
  for (int y = 0; y < 61; ++y)
    for (int x = 0; x < 61; ++x) sum += p.at(x, y)[0];
  EXPECT_NEAR(sum, 1.0, 1e-4);
  // Three pixels are one sigma here, so the Gaussian falls to exp(-0.5), about 0.607. Taking a
  // ratio cancels the normalisation.
  EXPECT_NEAR(p.at(33, 30)[0] / p.at(30, 30)[0], std::exp(-0.5), 1e-3);
}

TEST(Filters, LanczosScaleKeepsLevelsAndGradients) {
  const Image ramp = makeImage(1000, 600, [](int x, int) { return float(x) / 1000.0f; });
  const Image small = filters::lanczosScale(ramp, 0.1, 1.0);
  EXPECT_EQ(small.extent(), (Rect{0, 0, 100, 60}));
  const auto s = render(small, {0, 0, 100, 60});
  // Output centre x + 0.5 samples source (x + 0.5)·10, whose value is that over 1000, minus half a pixel.
  EXPECT_NEAR(s.at(50, 30)[0], (50.5f * 10 - 0.5f) / 1000.0f, 1e-4);
  const Image wide = filters::lanczosScale(ramp, 0.5, 2.0);  // x scale 1, y scale 0.5
  EXPECT_EQ(wide.extent(), (Rect{0, 0, 1000, 300}));
  // A scale of zero yields an empty image, not an error.
  EXPECT_TRUE(filters::lanczosScale(ramp, 0, 1).isEmpty());
}

TEST(Filters, MorphologyRemovesSpecksSmallerThanItsRadius) {
  const Image im = makeImage(50, 50, [](int x, int y) {
    if (x >= 20 && x < 22 && y >= 20 && y < 22) return 0.0f;  // dark 2×2 speck
    return 0.8f;
  });
  // Radius 2 means a 5×5 window, which a 2×2 speck cannot fill, so a bright neighbour wins.
  const auto mx = render(filters::morphologyMaximum(im, 2), {0, 0, 50, 50});
  EXPECT_FLOAT_EQ(mx.at(20, 20)[0], 0.8f);
  // The speck covers columns 20 and 21. A window of radius 3 reaches column 20 from x = 17 but not
  // from 16, and column 21 from x = 24 but not from 25.
  const auto mn = render(filters::morphologyMinimum(im, 3), {0, 0, 50, 50});
  EXPECT_FLOAT_EQ(mn.at(17, 20)[0], 0.0f);
  EXPECT_FLOAT_EQ(mn.at(16, 20)[0], 0.8f);
  EXPECT_FLOAT_EQ(mn.at(24, 24)[0], 0.0f);
  EXPECT_FLOAT_EQ(mn.at(25, 24)[0], 0.8f);
}

TEST(Filters, MorphologyMatchesANaiveWindowAtEveryRadius) {
  // Small radii take a direct window, large ones the block method: both are the plain extreme.
  const Image im = makeImage(90, 70, [](int x, int y) { return float((x * 37 + y * 101) % 97) / 97.0f; });
  for (int radius : {1, 5, 24, 25, 31}) {
    SCOPED_TRACE(radius);
    // Reaches three columns and two rows past the picture on each side, so windows partly outside
    // it are compared as well.
    const Rect r{-3, -2, 96, 74};
    const auto mx = render(filters::morphologyMaximum(im, radius), r);
    const auto mn = render(filters::morphologyMinimum(im, radius), r);
    // Only a sparse grid is compared, because the naive scan reads 63·63 = 3969 samples per pixel
    // at radius 31.
    for (int y = int(r.y); y < int(r.y + r.height); y += 7)
      for (int x = int(r.x); x < int(r.x + r.width); x += 5) {
        // Both starts lie outside the value range of 0 to below 1, so the first sample replaces
        // them.
        float hi = -1, lo = 2;
        for (int dy = -radius; dy <= radius; ++dy)
          for (int dx = -radius; dx <= radius; ++dx) {
            const int sx = x + dx, sy = y + dy;
            // Outside the picture reads transparent black.
            const float v = sx < 0 || sy < 0 || sx >= 90 || sy >= 70 ? 0.0f
                                                                     : float((sx * 37 + sy * 101) % 97) / 97.0f;
            hi = std::max(hi, v), lo = std::min(lo, v);
          }
        ASSERT_FLOAT_EQ(mx.at(x, y)[0], hi) << x << "," << y;
        ASSERT_FLOAT_EQ(mn.at(x, y)[0], lo) << x << "," << y;
      }
  }
}

TEST(Filters, MorphologyPicksNaNAndSignedZerosAsAWindowScan) {
  // The window scan from its first sample (lowest x, then lowest y) keeps a NaN there, passes over
  // later NaNs and keeps the earliest of equal values, so −0 and +0 come out as the scan met them.
  const auto value = [](int x, int y) {
    // Residues 3 to 5 give negative values and 6 to 10 positive ones. Sixteenths are exact in
    // binary, which permits the exact comparison below.
    const int k = (x * 7 + y * 13) % 11;
    if (k == 0) return NAN;
    if (k == 1) return -0.0f;
    if (k == 2) return 0.0f;
    return k < 6 ? -float(k) / 16 : float(k) / 16;
  };
  const int w = 41, h = 37;
  const Image im = makeImage(w, h, value);
  const auto at = [&](int x, int y) { return x < 0 || y < 0 || x >= w || y >= h ? 0.0f : value(x, y); };
  for (int radius : {1, 2, 3, 7, 12}) {
    SCOPED_TRACE(radius);
    const Rect r{-4, -3, double(w + 8), double(h + 6)};
    for (const bool maximum : {true, false}) {
      // std::max and std::min return their first argument unless the comparison holds. A NaN in a
      // therefore stays, a NaN in b is ignored, and of two zeros a wins, so argument order
      // matters.
      const auto pick = [&](float a, float b) { return maximum ? std::max(a, b) : std::min(a, b); };
      const auto out = render(maximum ? filters::morphologyMaximum(im, radius) : filters::morphologyMinimum(im, radius), r);
      for (int y = int(r.y); y < int(r.y + r.height); ++y)
        for (int x = int(r.x); x < int(r.x + r.width); ++x) {
          float v = 0;
          for (int dy = -radius; dy <= radius; ++dy) {
            // Each row is folded on its own and then the rows are folded together. A row that
            // starts with NaN thus becomes NaN and, unless it is the first row, is passed over
            // with all its other values.
            float row = at(x - radius, y + dy);
            for (int dx = -radius + 1; dx <= radius; ++dx) row = pick(row, at(x + dx, y + dy));
            v = dy == -radius ? row : pick(v, row);
          }
          const float got = out.at(x, y)[0];
          // NaN never equals itself and −0 equals +0, so NaN-ness and the sign bit need checks of
          // their own.
          ASSERT_EQ(std::isnan(got), std::isnan(v)) << x << "," << y;
          if (!std::isnan(v)) {
            ASSERT_TRUE(got == v && std::signbit(got) == std::signbit(v)) << x << "," << y;
          }
        }
    }
  }
}

TEST(Filters, SharpenLuminanceLeavesFlatAreasAndLiftsEdges) {
  const Image step = makeImage(80, 20, [](int x, int) { return x < 40 ? 0.2f : 0.6f; });
  // Column 10 is 30 columns from the step and must not change, while the columns on either side of
  // it overshoot: 40 gets brighter than 0.6, and 39 darker than 0.2.
  const auto s = render(filters::sharpenLuminance(step, 1.0f), {0, 0, 80, 20});
  EXPECT_NEAR(s.at(10, 10)[0], 0.2f, 1e-5);
  EXPECT_GT(s.at(40, 10)[0], 0.6f);
  EXPECT_LT(s.at(39, 10)[0], 0.2f);
}
