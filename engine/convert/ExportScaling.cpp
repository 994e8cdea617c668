/*
 * Limits the pixel count of an export, widens a fractional frame to whole pixels and picks the
 * output colour space, handing the input back where nothing needs to change.
 */
#include "engine/convert/ExportScaling.hpp"

#include <cmath>

#include "engine/platform/image/Filters.hpp"

namespace kv {

img::Image scaleForExport(const img::Image& image, int option) {
  if (option != 1 && option != 2) return image;
  const double cap = option == 1 ? 20000000.0 : 8000000.0;
  const img::Rect e = image.extent();
  const double w = e.width, h = e.height, px = w * h;
  // The negated comparison also lets a size that is NaN return unchanged.
  if (!(px > cap) || !std::isfinite(px) || !(w > 0) || !(h > 0)) return image;
  // The root shares the reduction between both sides. 6000 × 4000 under the 20 million cap gives
  // 0.9129 and, rounded down, 5477 × 3651, which stays below the cap.
  const double scale = std::sqrt(cap / px);
  const img::Image scaled = img::filters::lanczosScale(image.translated(-e.x, -e.y).clampedToExtent(), scale, 1.0);
  if (scaled.isEmpty()) return image;
  return scaled.cropped({0, 0, std::max(std::floor(scale * w), 1.0), std::max(std::floor(scale * h), 1.0)});
}

img::Image wholePixels(const img::Image& image) {
  const img::Rect e = image.extent();
  if (e.isEmpty() || e.isInfinite()) return image;
  const img::Rect px = img::coveringPixels(e).toRect();
  if (px == e) return image;
  return image.clampedToExtent().cropped(px);
}

color::ColorSpacePtr exportColorSpace(int option) {
  color::ColorSpacePtr cs;
  if (option == 1) cs = color::displayP3();
  else if (option == 2) cs = color::adobeRGB1998();
  else cs = color::srgb();
  // Falls back to sRGB, then to device RGB.
  if (!cs) cs = color::srgb();
  return cs ? cs : color::deviceRGB();
}

}  // namespace kv
