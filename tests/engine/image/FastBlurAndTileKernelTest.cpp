#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/platform/image/Context.hpp"
#include "engine/platform/image/FastBlur.hpp"
#include "engine/platform/image/Filters.hpp"
#include "engine/platform/image/KernelCompiler.hpp"
#include "engine/platform/image/TileKernel.hpp"

using namespace kv;
using namespace kv::img;

namespace {

// A single bright pixel at (cx, cy) of a w×h image (all four channels).
Image impulse(int w, int h, int cx, int cy) {
  auto b = Bitmap::allocate(w, h, PixelFormat::RGBAf, nullptr);
  float* p = b->rowAs<float>(h - 1 - cy) + 4 * cx;
  p[0] = p[1] = p[2] = p[3] = 1;
  return Image::fromBitmap(*b);
}

std::vector<float> renderRows(const Image& im, const Rect& r, size_t tileWidth = 0) {
  std::vector<float> v(size_t(r.width * r.height) * 4);
  EXPECT_TRUE(Context().render(im, r, PixelFormat::RGBAf, nullptr, v.data(), size_t(r.width) * 16));
  return v;
}

TEST(FastBlur, TheImpulseResponseIsCloseToTheGaussian) {
  struct Case {
    double sigma;
    bool cropped;  // a render rectangle far from the impulse reads the tiles' margins
  };
  for (const Case c : {Case{4.5, false}, Case{6, false}, Case{25, false}, Case{25, true}}) {
    const int n = 301, centre = 150;
    const Image blurred = filters::recursiveGaussianBlur(impulse(n, n, centre, centre).clampedToExtent(), c.sigma);
    const Rect r = c.cropped ? Rect{140, 100, 20, 100} : Rect{0, 0, double(n), double(n)};
    const auto v = renderRows(blurred, r);
    const double peak = 1 / (2 * M_PI * c.sigma * c.sigma);
    double sum = 0;
    for (int row = 0; row < int(r.height); ++row)
      for (int col = 0; col < int(r.width); ++col) {
        const double x = r.x + col - centre, y = r.y + (r.height - 1 - row) - centre;
        const double want = peak * std::exp(-(x * x + y * y) / (2 * c.sigma * c.sigma));
        const float got = v[(size_t(row) * size_t(r.width) + size_t(col)) * 4];
        EXPECT_NEAR(got, want, 0.05 * peak) << c.sigma << (c.cropped ? " cropped" : " whole") << " at " << x << "," << y;
        sum += got;
      }
    if (!c.cropped) {
      EXPECT_NEAR(sum, 1.0, 3e-3) << c.sigma;  // next to nothing lost or gained
    }
  }
}

TEST(FastBlur, NarrowSigmasUseTheExactGaussian) {
  const Image im = impulse(31, 31, 15, 15);
  const auto a = renderRows(filters::recursiveGaussianBlur(im, 2.0), {0, 0, 31, 31});
  const auto b = renderRows(filters::gaussianBlur(im, 2.0), {0, 0, 31, 31});
  EXPECT_EQ(a, b);
}

// Writes, for each destination pixel, how many input pixels the op was given and where the
// region of interest of a grid read at twice the scale starts.
class RegionOp final : public TileKernelOp {
 public:
  void process(const TileSpan& s) const override {
    const IRect in = s.samplers[0].region();
    for (long y = 0; y < s.area.height; ++y)
      for (long x = 0; x < s.area.width; ++x) {
        float* o = s.out + size_t(y) * s.stride + 4 * x;
        const long X = s.area.x + x, Y = s.area.y + y;
        // The input pixel under 2·(X, Y) must lie in the region given.
        o[0] = (2 * X >= in.x && 2 * X < in.x + in.width && 2 * Y >= in.y && 2 * Y < in.y + in.height) ? 1.0f : 0.0f;
        o[1] = s.samplers[0].read(2 * X, 2 * Y).x;
        o[2] = 0, o[3] = 1;
      }
  }
};

TEST(TileKernel, EachRegionGetsItsInputsOverTheRegionOfInterest) {
  const auto kernel = compileTileKernel("testRegions", [](const KernelArgs& a) -> std::shared_ptr<const TileKernelOp> {
    return argImage(a, 0) ? std::make_shared<RegionOp>() : nullptr;
  });
  ASSERT_TRUE(kernel);
  auto b = Bitmap::allocate(800, 600, PixelFormat::RGBAf, nullptr);
  for (int row = 0; row < 600; ++row)
    for (int x = 0; x < 800; ++x) b->rowAs<float>(row)[4 * x] = float(x + 1000 * (599 - row));
  const Image src = Image::fromBitmap(*b);
  // A destination on half the grid: the input is read at twice its coordinates.
  const auto half = kernel->apply({0, 0, 400, 300},
                                  [](int, const Rect& r) { return Rect{2 * r.x, 2 * r.y, 2 * r.width, 2 * r.height}; },
                                  {src});
  ASSERT_TRUE(half);
  const auto v = renderRows(*half, {0, 0, 400, 300});
  for (int row = 0; row < 300; ++row)
    for (int x = 0; x < 400; ++x) {
      const int y = 299 - row;
      const float* p = v.data() + (size_t(row) * 400 + size_t(x)) * 4;
      ASSERT_EQ(p[0], 1.0f) << x << "," << y;
      ASSERT_EQ(p[1], float(2 * x + 1000 * 2 * y)) << x << "," << y;
    }
  EXPECT_FALSE(kernel->apply({0, 0, 4, 4}, nullptr, {1.0f}));  // arguments that do not fit
  failKernelCompilationForTesting("testRegionsBroken", true);
  EXPECT_FALSE(compileTileKernel("testRegionsBroken", [](const KernelArgs&) { return std::make_shared<RegionOp>(); }));
  failKernelCompilationForTesting("testRegionsBroken", false);
}

}  // namespace
