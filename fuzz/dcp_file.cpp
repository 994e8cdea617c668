// DNG camera profiles: the quick name-and-camera read, the whole parse and the transform it feeds.
#include <vector>

#include "engine/decode/profiles/CameraProfile.hpp"
#include "engine/decode/profiles/CameraProfileTransform.hpp"
#include "engine/protocol/EngineError.hpp"
#include "fuzz/FuzzFile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = kvfuzz::writeScratch(data, size, ".dcp");
  if (!path.empty()) (void)kv::CameraProfile::quickInfo(path);
  try {
    const kv::CameraProfile profile = kv::CameraProfile::parseBytes(std::vector<uint8_t>(data, data + size), "fuzz.dcp");
    (void)profile.transform({0.5, 1.0, 0.7}, std::nullopt);
  } catch (const kv::EngineError&) {
  }
  return 0;
}
