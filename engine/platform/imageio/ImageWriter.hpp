// Writing image files: a bitmap encoded as JPEG, PNG or TIFF with the ICC profile of its colour
// space embedded and the properties the caller gives. Depth follows the bitmap: 8-bit formats are
// written with 8 bits a sample, all others with 16 (floats clamped to 0..1; JPEG is always 8).
// Grey bitmaps (R formats, or RGBA in a grey colour space) are written grey. Alpha is written (PNG, TIFF) when some pixel is not opaque.
// Files appear atomically (AtomicFile): a failed write leaves an earlier file untouched.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/image/Bitmap.hpp"
#include "engine/platform/imageio/ImageType.hpp"
#include "engine/platform/imageio/Properties.hpp"

namespace kv::imageio {

struct WriteProperties {
  std::optional<double> quality;             // lossy compression 0..1 (JPEG; others ignore it); absent: 1
  std::optional<double> dpiWidth, dpiHeight;  // JPEG JFIF density, PNG pHYs, TIFF resolution
  std::optional<TiffProperties> tiff;        // JPEG/PNG: an EXIF block of IFD0 tags; TIFF: its own tags
  std::optional<IptcProperties> iptc;        // JPEG APP13, PNG raw-profile text, TIFF IPTC tag
};

enum class WriteStatus {
  ok,
  unsupportedType,  // ImageType::none
  cannotCreate,     // the work file beside the destination cannot be made
  encodeFailed,     // the bitmap cannot be encoded (empty, too large for the type)
  writeFailed,      // writing or renaming failed
};

struct WriteResult {
  WriteStatus status = WriteStatus::ok;
  std::string error;  // the system's description, when there is one
  explicit operator bool() const { return status == WriteStatus::ok; }
};

// A picture an encoder takes a band of rows at a time, made when the encoder needs them, so that no
// whole-picture bitmap is kept for it (rendered exports).
struct RowSource {
  int width = 0, height = 0;
  img::PixelFormat format = img::PixelFormat::RGBA16;
  color::ColorSpacePtr colorSpace;
  // Fills `band` (width × its height, rows top first) with the picture's rows from `first` on. Called
  // on several threads at once; false when the rows cannot be made.
  std::function<bool(int first, img::Bitmap& band)> fill;
  // Bands made whole rather than in strips (pictures whose rows each read far around them).
  bool wholeBands = false;
};

// The encoded file in memory (size searches); nothing when it cannot be encoded.
std::optional<std::vector<uint8_t>> encodeImage(const img::Bitmap& bitmap, ImageType type,
                                                const WriteProperties& properties = {});
// The encoded file at `path`, atomically. The destination's folder must exist.
WriteResult writeImage(const std::string& path, const img::Bitmap& bitmap, ImageType type,
                       const WriteProperties& properties = {});
// The same from rows made as the encoder goes; byte for byte the file the whole bitmap would give.
WriteResult writeImage(const std::string& path, const RowSource& source, ImageType type,
                       const WriteProperties& properties = {});

}  // namespace kv::imageio
