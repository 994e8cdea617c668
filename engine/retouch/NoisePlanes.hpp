// Planes of logs that the denoise kernels read many times: made once per region, one float per
// pixel, rows bottom first, over the region of the sampler they come from.
#pragma once

#include <algorithm>
#include <cmath>

#include "engine/platform/image/Image.hpp"
#include "engine/platform/image/Node.hpp"
#include "engine/retouch/NoiseKernelMath.hpp"

namespace kv::noise {

// A plane over `region`; `data` is region.width × region.height floats.
struct Plane {
  const float* data;
  img::IRect region;
  // The row of pixel y, shifted so that [x] is pixel x.
  const float* row(long y) const { return data + (y - region.y) * region.width - region.x; }
  // Bilinear at a point with pixel centres at .5, edges repeated.
  float sample(double x, double y) const {
    double fx = x - 0.5 - double(region.x), fy = y - 0.5 - double(region.y);
    fx = std::fmin(std::fmax(fx, 0.0), double(region.width - 1));
    fy = std::fmin(std::fmax(fy, 0.0), double(region.height - 1));
    const long ix = std::min(long(fx), region.width - 2 < 0 ? 0 : region.width - 2);
    const long iy = std::min(long(fy), region.height - 2 < 0 ? 0 : region.height - 2);
    const float wx = float(fx - double(ix)), wy = float(fy - double(iy));
    const long nx = region.width > 1 ? 1 : 0, ny = region.height > 1 ? region.width : 0;
    const float* p = data + iy * region.width + ix;
    const float top = p[0] + (p[nx] - p[0]) * wx, bot = p[ny] + (p[ny + nx] - p[ny]) * wx;
    return top + (bot - top) * wy;
  }
};

// `count` working arrays of `n` floats for one row, carved from one per-thread block.
class RowArrays {
 public:
  RowArrays(long n, int count) : n_(size_t(n)), block_(size_t(n) * size_t(count)) {}
  float* operator[](int i) const { return block_.data() + size_t(i) * n_; }

 private:
  size_t n_;
  img::Scratch block_;
};

// The level (mean of the three logs) of every pixel of the sampler's region into `out`.
void levelPlane(const img::Sampler& s, float* out);
// The colour part (log minus level) of red and green; blue's is minus their sum.
void colourPlanes(const img::Sampler& s, float* red, float* green);

}  // namespace kv::noise
