// The Lanczos kernel of both resamplers of this folder (the lazy scale node and the 16-bit bitmap
// downscale): a = 3, support ±3.
#pragma once

#include <cmath>

namespace kv::img {

inline double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = M_PI * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

}  // namespace kv::img
