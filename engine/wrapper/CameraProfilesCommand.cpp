/*
 * Reads the camera name from the file at the given path, lists the profiles for it and compares
 * one chosen profile with it.
 */
#include "engine/decode/camraw/CameraRaw.hpp"
#include "engine/decode/profiles/CameraName.hpp"
#include "engine/decode/profiles/CameraProfile.hpp"
#include "engine/wrapper/Engine.hpp"

namespace kv {

CameraProfilesResult Engine::cameraProfiles(const CameraProfilesParams& p) {
  CameraProfilesResult r;
  if (p.path)
    if (auto info = CameraRaw::info(*p.path)) r.camera = info->camera;
  // profileMatches stays unset unless both camera names could be read.
  if (p.profile && r.camera)
    if (auto quick = CameraProfile::quickInfo(*p.profile))
      r.profileMatches = cameraNameKey(*r.camera) == cameraNameKey(quick->camera);
  r.profiles = CameraProfile::list(r.camera, p.folders.value_or(std::vector<std::string>{}));
  return r;
}

}  // namespace kv
