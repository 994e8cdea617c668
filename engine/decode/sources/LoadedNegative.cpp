/*
 * Maps the decode-mode and lens-correction enums to fixed strings and back. The strings are
 * spelled only in the forward switches; each reverse lookup calls the forward function for a
 * listed set of cases and compares, so the two directions cannot drift apart in spelling. A string
 * that matches no case gives nullopt, not a default.
 */
#include "engine/decode/sources/LoadedNegative.hpp"

namespace kv {

const char* decodeModeLabel(DecodeMode mode) {
  switch (mode) {
    case DecodeMode::appleRAW: return "Apple RAW（完整 RAW）";
    case DecodeMode::standardImage: return "标准图像";
    case DecodeMode::embeddedPreview: return "RAW 内嵌预览（兼容模式）";
  }
  // Reached only by a value outside the enumerators, such as a bad cast, so callers get a string
  // and not a null pointer.
  return "标准图像";
}

const char* decodeModeName(DecodeMode mode) {
  switch (mode) {
    case DecodeMode::appleRAW: return "appleRAW";
    case DecodeMode::standardImage: return "standardImage";
    case DecodeMode::embeddedPreview: return "embeddedPreview";
  }
  return "standardImage";
}

std::optional<DecodeMode> decodeModeFromLabel(std::string_view label) {
  // A new mode must join this list too, or its label could be written but not read back.
  for (DecodeMode m : {DecodeMode::appleRAW, DecodeMode::standardImage, DecodeMode::embeddedPreview})
    if (label == decodeModeLabel(m)) return m;
  return std::nullopt;
}

std::optional<DecodeMode> decodeModeFromName(std::string_view name) {
  for (DecodeMode m : {DecodeMode::appleRAW, DecodeMode::standardImage, DecodeMode::embeddedPreview})
    if (name == decodeModeName(m)) return m;
  return std::nullopt;
}

const char* lensCorrectionSourceName(LensCorrectionSource source) {
  switch (source) {
    case LensCorrectionSource::none: return "none";
    case LensCorrectionSource::appleRAW: return "appleRAW";
    case LensCorrectionSource::embeddedLensfun: return "embeddedLensfun";
    case LensCorrectionSource::sonyRAWMetadata: return "sonyRAWMetadata";
  }
  return "none";
}

std::optional<LensCorrectionSource> lensCorrectionSourceFromName(std::string_view name) {
  for (LensCorrectionSource s : {LensCorrectionSource::none, LensCorrectionSource::appleRAW,
                                 LensCorrectionSource::embeddedLensfun, LensCorrectionSource::sonyRAWMetadata})
    if (name == lensCorrectionSourceName(s)) return s;
  return std::nullopt;
}

}  // namespace kv
