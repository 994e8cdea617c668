// The search for a heal source: the image around the stroke rendered (at most 2048 pixels on its long
// side), the stroke rasterised into it, and the offsets scored by findHealSourceOffset.
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/protocol/PixelHelpers.hpp"
#include "engine/retouch/InpaintCore.hpp"
#include "engine/retouch/Retoucher.hpp"
#include "engine/retouch/StrokeScaling.hpp"

namespace kv {

namespace {

// NaN becomes 0 and values out of range stop at the limits, because casting such doubles straight
// to an integer is undefined.
int32_t toInt32(double v) {
  if (!(v == v)) return 0;
  return int32_t(std::clamp(v, double(std::numeric_limits<int32_t>::min()), double(std::numeric_limits<int32_t>::max())));
}

}  // namespace

// Returns the offset from the stroke to its source in full-size image units with y upwards, or
// nothing when the region is too small, the stroke cannot be rasterised or no offset fits.
std::optional<StrokePoint> Retoucher::findHealSource(const img::Image& image, const StrokeGeometry& g,
                                                     const std::optional<StrokePoint>& avoid) const {
  const double r = g.radius, b = 2 * r;
  const int pr = int(std::clamp(b / 8, 3.0, 16.0));
  // The search reach grows with the stroke: radius 20 and bounds of 100 × 60 give max(40, 120, 80
  // + 60) = 140. The margin below adds the patch radius and 2 pixels to it.
  const double t = std::max({40.0, 3 * b, 2 * b + std::min(g.bounds.width, g.bounds.height)});
  const double grow = t + pr + 2;
  const img::Rect extent = image.extent();
  img::Rect region =
      img::Rect{g.bounds.x - grow, g.bounds.y - grow, g.bounds.width + 2 * grow, g.bounds.height + 2 * grow}
          .integral()
          .intersection(extent);
  if (region.width < 4 || region.height < 4) return std::nullopt;
  // Only ever shrinks: a region 4096 wide gets 0.5, one of 1000 stays at 1.
  const double s = std::min(2048.0 / std::max(region.width, region.height), 1.0);
  const img::Image scaled = scaledForJob(image, s);
  // The region has to follow the image into scaled coordinates, or the render and the stroke's
  // grid points would miss each other.
  if (s < 1) region = img::Rect{region.x * s, region.y * s, region.width * s, region.height * s}.integral();
  const int w = int(std::trunc(region.width)), h = int(std::trunc(region.height));
  if (w < 1 || h < 1) return std::nullopt;
  const std::vector<float> pixels = renderFloatRGBA(scaled, nullptr, region, *context_);
  const double E = r * s;
  const auto coverage = rasterizeCoverage(w, h, gridPoints(g, s, region), E, 0.6);
  if (!coverage || pixels.size() < size_t(w) * h * 4) return std::nullopt;
  int32_t ax = 0, ay = 0, ar = 0;
  if (avoid) {
    // `avoid` is an offset, so it is scaled but not shifted by the region; its y changes sign
    // because bitmap rows run downwards.
    ax = toInt32(std::round(avoid->x * s));
    ay = toInt32(std::round(-avoid->y * s));
    ar = toInt32(std::max(E, 2.0));
  }
  int32_t dx = 0, dy = 0;
  if (findHealSourceOffset(pixels.data(), size_t(w) * 4, coverage->data(), w, h, pr, toInt32(t * s), ax, ay, ar, &dx,
                           &dy) != 1)
    return std::nullopt;
  // Undoes both conversions: at scale 0.5 a grid offset of (10, 6) becomes (20, -12).
  return StrokePoint{double(dx) / s, -double(dy) / s};
}

}  // namespace kv
