/*
 * Wraps the per-pixel lens maths as named kernels. Each kernel pairs a name with a factory that
 * checks the argument list, unpacks it and returns an op, or null when the count or a type is
 * wrong. The ops hold nothing but their uniforms and work on one row span per call, so calls share
 * no changing state.
 */
#include "engine/pipeline/lens/LensKernels.hpp"

#include <memory>

#include "engine/platform/image/KernelCompiler.hpp"

namespace kv {
namespace {

using img::KernelArgs;

class LensWarpOp final : public img::WarpKernelOp {
 public:
  explicit LensWarpOp(const LensWarpUniforms& u) : u_(u) {}
  // Fills the source positions for count destination points running right from (x, y); y is the
  // same for the whole span.
  void map(double x, double y, long count, double* sx, double* sy) const override {
    const LensWarpUniforms u = u_;
    const float fy = float(y);
    for (long i = 0; i < count; ++i) {
      float ox, oy;
      // The column is added in double and rounded to float once, so no error builds up along a
      // long row.
      lensWarpPoint(u, float(x + double(i)), fy, ox, oy);
      sx[i] = ox;
      sy[i] = oy;
    }
  }

 private:
  LensWarpUniforms u_;
};

class CorrectVignetteOp final : public img::ColorKernelOp {
 public:
  explicit CorrectVignetteOp(const VignetteUniforms& u) : u_(u) {}
  void process(const img::ColorSpan& span) const override {
    // Writes through span.out cannot alter this local copy, so the uniforms need not be reloaded
    // for each pixel.
    const VignetteUniforms u = u_;
    const float* in = span.in[0];
    const float fy = float(span.y);
    for (long i = 0; i < span.count; ++i)
      correctVignettePixel(u, float(span.x + double(i)), fy, in + 4 * i, span.out + 4 * i);
  }

 private:
  VignetteUniforms u_;
};

class MergeChannelsOp final : public img::ColorKernelOp {
 public:
  // Pixels are four interleaved floats, and alpha comes from the green image. For i = 2 the result
  // is r[8], g[9], b[10], g[11].
  void process(const img::ColorSpan& span) const override {
    const float* r = span.in[0];
    const float* g = span.in[1];
    const float* b = span.in[2];
    float* out = span.out;
    for (long i = 0; i < span.count; ++i) {
      // Read all four before writing: out may alias any of the inputs.
      const float vr = r[4 * i], vg = g[4 * i + 1], vb = b[4 * i + 2], va = g[4 * i + 3];
      out[4 * i] = vr;
      out[4 * i + 1] = vg;
      out[4 * i + 2] = vb;
      out[4 * i + 3] = va;
    }
  }
};

}  // namespace

std::optional<img::WarpKernel> compileLensWarpKernel() {
  return img::compileWarpKernel("lensWarp", [](const KernelArgs& a) -> std::shared_ptr<const img::WarpKernelOp> {
    float v[11];
    // v is uninitialised until argFloats succeeds, so nothing may read it before this check.
    if (a.size() != 11 || !img::argFloats(a, 0, 11, v)) return nullptr;
    LensWarpUniforms u;
    // Arguments are matched by position alone; a changed order must be changed here and at the
    // callers together.
    u.distortion = {v[0], v[1], v[2], v[3]};
    u.tca = {v[4], v[5], v[6]};
    u.cx = v[7];
    u.cy = v[8];
    u.halfShort = v[9];
    u.outputScale = v[10];
    return std::make_shared<LensWarpOp>(u);
  });
}

std::optional<img::ColorKernel> compileCorrectVignetteKernel() {
  return img::compileColorKernel("correctVignette",
                                 [](const KernelArgs& a) -> std::shared_ptr<const img::ColorKernelOp> {
                                   float v[6];
                                   // Seven arguments are one image and six floats, so the floats
                                   // start at index 1: v[0] is k1 and v[5] is halfDiagonal.
                                   if (a.size() != 7 || !img::argImage(a, 0) || !img::argFloats(a, 1, 6, v))
                                     return nullptr;
                                   return std::make_shared<CorrectVignetteOp>(
                                       VignetteUniforms{v[0], v[1], v[2], v[3], v[4], v[5]});
                                 });
}

img::KernelFactory<img::ColorKernelOp> mergeChannelsFactory() {
  return [](const KernelArgs& a) -> std::shared_ptr<const img::ColorKernelOp> {
    if (a.size() != 3 || !img::argImage(a, 0) || !img::argImage(a, 1) || !img::argImage(a, 2)) return nullptr;
    return std::make_shared<MergeChannelsOp>();
  };
}

std::optional<img::ColorKernel> compileMergeLensChannelsKernel() {
  return img::compileColorKernel("mergeLensChannels", mergeChannelsFactory());
}

}  // namespace kv
