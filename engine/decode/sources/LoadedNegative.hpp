// One decoded source as the handle table keeps it: the full image, the reduced interactive image
// that analysis and previews work on, two display bitmaps, and the facts of how it was decoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/platform/image/Bitmap.hpp"
#include "engine/platform/image/Image.hpp"

namespace kv {

enum class DecodeMode { appleRAW, standardImage, embeddedPreview };

// appleRAW (the RAW filter's own correction) never occurs here: the RAW filter corrects no lens.
enum class LensCorrectionSource { none, appleRAW, embeddedLensfun, sonyRAWMetadata };

// The label the preview cache stores ("Apple RAW（完整 RAW）", "标准图像", "RAW 内嵌预览（兼容模式）").
const char* decodeModeLabel(DecodeMode mode);
// The case name the load reply reports ("appleRAW", "standardImage", "embeddedPreview").
const char* decodeModeName(DecodeMode mode);
std::optional<DecodeMode> decodeModeFromLabel(std::string_view label);
std::optional<DecodeMode> decodeModeFromName(std::string_view name);

// Case names are also the labels: "none", "appleRAW", "embeddedLensfun", "sonyRAWMetadata".
const char* lensCorrectionSourceName(LensCorrectionSource source);
std::optional<LensCorrectionSource> lensCorrectionSourceFromName(std::string_view name);

struct LoadedNegative {
  img::Image image;             // the full decode, upright and lens-corrected
  img::Image interactiveImage;  // long side at most the interactive limit, RGBAh in the working space, origin 0, 0
  img::Bitmap preview;          // interactiveImage as RGBA8 in the display space, same size
  img::Bitmap thumbnail;        // long side at most 240, RGBA8 in the display space
  std::optional<std::string> cameraModel;
  DecodeMode decodeMode = DecodeMode::standardImage;
  std::optional<std::string> warning;
  bool lensCorrectionSupported = false;  // lensCorrectionSource is not none
  LensCorrectionSource lensCorrectionSource = LensCorrectionSource::none;
  std::optional<std::string> lensProfileName;
  // The EXIF code (1..8) the decoder turned the stored pixels by to make `image` upright; 1 when
  // it turned nothing. What the load reply reports as the applied orientation.
  int appliedOrientation = 1;
  // The full decode still to be read from the source file when `image` is first rendered (a
  // standard file that loaded through the reduced path); empty otherwise. Whoever renders `image`
  // at full resolution asks it first whether the file still gives the pixels.
  img::Image pendingDecode;
};

}  // namespace kv
