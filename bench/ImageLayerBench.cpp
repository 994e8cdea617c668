// Times a chain of three per-pixel kernels plus a small-angle straighten, rendered to 16 bits, at
// 24 and 61 megapixels. Prints milliseconds, nanoseconds per pixel and peak memory.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "engine/platform/image/Context.hpp"
#include "engine/platform/image/Half.hpp"
#include "engine/platform/image/Image.hpp"
#include "engine/platform/image/KernelCompiler.hpp"

using namespace kv::img;

namespace {

// Builds a half-float gradient, sends it through three colour kernels, a small rotation and a
// crop, and renders the result three times to 16-bit sRGB, keeping the fastest time. The kernels
// share one contract: `count` pixels of four floats arrive in the first input, and alpha is copied
// unchanged. The timer covers the render call alone. The smaller size runs first because the
// peak-memory reading never falls.
struct GainOp final : ColorKernelOp {
  float g;
  explicit GainOp(float g) : g(g) {}
  void process(const ColorSpan& s) const override {
    // A local copy, because a write through o could alias the float member and force a reload for
    // each pixel.
    const float k = g;
    for (long i = 0; i < s.count; ++i) {
      float* o = s.out + 4 * i;
      const float* p = s.in[0] + 4 * i;
      o[0] = p[0] * k, o[1] = p[1] * k, o[2] = p[2] * k, o[3] = p[3];
    }
  }
};

struct MixOp final : ColorKernelOp {
  void process(const ColorSpan& s) const override {
    for (long i = 0; i < s.count; ++i) {
      float* o = s.out + 4 * i;
      const float* p = s.in[0] + 4 * i;
      const float r = p[0], g = p[1], b = p[2];
      // Each row's weights add up to 1 (1.05 - 0.03 - 0.02), so neutral greys keep their level
      // apart from rounding.
      o[0] = 1.05f * r - 0.03f * g - 0.02f * b;
      o[1] = -0.02f * r + 1.04f * g - 0.02f * b;
      o[2] = -0.01f * r - 0.04f * g + 1.05f * b;
      o[3] = p[3];
    }
  }
};

struct CurveOp final : ColorKernelOp {
  void process(const ColorSpan& s) const override {
    for (long i = 0; i < s.count; ++i) {
      float* o = s.out + 4 * i;
      const float* p = s.in[0] + 4 * i;
      for (int c = 0; c < 3; ++c) {
        const float v = p[c];
        // Maps 0 to 0, 0.18 to 0.59 and 1 to 1. The divisor reaches zero at -0.18, but the mix
        // step goes no lower than about -0.05 here (red 0, green 1.2, blue 0.6).
        o[c] = v / (v + 0.18f) * 1.18f;
      }
      o[3] = p[3];
    }
  }
};

long peakMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

void run(int w, int h) {
  auto src = Bitmap::allocate(w, h, PixelFormat::RGBAh, kv::color::extendedLinearSRGB());
  if (!src) {
    std::printf("cannot allocate %dx%d\n", w, h);
    return;
  }
#pragma omp parallel for schedule(static)
  for (int y = 0; y < h; ++y) {
    uint16_t* p = src->rowAs<uint16_t>(y);
    for (int x = 0; x < w; ++x) {
      p[4 * x] = floatToHalf(float(x) / w);
      p[4 * x + 1] = floatToHalf(float(y) / h);
      p[4 * x + 2] = floatToHalf(0.5f);
      p[4 * x + 3] = floatToHalf(1.0f);
    }
  }
  // A high-water mark, so in the second run it also covers whatever the first one reached.
  const long afterInput = peakMB();
  auto gain = compileColorKernel("gain", [](const KernelArgs& a) -> std::shared_ptr<const ColorKernelOp> {
    // Index 1, because the image itself is argument 0.
    return std::make_shared<GainOp>(argFloat(a, 1).value_or(1));
  });
  auto mix = compileColorKernel("mix", [](const KernelArgs&) { return std::make_shared<MixOp>(); });
  auto curve = compileColorKernel("curve", [](const KernelArgs&) { return std::make_shared<CurveOp>(); });
  Image im = Image::fromBitmap(*src);
  im = *gain->apply(im.extent(), {im, 1.2f});
  im = *mix->apply(im.extent(), {im});
  im = *curve->apply(im.extent(), {im});
  // Straighten by 0.8°: rotate about the origin, keep the largest centred upright rectangle.
  const double t = 0.8 * M_PI / 180, s = std::fabs(std::sin(t)), c = std::fabs(std::cos(t));
  const Image rot = im.transformed(Affine::rotation(t));
  const Rect re = rot.extent();
  // Turned by t, a crop of w*k by h*k spans k(cw + sh) by k(sw + ch), which must fit in w by h.
  // For 6000 x 4000 the height decides: k = 4000 / 4083.4 = 0.9796, a crop of about 5877.5 x
  // 3918.3.
  const double k = std::min(h / (s * w + c * h), w / (c * w + s * h));
  const Rect crop{re.midX() - w * k / 2, re.midY() - h * k / 2, w * k, h * k};
  const Image out = rot.translated(-crop.x, -crop.y).cropped({0, 0, crop.width, crop.height});
  // Truncated, so the rendered rectangle stays inside the crop.
  const int ow = int(crop.width), oh = int(crop.height);
  auto dst = Bitmap::allocate(ow, oh, PixelFormat::RGBA16, kv::color::srgb());
  Context ctx({kv::color::extendedLinearSRGB(), std::nullopt, std::nullopt});
  double best = 1e30;
  for (int rep = 0; rep < 3; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    ctx.render(out, {0, 0, double(ow), double(oh)}, PixelFormat::RGBA16, kv::color::srgb(), dst->data.get(),
               dst->rowBytes);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, ms);
  }
  const double mp = double(w) * h / 1e6;
  // Nanoseconds are per source pixel, not per pixel of the smaller output. The buffer sizes are in
  // units of 10^6 bytes, the peaks in units of 2^20.
  std::printf("%5.1f MP  %8.1f ms  %6.2f ns/px  input %ld MB  peak %ld MB (input RGBAh %.0f MB + output RGBA16 %.0f MB)\n",
              mp, best, best * 1e6 / (double(w) * h), afterInput, peakMB(), mp * 8, double(ow) * oh * 8 / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  run(6000, 4000);
  if (!quick) run(9568, 6376);
  return 0;
}
