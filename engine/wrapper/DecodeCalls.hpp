// The decoding services the handle commands use, on the shared pipeline.
#pragma once

#include <optional>
#include <string>

#include "engine/decode/camraw/CameraRaw.hpp"
#include "engine/decode/sources/LoadedNegative.hpp"
#include "engine/platform/image/Bitmap.hpp"
#include "engine/platform/image/Image.hpp"

namespace kv {

// With `displays` also the preview and the thumbnail bitmaps; without, they stay empty.
LoadedNegative decodeNegative(const std::string& path, bool lensCorrection, double previewMaxDimension,
                              bool displays = false);
img::Image decodeFullImage(const std::string& path, bool lensCorrection);
// The interactive image rendered into pixels, scaled to fit maxDimension (nothing on failure).
std::optional<img::Image> renderInteractive(const img::Image& image, double maxDimension);
// A camera-native decode as a negative: decoded by the RAW filter, no display images of its own.
LoadedNegative nativeNegative(const CameraRaw::NativeNegative& native);
// The display image of a render: fit into maxDimension unless `full`.
std::optional<img::Bitmap> displayImage(const img::Image& image, double maxDimension, bool full);

}  // namespace kv
