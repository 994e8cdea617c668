// From a file path to decoded images. Camera RAW files go through the RAW filter (neutral
// rendering, upright once, lens correction by a built-in profile or a Sony file's own data); TIFF,
// PNG and JPEG through the image reader; a RAW file the filter cannot decode falls back to its
// largest embedded preview, with a warning. loadNegative adds the interactive image, the preview
// and the thumbnail. These are the pipeline's decoding operations, kept as free functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/decode/sources/LoadedNegative.hpp"
#include "engine/pipeline/ImagePipeline.hpp"
#include "engine/platform/image/Bitmap.hpp"
#include "engine/platform/image/Image.hpp"

namespace kv {

// Compared with the lower-cased extension.
bool isRawImageExtension(std::string_view extension);       // nef nrw arw sr2 srf cr2 cr3 crw 3fr fff raf dng
bool isStandardImageExtension(std::string_view extension);  // tif tiff png jpg jpeg
// The RAW family's name in the embedded-preview warning ("NEF / NRW", …, "DNG" for the rest).
const char* rawFamilyName(std::string_view extension);
std::string embeddedPreviewWarning(std::string_view extension);

// DNG, 3FR and FFF files get at most this long side in their interactive image.
inline constexpr double kLargeRawInteractiveLimit = 1800;
inline constexpr double kThumbnailMaxDimension = 240;

struct DecodedSource {
  img::Image source;  // decoded, upright, lens-corrected
  std::optional<std::string> cameraModel;
  DecodeMode decodeMode = DecodeMode::standardImage;
  std::optional<std::string> warning;  // only on the embedded-preview road
  LensCorrectionSource correctionSource = LensCorrectionSource::none;
  std::optional<std::string> appliedProfileName;  // built-in profile's display name, or the Sony lens model
  bool isRenderedImage = false;                   // the extension is a standard image extension
  std::string extensionName;                      // lower-cased
  int appliedOrientation = 1;                     // EXIF code the stored pixels were turned by
};

// Throws PipelineError cannotOpen, unsupportedNikonNEF or unsupportedFujifilmRAF.
DecodedSource decodeSource(const ImagePipeline& pipeline, const std::string& path, bool lensCorrection);

// Throws what decodeSource throws, or PipelineError cannotRender when an image cannot be rendered
// (also for a previewMaxDimension that is not above 0). When a standard file's interactive image
// comes from the reader's reduced path, `image` is decoded on its first render, not here. Without
// `displays` the preview and the thumbnail are left empty (for callers that show neither).
LoadedNegative loadNegative(const ImagePipeline& pipeline, const std::string& path, bool lensCorrection,
                            double previewMaxDimension, bool displays = true);

// Scaled down (never up) to maxDimension on the long side with the default (bilinear) sampling,
// rendered once as RGBAh in the working space; origin 0, 0. Nothing when the render fails, the
// extent is empty or infinite, or maxDimension is not above 0 (the largest finite double: no scaling).
std::optional<img::Image> makeInteractiveImage(const ImagePipeline& pipeline, const img::Image& image,
                                               double maxDimension);

// RGBA8 in the display space, scaled down to maxDimension unless `full`; nothing when the render fails.
std::optional<img::Bitmap> makePreviewImage(const ImagePipeline& pipeline, const img::Image& image,
                                            double maxDimension, bool full);

// An 8- or 16-bit integer standard file larger than maxDimension, reduced by the reader's thumbnail
// path and turned upright, without decoding it whole where the codec allows; nothing otherwise.
std::optional<img::Image> fastStandardImage(const std::string& path, double maxDimension);

}  // namespace kv
