// The platform RAW filter, on LibRaw: a camera RAW file decoded with as-shot white balance at its
// full native size, upright, as linear values in the caller's working space (linear ProPhoto for
// the engine). The rendering is the neutral one: no automatic brightening, no tone curve, no
// highlight clipping from the white-balance multipliers, no maximum taken from the image content,
// no sharpening, no noise reduction, no gamut mapping. The camera's default crop is applied.
// LibRaw corrects no lens, so the filter never offers lens correction.
//
// Every call builds its own LibRaw processor, so calls on different threads need no lock.
// LibRaw's own messages on damaged files go to standard error.
#pragma once

#include <optional>
#include <string>

#include "engine/platform/color/ColorSpace.hpp"
#include "engine/platform/image/Bitmap.hpp"
#include "engine/platform/image/Image.hpp"

namespace kv::raw {

enum class RawFailureKind {
  cannotRead,   // missing, not a regular file, or unreadable
  unsupported,  // not a RAW file LibRaw knows (random bytes, a JPEG named .cr2, a layout it lacks)
  damaged,      // truncated or corrupt sensor data
  tooLarge,     // absurd or oversized dimensions in the header
  outOfMemory,
  badRequest,   // the caller's working space is not a linear RGB matrix space, or a bad format
};

struct RawFailure {
  RawFailureKind kind = RawFailureKind::unsupported;
  std::string message;  // LibRaw's text or ours, for diagnostics only
};

// What the filter reports about a file without decoding its pixels.
struct RawInfo {
  int nativeWidth = 0, nativeHeight = 0;  // after the default crop, before orientation
  int orientation = 1;                    // EXIF code the file states (1 when it states none)
  std::string make, model;                // LibRaw's normalised names
  bool lensCorrectionSupported = false;   // always false: LibRaw has no lens correction
};

struct RawDecodeOptions {
  double exposure = 0;          // EV, an exact linear gain (nothing clips)
  double baselineExposure = 0;  // EV, in place of the file's own, which LibRaw never applies
  // EXIF code to turn the pixels by instead of the file's; values outside 1..8 mean "none".
  std::optional<int> orientation;
  img::PixelFormat format = img::PixelFormat::RGBAh;  // RGBAh or RGBAf
};

struct RawDecoded {
  // Rows top first, alpha 1, tagged with the working space. Upright or mirrored half floats lie
  // in LibRaw's own buffer, their rows further apart than the width where the crop is narrower.
  img::Bitmap bitmap;
  RawInfo info;
  int appliedOrientation = 1;  // the EXIF code the pixels were turned by

  img::Image image() const { return img::Image::fromBitmap(bitmap); }
};

template <class T>
struct RawResult {
  std::optional<T> value;
  RawFailure failure;  // meaningful only without a value
  bool ok() const { return value.has_value(); }
};

RawResult<RawInfo> readRawInfo(const std::string& path);

// `workingSpace` must be a linear RGB space with a matrix (kv::linearProPhotoColorSpace()).
RawResult<RawDecoded> decodeRaw(const std::string& path, const color::ColorSpacePtr& workingSpace,
                                const RawDecodeOptions& options = {});

}  // namespace kv::raw
