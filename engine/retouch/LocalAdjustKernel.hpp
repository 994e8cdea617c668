// The local-adjustment kernel: one mask's sliders applied to one pixel, from its measured curve
// rows, shadow gain grid and the auxiliary images; and the colour kernels that make those images.
#pragma once

#include <optional>

#include "engine/platform/image/Image.hpp"

namespace kv {

// Kernel parameters of one mask (see LocalAdjuster::apply for what each component holds).
struct LocalAdjustUniforms {
  img::Vec4 p1{}, p2{}, p3{}, p4{}, p5{}, p6{};
  int rows = 0;  // curve rows in the lut, at most 10
};

// What one pixel sees besides its own value: its mask, the clarity base b, fine base t, refined
// dark channel d and surroundings cx (red of each), the curve rows (260 RGBA pixels a row) and
// the shadow grid (N×N RGBA pixels, red = gain in stops).
struct LocalAdjustInputs {
  float mask, b, t, d, cx;
  const float* lut;
  const float* grid;
};

// src and out are RGBA; out may alias src.
void localAdjustPixel(const LocalAdjustUniforms& u, const LocalAdjustInputs& in, const float* src, float* out);

// (sampler s, m, b, t, lut, d, sg, cx, float rows, vec4 p1 … p6).
const std::optional<img::GeneralKernel>& localAdjustLRKernel();
// For lut (4) and sg (6) their whole extent, the destination elsewhere.
img::RegionOfInterest localAdjustLRROI(const img::Rect& lutExtent, const img::Rect& gridExtent);

// (sample s): log2(max(Y, 1e-7)/0.18) in red, green and blue.
const std::optional<img::ColorKernel>& logLumKernel();
// (sample s): l = log2(max(min of the linear-sRGB channels, 1/256)); (l, l², 0, 1).
const std::optional<img::ColorKernel>& darkChannelKernel();
// (sample s = blurred (l, l²)): guided-filter coefficients (a, mean·(1 - a)) with eps 0.3.
const std::optional<img::ColorKernel>& guidedABKernel();
// (sample s, sample ab): exp2(ab.r·l + ab.g) with l of s as in darkChannel.
const std::optional<img::ColorKernel>& guidedApplyKernel();

}  // namespace kv
