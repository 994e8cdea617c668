// The finishing of an exported file: an image file read back, then in this order local masks, film
// holes, monochrome, the downscale, output sharpening, the watermark and 8 bits, written in the type
// its extension names with the finishing metadata and, for JPEG, within a size limit. The pipeline
// works on 16-bit RGBA pixels (not premultiplied) in the image's own colour space.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/image/Bitmap.hpp"
#include "engine/platform/imageio/ImageWriter.hpp"
#include "engine/protocol/FinishRecords.hpp"
#include "engine/protocol/LocalMaskRecords.hpp"
#include "engine/protocol/Rect.hpp"
#include "engine/retouch/HoleJob.hpp"
#include "engine/retouch/LocalAdjuster.hpp"

namespace kv::Finisher {

struct Local {
  LocalAdjuster* adjuster = nullptr;  // the engine's one
  std::vector<LocalMask> masks;       // active ones only
  double srcW = 0, srcH = 0;          // pixels of the image the masks refer to
  double angle = 0;                   // straighten angle, degrees, between that image and the file
  std::optional<Rect> crop;
};

struct Result {
  int64_t width = 0, height = 0;
  std::optional<std::string> note;  // what the size limit did
};

// Reads `source` (its EXIF orientation applied), finishes it and writes `destination`. Throws
// EngineError; nothing is written to the destination on failure.
Result finish(const std::string& source, const std::string& destination, const FinishParams& params,
              const std::optional<Local>& local, const std::optional<HoleJob>& holes, bool monochrome,
              double quality);

// Writes the finished bitmap (RGBA16 or RGBA8) to `destination` with the metadata, creating its folder.
Result write(const img::Bitmap& image, const std::string& destination, const FinishParams& params, int64_t width,
             int64_t height, double quality);

// Unsharp mask of the output medium named by `sharpen`, in place on an RGBA16 bitmap; alpha untouched.
void sharpen(img::Bitmap& image, const std::string& sharpen, const std::optional<std::string>& amount);
// The unsharp mask itself: amount `a`, box window 2r + 1, edge pixels repeated.
void unsharpMask(img::Bitmap& image, double a, int r);

// Draws the watermark into an RGBA16 bitmap of width × height; draws nothing when the text is blank.
void drawWatermark(img::Bitmap& image, const WatermarkParams& params, int width, int height);

// Software name, resolution and author, copyright and description for the writer.
imageio::WriteProperties metadata(const FinishParams& params);

}  // namespace kv::Finisher
