/*
 * Forwards decoding and display rendering to the shared image pipeline, so that the commands need
 * not pass it along, and repacks a camera-native decode as an ordinary negative.
 */
#include "engine/wrapper/DecodeCalls.hpp"

#include "engine/decode/sources/SourceDecoding.hpp"
#include "engine/pipeline/ImagePipeline.hpp"

namespace kv {

LoadedNegative decodeNegative(const std::string& path, bool lensCorrection, double previewMaxDimension,
                              bool displays) {
  return loadNegative(*ImagePipeline::shared(), path, lensCorrection, previewMaxDimension, displays);
}

img::Image decodeFullImage(const std::string& path, bool lensCorrection) {
  // Only the source image of the decode is kept.
  return decodeSource(*ImagePipeline::shared(), path, lensCorrection).source;
}

std::optional<img::Image> renderInteractive(const img::Image& image, double maxDimension) {
  return makeInteractiveImage(*ImagePipeline::shared(), image, maxDimension);
}

LoadedNegative nativeNegative(const CameraRaw::NativeNegative& n) {
  // Fields not assigned below keep their defaults, so the display bitmaps stay empty.
  LoadedNegative out;
  out.image = n.image;
  out.interactiveImage = n.interactiveImage;
  out.cameraModel = n.cameraModel;
  out.decodeMode = DecodeMode::appleRAW;
  out.warning = n.warning;
  out.lensCorrectionSupported = n.lensCorrectionSupported;
  // A source name that is not recognised counts as no lens correction instead of failing the
  // decode.
  out.lensCorrectionSource = lensCorrectionSourceFromName(n.lensCorrectionSource).value_or(LensCorrectionSource::none);
  out.lensProfileName = n.lensProfileName;
  return out;
}

std::optional<img::Bitmap> displayImage(const img::Image& image, double maxDimension, bool full) {
  return makePreviewImage(*ImagePipeline::shared(), image, maxDimension, full);
}

}  // namespace kv
