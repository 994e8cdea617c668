// The camera-native RAW road: the sensor mosaic read through the LibRaw bridge, written as a
// temporary linear DNG whose matrices declare the white-balanced camera values linear ProPhoto, and
// read back through the RAW filter with every look adjustment off, so a DNG camera profile can be
// applied to camera-native values afterwards.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "engine/decode/camraw/CameraRawTempFile.hpp"
#include "engine/decode/camraw/LibRawBridge.hpp"
#include "engine/decode/camraw/LinearDng.hpp"
#include "engine/platform/image/Image.hpp"

namespace kv::CameraRaw {

struct Info {
  std::string camera;                 // make and model, see cameraName
  std::array<double, 3> neutral{};    // as-shot neutral, largest 1
  bool operator==(const Info&) const = default;
};

// Capture facts of the source RAW file as the image reader reports them.
struct Metadata {
  std::optional<std::string> cameraModel, lensModel;
  std::optional<double> focalLength, aperture, focusDistance;  // mm, f-number, metres
  std::optional<int> orientation;                               // EXIF code, unchecked
  bool operator==(const Metadata&) const = default;
};

// The decoded negative's fields as this road fills them; preview and thumbnail are the caller's.
// Decode mode is always appleRAW.
struct NativeNegative {
  img::Image image;             // full resolution, oriented, lens-corrected, camera-native
  img::Image interactiveImage;  // at most the interactive limit on the long side, rendered RGBAh
  std::optional<std::string> cameraModel;
  std::optional<std::string> warning;
  bool lensCorrectionSupported = false;
  std::string lensCorrectionSource = "none";  // case name: none, embeddedLensfun, sonyRAWMetadata
  std::optional<std::string> lensProfileName;
};

struct Decoded {
  NativeNegative negative;
  Info info;
  TempFilePtr file;
};

// Nothing for a file whose extension is no RAW extension or that the bridge cannot read.
std::optional<Info> info(const std::string& path);
// Throws EngineError with the user's texts, the system's error when the work folder cannot be made.
Decoded decode(const std::string& path, bool lensCorrection, double maxInteractiveDimension);

// Make and model up to their NULs, as UTF-8 (bad sequences replaced), empty ones left out, joined by
// one blank.
std::string cameraName(const RawBridgeInfo& info);
// Where the RAW filter's native size sits inside the visible area, when it is slightly smaller.
std::optional<CropRect> defaultCrop(const RawBridgeInfo& info, double nativeWidth, double nativeHeight);
// All fields absent when the file cannot be opened.
Metadata readMetadata(const std::string& path);

bool hasRawExtension(const std::string& path);

}  // namespace kv::CameraRaw
