// The header of a preview cache file: what the stored bitmap is, how it was decoded, and which
// source, settings and engine made it. Coded as one JSON object whose keys are the field names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

struct InteractiveCacheMeta {
  int64_t formatVersion = 2;
  std::string morvetch;  // the upstream key: commit text, "+camraw2" for a camera-native decode
  std::string engine;
  int64_t sourceSize = 0;
  double sourceMTime = 0;  // seconds since 1970
  bool lensCorrection = false;
  double previewMaxDimension = 0;
  int64_t fullWidth = 0, fullHeight = 0;
  int64_t width = 0, height = 0;
  int64_t bytesPerRow = 0;
  int64_t bitsPerComponent = 16, bitsPerPixel = 64;
  uint32_t bitmapInfo = 4355;  // half floats, 16-bit little-endian, alpha last, not premultiplied
  int64_t rawBytes = 0;
  double originX = 0, originY = 0;
  std::optional<std::string> cameraModel;
  std::string decodeMode;
  std::optional<std::string> warning;
  bool lensCorrectionSupported = false;
  std::string lensCorrectionSource = "none";
  std::optional<std::string> lensProfileName;
  std::optional<std::vector<double>> cameraNeutral;
  std::optional<std::string> rawCamera;
  std::optional<int64_t> exifOrientation;  // 0: a rewrite found none in the source

  bool operator==(const InteractiveCacheMeta&) const = default;
};

// Compact JSON, keys in field order, absent optionals left out; nothing when a number is not
// finite. Text that is not valid UTF-8 is replaced.
std::optional<std::string> encodeInteractiveCacheMeta(const InteractiveCacheMeta& meta);
// Strict: a missing required key, a wrong type, a fraction where an integer belongs or a
// bitmapInfo outside 32 bits throws json::DecodeError. Unknown keys are ignored.
InteractiveCacheMeta decodeInteractiveCacheMeta(std::string_view text);

}  // namespace kv
