// How a heal stroke's fields turn into job parameters, shared by planning and job making.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "engine/platform/image/Rect.hpp"
#include "engine/protocol/RetouchRecords.hpp"
#include "engine/retouch/StrokeGeometry.hpp"

namespace kv {

// The stroke's fill mode; absent, and values outside the 32-bit range, fill like 0.
inline int32_t strokeMode(const HealStroke& s) {
  const int64_t m = s.mode.value_or(0);
  return (m < std::numeric_limits<int32_t>::min() || m > std::numeric_limits<int32_t>::max()) ? 0 : int32_t(m);
}

// The stroke's own source offset in image units (y up), when it carries two numbers.
inline std::optional<StrokePoint> strokeSourceOffset(const HealStroke& s, const img::Rect& extent) {
  if (!s.source || s.source->size() < 2) return std::nullopt;
  const double dx = (*s.source)[0] * extent.width, dy = -(*s.source)[1] * extent.height;
  if (!std::isfinite(dx) || !std::isfinite(dy)) return std::nullopt;
  return StrokePoint{dx, dy};
}

inline double strokeMargin(bool sourced, double radius) { return sourced ? 6.0 : std::max(3 * radius, 24.0) + 8; }

inline float clampedUnit(const std::optional<double>& v, double absent) {
  return float(std::clamp(v.value_or(absent), 0.0, 1.0));
}

// points.count · 7919 + the integer part of size · 1,000,000, in 64-bit wrap-around arithmetic.
inline uint64_t strokeSeed(const HealStroke& s) {
  const double scaled = std::clamp(s.size * 1e6, -9.2e18, 9.2e18);
  return uint64_t(s.points.size()) * 7919u + uint64_t(int64_t(std::isfinite(scaled) ? scaled : 0.0));
}

}  // namespace kv
