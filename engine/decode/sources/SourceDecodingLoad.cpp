#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/convert/ExportScaling.hpp"
#include "engine/decode/sources/SourceDecoding.hpp"
#include "engine/decode/sources/SourceDecodingDeferred.hpp"
#include "engine/decode/sources/SourceDecodingInternal.hpp"
#include "engine/platform/imageio/ImageReader.hpp"
#include "engine/protocol/PipelineError.hpp"

namespace kv {
namespace {

bool finiteExtent(const img::Rect& e) {
  return !e.isEmpty() && !e.isInfinite() && std::isfinite(e.x) && std::isfinite(e.y) && std::isfinite(e.width) &&
         std::isfinite(e.height);
}

// Uniformly scaled so the long side is `maxDimension`, when it is longer; nothing for an unusable
// extent or maximum.
std::optional<img::Image> fitted(const img::Image& image, double maxDimension) {
  const img::Rect e = image.extent();
  if (!finiteExtent(e) || !(maxDimension > 0)) return std::nullopt;
  const double longSide = std::max(e.width, e.height);
  // Over every pixel the (scaled) extent touches, the picture's border repeated: partly covered
  // edge pixels, and the bilinear samples next to them, never mix in the transparent outside.
  if (!(maxDimension < longSide)) return wholePixels(image);
  const double s = maxDimension / longSide;
  const img::Affine scale = img::Affine::scale(s, s);
  return image.clampedToExtent().transformed(scale).cropped(scale.apply(e).integral());
}

int bitsPerComponent(img::PixelFormat f) {
  switch (f) {
    case img::PixelFormat::RGBA8:
    case img::PixelFormat::R8: return 8;
    case img::PixelFormat::RGBAf:
    case img::PixelFormat::Rf: return 32;
    default: return 16;
  }
}

}  // namespace

std::optional<img::Image> makeInteractiveImage(const ImagePipeline& pipeline, const img::Image& image,
                                               double maxDimension) {
  const auto scaled = fitted(image, maxDimension);
  if (!scaled) return std::nullopt;
  const img::Rect r = scaled->extent().integral();
  if (!finiteExtent(r)) return std::nullopt;
  auto bitmap = pipeline.context->createBitmap(*scaled, r, img::PixelFormat::RGBAh, pipeline.workingColorSpace);
  if (!bitmap || bitmap->isEmpty()) return std::nullopt;
  return img::Image::fromBitmap(*bitmap);
}

std::optional<img::Bitmap> makePreviewImage(const ImagePipeline& pipeline, const img::Image& image,
                                            double maxDimension, bool full) {
  const auto scaled = full ? std::optional<img::Image>(wholePixels(image)) : fitted(image, maxDimension);
  if (!scaled) return std::nullopt;
  const img::Rect r = scaled->extent().integral();
  if (!finiteExtent(r)) return std::nullopt;
  auto bitmap = pipeline.context->createBitmap(*scaled, r, img::PixelFormat::RGBA8, pipeline.displayColorSpace);
  if (!bitmap || bitmap->isEmpty()) return std::nullopt;
  return bitmap;
}

std::optional<img::Image> fastStandardImage(const std::string& path, double maxDimension) {
  if (!(maxDimension >= 1) || !std::isfinite(maxDimension)) return std::nullopt;
  const auto source = imageio::ImageSource::open(path);
  if (!source) return std::nullopt;
  return fastStandardImage(*source, maxDimension);
}

std::optional<img::Image> fastStandardImage(const imageio::ImageSource& source, double maxDimension,
                                            std::optional<img::Bitmap>* fullScale) {
  if (!(maxDimension >= 1) || !std::isfinite(maxDimension)) return std::nullopt;
  const auto p = source.properties(0);
  if (!p || (p->depth != 8 && p->depth != 16) || p->isFloat || p->pixelWidth <= 0 || p->pixelHeight <= 0)
    return std::nullopt;
  if (!(maxDimension < std::max(p->pixelWidth, p->pixelHeight))) return std::nullopt;
  imageio::ThumbnailOptions options;
  options.createFromImageAlways = true;
  options.applyOrientation = true;
  options.maxPixelSize = std::ceil(maxDimension);
  const auto thumb = source.thumbnail(0, options, fullScale);
  if (!thumb || thumb->isEmpty() || !thumb->colorSpace || bitsPerComponent(thumb->format) < p->depth)
    return std::nullopt;
  return img::Image::fromBitmap(*thumb);
}

LoadedNegative loadNegative(const ImagePipeline& pipeline, const std::string& path, bool lensCorrection,
                            double previewMaxDimension, bool displays) {
  std::optional<imageio::ImageSource> opened;
  DecodedSource d = decodeSourceDeferring(pipeline, path, lensCorrection, true, &opened);

  double limit = previewMaxDimension;
  if ((d.extensionName == "dng" || d.extensionName == "3fr" || d.extensionName == "fff") &&
      limit > kLargeRawInteractiveLimit)
    limit = kLargeRawInteractiveLimit;

  std::optional<img::Image> reduced;
  std::optional<img::Bitmap> fullScale;
  if (d.isRenderedImage && d.correctionSource != LensCorrectionSource::embeddedLensfun)
    if (opened) reduced = fastStandardImage(*opened, limit, &fullScale);
  opened.reset();  // the file's bytes; the full image reads the file again when it is rendered
  // Where the reduced image was made from a full-size decode (most TIFF and PNG files, JPEGs too
  // large to shrink in the decoder), that decode is the full image: one decode per job.
  if (reduced && fullScale) provideDeferredDecode(d.source, std::move(*fullScale));
  fullScale.reset();
  // Without the reduced path the full pixels are needed now; a file that cannot give them fails
  // here as it would have in the decode.
  if (!reduced && deferredDecodeFailed(d.source)) throw standardRoadFailure(path, d.extensionName, d.cameraModel);
  auto interactive = makeInteractiveImage(pipeline, reduced ? *reduced : d.source, limit);
  if (!interactive) throw PipelineError::cannotRender();
  LoadedNegative n;
  if (displays) {
    auto preview = makePreviewImage(pipeline, *interactive, 0, true);
    if (!preview) throw PipelineError::cannotRender();
    auto thumbnail = makePreviewImage(pipeline, *interactive, kThumbnailMaxDimension, false);
    if (!thumbnail) throw PipelineError::cannotRender();
    n.preview = std::move(*preview);
    n.thumbnail = std::move(*thumbnail);
  }
  if (isDeferredImage(d.source)) n.pendingDecode = d.source;
  n.image = std::move(d.source);
  n.interactiveImage = std::move(*interactive);
  n.cameraModel = std::move(d.cameraModel);
  n.decodeMode = d.decodeMode;
  n.warning = std::move(d.warning);
  n.lensCorrectionSource = d.correctionSource;
  n.lensCorrectionSupported = d.correctionSource != LensCorrectionSource::none;
  n.lensProfileName = std::move(d.appliedProfileName);
  n.appliedOrientation = d.appliedOrientation;
  return n;
}

}  // namespace kv
