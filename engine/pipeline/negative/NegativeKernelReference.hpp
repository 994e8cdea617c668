// A plain scalar transcription of negativeToPositive, reading its arguments as given for every
// pixel: slow, but written line by line after the kernel's maths. The tuned kernel is tested
// against it.
#pragma once

#include "engine/pipeline/negative/NegativeKernelArguments.hpp"

namespace kv {

// in, out: RGBA; (x, y) the destination pixel centre.
void negativeToPositiveReference(const NegativeKernelArguments& a, const float* in, double x, double y,
                                 float* out);

}  // namespace kv
