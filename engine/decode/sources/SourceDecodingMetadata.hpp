// What source decoding reads of a file before its pixels: the capture facts used for camera
// naming and lens-profile matching, and the EXIF orientation that turns a stored picture upright.
#pragma once

#include <optional>
#include <string>

#include "engine/platform/image/Image.hpp"
#include "engine/platform/imageio/Properties.hpp"

namespace kv {

struct LensCaptureMetadata {
  std::optional<std::string> cameraModel;  // as found, not trimmed
  std::optional<std::string> lensModel;    // trimmed, never empty
  std::optional<double> focalLength;       // millimetres
  std::optional<double> aperture;          // f-number
  std::optional<double> focusDistance;     // metres, as stored
  bool operator==(const LensCaptureMetadata&) const = default;

  // All fields absent when the file cannot be read.
  static LensCaptureMetadata read(const std::string& path);
  static LensCaptureMetadata fromProperties(const imageio::ImageProperties& properties);
};

// The stored orientation when it is a turn (2..8); nothing for 1, absent, or values outside 1..8.
std::optional<int> uprightTurn(const imageio::ImageProperties& properties);

// Maps an extent of width w and height h (origin 0, 0; y up) onto the upright picture's, for the
// EXIF code `orientation`; the identity for codes outside 2..8.
img::Affine orientationTransform(int orientation, double w, double h);

// The image turned by the file's orientation, its origin at 0, 0; unchanged when the file states
// none or cannot be read.
img::Image applyFileOrientation(const img::Image& image, const std::string& path);

}  // namespace kv
