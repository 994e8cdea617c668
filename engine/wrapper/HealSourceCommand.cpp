/*
 * Proposes where a heal stroke should take its pixels from, searching the interactive image with
 * the given retouching already applied.
 */
#include <chrono>
#include <cmath>

#include "engine/wrapper/Engine.hpp"

namespace kv {

namespace {

double roundedTo5(double v) { return std::round(v * 100000.0) / 100000.0; }

}  // namespace

HealSourceResult Engine::healSource(const HealSourceParams& p) {
  const LoadedNegative& negative = loaded(p.handle);
  const auto start = std::chrono::steady_clock::now();
  const img::Image base = retoucher.apply(negative.interactiveImage, p.retouch, p.handle, "interactive");
  const img::Rect e = base.extent();
  HealSourceResult r;
  if (const auto g = Retoucher::geometry(p.stroke, e)) {
    std::optional<StrokePoint> avoid;
    // Points travel as fractions with y downwards, while the search uses pixels with y negated:
    // {0.25, 0.5} on 2000 x 1000 becomes (500, -500), and a found point is converted back the same
    // way.
    if (p.avoid && p.avoid->size() >= 2) avoid = StrokePoint{(*p.avoid)[0] * e.width, -(*p.avoid)[1] * e.height};
    if (const auto found = retoucher.findHealSource(base, *g, avoid))
      r.source = std::vector<double>{roundedTo5(found->x / e.width), roundedTo5(-found->y / e.height)};
  }
  r.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return r;
}

}  // namespace kv
