// The radial maths of a built-in lens profile: its warp uniforms, and the searches that size the
// warp's output scale and its region of interest. All in 32-bit floats, as the kernels compute.
#pragma once

#include <array>
#include <cmath>
#include <optional>

#include "engine/decode/lens/LensProfile.hpp"
#include "engine/pipeline/lens/LensRadius.hpp"
#include "engine/platform/image/Rect.hpp"

namespace kv {

LensDistortionUniforms lensDistortionUniforms(const LensDistortionModel& model);
// Red, green, blue.
std::array<LensChannelTCA, 3> lensChannelTCAs(const LensTCA& tca);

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
