// The two pixel operations the reader needs for thumbnails: turning a bitmap upright by its EXIF
// orientation and shrinking it by area averaging. Both make a new bitmap of the same format and space.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/platform/image/Bitmap.hpp"

namespace kv::imageio {

// Orientation 1..8 as EXIF defines it (6: the stored picture must be turned 90° clockwise to be
// upright); other values give an unchanged copy of the handle.
std::optional<img::Bitmap> orientBitmap(const img::Bitmap& b, int orientation);
// The same turn made in `b`'s own pixels, for the turns that keep its size (2, 3, 4) when no other
// bitmap shares them; false, `b` untouched, otherwise.
bool orientBitmapInPlace(img::Bitmap& b, int orientation);
// Size after orientation: 5..8 exchange width and height.
inline bool orientationSwapsAxes(int orientation) { return orientation >= 5 && orientation <= 8; }
// Box-filtered reduction to width × height (each at least 1, at most the source's size).
std::optional<img::Bitmap> downscaleBitmap(const img::Bitmap& b, int width, int height);

// downscaleBitmap made a run of output rows at a time, so that a decoder can shrink the rows it
// has just written while they are still in cache. Every output row is made the same way, on
// whichever thread and in whatever order: the result is downscaleBitmap's, byte for byte.
class Reduction {
 public:
  // Nothing unless width × height is smaller than the source and at least 1 × 1, or when the
  // result cannot be allocated. The source's pixels need not be written yet.
  static std::optional<Reduction> plan(const img::Bitmap& source, int width, int height);
  // The output rows [first, end) made of source rows inside [sourceRow0, sourceRow1) alone.
  std::pair<int, int> rowsWithin(int sourceRow0, int sourceRow1) const;
  // Output rows [y0, y1), once their source rows are written; any thread, distinct rows.
  void makeRows(int y0, int y1) const;
  void makeRowsInParallel(int y0, int y1) const;
  // Every row outside the ranges `made` (in order, as rowsWithin gave them), once all source rows
  // are written.
  void makeRowsOutside(const std::vector<std::pair<int, int>>& made) const;

  img::Bitmap result;

 private:
  struct Plan;
  img::Bitmap source_;
  std::shared_ptr<const Plan> plan_;
};

}  // namespace kv::imageio
