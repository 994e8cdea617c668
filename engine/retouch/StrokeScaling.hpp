// The image a heal job or a source search works on when its region is too large: scaled down with a
// Lanczos filter (edge pixels repeated, so the border does not darken), and the source region of a clone
// kept where a clamped image still tells its pixels apart.
#pragma once

#include <algorithm>

#include "engine/platform/image/Filters.hpp"
#include "engine/platform/image/Image.hpp"

namespace kv {

inline img::Image scaledForJob(const img::Image& image, double s) {
  if (!(s < 1)) return image;
  const img::Rect e = image.extent();
  return img::filters::lanczosScale(image.clampedToExtent(), s, 1).cropped({e.x * s, e.y * s, e.width * s, e.height * s});
}

// `region` moved by (dx, dy); a move that takes it wholly past an edge is shortened to just past it, where
// the clamped image repeats the same edge pixels, so the rendering stays within finite coordinates.
inline img::Rect sourceRegion(const img::Rect& region, double dx, double dy, const img::Rect& extent) {
  dx = std::clamp(dx, extent.minX() - region.maxX() - 2, extent.maxX() - region.minX() + 2);
  dy = std::clamp(dy, extent.minY() - region.maxY() - 2, extent.maxY() - region.minY() + 2);
  return region.offsetBy(dx, dy);
}

}  // namespace kv
