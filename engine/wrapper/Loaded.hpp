// One opened image under its handle: the decoded negative, how to open the source again, and the
// camera-profile state that lets a new camera white be applied.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "engine/decode/camraw/CameraRawTempFile.hpp"
#include "engine/decode/profiles/CameraProfile.hpp"
#include "engine/decode/profiles/CameraProfileTransform.hpp"
#include "engine/decode/sources/LoadedNegative.hpp"
#include "engine/platform/RegularFile.hpp"

namespace kv {

struct LoadSource {
  std::string path;
  bool lensCorrection = false;
  double previewMaxDimension = 2200;
  bool mirror = false;
  int rotate = 0;  // 0, 90, 180 or 270
  bool flip = false;
  std::optional<std::string> flatField;
  std::optional<std::string> flatCachePath;
  std::optional<std::string> cameraProfile;
  // The source file as it was at load; a later full decode refuses a file changed since.
  std::optional<FileStamp> stamp;
};

struct ProfileState {
  CameraProfile profile;
  std::array<double, 3> asShot{};
  LoadedNegative native;  // camera-native, after flat field and geometry, before the profile
  std::optional<std::vector<double>> white;

  CameraProfileTransform transform() const;
};

struct Loaded {
  LoadedNegative negative;
  LoadSource source;
  bool hasFull = true;
  std::optional<ProfileState> dcp;
  CameraRaw::TempFilePtr rawFile;  // releasing the last copy deletes the DNG
  bool flatApplied = false;
};

// Left-right mirror of an image in place, over its own extent.
img::Image mirroredInPlace(const img::Image& image);
// Rotation by r degrees clockwise as displayed, moved back to the origin.
img::Image rotatedBy(const img::Image& image, int r);
LoadedNegative rotated(const LoadedNegative& negative, int r);
img::Bitmap mirroredImage(const img::Bitmap& display);
// Mirror, rotation and flip on image and interactiveImage, in that order.
LoadedNegative applyGeometry(const LoadedNegative& negative, const LoadSource& source);

}  // namespace kv
