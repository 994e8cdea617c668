// The negativeToPositive colour kernel: a linear scan of a negative in the working space in, the
// positive with every global edit out, in one pass. Applied with the list of
// negativeKernelArgList (the image, then the 108 values); a list that does not fit gives no image.
#pragma once

#include <optional>

#include "engine/platform/image/Image.hpp"

namespace kv {

inline constexpr const char* kNegativeKernelName = "negativeToPositive";

// Compiled once by the shared pipeline; nothing when compiling fails.
std::optional<img::ColorKernel> compileNegativeKernel();

}  // namespace kv
