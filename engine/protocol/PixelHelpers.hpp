// Small routines many parts of the engine share: the engine-wide working colour space, contexts,
// reading a rectangle into floats, centre-patch means, percentiles and monochrome conversion.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "engine/platform/color/ColorSpace.hpp"
#include "engine/platform/image/Bitmap.hpp"
#include "engine/platform/image/Context.hpp"
#include "engine/platform/image/Image.hpp"

namespace kv {

// Linear ProPhoto (ROMM) with D50 white, made once.
const color::ColorSpacePtr& linearProPhotoColorSpace();

img::ContextPtr makeCIContext(color::ColorSpacePtr workingColorSpace = nullptr,
                              std::optional<img::PixelFormat> workingFormat = std::nullopt,
                              std::optional<bool> cacheIntermediates = std::nullopt);

// Four floats per pixel, rows top first; the rectangle's sides are truncated to whole pixels.
std::vector<float> renderFloatRGBA(const img::Image& image, const color::ColorSpacePtr& outSpace,
                                   const img::Rect& rect, const img::Context& context);

std::optional<std::array<double, 3>> centerPatchMean(const std::vector<float>& rgba, int width, int height);

// The index `percentile` reads from an ascending list of n values (n > 0): q·(n−1) truncated, held
// inside the list (a NaN q reads the first).
size_t percentileIndex(size_t n, double q);
float percentile(const std::vector<float>& ascending, double q);
double percentileDouble(const std::vector<double>& ascending, double q);

// The neutral grey of each pixel's linear-light luminance, in the image's own space (sRGB when it
// has none); nothing for an empty image.
std::optional<img::Bitmap> monochromeImage(const img::Bitmap& image);

}  // namespace kv
