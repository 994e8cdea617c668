/*
 * Opens the SDK bundle at run time and routes calls through one process-wide table of function
 * pointers. A single macro list is expanded twice, once to declare the table's fields and once to
 * look up the symbols, so the two cannot drift apart. fsdk_load fills a local table and publishes
 * it only when it is complete. After that fsdk_init hands the bundle to the SDK, and the other
 * forwarders call through the table, returning the SDK's own result code unchanged.
 */
#include "tether/vendors/fuji/FujiSdk.hpp"

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "tether/platform/bundle/Bundle.hpp"

namespace kvt::fuji {

namespace {

// The SDK functions in the order they are resolved; this order decides which missing name a
// failure reports.
#define KV_XSDK_FUNCTIONS(X)                                                                                  \
  X(XSDK_Init, XSDK_Init_t)                                                                                   \
  X(XSDK_Exit, XSDK_Exit_t)                                                                                   \
  X(XSDK_GetVersionString, XSDK_GetVersionString_t)                                                           \
  X(XSDK_Detect, XSDK_Detect_t)                                                                               \
  X(XSDK_Append, XSDK_Append_t)                                                                               \
  X(XSDK_OpenEx, XSDK_OpenEx_t)                                                                               \
  X(XSDK_Close, XSDK_Close_t)                                                                                 \
  X(XSDK_GetErrorNumber, XSDK_GetErrorNumber_t)                                                               \
  X(XSDK_GetDeviceInfo, XSDK_GetRecord_t)                                                                     \
  X(XSDK_GetLensInfo, XSDK_GetRecord_t)                                                                       \
  X(XSDK_SetPriorityMode, XSDK_SetInt_t)                                                                      \
  X(XSDK_GetPriorityMode, XSDK_GetInt_t)                                                                      \
  X(XSDK_Release, XSDK_Release_t)                                                                             \
  X(XSDK_ReleaseEx, XSDK_Release_t)                                                                           \
  X(XSDK_GetReleaseStatus, XSDK_GetInt_t)                                                                     \
  X(XSDK_GetBufferCapacity, XSDK_GetInt2_t)                                                                   \
  X(XSDK_ReadImageInfo, XSDK_GetRecord_t)                                                                     \
  X(XSDK_ReadImage, XSDK_ReadImage_t)                                                                         \
  X(XSDK_DeleteImage, XSDK_Handle_t)                                                                          \
  X(XSDK_SetMediaRecord, XSDK_SetInt_t)                                                                       \
  X(XSDK_CapShutterSpeed, XSDK_CapShutterSpeed_t)                                                             \
  X(XSDK_SetShutterSpeed, XSDK_SetInt2_t)                                                                     \
  X(XSDK_GetShutterSpeed, XSDK_GetInt2_t)                                                                     \
  X(XSDK_CapSensitivity, XSDK_CapList_t)                                                                      \
  X(XSDK_SetSensitivity, XSDK_SetInt_t)                                                                       \
  X(XSDK_GetSensitivity, XSDK_GetInt_t)                                                                       \
  X(XSDK_CapAperture, XSDK_CapAperture_t)                                                                     \
  X(XSDK_SetAperture, XSDK_SetInt_t)                                                                          \
  X(XSDK_GetAperture, XSDK_GetInt_t)                                                                          \
  X(XSDK_GetLensZoomPos, XSDK_GetInt_t)                                                                       \
  X(XSDK_CapExposureBias, XSDK_CapList_t)                                                                     \
  X(XSDK_SetExposureBias, XSDK_SetInt_t)                                                                      \
  X(XSDK_GetExposureBias, XSDK_GetInt_t)                                                                      \
  X(XSDK_CapAEMode, XSDK_CapList_t)                                                                           \
  X(XSDK_SetAEMode, XSDK_SetInt_t)                                                                            \
  X(XSDK_GetAEMode, XSDK_GetInt_t)                                                                            \
  X(XSDK_CapWBMode, XSDK_CapList_t)                                                                           \
  X(XSDK_SetWBMode, XSDK_SetInt_t)                                                                            \
  X(XSDK_GetWBMode, XSDK_GetInt_t)                                                                            \
  X(XSDK_CapProp, XSDK_Prop_t)                                                                                \
  X(XSDK_SetProp, XSDK_Prop_t)                                                                                \
  X(XSDK_GetProp, XSDK_Prop_t)

// One pointer per list entry, named exactly like the symbol it is bound to and null until then.
// The entry for XSDK_Exit, for example, becomes a field of type XSDK_Exit_t called XSDK_Exit. A
// new SDK function therefore needs only a new line in the list, and its absence from the bundle
// then makes the load fail.
struct Functions {
#define KV_XSDK_FIELD(name, type) type name = nullptr;
  KV_XSDK_FUNCTIONS(KV_XSDK_FIELD)
#undef KV_XSDK_FIELD
};

// Written only by fsdk_load, before any other use; the bundle stays loaded until the process ends.
bundle::Bundle* gBundle = nullptr;
// All pointers are null until a load succeeds, so a forwarder called earlier would jump through
// null.
Functions gF;

// The format must hold exactly one %s, since arg is the only argument. A null or zero-sized buffer
// drops the message; a short one gets it cut and terminated.
void putText(char* text, size_t size, const char* format, const char* arg) {
  if (text && size > 0) std::snprintf(text, size, format, arg);
}

}  // namespace

// Each failure returns before the globals are touched, so a later call may try again, even with
// another folder.
int fsdk_load(const char* folder, char* text, size_t size) {
  if (text && size > 0) text[0] = '\0';
  // Once loaded, the first bundle stays in use: a later call succeeds with an empty text and
  // ignores its folder.
  if (gBundle) return 0;
  char path[4096];
  // A folder of "/opt/sdk" gives "/opt/sdk/XAPI.bundle"; a null folder gives "/XAPI.bundle".
  std::snprintf(path, sizeof path, "%s/XAPI.bundle", folder ? folder : "");
  std::unique_ptr<bundle::Bundle> b = bundle::Bundle::create(path);
  if (!b) {
    putText(text, size, "找不到 %s", path);
    return 1;
  }
  if (!b->load(nullptr)) {
    putText(text, size, "載不進 %s", path);
    return 2;
  }
  // Bound into a local copy first, so a bundle lacking some functions never leaves a half-filled
  // table in gF.
  Functions f;
  // Latches at the first missing name. If both XSDK_Exit and XSDK_Close are absent, the text names
  // XSDK_Exit, which comes earlier in the list; the lookups go on but leave the text alone.
  bool missing = false;
// The stringised name serves as both the symbol looked up and the name reported, so it always
// agrees with the field being filled.
#define KV_XSDK_BIND(name, type)                                           \
  f.name = reinterpret_cast<type>(b->functionPointer(#name));             \
  if (!f.name && !missing) {                                               \
    missing = true;                                                        \
    putText(text, size, "XAPI.bundle 缺少 %s", #name);                     \
  }
  KV_XSDK_FUNCTIONS(KV_XSDK_BIND)
#undef KV_XSDK_BIND
  if (missing) return 3;
  gF = f;
  // release() keeps the bundle from being destroyed on return, as gF now points into its code. A
  // non-null gBundle is also the mark that later calls to fsdk_load test.
  gBundle = b.release();
  return 0;
}

// The SDK receives the Bundle object itself as its library argument, so fsdk_load must have
// succeeded first.
sdk_int fsdk_init() { return gF.XSDK_Init(gBundle); }
sdk_int fsdk_exit() { return gF.XSDK_Exit(); }
// No length reaches the SDK; the caller must provide the 256 bytes the parameter name asks for.
sdk_int fsdk_version(char* buf256) { return gF.XSDK_GetVersionString(buf256); }
// The two nulls fill the deviceName and reserved parameters, leaving the interface code as the
// only selector.
sdk_int fsdk_detect(sdk_int interfaceCode, sdk_int* count) {
  return gF.XSDK_Detect(interfaceCode, nullptr, nullptr, count);
}
// cameras must have room for the number of records in count on entry, each 1025 bytes with no
// padding between them.
sdk_int fsdk_append(sdk_int interfaceCode, sdk_int* count, fsdk_camera* cameras) {
  return gF.XSDK_Append(interfaceCode, nullptr, nullptr, count, cameras);
}
// A null device is passed on as an empty string. The copy lives only for this call; the last
// argument, the options, is null.
sdk_int fsdk_open(const char* device, sdk_handle* handle, sdk_int* mode) {
  char text[64];
  std::snprintf(text, sizeof text, "%s", device ? device : "");
  return gF.XSDK_OpenEx(text, handle, mode, nullptr);
}
sdk_int fsdk_close(sdk_handle h) { return gF.XSDK_Close(h); }
// The handle may be null where no camera is open, as after a failed start or open.
sdk_int fsdk_error(sdk_handle h, sdk_int* api, sdk_int* err) { return gF.XSDK_GetErrorNumber(h, api, err); }
// The record travels without a length, so the buffer must hold kDeviceRecordSize (1857) bytes.
sdk_int fsdk_device_info(sdk_handle h, uint8_t* record) { return gF.XSDK_GetDeviceInfo(h, record); }
// Needs kLensRecordSize (164) bytes, again with no length passed.
sdk_int fsdk_lens_info(sdk_handle h, uint8_t* record) { return gF.XSDK_GetLensInfo(h, record); }
sdk_int fsdk_set_priority(sdk_handle h, sdk_int mode) { return gF.XSDK_SetPriorityMode(h, mode); }
sdk_int fsdk_get_priority(sdk_handle h, sdk_int* mode) { return gF.XSDK_GetPriorityMode(h, mode); }
sdk_int fsdk_release(sdk_handle h, sdk_int mode, sdk_int* shots, sdk_int* status) {
  return gF.XSDK_Release(h, mode, shots, status);
}
// Same signature as fsdk_release but a separate SDK entry point; the two share one pointer type.
sdk_int fsdk_release_ex(sdk_handle h, sdk_int mode, sdk_int* shots, sdk_int* status) {
  return gF.XSDK_ReleaseEx(h, mode, shots, status);
}
// Needs kImageRecordSize (88) bytes; the format field sits at offset 32 and the size field at 40.
sdk_int fsdk_read_image_info(sdk_handle h, uint8_t* record) { return gF.XSDK_ReadImageInfo(h, record); }
// Unlike the record calls this one passes the size along, so buffer must hold at least that much.
sdk_int fsdk_read_image(sdk_handle h, uint8_t* buffer, sdk_int size) { return gF.XSDK_ReadImage(h, buffer, size); }
// No image is named: the handle is all the SDK gets to choose by.
sdk_int fsdk_delete_image(sdk_handle h) { return gF.XSDK_DeleteImage(h); }
sdk_int fsdk_set_media_record(sdk_handle h, sdk_int mode) { return gF.XSDK_SetMediaRecord(h, mode); }

// Apart from count, nothing tells the SDK how long the list is; no separate capacity is passed.
sdk_int fsdk_cap_shutter(sdk_handle h, sdk_int* count, sdk_int* list, sdk_int* bulbCapable) {
  return gF.XSDK_CapShutterSpeed(h, count, list, bulbCapable);
}
// Speed and bulb go in one call, so changing either means supplying both.
sdk_int fsdk_set_shutter(sdk_handle h, sdk_int speed, sdk_int bulb) { return gF.XSDK_SetShutterSpeed(h, speed, bulb); }
sdk_int fsdk_get_shutter(sdk_handle h, sdk_int* speed, sdk_int* bulb) { return gF.XSDK_GetShutterSpeed(h, speed, bulb); }
sdk_int fsdk_cap_sensitivity(sdk_handle h, sdk_int* count, sdk_int* list) { return gF.XSDK_CapSensitivity(h, count, list); }
sdk_int fsdk_set_sensitivity(sdk_handle h, sdk_int value) { return gF.XSDK_SetSensitivity(h, value); }
sdk_int fsdk_get_sensitivity(sdk_handle h, sdk_int* value) { return gF.XSDK_GetSensitivity(h, value); }
// The list is asked for one zoom position, which the caller supplies; fsdk_get_zoom_pos reads one
// from the lens.
sdk_int fsdk_cap_aperture(sdk_handle h, sdk_int zoomPos, sdk_int* count, sdk_int* list) {
  return gF.XSDK_CapAperture(h, zoomPos, count, list);
}
sdk_int fsdk_set_aperture(sdk_handle h, sdk_int value) { return gF.XSDK_SetAperture(h, value); }
sdk_int fsdk_get_aperture(sdk_handle h, sdk_int* value) { return gF.XSDK_GetAperture(h, value); }
sdk_int fsdk_get_zoom_pos(sdk_handle h, sdk_int* pos) { return gF.XSDK_GetLensZoomPos(h, pos); }
sdk_int fsdk_cap_exposure_bias(sdk_handle h, sdk_int* count, sdk_int* list) {
  return gF.XSDK_CapExposureBias(h, count, list);
}
sdk_int fsdk_set_exposure_bias(sdk_handle h, sdk_int value) { return gF.XSDK_SetExposureBias(h, value); }
sdk_int fsdk_get_exposure_bias(sdk_handle h, sdk_int* value) { return gF.XSDK_GetExposureBias(h, value); }
sdk_int fsdk_cap_ae_mode(sdk_handle h, sdk_int* count, sdk_int* list) { return gF.XSDK_CapAEMode(h, count, list); }
sdk_int fsdk_set_ae_mode(sdk_handle h, sdk_int value) { return gF.XSDK_SetAEMode(h, value); }
sdk_int fsdk_get_ae_mode(sdk_handle h, sdk_int* value) { return gF.XSDK_GetAEMode(h, value); }
sdk_int fsdk_cap_wb_mode(sdk_handle h, sdk_int* count, sdk_int* list) { return gF.XSDK_CapWBMode(h, count, list); }
sdk_int fsdk_set_wb_mode(sdk_handle h, sdk_int value) { return gF.XSDK_SetWBMode(h, value); }
sdk_int fsdk_get_wb_mode(sdk_handle h, sdk_int* value) { return gF.XSDK_GetWBMode(h, value); }

// The generic calls are variadic in the SDK: the further arguments travel as variadic arguments.
sdk_int fsdk_set_prop0(sdk_handle h, sdk_int api, sdk_int param) { return gF.XSDK_SetProp(h, api, param); }
// By the convention of XSDK_Prop_t, param counts the arguments after it: one here. The compiler
// does not convert variadic arguments to the width the SDK reads, so value has to be a full 64-bit
// sdk_int already.
sdk_int fsdk_set_prop1(sdk_handle h, sdk_int api, sdk_int param, sdk_int value) {
  return gF.XSDK_SetProp(h, api, param, value);
}
sdk_int fsdk_get_prop1(sdk_handle h, sdk_int api, sdk_int param, sdk_int* value) {
  return gF.XSDK_GetProp(h, api, param, value);
}
// The SDK takes eight separate pointers, not an array, so v is spread out here: the fourth result
// lands in v[3]. v must have eight elements.
sdk_int fsdk_get_prop8(sdk_handle h, sdk_int api, sdk_int param, sdk_int* v) {
  return gF.XSDK_GetProp(h, api, param, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
}
// Count and list are the two variadic arguments, both passed as pointers.
sdk_int fsdk_cap_list(sdk_handle h, sdk_int api, sdk_int param, sdk_int* count, sdk_int* list) {
  return gF.XSDK_CapProp(h, api, param, count, list);
}
// Overwrites the first two entries of the caller's list before the call, so the SDK sees them as
// input. The count is local and is not handed back; the caller gets only the list and the result
// code.
sdk_int fsdk_cap_focus_pos(sdk_handle h, sdk_int api, sdk_int param, sdk_int* list8) {
  sdk_int count = 64;
  list8[0] = 64;
  list8[1] = 65536;
  return gF.XSDK_CapProp(h, api, param, &count, list8);
}

}  // namespace kvt::fuji
