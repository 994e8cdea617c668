/*
 * Works out how far a lens profile moves pixels. The profile becomes uniforms and three channel
 * terms, the extent becomes a frame with radii in units of the half short side, and stepped
 * searches from centre to corner then find the scale and displacement. The warp margin is built
 * from those results, so it has to be computed last.
 */
#include "engine/decode/lens/LensGeometry.hpp"

#include <algorithm>
#include <variant>

namespace kv {

namespace {
constexpr int kRadiusSteps = 4096;
}

LensDistortionUniforms lensDistortionUniforms(const LensDistortionModel& model) {
  if (const auto* pt = std::get_if<LensDistortionPTLens>(&model)) return {1.0f, pt->a, pt->b, pt->c};
  return {0.0f, std::get<LensDistortionPoly3>(model).k1, 0.0f, 0.0f};
}

std::array<LensChannelTCA, 3> lensChannelTCAs(const LensTCA& tca) {
  // Green is the reference channel: with b and c at 0 and v at 1 it has no fringe of its own, and
  // red and blue are described relative to it.
  return {LensChannelTCA{tca.redB, tca.redC, tca.redV}, LensChannelTCA{0.0f, 0.0f, 1.0f},
          LensChannelTCA{tca.blueB, tca.blueC, tca.blueV}};
}

std::optional<LensFrame> lensFrame(const img::Rect& extent) {
  if (extent.isEmpty() || extent.isInfinite() || !std::isfinite(extent.x) || !std::isfinite(extent.y) ||
      !std::isfinite(extent.width) || !std::isfinite(extent.height))
    return std::nullopt;
  const float w = float(extent.width), h = float(extent.height);
  LensFrame f;
  f.cx = float(extent.midX());
  f.cy = float(extent.midY());
  f.halfShort = std::min(w, h) / 2.0f;
  f.halfDiagonal = std::hypot(w, h) / 2.0f;
  // A 6000 x 4000 extent has a half short side of 2000 and a half diagonal of about 3606, so its
  // corner lies at about 1.803. The floor of 1 avoids dividing by a tiny side.
  f.rCorner = std::hypot(w / 2.0f, h / 2.0f) / std::max(f.halfShort, 1.0f);
  return f;
}

float lensChannelScale(const LensDistortionUniforms& d, const LensChannelTCA& t, float rCorner) {
  float m = std::fabs(t.v);
  // Starts at 1 because the ratio below divides by the radius; |v| above stands in for the centre.
  for (int n = 1; n <= kRadiusSteps; ++n) {
    const float rn = rCorner * float(n) / float(kRadiusSteps);
    m = std::max(m, std::fabs(lensChannelRadius(d, t, rn) / rn));
  }
  return m > 1.0f ? 1.001f * m : 1.0f;
}

float lensOutputScale(const LensDistortionUniforms& d, const std::array<LensChannelTCA, 3>& channels,
                      float rCorner) {
  float s = 1.0f;
  for (const auto& t : channels) s = std::max(s, lensChannelScale(d, t, rCorner));
  return s;
}

float lensLargestDisplacement(const LensDistortionUniforms& d, const LensChannelTCA& t, float rCorner) {
  float largest = 0.0f;
  for (int i = 0; i <= kRadiusSteps; ++i) {
    const float ri = rCorner * float(i) / float(kRadiusSteps);
    largest = std::max(largest, std::fabs(lensChannelRadius(d, t, ri) - ri));
  }
  return largest;
}

// With scale 1 and no displacement, a half short side of 2000 still gives 0 + 2000 * 0.0005 + 8 =
// 9 pixels, room for rounding and for the sampler's neighbours.
float lensWarpMargin(const LensFrame& frame, float outputScale, float largestDisplacement) {
  // The kernel measures radii in max(halfShort, 1), so the margin does too.
  return frame.halfDiagonal * (1.0f - 1.0f / outputScale) +
         std::max(frame.halfShort, 1.0f) * (largestDisplacement + 0.0005f) + 8.0f;
}

}  // namespace kv
