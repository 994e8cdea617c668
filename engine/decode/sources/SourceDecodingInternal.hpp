// What the decoding files share among themselves and nothing else uses.
#pragma once

#include <optional>
#include <string>

#include "engine/decode/sources/SourceDecoding.hpp"
#include "engine/platform/imageio/ImageReader.hpp"
#include "engine/protocol/PipelineError.hpp"

namespace kv {

// decodeSource, but a standard file's full image may be left to decode on first render
// (SourceDecodingDeferred.hpp): loadNegative's reduced path then never decodes it whole. For a
// standard file, `opened` (when given) receives the source the decode read.
DecodedSource decodeSourceDeferring(const ImagePipeline& pipeline, const std::string& path, bool lensCorrection,
                                    bool deferStandardDecode, std::optional<imageio::ImageSource>* opened);

// fastStandardImage on a source already read; `fullScale` as for ImageSource::thumbnail.
std::optional<img::Image> fastStandardImage(const imageio::ImageSource& source, double maxDimension,
                                            std::optional<img::Bitmap>* fullScale = nullptr);

// The error of a file the standard reader cannot decode.
PipelineError standardRoadFailure(const std::string& path, const std::string& extension,
                                  const std::optional<std::string>& cameraModel);

}  // namespace kv
