// Straightening: rotate by a small angle and keep the largest upright rectangle of the same shape;
// and the same mapping for a normalised region.
#pragma once

#include <optional>

#include "engine/platform/image/Image.hpp"
#include "engine/protocol/Rect.hpp"

namespace kv {

img::Image straightenImage(const img::Image& image, double angleDegrees);
std::optional<Rect> straightenRegion(const std::optional<Rect>& region, double angleDegrees, double aspect);

}  // namespace kv
