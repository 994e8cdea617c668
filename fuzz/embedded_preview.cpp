// The embedded-preview search of RAW files: the directory walk, the marker scan and the choice
// of the largest decodable JPEG.
#include "engine/decode/sources/EmbeddedPreview.hpp"
#include "engine/decode/sources/EmbeddedPreviewBytes.hpp"
#include "engine/platform/imageio/FileData.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kv::embedded::directoryJpegCandidates(data, size);
  (void)kv::embedded::scannedJpegCandidates(data, size);
  (void)kv::embedded::jpegFrameSize(data, size);
  if (const auto file = kv::imageio::FileData::copy(data, size)) (void)kv::embedded::largestJpeg(*file);
  return 0;
}
