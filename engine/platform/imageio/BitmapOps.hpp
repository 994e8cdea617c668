// The two pixel operations the reader needs for thumbnails: turning a bitmap upright by its EXIF
// orientation and shrinking it by area averaging. Both make a new bitmap of the same format and space.
#pragma once

#include <optional>

#include "engine/platform/image/Bitmap.hpp"

namespace kv::imageio {

// Orientation 1..8 as EXIF defines it (6: the stored picture must be turned 90° clockwise to be
// upright); other values give an unchanged copy of the handle.
std::optional<img::Bitmap> orientBitmap(const img::Bitmap& b, int orientation);
// Size after orientation: 5..8 exchange width and height.
inline bool orientationSwapsAxes(int orientation) { return orientation >= 5 && orientation <= 8; }
// Box-filtered reduction to width × height (each at least 1, at most the source's size).
std::optional<img::Bitmap> downscaleBitmap(const img::Bitmap& b, int width, int height);

}  // namespace kv::imageio
