// The last step of a RAW decode: LibRaw's processed 16-bit image (four channels per pixel) cropped,
// turned upright by an EXIF orientation and converted by a matrix into float or half-float RGBA.
#pragma once

#include <cstdint>
#include <memory>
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

// Whether developInPlace can take this orientation and format.
bool developsInPlace(int exifOrientation, img::PixelFormat format);

// The same pixels as developBitmap, written over the source: an RGBAh pixel takes the eight bytes
// of LibRaw's four 16-bit channels, and orientations 1 to 4 keep the crop's place, so the 24 MP
// image needs no second buffer nor the first touch of one. The bitmap's rows lie `src.width`
// pixels apart inside `pixels`; it keeps `owner`, which keeps the pixels. Nothing when
// developsInPlace says no or the crop does not fit.
std::optional<img::Bitmap> developInPlace(uint16_t (*pixels)[4], const DevelopSource& src, int exifOrientation,
                                          const RawToWorking& m, const color::ColorSpacePtr& space,
                                          std::shared_ptr<void> owner);

}  // namespace kv::raw
