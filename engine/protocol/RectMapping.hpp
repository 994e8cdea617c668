// A normalised region (top-left origin) onto an image extent (bottom-left origin), cut to the extent.
#pragma once

#include "engine/platform/image/Rect.hpp"
#include "engine/protocol/Rect.hpp"

namespace kv {

inline img::Rect mapNormalizedRect(const img::Rect& e, const Rect& r) {
  return img::Rect{e.x + r.x * e.width, e.y + (1 - (r.y + r.h)) * e.height, r.w * e.width, r.h * e.height}
      .intersection(e);
}

}  // namespace kv
