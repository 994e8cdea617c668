// Turns the lens-correction lists of a Sony RAW file into a corrected image: a radial vignetting
// gain, a radial distortion and a radial magnification per colour channel, each 16 knots from the
// centre (radius 1 at half the diagonal) to just beyond the corners.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/decode/lens/SonyLensKernels.hpp"
#include "engine/platform/image/Image.hpp"

namespace kv::SonyLensCorrection {

struct Model {
  std::vector<float> vignettingGains;  // empty, or 16 multipliers of the colour
  Knots distortion{};                  // magnification of the sampling position
  Knots red{}, green{}, blue{};        // extra magnification per channel; green is all ones
  bool operator==(const Model&) const = default;
};

// Nothing when all three are absent or any present list is malformed (wrong length, a value out of
// 16-bit range, a factor that is not finite and positive).
std::optional<Model> makeModel(const std::optional<std::vector<int32_t>>& vignetting,
                               const std::optional<std::vector<int32_t>>& distortion,
                               const std::optional<std::vector<int32_t>>& chromaticAberration);

// Centre and half diagonal of an extent; nothing when it is not finite or not above 1 x 1 pixels.
struct Frame {
  float cx = 0, cy = 0, halfDiagonal = 0;
};
std::optional<Frame> frame(const img::Rect& extent);

// max(distortion) x max(channel factors), at least 1, so the warped frame covers the extent;
// infinite when the factors are.
float outputScale(const Model& model);

// How far (pixels) a destination pixel's source can lie from it.
float roiMargin(const Knots& distortion, const Knots& red, const Knots& green, const Knots& blue,
                float outputScale, float halfDiagonal);

// The corrected image with the same extent; nothing when the lists give no model, the extent is
// unusable or a kernel fails. Lists in the order vignetting, distortion, chromatic aberration.
std::optional<img::Image> apply(const img::Image& image, const std::optional<std::vector<int32_t>>& vignetting,
                                const std::optional<std::vector<int32_t>>& distortion,
                                const std::optional<std::vector<int32_t>>& chromaticAberration);

}  // namespace kv::SonyLensCorrection
