// Fujifilm RAF headers and the preview they point at.
#include "engine/decode/sources/RafPreview.hpp"
#include "fuzz/FuzzFile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = kvfuzz::writeScratch(data, size, ".raf");
  if (!path.empty()) (void)kv::rafEmbeddedPreview(path);
  return 0;
}
