// What the decoding files share among themselves and nothing else uses.
#pragma once

#include <optional>
#include <string>

#include "engine/decode/SourceDecoding.hpp"
#include "engine/protocol/PipelineError.hpp"

namespace kv {

// decodeSource, but a standard file's full image may be left to decode on first render
// (SourceDecodingDeferred.hpp): loadNegative's reduced path then never decodes it whole.
DecodedSource decodeSourceDeferring(const ImagePipeline& pipeline, const std::string& path, bool lensCorrection,
                                    bool deferStandardDecode);

// The error of a file the standard reader cannot decode.
PipelineError standardRoadFailure(const std::string& path, const std::string& extension,
                                  const std::optional<std::string>& cameraModel);

}  // namespace kv
