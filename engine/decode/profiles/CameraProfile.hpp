// DNG camera profiles (.dcp files): finding and listing them for a camera, reading a file's name and
// camera quickly, parsing a whole profile. Two process-wide caches (quick facts per path, parsed
// profiles per path, size and modification time) sit behind one lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/color/ColorSpace.hpp"
#include "engine/protocol/ReplyRecords.hpp"

namespace kv {

struct CameraProfileTransform;

struct CameraProfile {
  // One listed profile: the record of the "cameraProfiles" reply.
  using Entry = CameraProfileEntry;
  // A folder searched for profiles; `user` marks request folders and the user's own folder.
  struct Folder {
    std::string path;
    bool user = false;
  };
  struct QuickInfo {
    std::string name;
    std::string camera;
  };

  std::string path;
  std::string name;
  std::string camera;
  std::vector<int64_t> illuminants;            // EXIF light-source codes, one per colour matrix
  std::vector<color::Mat3> colorMatrices;      // XYZ → camera, one or two
  std::vector<color::Mat3> forwardMatrices;    // balanced camera → XYZ D50, zero to two
  std::optional<std::array<int, 3>> hueSatDims;  // hue, sat, val divisions
  std::vector<std::vector<float>> hueSatData;  // each 3·hue·sat·val
  bool hueSatSRGB = false;
  std::optional<std::array<int, 3>> lookDims;
  std::optional<std::vector<float>> lookData;
  bool lookSRGB = false;
  std::optional<std::vector<float>> toneCurve;  // x0, y0, x1, y1, …

  // Request folders (user flag true) in order, then the default folders.
  static std::vector<Entry> list(const std::optional<std::string>& camera, const std::vector<std::string>& folders);
  // The listing over exactly these folders, in this order.
  static std::vector<Entry> listIn(const std::optional<std::string>& camera, const std::vector<Folder>& folders);
  // The user's own profile folder under the home folder, then the system one.
  static const std::vector<Folder>& defaultFolders();

  // Name and camera from the first IFD; nothing when the file is unreadable or no profile. Never throws.
  static std::optional<QuickInfo> quickInfo(const std::string& path);
  // From the profile cache, else parsed now; throws EngineError.
  static CameraProfile load(const std::string& path);
  static CameraProfile parse(const std::string& path);
  // The same parser over bytes already in memory (`path` names them in errors and in the result).
  static CameraProfile parseBytes(const std::vector<uint8_t>& data, const std::string& path);

  // The colour transform for a camera neutral (CameraProfileTransform.hpp). Never fails.
  CameraProfileTransform transform(const std::array<double, 3>& neutral,
                                   const std::optional<std::array<double, 3>>& asShot) const;
  // White chromaticity of a normalised neutral, by iterating the interpolated colour matrix.
  color::XY neutralToXY(const std::array<double, 3>& neutral) const;
  // Weight of the first calibration for a white chromaticity.
  double illuminantWeight(color::XY xy) const;
  // The hue/saturation data for a weight; nothing without a map.
  std::optional<std::vector<float>> blendedHueSat(double weight) const;
};

}  // namespace kv
