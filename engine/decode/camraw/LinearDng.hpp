// The temporary camera-native DNG: one uncompressed 16-bit CFA image whose colour matrices declare
// the white-balanced camera values to be linear ProPhoto, so the RAW filter's output stays
// camera-native, plus a NoiseProfile estimated from the mosaic. Little-endian, one directory.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/decode/camraw/LibRawBridge.hpp"

namespace kv::CameraRaw {

// A rectangle in visible-area photosites, origin at the top left.
struct CropRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const CropRect&) const = default;
};

// One directory entry under construction; `value` holds its little-endian bytes.
struct DNGEntry {
  uint16_t tag = 0;
  uint16_t type = 0;  // 1 BYTE, 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL, 10 SRATIONAL, 12 DOUBLE
  uint32_t count = 0;
  std::vector<uint8_t> value;
};

// The entries of the file in ascending tag order; StripOffsets still holds 0.
std::vector<DNGEntry> nativeDNGEntries(const RawBridgeInfo& info, const std::optional<CropRect>& crop,
                                       const std::optional<std::array<double, 6>>& noiseProfile);
// Header, directory and value area; StripOffsets is set to the byte that follows them.
std::vector<uint8_t> layoutDNG(std::vector<DNGEntry> entries);

// ROMM RGB → XYZ (D50) and its inverse in 64-bit floats, row-major.
const std::array<double, 9>& proPhotoToXYZ();
const std::array<double, 9>& xyzToProPhotoMatrix();

// Writes the DNG of `info`'s mosaic at `path`, which must not exist yet. Throws EngineError
// "沒有原始資料" without a mosaic and "暫存 DNG 寫不了：" + path when the file cannot be made;
// a failing write throws the system's error (the caller's TempFile removes the rest).
void writeNativeDNG(const RawBridgeInfo& info, const std::optional<CropRect>& crop, const std::string& path);

}  // namespace kv::CameraRaw
