// The kernels of the Sony metadata correction. Their radial functions are 16 knots evaluated
// piecewise-linearly; the knots are arguments, so each kernel is compiled once per process.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "engine/platform/image/Image.hpp"

namespace kv::SonyLensCorrection {

inline constexpr int kKnotCount = 16;
using Knots = std::array<float, kKnotCount>;

// Knot k sits at radius (k + 0.5) / 15 of half the diagonal, as the nine-decimal constant
// the correction has always used.
const Knots& knotRadii();

// Flat below the first and from the last knot on, linear between neighbours; a NaN radius gives the
// last knot.
inline float radialFactor(float radius, const Knots& knots) {
  const Knots& p = knotRadii();
  if (radius < p[0]) return knots[0];
  if (!(radius < p[kKnotCount - 1])) return knots[kKnotCount - 1];
  // The knots are evenly spaced, so a guess lands on the interval or next to it.
  int i = std::clamp(int(radius * 15.0f + 0.5f), 1, kKnotCount - 1);
  while (i > 1 && radius < p[i - 1]) --i;
  while (i < kKnotCount - 1 && !(radius < p[i])) ++i;
  const float t = (radius - p[i - 1]) / (p[i] - p[i - 1]);
  return knots[i - 1] + (knots[i] - knots[i - 1]) * t;
}

struct SonyVignetteUniforms {
  Knots gains{};
  float cx = 0, cy = 0, halfDiagonal = 1;
};

inline void sonyVignettePixel(const SonyVignetteUniforms& u, float dx, float dy, const float* in, float* out) {
  const float ex = dx - u.cx, ey = dy - u.cy;
  const float f = radialFactor(std::sqrt(ex * ex + ey * ey) / u.halfDiagonal, u.gains);
  out[0] = in[0] * f;
  out[1] = in[1] * f;
  out[2] = in[2] * f;
  out[3] = in[3];
}

struct SonyWarpUniforms {
  Knots distortion{}, tca{};
  float cx = 0, cy = 0, halfDiagonal = 1, outputScale = 1;
};

inline void sonyWarpPoint(const SonyWarpUniforms& u, float dx, float dy, float& sx, float& sy) {
  const float ex = (dx - u.cx) / u.outputScale, ey = (dy - u.cy) / u.outputScale;
  const float radius = std::sqrt(ex * ex + ey * ey) / u.halfDiagonal;
  const float df = radialFactor(radius, u.distortion), tf = radialFactor(radius, u.tca);
  sx = u.cx + ex * df * tf;
  sy = u.cy + ey * df * tf;
}

// Arguments: image, gain0..gain15, centerX, centerY, halfDiagonal.
std::optional<img::ColorKernel> compileCorrectSonyVignettingKernel();
// Arguments: distortion0..15, tca0..15, centerX, centerY, halfDiagonal, outputScale.
std::optional<img::WarpKernel> compileWarpSonyLensKernel();
// Arguments: red image, green image, blue image.
std::optional<img::ColorKernel> compileMergeSonyLensChannelsKernel();

}  // namespace kv::SonyLensCorrection
