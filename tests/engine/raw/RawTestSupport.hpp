// Shared helpers of the RAW tests: the engine's working space and pixel reads.
#pragma once

#include <array>

#include "engine/platform/color/ColorSpace.hpp"
#include "engine/platform/image/Bitmap.hpp"
#include "engine/platform/image/Half.hpp"

namespace kv::test {

// Linear ProPhoto, D50, as the engine's working space is made.
inline const color::ColorSpacePtr& proPhoto() {
  static const color::ColorSpacePtr cs = color::ColorSpace::calibratedRGB(
      {0.9642, 1.0, 0.8249}, {1.0, 1.0, 1.0},
      {0.7976749, 0.1351917, 0.0313534, 0.2880402, 0.7118741, 0.0000857, 0.0, 0.0, 0.82521},
      "Linear ProPhoto RGB");
  return cs;
}

inline std::array<float, 4> pixelAt(const img::Bitmap& b, int x, int y) {
  std::array<float, 4> p{};
  for (int c = 0; c < 4; ++c)
    p[c] = b.format == img::PixelFormat::RGBAh ? img::halfToFloat(b.rowAs<uint16_t>(y)[4 * x + c])
                                               : b.rowAs<float>(y)[4 * x + c];
  return p;
}

}  // namespace kv::test
