// A Gaussian blur whose cost per pixel does not grow with sigma, for wide soft masks.
#pragma once

#include "engine/platform/image/Image.hpp"

namespace kv::img::filters {

// A recursive (third-order, forward and backward) Gaussian of standard deviation `sigma` along
// each axis: within about 5 % of the bell's peak (2 % from σ 25 on), constant work per pixel; the
// extent grows by 4σ.
// Narrow sigmas, where the recursion is coarse, use the exact separable Gaussian.
Image recursiveGaussianBlur(const Image& in, double sigma);

}  // namespace kv::img::filters
