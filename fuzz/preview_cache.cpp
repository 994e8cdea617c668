// Preview-cache files: the header on its own, then the whole file read for a source that is gone
// (so the entry is judged by its own fields alone).
#include <string_view>

#include "engine/decode/cache/InteractiveCache.hpp"
#include "engine/decode/cache/InteractiveCacheMeta.hpp"
#include "engine/platform/Json.hpp"
#include "fuzz/FuzzFile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    (void)kv::decodeInteractiveCacheMeta(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const kv::json::DecodeError&) {
  }
  const std::string path = kvfuzz::writeScratch(data, size, ".kvic");
  if (!path.empty()) (void)kv::InteractiveCache::load(path, "/nonexistent/korvalinde-fuzz.tif", false, "fuzz", 2200);
  return 0;
}
