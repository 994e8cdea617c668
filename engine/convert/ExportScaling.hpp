// What negative and positive exports share: the pixel cap of the output-size option and the
// export colour space.
#pragma once

#include "engine/platform/color/ColorSpace.hpp"
#include "engine/platform/image/Image.hpp"

namespace kv {

// Option 0 full size, 1 at most 20 MP, 2 at most 8 MP (Lanczos, aspect kept, origin at 0).
img::Image scaleForExport(const img::Image& image, int option);
// Option 0 sRGB, 1 Display P3, 2 Adobe RGB (1998).
color::ColorSpacePtr exportColorSpace(int option);

}  // namespace kv
