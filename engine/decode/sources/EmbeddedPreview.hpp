// The largest preview a TIFF-structured RAW file carries: the image reader's stored thumbnails and
// further images, the JPEGs the TIFF directories point at (tags 513/514, following SubIFDs 330 and
// the next-directory chain), and every FF D8 FF … FF D9 span a marker scan finds. Read-only; never
// throws, never writes a diagnostic: any failure gives nothing. No orientation is applied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/platform/image/Bitmap.hpp"
#include "engine/platform/image/Image.hpp"
#include "engine/platform/imageio/FileData.hpp"

namespace kv {

namespace embedded {

// Limits of the directory walk: twelve levels (0..11), at most 4,096 entries read per directory,
// and at most kMaxDirectories directories in all (a file of overlapping directory tables would
// otherwise cost entries × directories).
inline constexpr int kMaxDepth = 11;
inline constexpr uint32_t kMaxEntries = 4096;
inline constexpr int kMaxDirectories = 1024;
inline constexpr size_t kMaxScanSpan = size_t(128) << 20;

struct JpegSpan {
  uint64_t offset = 0, length = 0;
  bool operator==(const JpegSpan&) const = default;
};

// JPEG candidates the TIFF directories name (offset + length within the file, length above 4), in
// walk order; empty for bytes that are not TIFF-structured.
std::vector<JpegSpan> directoryJpegCandidates(const uint8_t* data, size_t size);
// Spans from each FF D8 FF to the first FF D9 after it, in file order, starts nested inside earlier
// spans included; spans above kMaxScanSpan bytes are left out.
std::vector<JpegSpan> scannedJpegCandidates(const uint8_t* data, size_t size);

// The first candidate with the strictly largest decoded area above `areaToBeat` (directory
// candidates first, then scanned ones); nothing when none beats it.
std::optional<img::Bitmap> largestJpeg(const imageio::FileData& file, uint64_t areaToBeat = 0);

}  // namespace embedded

std::optional<img::Bitmap> largestEmbeddedJPEG(const std::string& path);

// The larger of the image reader's best thumbnail or image and largestEmbeddedJPEG (the reader's
// wins on equal areas), as stored.
std::optional<img::Bitmap> largestEmbeddedPreviewBitmap(const std::string& path);
std::optional<img::Image> largestEmbeddedPreview(const std::string& path);

}  // namespace kv
