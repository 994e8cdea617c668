// The JPEG preview a Fujifilm RAF file's header points at. Reads the 108-byte header and the
// preview only; never throws, never writes a diagnostic: any failure gives nothing.
#pragma once

#include <optional>
#include <string>

#include "engine/platform/image/Image.hpp"

namespace kv {

// Header layout: "FUJIFILMCCD-RAW " at 0, the JPEG's offset (u32 big-endian) at 84 and its length
// at 88. The preview must lie after the header and within the file, hold 4 bytes to 64 MiB, start
// with FF D8 and have sides of 1 to 32,768 pixels and at most 150,000,000 pixels.
inline constexpr size_t kRafHeaderSize = 108;
inline constexpr uint32_t kRafMaxJpegBytes = 64u << 20;
inline constexpr int kRafMaxSide = 32768;
inline constexpr int64_t kRafMaxPixels = 150000000;

// The preview turned upright by its own EXIF orientation; `appliedOrientation` (when given)
// receives the code it was turned by (1 when none).
std::optional<img::Image> rafEmbeddedPreview(const std::string& path, int* appliedOrientation = nullptr);

}  // namespace kv
