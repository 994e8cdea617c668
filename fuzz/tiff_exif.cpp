// The TIFF and EXIF walkers: the quick orientation read, the metadata groups and the EXIF thumbnail.
#include "engine/platform/imageio/Metadata.hpp"
#include "engine/platform/imageio/Properties.hpp"
#include "engine/platform/imageio/QuickOrientation.hpp"
#include "fuzz/FuzzFile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = kvfuzz::writeScratch(data, size, ".tif");
  if (!path.empty()) (void)kv::imageio::detail::quickOrientation(path);
  static const bool ready = (kv::imageio::detail::initExiv2(), true);
  (void)ready;
  kv::imageio::ImageProperties properties;
  kv::imageio::detail::readMetadata(data, size, properties);
  (void)kv::imageio::detail::exifThumbnail(data, size);
  return 0;
}
