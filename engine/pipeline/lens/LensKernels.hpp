// The three kernels of the built-in lens correction: "lensWarp" (a channel's source position),
// "correctVignette" (radial gain) and "mergeLensChannels" (one channel from each of three images).
#pragma once

#include <cmath>
#include <optional>

#include "engine/pipeline/lens/LensRadius.hpp"
#include "engine/platform/image/Image.hpp"

namespace kv {

// Arguments: model, p0, p1, p2, tcaB, tcaC, tcaV, cx, cy, halfShort, outputScale.
std::optional<img::WarpKernel> compileLensWarpKernel();
// Arguments: image, k1, k2, k3, cx, cy, halfDiagonal.
std::optional<img::ColorKernel> compileCorrectVignetteKernel();
// Arguments: red image, green image, blue image.
std::optional<img::ColorKernel> compileMergeLensChannelsKernel();
// The merge's maths, also behind the Sony correction's merge kernel.
img::KernelFactory<img::ColorKernelOp> mergeChannelsFactory();

// Comparisons rather than std::fmax, which the compiler leaves as a library call per pixel; both
// pick the bound for NaN.
inline float atLeast(float v, float bound) { return v > bound ? v : bound; }

struct LensWarpUniforms {
  LensDistortionUniforms distortion;
  LensChannelTCA tca;
  float cx = 0, cy = 0, halfShort = 1, outputScale = 1;
};

// Source position of the destination point (dx, dy).
inline void lensWarpPoint(const LensWarpUniforms& u, float dx, float dy, float& sx, float& sy) {
  const float s = atLeast(u.outputScale, 1.0f);
  const float ex = (dx - u.cx) / s, ey = (dy - u.cy) / s;
  const float r = std::sqrt(ex * ex + ey * ey) / atLeast(u.halfShort, 1.0f);
  if (r < 0.000001f) {
    sx = dx;
    sy = dy;
    return;
  }
  const float f = lensChannelRadius(u.distortion, u.tca, r) / r;
  sx = u.cx + ex * f;
  sy = u.cy + ey * f;
}

struct VignetteUniforms {
  float k1 = 0, k2 = 0, k3 = 0, cx = 0, cy = 0, halfDiagonal = 1;
};

inline void correctVignettePixel(const VignetteUniforms& u, float dx, float dy, const float* in, float* out) {
  const float ex = dx - u.cx, ey = dy - u.cy;
  const float r = std::sqrt(ex * ex + ey * ey) / atLeast(u.halfDiagonal, 1.0f);
  const float r2 = r * r;
  const float attenuation = 1.0f + u.k1 * r2 + u.k2 * r2 * r2 + u.k3 * r2 * r2 * r2;
  const float a = atLeast(attenuation, 0.25f);
  out[0] = in[0] / a;
  out[1] = in[1] / a;
  out[2] = in[2] / a;
  out[3] = in[3];
}

}  // namespace kv
