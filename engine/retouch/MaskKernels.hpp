// The per-pixel mask kernels: analytic shapes, the lightness band, the colour match, combining
// components and the tinted overlay. Each is made once per process; none when it cannot be made.
#pragma once

#include <optional>

#include "engine/platform/image/Image.hpp"

namespace kv {

// (vec2 c, vec2 r, vec2 rot = (cos φ, sin φ), float e0): 1 inside the inner ellipse, 0 beyond r.
const std::optional<img::ColorKernel>& maskRadialKernel();
// (vec2 a, vec2 b): 1 on a's side, 0 beyond b.
const std::optional<img::ColorKernel>& maskLinearKernel();
// (sample s, vec3 p = (lo, hi, smooth)) over the L*/100 of linear ProPhoto.
const std::optional<img::ColorKernel>& maskLuminanceKernel();
// (sample s, vec4 q0 … q4 = (L, a, b, used), float tol) over OKLab distance.
const std::optional<img::ColorKernel>& maskColorKernel();
// (sample a, sample c, vec2 p = (op, invert)): add, subtract or intersect.
const std::optional<img::ColorKernel>& maskCombineKernel();
// (sample s, sample m, vec4 col): s mixed towards col.rgb by clamp(m.r)·col.a.
const std::optional<img::ColorKernel>& maskOverlayKernel();

inline float smoothstep(float e0, float e1, float x) {
  float t = (x - e0) / (e1 - e0);
  t = t < 0 ? 0 : (t > 1 ? 1 : t);
  return t * t * (3 - 2 * t);
}

// One combination step: the component c (inverted first when asked) added to, subtracted from or
// intersected with the accumulated mask A; op 0, 1 or 2.
inline float combineMaskValue(float A, float c, float op, bool invert) {
  const float x = invert ? 1 - c : c;
  return op < 0.5f ? (A > x ? A : x) : (op < 1.5f ? A * (1 - x) : A * x);
}

}  // namespace kv
