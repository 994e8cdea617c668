// Lets the compiler compute both sides of the selects of the vector maths; results are unchanged,
// and without it the loops stay scalar.
#pragma GCC optimize("no-trapping-math")

#include "engine/retouch/NoisePlanes.hpp"

namespace kv::noise {

namespace {

KV_KERNEL_CLONES
void levelRun(const float* p, long n, float* out) {
#pragma omp simd
  for (long i = 0; i < n; ++i) out[i] = level(p + 4 * i);
}

KV_KERNEL_CLONES
void colourRun(const float* p, long n, float* red, float* green) {
#pragma omp simd
  for (long i = 0; i < n; ++i) {
    const float r = logv(p[4 * i]), g = logv(p[4 * i + 1]), b = logv(p[4 * i + 2]);
    const float y = (r + g + b) * (1.0f / 3.0f);
    red[i] = r - y;
    green[i] = g - y;
  }
}

}  // namespace

void levelPlane(const img::Sampler& s, float* out) {
  const img::IRect g = s.region();
  if (g.isEmpty()) return;
  levelRun(s.pixel(g.x, g.y), g.width * g.height, out);
}

void colourPlanes(const img::Sampler& s, float* red, float* green) {
  const img::IRect g = s.region();
  if (g.isEmpty()) return;
  colourRun(s.pixel(g.x, g.y), g.width * g.height, red, green);
}

}  // namespace kv::noise
