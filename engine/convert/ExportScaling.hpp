// What negative and positive exports share: the pixel cap of the output-size option and the
// export colour space.
#pragma once

#include "engine/platform/color/ColorSpace.hpp"
#include "engine/platform/image/Image.hpp"

namespace kv {

// Option 0 full size, 1 at most 20 MP, 2 at most 8 MP (Lanczos, aspect kept, origin at 0). The
// filter reads the edge pixels repeated, so the frame's border keeps its colour and stays opaque.
img::Image scaleForExport(const img::Image& image, int option);
// The image over every pixel its extent touches, pixels it only partly covers taking their inside
// neighbour's value: a fractional extent (a straightened frame) exports opaque to its last row.
img::Image wholePixels(const img::Image& image);
// Option 0 sRGB, 1 Display P3, 2 Adobe RGB (1998).
color::ColorSpacePtr exportColorSpace(int option);

}  // namespace kv
