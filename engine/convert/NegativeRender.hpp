// The negative conversion chain shared by previews and exports: kernel, tone curve, print-film
// look, dust repair, (render only) sharpening, crop; and the export's scaling and writing.
#pragma once

#include <optional>
#include <string>

#include "engine/pipeline/ImagePipeline.hpp"
#include "engine/protocol/ConversionSettings.hpp"
#include "engine/protocol/EditSettings.hpp"
#include "engine/protocol/FilmBase.hpp"
#include "engine/protocol/Rect.hpp"
#include "engine/protocol/RectMapping.hpp"

namespace kv {

img::Image applyPrintFilmLook(const ImagePipeline& pipeline, const img::Image& image, const ConversionSettings& conv);

// The chain up to the crop; `forRender` adds the sharpening. Throws PipelineError kernelUnavailable,
// or cannotRender (render) / cannotExport (export) when the kernel gives nothing.
img::Image convertNegative(const ImagePipeline& pipeline, const img::Image& image, const FilmBase& filmBase,
                           const ConversionSettings& conv, const EditSettings& edit,
                           const std::optional<Rect>& photoRegion, const std::optional<Rect>& cropRegion,
                           bool forRender);

// Writes the converted negative to `path` (type from its extension: jpg/jpeg, png, else TIFF),
// 16 bits per channel where the type allows. Throws PipelineError.
void exportNegative(const ImagePipeline& pipeline, const img::Image& image, const std::string& path,
                    const FilmBase& filmBase, const ConversionSettings& conv, const EditSettings& edit,
                    const std::optional<Rect>& photoRegion, const std::optional<Rect>& cropRegion, int colorSpaceCode,
                    double quality, int outputSizeCode);

const char* exportTypeIdentifier(const std::string& extension);
// Writes an export bitmap at `path` in the type its extension names, quality clamped to 0.01…1.
// Throws PipelineError::cannotExport.
void writeExportFile(const std::string& path, const img::Bitmap& bitmap, double quality);


}  // namespace kv
