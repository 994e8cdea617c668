// A heal stroke's geometry in image coordinates (origin bottom left, y up) and its rasterisation into a
// coverage grid (row 0 at the top).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/platform/image/Rect.hpp"
#include "engine/protocol/RetouchRecords.hpp"

namespace kv {

struct StrokePoint {
  double x = 0, y = 0;
};

struct StrokeGeometry {
  std::vector<StrokePoint> points;  // image coordinates, in order
  double radius = 0;                // image pixels
  img::Rect bounds;                 // the points' bounding box grown by the radius
};

// Nothing when no point has two numbers, the size is no number, or the extent is 2 pixels or less.
// Points more than a million image sizes away and radii beyond 1e9 pixels are pulled in to those limits,
// far outside any image, so that every later sum stays finite.
std::optional<StrokeGeometry> strokeGeometry(const HealStroke& stroke, const img::Rect& extent);

// The stroke's points mapped into a grid that shows the (scaled) image region `region` at scale s.
std::vector<StrokePoint> gridPoints(const StrokeGeometry& g, double scale, const img::Rect& region);

// Dabs along the points, each the larger of what the grid holds and a disc of radius P with a full
// inner part of P · hardness and a linear ramp outside it. Dabs that cannot reach the grid are skipped.
// Nothing when the stroke would take more than about 2^30 pixel visits (absurd point counts).
std::optional<std::vector<uint8_t>> rasterizeCoverage(int width, int height, const std::vector<StrokePoint>& points,
                                                      double radius, double hardness);

}  // namespace kv
