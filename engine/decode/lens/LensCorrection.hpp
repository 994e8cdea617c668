// Corrects an image with a built-in lens profile: vignetting first, then each colour channel warped
// for distortion and its colour fringe, then the channels merged. The result keeps the input's
// extent with no empty corners. Nothing when a needed kernel is missing or does not apply.
#pragma once

#include <optional>

#include "engine/decode/lens/LensProfile.hpp"
#include "engine/platform/image/Image.hpp"

namespace kv {

// aperture: f-number; focusDistance: metres (close focus below 1 m skips vignetting).
std::optional<img::Image> applyEmbeddedLensProfile(const img::Image& image, const EmbeddedLensProfile& profile,
                                                   std::optional<double> aperture,
                                                   std::optional<double> focusDistance,
                                                   const std::optional<img::WarpKernel>& lensWarpKernel,
                                                   const std::optional<img::ColorKernel>& lensVignetteKernel,
                                                   const std::optional<img::ColorKernel>& lensRGBMergeKernel);

}  // namespace kv
