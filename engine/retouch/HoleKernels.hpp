// The four colour kernels of film-hole whitening, each made once per process; absent when it
// cannot be made.
//
// holeScore (s, base, t0): m = smoothstep(t0, t0 + 0.18, median of max(s, 0) / base); (m, m, m, 1).
// holeSeed (m, photo, geom): m.r where the pixel lies outside the photo rectangle (left, bottom,
//   right, top, normalised to the rectangle geom = (x, y, width, height), origin bottom left), else 0.
// holeGate (m, k): m.r × clamp(k.r, 0, 1).
// holeMix (s, m): s.rgb mixed towards 1 by clamp(m.r, 0, 1); alpha kept.
#pragma once

#include <optional>

#include "engine/platform/image/Image.hpp"

namespace kv {

const std::optional<img::ColorKernel>& holeScoreKernel();
const std::optional<img::ColorKernel>& holeSeedKernel();
const std::optional<img::ColorKernel>& holeGateKernel();
const std::optional<img::ColorKernel>& holeMixKernel();

}  // namespace kv
