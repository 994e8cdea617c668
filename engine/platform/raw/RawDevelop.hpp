// The last step of a RAW decode: LibRaw's processed 16-bit image (four channels per pixel) cropped,
// turned upright by an EXIF orientation and converted by a matrix into float or half-float RGBA.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/platform/image/Bitmap.hpp"
#include "engine/platform/raw/RawColor.hpp"

namespace kv::raw {

struct DevelopSource {
  const uint16_t (*pixels)[4] = nullptr;  // rows top first, `width` pixels each
  int width = 0, height = 0;
  int cropX = 0, cropY = 0, cropWidth = 0, cropHeight = 0;  // inside width × height
};

// Sides after turning by an EXIF code (5 to 8 swap them).
bool orientationSwapsSides(int exifOrientation);

// Nothing when the crop does not fit, the format is neither RGBAh nor RGBAf, or allocation fails.
// `exifOrientation` outside 1..8 counts as 1.
std::optional<img::Bitmap> developBitmap(const DevelopSource& src, int exifOrientation,
                                         const RawToWorking& m, img::PixelFormat format,
                                         const color::ColorSpacePtr& space);

}  // namespace kv::raw
