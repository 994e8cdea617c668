// Real-valued rectangles in pixel coordinates, origin at the bottom left.
// An infinite rectangle stands for the extent of a clamped (edge-extended) image.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

namespace kv::img {

// A rectangle from its low corner; the low edges belong to it and the high edges do not, so
// neighbours that share an edge share no point.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;

  static constexpr double kHuge = 1.0e30;
  // Centred on the origin, with edges at ±5e29. These are ordinary finite numbers, so edge
  // arithmetic yields no inf or NaN.
  static Rect infinite() { return {-kHuge / 2, -kHuge / 2, kHuge, kHuge}; }
  static Rect null() { return {}; }

  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }

  // One huge side is enough for the whole rectangle to count as infinite, and the methods below
  // then leave it unmoved and unshrunk.
  bool isInfinite() const { return width >= kHuge / 2 || height >= kHuge / 2; }
  // Written as a negated comparison so that a NaN size counts as empty too.
  bool isEmpty() const { return !(width > 0) || !(height > 0); }

  Rect intersection(const Rect& o) const {
    const double x0 = std::max(minX(), o.minX()), y0 = std::max(minY(), o.minY());
    const double x1 = std::min(maxX(), o.maxX()), y1 = std::min(maxY(), o.maxY());
    if (!(x1 > x0) || !(y1 > y0)) return null();
    // Two infinite rectangles give the standard infinite one. If just one is infinite, the finite
    // one's edges win above.
    if (isInfinite() && o.isInfinite()) return infinite();
    return {x0, y0, x1 - x0, y1 - y0};
  }
  Rect unionWith(const Rect& o) const {
    // An empty rectangle must not take part: null sits at the origin and would stretch the union
    // of, say, {10, 10, 5, 5} down to 0.
    if (isEmpty()) return o;
    if (o.isEmpty()) return *this;
    if (isInfinite() || o.isInfinite()) return infinite();
    const double x0 = std::min(minX(), o.minX()), y0 = std::min(minY(), o.minY());
    const double x1 = std::max(maxX(), o.maxX()), y1 = std::max(maxY(), o.maxY());
    return {x0, y0, x1 - x0, y1 - y0};
  }
  // Negative amounts enlarge. Shrinking to nothing gives null rather than a negative size: {0, 0,
  // 10, 10} inset by 5 has width 0.
  Rect insetBy(double dx, double dy) const {
    if (isInfinite()) return *this;
    Rect r{x + dx, y + dy, width - 2 * dx, height - 2 * dy};
    return r.isEmpty() ? null() : r;
  }
  Rect offsetBy(double dx, double dy) const {
    return isInfinite() ? *this : Rect{x + dx, y + dy, width, height};
  }
  // The smallest rectangle with whole-pixel edges that holds this one.
  Rect integral() const {
    if (isInfinite() || isEmpty()) return *this;
    // The small slack absorbs rounding errors in the edges, so a maxX of 5.0000000004 ends at 5
    // instead of taking in another column.
    const double x0 = std::floor(minX() + 1e-9), y0 = std::floor(minY() + 1e-9);
    const double x1 = std::ceil(maxX() - 1e-9), y1 = std::ceil(maxY() - 1e-9);
    return {x0, y0, std::max(0.0, x1 - x0), std::max(0.0, y1 - y0)};
  }
  bool contains(double px, double py) const {
    return px >= minX() && px < maxX() && py >= minY() && py < maxY();
  }
  bool operator==(const Rect&) const = default;
};

// A whole-pixel rectangle: what tiles and buffers are made of.
struct IRect {
  long x = 0, y = 0, width = 0, height = 0;
  bool isEmpty() const { return width <= 0 || height <= 0; }
  Rect toRect() const { return {double(x), double(y), double(width), double(height)}; }
  IRect intersection(const IRect& o) const {
    const long x0 = std::max(x, o.x), y0 = std::max(y, o.y);
    const long x1 = std::min(x + width, o.x + o.width), y1 = std::min(y + height, o.y + o.height);
    // No overlap gives the all-zero rectangle, so empty results compare equal.
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
  }
  bool operator==(const IRect&) const = default;
};

// Whole pixels covering r, limited to a sane range so an infinite extent never reaches a buffer size.
inline IRect coveringPixels(const Rect& r) {
  if (r.isEmpty()) return {};
  constexpr double lim = 1 << 30;
  // Edges are clamped as doubles before the conversion to long, where a huge value would be
  // undefined. An x range of -0.2 to 2.5 gives -1 and 3, so width 4.
  const double x0 = std::clamp(std::floor(r.minX() + 1e-9), -lim, lim);
  const double y0 = std::clamp(std::floor(r.minY() + 1e-9), -lim, lim);
  const double x1 = std::clamp(std::ceil(r.maxX() - 1e-9), -lim, lim);
  const double y1 = std::clamp(std::ceil(r.maxY() - 1e-9), -lim, lim);
  // A rectangle wholly beyond the limit has both edges clamped to the same value and comes out
  // empty.
  if (x1 <= x0 || y1 <= y0) return {};
  return {long(x0), long(y0), long(x1 - x0), long(y1 - y0)};
}

}  // namespace kv::img
