// A Gaussian blur whose cost per pixel does not grow with sigma, for wide soft masks.
#pragma once

#include "engine/platform/image/Image.hpp"

namespace kv::img::filters {

// Three box passes per axis whose widths match the variance of a Gaussian of standard deviation
// `sigma` (the bell shape within about 3 % of its peak); the extent grows by the cascade's reach
// (about 3σ). Narrow sigmas, where boxes are too coarse, use the exact separable Gaussian.
Image boxGaussianBlur(const Image& in, double sigma);

// The box widths (odd, ascending) of the cascade for `sigma`; exposed for tests.
void boxWidthsForSigma(double sigma, int widths[3]);

}  // namespace kv::img::filters
