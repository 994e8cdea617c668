// The lens warp's radial maths: where a channel's source lies along the radius, in 32-bit floats as
// the warp kernel computes it. Radii are in units of half the short side of the frame.
#pragma once

namespace kv {

// The distortion as the warp kernel takes it: model 1 is ptlens (a, b, c), 0 is poly3 (k1, 0, 0).
struct LensDistortionUniforms {
  float model = 0, p0 = 0, p1 = 0, p2 = 0;
};
// One channel's TCA polynomial; green is (0, 0, 1).
struct LensChannelTCA {
  float b = 0, c = 0, v = 1;
};

inline float lensDistortedRadius(const LensDistortionUniforms& d, float r) {
  if (d.model < 0.5f) return r * (1.0f - d.p0 + d.p0 * r * r);
  return r * (d.p0 * r * r * r + d.p1 * r * r + d.p2 * r + 1.0f - d.p0 - d.p1 - d.p2);
}
inline float lensChannelRadius(const LensDistortionUniforms& d, const LensChannelTCA& t, float r) {
  const float rd = lensDistortedRadius(d, r);
  return rd * (t.b * rd * rd + t.c * rd + t.v);
}

}  // namespace kv
