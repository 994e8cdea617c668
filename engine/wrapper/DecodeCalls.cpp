#include "engine/wrapper/DecodeCalls.hpp"

#include "engine/decode/ImagePipeline.hpp"
#include "engine/decode/SourceDecoding.hpp"

namespace kv {

LoadedNegative decodeNegative(const std::string& path, bool lensCorrection, double previewMaxDimension) {
  return loadNegative(*ImagePipeline::shared(), path, lensCorrection, previewMaxDimension);
}

img::Image decodeFullImage(const std::string& path, bool lensCorrection) {
  return decodeSource(*ImagePipeline::shared(), path, lensCorrection).source;
}

std::optional<img::Image> renderInteractive(const img::Image& image, double maxDimension) {
  return makeInteractiveImage(*ImagePipeline::shared(), image, maxDimension);
}

std::optional<img::Bitmap> displayImage(const img::Image& image, double maxDimension, bool full) {
  return makePreviewImage(*ImagePipeline::shared(), image, maxDimension, full);
}

}  // namespace kv
