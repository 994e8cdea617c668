// The image readers behind "load": type sniffing, properties, pixels and thumbnails of every image
// a file holds.
#include "engine/platform/imageio/ImageReader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto source = kv::imageio::ImageSource::fromMemory(data, size);
  if (!source) return 0;
  const int count = std::min(source->count(), 4);
  for (int i = 0; i < count; ++i) {
    (void)source->properties(i);
    (void)source->decode(i);
  }
  kv::imageio::ThumbnailOptions options;
  options.maxPixelSize = 160;
  options.createFromImageIfAbsent = true;
  options.applyOrientation = true;
  (void)source->thumbnail(0, options);
  return 0;
}
