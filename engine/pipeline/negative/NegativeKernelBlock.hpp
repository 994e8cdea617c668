// Runs negativeToPositive over a row of RGBA pixels (in place allowed), in blocks held as planes
// so that each selected step is one vectorised loop.
#pragma once

#include "engine/pipeline/negative/NegativeKernelUniforms.hpp"

namespace kv {

// (x, y): centre of the first destination pixel; the i-th is at (x + i, y).
void negativeToPositiveRow(const NegativeUniforms& u, const float* in, float* out, long count, double x, double y);

}  // namespace kv
