// The `repairDust` general kernel: (sampler source, sampler defectMask, float patchDistance,
// float amount) → RGBA. Each masked pixel becomes the mean of the two samples `patchDistance` away
// along the smoother axis, mixed in by the mask's coverage times `amount`. The mask is a grey image
// (an 8-bit single-channel bitmap); its red channel is the coverage.
#pragma once

#include <optional>

#include "engine/platform/image/Image.hpp"

namespace kv {

// Compiled once per process; absent when compilation failed.
const std::optional<img::GeneralKernel>& repairDustKernel();

// Source (index 0): the destination grown by patchDistance, within the source extent; mask: the
// destination itself.
img::RegionOfInterest repairDustRegionOfInterest(float patchDistance, img::Rect sourceExtent);

// One destination pixel; `src`, `left`, `right`, `down`, `up` are RGBA samples.
inline img::Vec4 repairDustPixel(img::Vec4 src, float mask, float amount, img::Vec4 left, img::Vec4 right,
                                 img::Vec4 down, img::Vec4 up) {
  float coverage = mask * amount;
  coverage = coverage < 0.0f ? 0.0f : (coverage > 1.0f ? 1.0f : coverage);
  if (coverage <= 0.0001f) return src;
  auto abs = [](float v) { return v < 0.0f ? -v : v; };
  const float horizontal = 0.2126f * abs(left.x - right.x) + 0.7152f * abs(left.y - right.y) +
                           0.0722f * abs(left.z - right.z);
  const float vertical = 0.2126f * abs(down.x - up.x) + 0.7152f * abs(down.y - up.y) + 0.0722f * abs(down.z - up.z);
  const bool alongX = horizontal <= vertical;
  const img::Vec4 a = alongX ? left : down, b = alongX ? right : up;
  const float rr = (a.x + b.x) * 0.5f, rg = (a.y + b.y) * 0.5f, rb = (a.z + b.z) * 0.5f;
  return {src.x + (rr - src.x) * coverage, src.y + (rg - src.y) * coverage, src.z + (rb - src.z) * coverage,
          src.w};
}

}  // namespace kv
