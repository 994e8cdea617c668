// The calling convention of the camera SDK bundle (XAPI.bundle) as this program uses it: every
// result, number and out-value is a signed 64-bit integer, a camera is an opaque handle, and the
// records the SDK fills have fixed layouts. The generic property calls are variadic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace kvt::fuji {

using sdk_int = int64_t;
using sdk_handle = void*;

// One camera as the enumeration reports it: 1025 bytes, no padding.
struct fsdk_camera {
  char product[256];
  char serial[256];
  char ip[256];
  char framework[256];
  uint8_t valid;
};
static_assert(sizeof(fsdk_camera) == 1025, "camera records are 1025 bytes apart");

// The oldest image waiting in the camera's buffer.
inline constexpr size_t kImageRecordSize = 88;
inline constexpr size_t kImageNameBytes = 32;
inline constexpr size_t kImageFormatOffset = 32;
inline constexpr size_t kImageSizeOffset = 40;
// Device information: three texts of at most 256 bytes.
inline constexpr size_t kDeviceRecordSize = 1857;
inline constexpr size_t kDeviceTextOffsets[3] = {512, 768, 1536};
inline constexpr size_t kDeviceTextBytes = 256;
// Lens information: the name in bytes 20..119, two unaligned numbers at 148 and 156.
inline constexpr size_t kLensRecordSize = 164;
inline constexpr size_t kLensNameOffset = 20;
inline constexpr size_t kLensNameBytes = 100;
inline constexpr size_t kLensMFOffset = 148;
inline constexpr size_t kLensZoomOffset = 156;

// Image format codes (low byte of the record's format field).
inline constexpr unsigned kFormatRAF = 1;
inline constexpr unsigned kFormatLiveView = 4;
inline constexpr unsigned kFormatNone = 5;
inline constexpr unsigned kFormatJPEG = 7;
inline constexpr unsigned kFormatHEIF = 18;

// Little-endian 64-bit field at any offset.
inline int64_t readInt64LE(const uint8_t* record, size_t offset) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | record[offset + size_t(i)];
  return int64_t(v);
}
inline void writeInt64LE(uint8_t* record, size_t offset, int64_t value) {
  uint64_t v = uint64_t(value);
  for (int i = 0; i < 8; ++i, v >>= 8) record[offset + size_t(i)] = uint8_t(v & 0xFF);
}
// A NUL-terminated text in a fixed field; a field without NUL ends with the field.
inline std::string fieldText(const void* field, size_t bytes) {
  const char* p = static_cast<const char*>(field);
  return std::string(p, ::strnlen(p, bytes));
}

extern "C" {
using XSDK_Init_t = sdk_int (*)(void* library);
using XSDK_Exit_t = sdk_int (*)();
using XSDK_GetVersionString_t = sdk_int (*)(char* version);
using XSDK_Detect_t = sdk_int (*)(sdk_int interfaceCode, void* deviceName, void* reserved, sdk_int* count);
using XSDK_Append_t = sdk_int (*)(sdk_int interfaceCode, void* deviceName, void* reserved, sdk_int* count,
                                  fsdk_camera* cameras);
using XSDK_OpenEx_t = sdk_int (*)(const char* device, sdk_handle* handle, sdk_int* mode, void* options);
using XSDK_Close_t = sdk_int (*)(sdk_handle h);
using XSDK_GetErrorNumber_t = sdk_int (*)(sdk_handle h, sdk_int* api, sdk_int* err);
using XSDK_GetRecord_t = sdk_int (*)(sdk_handle h, uint8_t* record);
using XSDK_SetInt_t = sdk_int (*)(sdk_handle h, sdk_int value);
using XSDK_SetInt2_t = sdk_int (*)(sdk_handle h, sdk_int a, sdk_int b);
using XSDK_GetInt_t = sdk_int (*)(sdk_handle h, sdk_int* value);
using XSDK_GetInt2_t = sdk_int (*)(sdk_handle h, sdk_int* a, sdk_int* b);
using XSDK_Release_t = sdk_int (*)(sdk_handle h, sdk_int mode, sdk_int* shots, sdk_int* status);
using XSDK_ReadImage_t = sdk_int (*)(sdk_handle h, uint8_t* buffer, sdk_int size);
using XSDK_Handle_t = sdk_int (*)(sdk_handle h);
using XSDK_CapList_t = sdk_int (*)(sdk_handle h, sdk_int* count, sdk_int* list);
using XSDK_CapShutterSpeed_t = sdk_int (*)(sdk_handle h, sdk_int* count, sdk_int* list, sdk_int* bulbCapable);
using XSDK_CapAperture_t = sdk_int (*)(sdk_handle h, sdk_int zoomPos, sdk_int* count, sdk_int* list);
// handle, API code, parameter count, then that many variadic arguments.
using XSDK_Prop_t = sdk_int (*)(sdk_handle h, sdk_int api, sdk_int count, ...);
}

}  // namespace kvt::fuji
