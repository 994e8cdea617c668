/*
 * Builds images whose channels encode their own coordinates, passes them through transforms,
 * crops, clamps and small custom kernels, and reads back which source position each rendered pixel
 * came from. The kernels are written here as op classes; a factory checks the arguments and makes
 * the op when the kernel is applied. Further tests cover colour conversion between working and
 * output spaces, renders and allocations that must be refused, and half-float conversion.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/platform/image/Context.hpp"
#include "engine/platform/image/Half.hpp"
#include "engine/platform/image/Image.hpp"
#include "engine/platform/image/KernelCompiler.hpp"

using namespace kv;
using namespace kv::img;

namespace {

// A w×h float bitmap without colour space whose pixel (x, y-from-bottom) is (x, y, x+y, 1).
Image coordinateImage(int w, int h) {
  auto b = Bitmap::allocate(w, h, PixelFormat::RGBAf, nullptr);
  for (int row = 0; row < h; ++row) {
    float* p = b->rowAs<float>(row);
    const int y = h - 1 - row;
    for (int x = 0; x < w; ++x) {
      p[4 * x] = float(x);
      p[4 * x + 1] = float(y);
      p[4 * x + 2] = float(x + y);
      p[4 * x + 3] = 1;
    }
  }
  return Image::fromBitmap(*b);
}

std::vector<float> renderF(const Image& im, Rect r, const Context& ctx = Context()) {
  // The -99 fill exposes pixels that render leaves untouched. With a zero fill they would pass for
  // transparent black in the checks outside an image's extent.
  std::vector<float> out(size_t(r.width * r.height * 4), -99.0f);
  EXPECT_TRUE(ctx.render(im, r, PixelFormat::RGBAf, nullptr, out.data(), size_t(r.width) * 16));
  return out;
}

// Pixel (x, y) in bottom-left coordinates of a render of r (buffer rows top first).
const float* at(const std::vector<float>& buf, Rect r, int x, int y) {
  // The buffer carries no size of its own, so r must be the very rectangle it was rendered with.
  const int row = int(r.height) - 1 - (y - int(r.y));
  return buf.data() + (size_t(row) * size_t(r.width) + size_t(x - int(r.x))) * 4;
}

// Multiplies the colour channels and passes alpha through. The loop runs over floats, not pixels,
// so every index with remainder 3 modulo 4 is an alpha.
struct ScaleOp final : ColorKernelOp {
  float k;
  explicit ScaleOp(float k) : k(k) {}
  void process(const ColorSpan& s) const override {
    for (long i = 0; i < 4 * s.count; ++i) s.out[i] = (i % 4 == 3) ? s.in[0][i] : s.in[0][i] * k;
  }
};

std::optional<ColorKernel> scaleKernel() {
  // Expects an image first and a number second. Returning null for anything else is what makes
  // apply come back without a value.
  return compileColorKernel("scale", [](const KernelArgs& a) -> std::shared_ptr<const ColorKernelOp> {
    auto k = argFloat(a, 1);
    if (!argImage(a, 0) || !k) return nullptr;
    return std::make_shared<ScaleOp>(*k);
  });
}

}  // namespace

TEST(ImageLayer, BitmapRendersTopRowFirstAndZeroOutside) {
  const Image im = coordinateImage(5, 3);
  EXPECT_EQ(im.extent(), (Rect{0, 0, 5, 3}));
  // One pixel wider than the image on each side: buffer column 0 is x = -1 and buffer row 0 is y =
  // 3.
  const Rect r{-1, -1, 7, 5};
  const auto buf = renderF(im, r);
  EXPECT_EQ(at(buf, r, 2, 1)[0], 2);
  EXPECT_EQ(at(buf, r, 2, 1)[1], 1);
  EXPECT_EQ(buf[(size_t(1) * 7 + 1) * 4 + 1], 2);  // second buffer row is image row y = 2
  EXPECT_EQ(at(buf, r, -1, 0)[3], 0);
  EXPECT_EQ(at(buf, r, 5, 2)[3], 0);
}

TEST(ImageLayer, FusedKernelChainAndIdentity) {
  auto k = scaleKernel();
  ASSERT_TRUE(k);
  Image im = coordinateImage(300, 200);
  // The copy shares its object with im until im is assigned a new image below; the copy keeps the
  // old one.
  const Image copy = im;
  EXPECT_TRUE(copy.sameObject(im));
  // Each pass takes the previous result as input, and 2·3·0.5 = 3, so column 250 must read 750
  // with alpha still 1.
  for (float f : {2.0f, 3.0f, 0.5f}) im = *k->apply(im.extent(), {im, f});
  EXPECT_FALSE(copy.sameObject(im));
  const Rect r{0, 0, 300, 200};
  const auto buf = renderF(im, r);
  EXPECT_FLOAT_EQ(at(buf, r, 250, 150)[0], 250 * 3.0f);
  EXPECT_FLOAT_EQ(at(buf, r, 250, 150)[3], 1);
  EXPECT_FALSE(k->apply(im.extent(), {im}).has_value()) << "missing argument";
}

TEST(ImageLayer, KernelCompilationCanBeMadeToFail) {
  failKernelCompilationForTesting("scale", true);
  EXPECT_FALSE(scaleKernel().has_value());
  // Failure is switched by kernel name, so it has to be turned off again: other tests in this
  // process compile a kernel called "scale".
  failKernelCompilationForTesting("scale", false);
  EXPECT_TRUE(scaleKernel().has_value());
}

TEST(ImageLayer, TranslationCropAndClamp) {
  const Image im = coordinateImage(4, 4);
  const Image moved = im.translated(10, 20);
  EXPECT_EQ(moved.extent(), (Rect{10, 20, 4, 4}));
  const Rect r{10, 20, 4, 4};
  // Pixel (13, 21) comes from source (3, 1), whose red is 3.
  EXPECT_EQ(at(renderF(moved, r), r, 13, 21)[0], 3);

  const Image half = im.translated(0.5, 0);
  // Five columns wide because the shifted picture spans 0.5 to 4.5. The centre of pixel 1 is at
  // 1.5 and maps to source 1.0, the border between columns 0 and 1.
  const Rect hr{0, 0, 5, 4};
  EXPECT_FLOAT_EQ(at(renderF(half, hr), hr, 1, 0)[0], 0.5f);  // halfway between columns 0 and 1

  // Cropping keeps pixels 1 and 2 in both axes at their old positions; it does not move them to
  // the origin.
  const Image cut = im.cropped({1, 1, 2, 2});
  const Rect cr{0, 0, 4, 4};
  const auto cb = renderF(cut, cr);
  EXPECT_EQ(at(cb, cr, 0, 0)[3], 0);
  EXPECT_EQ(at(cb, cr, 2, 2)[0], 2);

  const Image clamped = cut.clampedToExtent();
  EXPECT_TRUE(clamped.extent().isInfinite());
  // Far to the left of and above the crop, so the nearest pixel is its top-left corner, (1, 2).
  const Rect far{-50, 40, 3, 2};
  const auto fb = renderF(clamped, far);
  EXPECT_EQ(at(fb, far, -50, 40)[0], 1);
  EXPECT_EQ(at(fb, far, -50, 40)[1], 2);
}

TEST(ImageLayer, QuarterTurnMovesPixelsExactly) {
  const Image im = coordinateImage(6, 4);
  const Image turned = im.transformed(Affine::rotation(M_PI / 2));  // (x, y) → (−y, x)
  const Rect e = turned.extent();
  // Compared with a tolerance because the cosine of M_PI / 2 is not exactly zero in floating
  // point.
  EXPECT_NEAR(e.x, -4, 1e-9);
  EXPECT_NEAR(e.width, 4, 1e-9);
  const Rect r{-4, 0, 4, 6};
  const auto buf = renderF(turned, r);
  // Destination pixel centre (−0.5, 2.5) comes from source (2.5, 0.5): pixel (2, 0).
  EXPECT_NEAR(at(buf, r, -1, 2)[0], 2, 1e-5);
  EXPECT_NEAR(at(buf, r, -1, 2)[1], 0, 1e-5);
}

TEST(ImageLayer, ConsecutiveTransformsResampleOnce) {
  const Image im = coordinateImage(8, 8);
  // The two shifts cancel, so column 3 has to come back as 3.
  const Image back = im.translated(0.25, 0).translated(-0.25, 0);
  const Rect r{0, 0, 8, 8};
  EXPECT_FLOAT_EQ(at(renderF(back, r), r, 3, 3)[0], 3.0f);
}

namespace {

// Maps a run of n destination pixel centres to source positions, x being the first centre.
// Destination pixel 10 has centre 10.5 and reads 400 - 10.5 = 389.5, the centre of pixel 389.
struct MirrorOp final : WarpKernelOp {
  double width;
  explicit MirrorOp(double w) : width(w) {}
  void map(double x, double y, long n, double* sx, double* sy) const override {
    for (long i = 0; i < n; ++i) {
      sx[i] = width - (x + double(i));
      sy[i] = y;
    }
  }
};

// Averages red and alpha over a 3×3 neighbourhood and sets green and blue to zero. It samples one
// pixel beyond its run on all sides, so the region callback given to apply must grow by as much.
struct BoxOp final : GeneralKernelOp {
  void process(const GeneralSpan& s) const override {
    for (long i = 0; i < s.count; ++i) {
      float acc[4] = {0, 0, 0, 0};
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const Vec4 v = s.samplers[0].sample(s.x + double(i) + dx, s.y + dy);
          acc[0] += v.x;
          acc[3] += v.w;
        }
      s.out[4 * i] = acc[0] / 9;
      s.out[4 * i + 1] = s.out[4 * i + 2] = 0;
      s.out[4 * i + 3] = acc[3] / 9;
    }
  }
};

}  // namespace

TEST(ImageLayer, WarpAndGeneralKernelsReadTheirRegionOfInterest) {
  const Image im = coordinateImage(400, 300);
  auto warp = compileWarpKernel("mirror", [](const KernelArgs& a) -> std::shared_ptr<const WarpKernelOp> {
    auto w = argFloat(a, 0);
    return w ? std::make_shared<MirrorOp>(*w) : nullptr;
  });
  const Rect e = im.extent();
  // The callback names the source area needed for a destination area and must agree with MirrorOp.
  // Destination columns 0 to 128 need source columns 272 to 400, hence the subtraction of maxX
  // rather than x.
  const auto mirrored = warp->apply(
      e, [e](int, const Rect& d) { return Rect{e.width - d.maxX(), d.y, d.width, d.height}; }, im, {400.0f});
  ASSERT_TRUE(mirrored);
  const auto mb = renderF(*mirrored, e);
  EXPECT_NEAR(at(mb, e, 10, 7)[0], 389, 1e-4);
  EXPECT_NEAR(at(mb, e, 399, 7)[0], 0, 1e-4);

  auto box = compileGeneralKernel("box", [](const KernelArgs&) { return std::make_shared<BoxOp>(); });
  // A negative inset enlarges the region by one pixel per side, matching the reach of BoxOp.
  const auto blurred = box->apply(e, [](int, const Rect& d) { return d.insetBy(-1, -1); }, {im});
  ASSERT_TRUE(blurred);
  const auto bb = renderF(*blurred, e);
  EXPECT_NEAR(at(bb, e, 128, 64)[0], 128, 1e-4);  // tile edges: neighbours come from the grown region
  // At x = 0 the three samples in column -1 have alpha 0, which leaves 6 of 9.
  EXPECT_NEAR(at(bb, e, 0, 10)[3], 6.0f / 9, 1e-5);  // left edge: transparent outside
}

TEST(ImageLayer, LargeDownscaleRendersInPieces) {
  // The source has 24 million pixels of 16 bytes, and each output pixel covers a 20×20 block of
  // it.
  const Image im = coordinateImage(6000, 4000);
  const Image small = im.transformed(Affine::scale(0.05, 0.05));
  const Rect r{0, 0, 300, 200};
  const auto buf = renderF(small, r);
  // Destination centre (100.5, 50.5) samples source (2010, 1010): between pixels 2009 and 2010.
  EXPECT_NEAR(at(buf, r, 100, 50)[0], 2009.5, 1e-2);
  EXPECT_NEAR(at(buf, r, 100, 50)[1], 1009.5, 1e-2);
}

TEST(ImageLayer, ColourConversionOnTheWayInAndOut) {
  auto b = Bitmap::allocate(2, 1, PixelFormat::RGBA8, color::srgb());
  uint8_t* p = b->row(0);
  const uint8_t px[8] = {255, 255, 255, 255, 128, 64, 200, 255};
  std::copy(px, px + 8, p);
  const Image im = Image::fromBitmap(*b);
  // The working space is linear, so rendering with a null output space shows the linear values
  // themselves.
  Context linear({color::extendedLinearSRGB(), std::nullopt, std::nullopt});
  const Rect r{0, 0, 2, 1};
  const auto lin = renderF(im, r, linear);
  // Index 4 is the red of the second pixel. 128 / 255 is about 0.502, which the sRGB curve turns
  // into about 0.216.
  EXPECT_NEAR(lin[4], std::pow((128 / 255.0 + 0.055) / 1.055, 2.4), 1e-4);
  uint8_t back[8];
  // Strides are in bytes: two pixels take 8 in RGBA8 here and 16 in RGBA16 below. The trip through
  // linear floats must return each byte unchanged.
  ASSERT_TRUE(linear.render(im, r, PixelFormat::RGBA8, color::srgb(), back, 8));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(back[i], px[i]) << i;
  uint16_t wide[8];
  ASSERT_TRUE(linear.render(im, r, PixelFormat::RGBA16, color::displayP3(), wide, 16));
  EXPECT_NEAR(wide[0], 65535, 2);  // white stays white across spaces of one white point
  EXPECT_NEAR(wide[1], 65535, 2);
  EXPECT_NEAR(wide[2], 65535, 2);
}

TEST(ImageLayer, RefusesAbsurdRenders) {
  const Image im = coordinateImage(4, 4);
  Context ctx;
  // Room for four float pixels only, so a refusal has to come before anything is written.
  float buf[16];
  EXPECT_FALSE(ctx.render(im, Rect::infinite(), PixelFormat::RGBAf, nullptr, buf, 64));
  EXPECT_FALSE(ctx.render(im, {0, 0, 0, 4}, PixelFormat::RGBAf, nullptr, buf, 64));
  EXPECT_FALSE(ctx.render(im, {0, 0, 1e6, 1e6}, PixelFormat::RGBAf, nullptr, buf, 64));
  EXPECT_FALSE(ctx.createBitmap(im, {0, 0, NAN, 4}, PixelFormat::RGBA8, nullptr).has_value());
  EXPECT_FALSE(Bitmap::allocate(-1, 4, PixelFormat::RGBA8, nullptr).has_value());
  // 2^20 by 2^20 is 2^40 pixels, a product that does not fit in 32 bits.
  EXPECT_FALSE(Bitmap::allocate(1 << 20, 1 << 20, PixelFormat::RGBA8, nullptr).has_value());
}

TEST(ImageLayer, HalfFloatsRoundTrip) {
  // 65504 is the largest finite half, while 6.1e-5 and 1e-7 lie below the smallest normal one.
  // Steps there are about 6e-8, so relative precision is lost and the tolerance needs its absolute
  // part.
  for (float f : {0.0f, 1.0f, -2.5f, 0.333f, 65504.0f, 6.1e-5f, 1e-7f}) {
    const float back = halfToFloat(floatToHalf(f));
    EXPECT_NEAR(back, f, std::fabs(f) * 1e-3 + 1e-7) << f;
  }
  // Values above the half range become infinity instead of wrapping or stopping at the maximum.
  EXPECT_TRUE(std::isinf(halfToFloat(floatToHalf(1e6f))));
  EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(NAN))));
}
