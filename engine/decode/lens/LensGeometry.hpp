// The radial maths of a built-in lens profile, shared by the warp kernel and by the searches that
// size its output scale and its region of interest. All in 32-bit floats, as the kernels compute.
#pragma once

#include <array>
#include <cmath>
#include <optional>

#include "engine/decode/lens/LensProfile.hpp"
#include "engine/platform/image/Rect.hpp"

namespace kv {

// The distortion as the warp kernel takes it: model 1 is ptlens (a, b, c), 0 is poly3 (k1, 0, 0).
struct LensDistortionUniforms {
  float model = 0, p0 = 0, p1 = 0, p2 = 0;
};
// One channel's TCA polynomial; green is (0, 0, 1).
struct LensChannelTCA {
  float b = 0, c = 0, v = 1;
};

LensDistortionUniforms lensDistortionUniforms(const LensDistortionModel& model);
// Red, green, blue.
std::array<LensChannelTCA, 3> lensChannelTCAs(const LensTCA& tca);

inline float lensDistortedRadius(const LensDistortionUniforms& d, float r) {
  if (d.model < 0.5f) return r * (1.0f - d.p0 + d.p0 * r * r);
  return r * (d.p0 * r * r * r + d.p1 * r * r + d.p2 * r + 1.0f - d.p0 - d.p1 - d.p2);
}
inline float lensChannelRadius(const LensDistortionUniforms& d, const LensChannelTCA& t, float r) {
  const float rd = lensDistortedRadius(d, r);
  return rd * (t.b * rd * rd + t.c * rd + t.v);
}

// Centre, half short side, half diagonal and the corner's radius in units of the half short side.
struct LensFrame {
  float cx = 0, cy = 0, halfShort = 0, halfDiagonal = 0, rCorner = 0;
};
// Nothing for an empty or infinite extent.
std::optional<LensFrame> lensFrame(const img::Rect& extent);

// 1.001 times the largest magnification |rc(r) / r| (or |v|) up to the corner, when above 1; else 1.
float lensChannelScale(const LensDistortionUniforms& d, const LensChannelTCA& t, float rCorner);
// The largest channel scale: dividing by it keeps every warped channel covering the frame.
float lensOutputScale(const LensDistortionUniforms& d, const std::array<LensChannelTCA, 3>& channels,
                      float rCorner);
// The largest |rc(r) - r| from the centre to the corner, in units of the half short side.
float lensLargestDisplacement(const LensDistortionUniforms& d, const LensChannelTCA& t, float rCorner);
// How far (pixels) a destination pixel's source can lie from it.
float lensWarpMargin(const LensFrame& frame, float outputScale, float largestDisplacement);

}  // namespace kv
