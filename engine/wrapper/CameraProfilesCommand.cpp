#include "engine/wrapper/Engine.hpp"
#include "engine/wrapper/NotBuilt.hpp"

namespace kv {

CameraProfilesResult Engine::cameraProfiles(const CameraProfilesParams& p) {
  commandNotBuilt("cameraProfiles");
}

}  // namespace kv
