/*
 * Turns flat argument lists into uniforms and runs the header's per-pixel functions over runs of
 * pixels. The vignetting and warp factories check the list, copy it into a uniforms struct and
 * return an op that owns the copy, or null when the list does not fit. Argument order is a
 * contract with SonyLensCorrection::apply, which pushes the values in the same order.
 */
#include "engine/decode/lens/SonyLensKernels.hpp"

#include <memory>

#include "engine/pipeline/lens/LensKernels.hpp"
#include "engine/platform/image/KernelCompiler.hpp"

namespace kv::SonyLensCorrection {
namespace {

using img::KernelArgs;

// Works on four floats per pixel. Each x position is computed from the span start in double, so
// rounding does not build up along the row.
class VignetteOp final : public img::ColorKernelOp {
 public:
  explicit VignetteOp(const SonyVignetteUniforms& u) : u_(u) {}
  void process(const img::ColorSpan& span) const override {
    const SonyVignetteUniforms& u = u_;
    const float fy = float(span.y);
    for (long i = 0; i < span.count; ++i)
      sonyVignettePixel(u, float(span.x + double(i)), fy, span.in[0] + 4 * i, span.out + 4 * i);
  }

 private:
  SonyVignetteUniforms u_;
};

class WarpOp final : public img::WarpKernelOp {
 public:
  explicit WarpOp(const SonyWarpUniforms& u) : u_(u) {}
  void map(double x, double y, long count, double* sx, double* sy) const override {
    const SonyWarpUniforms& u = u_;
    const float fy = float(y);
    for (long i = 0; i < count; ++i) {
      float ox, oy;
      sonyWarpPoint(u, float(x + double(i)), fy, ox, oy);
      sx[i] = ox;
      sy[i] = oy;
    }
  }

 private:
  SonyWarpUniforms u_;
};

}  // namespace

// Knot 0 is at 0.033333333, knot 7 at 0.5 and knot 15 at 1.033333333. The starting guess in
// radialFactor relies on these even steps of 1/15.
const Knots& knotRadii() {
  static const Knots radii = [] {
    Knots p;
    for (int k = 0; k < kKnotCount; ++k) p[k] = float(std::round((k + 0.5) / 15.0 * 1e9) / 1e9);
    return p;
  }();
  return radii;
}

std::optional<img::ColorKernel> compileCorrectSonyVignettingKernel() {
  return img::compileColorKernel(
      "correctSonyVignetting", [](const KernelArgs& a) -> std::shared_ptr<const img::ColorKernelOp> {
        float v[kKnotCount + 3];
        // 20 arguments: the image at index 0, then 16 gains, the centre's x and y, and the half
        // diagonal.
        if (a.size() != 1 + kKnotCount + 3 || !img::argImage(a, 0) || !img::argFloats(a, 1, kKnotCount + 3, v))
          return nullptr;
        SonyVignetteUniforms u;
        std::copy(v, v + kKnotCount, u.gains.begin());
        u.cx = v[kKnotCount];
        u.cy = v[kKnotCount + 1];
        u.halfDiagonal = v[kKnotCount + 2];
        return std::make_shared<VignetteOp>(u);
      });
}

std::optional<img::WarpKernel> compileWarpSonyLensKernel() {
  return img::compileWarpKernel(
      "warpSonyLens", [](const KernelArgs& a) -> std::shared_ptr<const img::WarpKernelOp> {
        constexpr size_t n = 2 * kKnotCount + 4;
        float v[n];
        // 36 floats with no image among them; the image to warp is handed to the kernel's apply
        // separately.
        if (a.size() != n || !img::argFloats(a, 0, n, v)) return nullptr;
        SonyWarpUniforms u;
        std::copy(v, v + kKnotCount, u.distortion.begin());
        std::copy(v + kKnotCount, v + 2 * kKnotCount, u.tca.begin());
        u.cx = v[2 * kKnotCount];
        u.cy = v[2 * kKnotCount + 1];
        u.halfDiagonal = v[2 * kKnotCount + 2];
        u.outputScale = v[2 * kKnotCount + 3];
        return std::make_shared<WarpOp>(u);
      });
}

std::optional<img::ColorKernel> compileMergeSonyLensChannelsKernel() {
  return img::compileColorKernel("mergeSonyLensChannels", mergeChannelsFactory());
}

}  // namespace kv::SonyLensCorrection
