// The built-in filters. Each returns a new lazy image; an empty input gives an empty image.
#pragma once

#include <memory>
#include <vector>

#include "engine/platform/color/ColorSpace.hpp"
#include "engine/platform/image/Image.hpp"

namespace kv::img::filters {

// out = (r·p, g·p, b·p, a·p) + bias, each vector dotted with the pixel (r, g, b, a).
Image colorMatrix(const Image& in, Vec4 r, Vec4 g, Vec4 b, Vec4 a, Vec4 bias);
Image colorClamp(const Image& in, Vec4 min, Vec4 max);
// rgb raised to `power` (negative values keep their sign).
Image gammaAdjust(const Image& in, float power);

// A 3D table of RGBA floats, red fastest, then green, then blue; inputs clamped to 0..1 and
// interpolated trilinearly in `space` (null: the working space itself). Alpha passes through.
struct CubeData {
  int dimension = 0;
  std::shared_ptr<const std::vector<float>> values;  // dimension³ × 4
};
Image colorCube(const Image& in, const CubeData& cube, const color::ColorSpacePtr& space);

// mix(input, target, time) per pixel over the union of the two extents.
Image dissolve(const Image& input, const Image& target, float time);
// mix(background, input, mask.g): the mask's 1 shows the input.
Image blendWithMask(const Image& input, const Image& background, const Image& mask);

// Separable Gaussian of standard deviation `sigma` pixels; the extent grows by 3σ.
Image gaussianBlur(const Image& in, double sigma);
// Lanczos (a = 3) resampling by (scale·aspectRatio, scale), prefiltered when reducing.
Image lanczosScale(const Image& in, double scale, double aspectRatio);
// The largest value per channel in a square of side 2·radius + 1 (cost independent of radius).
Image morphologyMaximum(const Image& in, int radius);
Image morphologyMinimum(const Image& in, int radius);
// Adds `sharpness` times the luminance detail above a Gaussian of σ = radius.
Image sharpenLuminance(const Image& in, float sharpness, double radius = 1.69);

}  // namespace kv::img::filters
