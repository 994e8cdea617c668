// The negative conversion chain shared by previews and exports: kernel, tone curve, print-film
// look, dust repair, (render only) sharpening, crop; and the export's scaling and writing.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <string>

#include "engine/pipeline/ImagePipeline.hpp"
#include "engine/platform/imageio/ImageWriter.hpp"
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
// 16 bits per channel where the type allows; gives the written width and height. `turned`: the image
// is straightened (read along slanted lines), see writeExportFile. Throws PipelineError.
std::pair<int64_t, int64_t> exportNegative(const ImagePipeline& pipeline, const img::Image& image, const std::string& path,
                    const FilmBase& filmBase, const ConversionSettings& conv, const EditSettings& edit,
                    const std::optional<Rect>& photoRegion, const std::optional<Rect>& cropRegion, int colorSpaceCode,
                    double quality, int outputSizeCode, bool turned = false);

const char* exportTypeIdentifier(const std::string& extension);
// Writes an export bitmap at `path` in the type its extension names, quality clamped to 0.01…1.
// Throws PipelineError::cannotExport.
void writeExportFile(const std::string& path, const img::Bitmap& bitmap, double quality);
// The same for the whole-pixel rectangle `r` of `image` rendered by `context` into `space` at 16
// bits, a band of rows at a time as the encoder takes them (no whole-picture bitmap for JPEG and
// opaque TIFF). A `turned` image (a rotation inside) is made whole: the slanted source region of a
// strip's low tiles would be made several times over. The context must outlive the call.
void writeExportFile(const std::string& path, const img::Context& context, const img::Image& image,
                     const img::Rect& r, const color::ColorSpacePtr& space, double quality, bool turned = false);
// The rows of such an export as an encoder's source.
imageio::RowSource exportRows(const img::Context& context, const img::Image& image, const img::Rect& r,
                              const color::ColorSpacePtr& space, bool turned = false);


}  // namespace kv
