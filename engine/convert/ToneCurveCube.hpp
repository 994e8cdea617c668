// The user tone curve as a 32 × 32 × 32 colour cube: three one-dimensional curves (the master curve
// first, then the channel's own) laid out red fastest, then green, then blue, alpha 1. The cube is
// applied in the working space of whichever context renders the image.
#pragma once

#include <optional>
#include <vector>

#include "engine/convert/ToneCurveCubeCache.hpp"
#include "engine/platform/image/Image.hpp"
#include "engine/protocol/ToneCurve.hpp"

namespace kv {

struct ToneCurveRenderer {
  static constexpr int kCubeDimension = 32;

  // The image with the curve applied, cropped to its extent; the very input image when the curve
  // is absent or the identity, or when the filter gives nothing. Never fails.
  static img::Image apply(const img::Image& image, const std::optional<ToneCurveSettings>& curve);

  // The cube of a curve, from the cache or newly built and stored there. Never fails.
  static ToneCube cubeData(const ToneCurveSettings& curve,
                           ToneCurveCubeCache& cache = ToneCurveCubeCache::shared());

  // The cube itself: 32³ entries of four floats.
  static std::vector<float> buildCube(const ToneCurveSettings& curve);
};

}  // namespace kv
