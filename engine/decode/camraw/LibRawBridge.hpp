// The engine's only door to LibRaw: plain functions over one plain record. Every call builds its own
// LibRaw processor on the heap (libraw_data_t is several hundred kilobytes) and destroys it before
// returning, so calls on different threads need no lock. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

struct RawBridgeInfo {
  int32_t width = 0, height = 0;          // visible area, photosites
  int32_t cfaWidth = 0, cfaHeight = 0;    // 2 × 2 Bayer, 6 × 6 X-Trans
  uint8_t cfa[36] = {};                   // row-major over cfaHeight × cfaWidth: 0 red, 1 green, 2 blue
  int32_t blackWidth = 0, blackHeight = 0;  // 1..6 each
  float black[36] = {};                   // row-major over blackHeight × blackWidth
  float white = 0;
  float neutral[3] = {};                  // as-shot R, G, B, largest 1
  int32_t cropX = 0, cropY = 0, cropWidth = 0, cropHeight = 0;  // visible-area coordinates; 0 = none
  char make[64] = {}, model[64] = {};     // NUL-terminated
  uint16_t* mosaic = nullptr;             // width · height samples, row-major; see rawFreeMosaic
};

enum RawBridgeCode : int {
  rawBridgeOK = 0,
  rawBridgeLibRawFailed = 1,  // open or unpack failed
  rawBridgeUnsupported = 2,   // not a layout the engine handles
  rawBridgeOutOfMemory = 3,
};

// Header and metadata only; the sensor data is not unpacked. Returns a RawBridgeCode; on failure a
// message goes into `error` (NUL-terminated, cut to errorSize − 1) when it is given.
int rawInfo(const char* path, RawBridgeInfo* info, char* error, size_t errorSize) noexcept;
// rawInfo, then the visible mosaic copied into a new buffer in `mosaic`. The caller releases it with
// rawFreeMosaic, also after a failure.
int rawDecodeMosaic(const char* path, RawBridgeInfo* info, char* error, size_t errorSize) noexcept;
// Releases `mosaic` and sets it to null; a null record or pointer is left alone.
void rawFreeMosaic(RawBridgeInfo* info) noexcept;

}  // namespace kv
