/*
 * Supplies the two ways a flat photo can be decoded, in the shape the flat-field cache expects.
 * The plain road is passed in by the caller or taken from the shared pipeline, and the
 * camera-native road copies the CameraRaw result field by field into the common negative type.
 */
#include "engine/decode/camraw/CameraRaw.hpp"
#include "engine/decode/flatfield/FlatField.hpp"
#include "engine/decode/sources/SourceDecoding.hpp"
#include "engine/pipeline/ImagePipeline.hpp"

namespace kv::FlatField {

Decoded decodeCameraNative(const std::string& path, bool lensCorrection, double previewMaxDimension) {
  CameraRaw::Decoded raw = CameraRaw::decode(path, lensCorrection, previewMaxDimension);
  Decoded d;
  LoadedNegative& n = d.negative;
  n.image = raw.negative.image;
  n.interactiveImage = raw.negative.interactiveImage;
  n.cameraModel = raw.negative.cameraModel;
  n.decodeMode = DecodeMode::appleRAW;
  n.warning = raw.negative.warning;
  n.lensCorrectionSupported = raw.negative.lensCorrectionSupported;
  // A source name that is not recognised becomes none instead of failing the decode.
  n.lensCorrectionSource =
      lensCorrectionSourceFromName(raw.negative.lensCorrectionSource).value_or(LensCorrectionSource::none);
  n.lensProfileName = raw.negative.lensProfileName;
  d.camera = InteractiveCache::CameraInfo{raw.info.camera, raw.info.neutral};
  // The images may still read from this temporary file, so it has to live as long as they do.
  d.keepAlive = raw.file;
  return d;
}

Decoders decoders(std::function<LoadedNegative(const std::string&, bool, double)> plain) {
  return {std::move(plain), decodeCameraNative};
}

const Decoders& defaultDecoders() {
  static const Decoders d = decoders([](const std::string& path, bool lensCorrection, double previewMaxDimension) {
    // The shared pipeline is fetched on each call, not when the table of decoders is built.
    return loadNegative(*ImagePipeline::shared(), path, lensCorrection, previewMaxDimension);
  });
  return d;
}

}  // namespace kv::FlatField
