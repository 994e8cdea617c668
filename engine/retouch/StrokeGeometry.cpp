/*
 * Turns a stroke's normalised points into image-space geometry and then into a byte mask of how
 * strongly each pixel is covered. `strokeGeometry` gives points, radius and bounds with y up,
 * `gridPoints` moves the points into a job's top-down grid, and `rasterizeCoverage` stamps soft
 * discs along the line through them. The rasteriser first lists the dabs that matter and adds up
 * their cost, and draws only afterwards.
 */
#include "engine/retouch/StrokeGeometry.hpp"

#include <algorithm>
#include <cmath>

namespace kv {

namespace {

constexpr double kFarNormalised = 1e6;
constexpr double kMaxRadius = 1e9;
constexpr double kVisitBudget = double(1 << 30);

// Stamps one disc: full coverage up to radius f, then a linear fade of width e down to zero at P.
// The grid is borrowed and must outlive the Dabber; the const `dab` still writes to it.
struct Dabber {
  int width, height;
  double P, f, e;
  std::vector<uint8_t>& grid;

  // The dab's disc reaches no pixel centre of the grid.
  bool outside(double cx, double cy) const {
    return cx + P < 0 || cx - P > width || cy + P < 0 || cy - P > height;
  }
  // The dab's full inner disc holds every pixel centre of the grid.
  bool coversAll(double cx, double cy) const {
    // The farthest pixel centre is a corner one, so the larger distance on each axis is enough:
    // width 10 and cx = 2 give max(1.5, 7.5) = 7.5.
    const double dx = std::max(std::fabs(cx - 0.5), std::fabs(cx - (width - 0.5)));
    const double dy = std::max(std::fabs(cy - 0.5), std::fabs(cy - (height - 0.5)));
    return dx * dx + dy * dy <= f * f;
  }
  double visits() const {
    const double side = 2 * P + 2;
    return std::min(side * side, double(width) * double(height));
  }
  void dab(double cx, double cy) const {
    const long i0 = std::max(long(std::floor(cy - P)), 0L), i1 = std::min(long(std::ceil(cy + P)), long(height) - 1);
    const long j0 = std::max(long(std::floor(cx - P)), 0L), j1 = std::min(long(std::ceil(cx + P)), long(width) - 1);
    for (long i = i0; i <= i1; ++i) {
      const double dy = double(i) + 0.5 - cy;
      uint8_t* row = grid.data() + size_t(i) * size_t(width);
      for (long j = j0; j <= j1; ++j) {
        const double dx = double(j) + 0.5 - cx;
        const double d = std::sqrt(dx * dx + dy * dy);
        if (d > P) continue;
        // With P = 10, f = 6 and e = 4, a centre at distance 8 gets 127.5, rounded to 128. Taking
        // the maximum keeps overlapping dabs from adding up.
        const double v = d <= f ? 255.0 : std::round(std::clamp((P - d) / e * 255.0, 0.0, 255.0));
        row[j] = std::max(row[j], uint8_t(v));
      }
    }
  }
};

// The parameter range [t0, t1] ⊂ [0, 1] of a + t·(b − a) inside the rectangle; false when it misses.
bool clipSegment(StrokePoint a, StrokePoint b, double x0, double y0, double x1, double y1, double& t0, double& t1) {
  t0 = 0, t1 = 1;
  const double d[2] = {b.x - a.x, b.y - a.y}, p[2] = {a.x, a.y}, lo[2] = {x0, y0}, hi[2] = {x1, y1};
  for (int k = 0; k < 2; ++k) {
    // An axis without movement would divide by zero; there the position alone decides.
    if (d[k] == 0) {
      if (p[k] < lo[k] || p[k] > hi[k]) return false;
      continue;
    }
    // From x = -10 to 30 against 0 to 20 this gives 0.25 and 0.75; a segment running the other way
    // yields them reversed, hence the swap.
    double ta = (lo[k] - p[k]) / d[k], tb = (hi[k] - p[k]) / d[k];
    if (ta > tb) std::swap(ta, tb);
    t0 = std::max(t0, ta);
    t1 = std::min(t1, tb);
  }
  return t0 <= t1;
}

}  // namespace

std::optional<StrokeGeometry> strokeGeometry(const HealStroke& stroke, const img::Rect& extent) {
  // The negated comparisons also reject NaN sizes.
  if (!(extent.width > 2) || !(extent.height > 2) || extent.isInfinite()) return std::nullopt;
  if (!std::isfinite(stroke.size)) return std::nullopt;
  StrokeGeometry g;
  for (const auto& p : stroke.points) {
    if (p.size() < 2 || !std::isfinite(p[0]) || !std::isfinite(p[1])) continue;
    const double u = std::clamp(p[0], -kFarNormalised, kFarNormalised);
    const double v = std::clamp(p[1], -kFarNormalised, kFarNormalised);
    // Normalised v runs downward while image y runs up: v = 0.25 in a height of 100 lands 75 above
    // minY.
    g.points.push_back({extent.minX() + u * extent.width, extent.minY() + (1 - v) * extent.height});
  }
  if (g.points.empty()) return std::nullopt;
  // Size is the diameter as a share of the image width: 0.01 of 4000 gives radius 20. Zero or
  // negative sizes end at 0.75.
  g.radius = std::min(std::max(stroke.size * extent.width * 0.5, 0.75), kMaxRadius);
  double x0 = g.points[0].x, x1 = x0, y0 = g.points[0].y, y1 = y0;
  for (const auto& p : g.points) {
    x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  }
  g.bounds = {x0 - g.radius, y0 - g.radius, x1 - x0 + 2 * g.radius, y1 - y0 + 2 * g.radius};
  return g;
}

std::vector<StrokePoint> gridPoints(const StrokeGeometry& g, double scale, const img::Rect& region) {
  std::vector<StrokePoint> out;
  out.reserve(g.points.size());
  // The region must already be in scaled coordinates: with scale 0.5, minX 100 and maxY 300, the
  // point (240, 500) becomes (20, 50).
  for (const auto& p : g.points) out.push_back({p.x * scale - region.minX(), region.maxY() - p.y * scale});
  return out;
}

std::optional<std::vector<uint8_t>> rasterizeCoverage(int width, int height, const std::vector<StrokePoint>& points,
                                                      double radius, double hardness) {
  if (width <= 0 || height <= 0) return std::vector<uint8_t>{};
  std::vector<uint8_t> grid(size_t(width) * size_t(height), 0);
  if (points.empty() || !(radius > 0)) return grid;
  const double f = radius * std::clamp(hardness, 0.0, 1.0);
  // The floor of 0.001 keeps the fade width above zero when hardness 1 makes both radii equal.
  const Dabber d{width, height, radius, f, std::max(radius - f, 0.001), grid};
  const double spacing = std::max(0.25 * radius, 0.5);
  // Dab centres that can reach a pixel centre lie in the grid grown by the radius.
  const double gx0 = -radius - 1, gy0 = -radius - 1, gx1 = width + radius + 1, gy1 = height + radius + 1;
  // Steps first to last, out of n, on the segment ending at point `segment`; n = 0 marks the lone
  // dab at the first point, which the segments omit because they start at step 1.
  struct Run {
    size_t segment;
    long first, last, n;
  };
  std::vector<Run> runs;
  double visits = 0;
  auto fullGrid = [&] {
    std::fill(grid.begin(), grid.end(), uint8_t(255));
    return grid;
  };
  if (!d.outside(points[0].x, points[0].y)) {
    if (d.coversAll(points[0].x, points[0].y)) return fullGrid();
    runs.push_back({0, 0, 0, 0});
    visits += d.visits();
  }
  for (size_t k = 1; k < points.size(); ++k) {
    const StrokePoint a = points[k - 1], b = points[k];
    const double length = std::hypot(b.x - a.x, b.y - a.y);
    // Length 23 at spacing 5 makes 5 steps. The upper cap keeps the cast in range, and the minimum
    // of 1 still gives a repeated point its dab.
    const long n = std::max(long(std::min(std::ceil(length / spacing), 9e15)), 1L);
    double t0, t1;
    if (!clipSegment(a, b, gx0, gy0, gx1, gy1, t0, t1)) continue;
    const long first = std::max(1L, long(std::floor(t0 * double(n)))), last = std::min(n, long(std::ceil(t1 * double(n))));
    if (last < first) continue;
    runs.push_back({k, first, last, n});
    visits += double(last - first + 1) * d.visits();
    // Checked before any dab is drawn, so an over-budget stroke costs no drawing time; `makeJob`
    // turns the empty result into an error.
    if (visits > kVisitBudget) return std::nullopt;
  }
  for (const Run& r : runs) {
    if (r.n == 0) {
      d.dab(points[0].x, points[0].y);
      continue;
    }
    const StrokePoint a = points[r.segment - 1], b = points[r.segment];
    for (long i = r.first; i <= r.last; ++i) {
      const double t = double(i) / double(r.n);
      const double cx = a.x + (b.x - a.x) * t, cy = a.y + (b.y - a.y) * t;
      // The clip box has a margin and the step range is rounded outward, so some dabs still miss
      // the grid.
      if (d.outside(cx, cy)) continue;
      if (d.coversAll(cx, cy)) return fullGrid();
      d.dab(cx, cy);
    }
  }
  return grid;
}

}  // namespace kv
