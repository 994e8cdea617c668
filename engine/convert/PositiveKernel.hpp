// `restorePositive`: the per-pixel edits of a slide (exposure, tone controls, contrast, white and
// channel balance, three-way grading, HSL mixer, saturation, gamut squeeze) in one pass.
#pragma once

#include <optional>

#include "engine/platform/image/Image.hpp"
#include "engine/protocol/EditSettings.hpp"

namespace kv {

struct PositiveUniforms {
  float exposure, contrast, saturation, highlights, shadows, whites, blacks, temperature, tint;
  float zone[3][5];  // shadow, midtone, highlight: temperature, tint, luminance, colorX, colorY
  float hslHue[8], hslSat[8], hslLum[8];
  float balance[3];
};

// The 34 kernel arguments for an image and its edit settings, in the kernel's order.
img::KernelArgs restorePositiveArguments(const img::Image& image, const EditSettings& edit);
std::optional<img::ColorKernel> compileRestorePositive();

// One pixel (RGBA in, RGBA out); exposed as the oracle for tests.
void restorePositivePixel(const PositiveUniforms& u, const float* in, float* out);

}  // namespace kv
