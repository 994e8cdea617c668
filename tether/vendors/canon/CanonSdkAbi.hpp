// The C interface of the camera SDK as this program uses it: result codes, references, the records
// it fills, the event callback shapes and the signature of every entry point bound by name. Only
// the fields the program reads are named; the rest of each record is padding of the right size.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// 0 is success; every other value is one of the SDK's error codes.
using csdk_error = uint32_t;
// Any reference the SDK hands out (camera list, camera, directory item, stream, live-view image).
using csdk_ref = void*;

// The SDK writes this record through the caller's pointer, so sizes and order are the contract:
// 256 + 256 + 4 + 4 = 520. Without `reserved` the object would be 4 bytes shorter than what the
// SDK fills.
struct csdk_device_info_t {  // 520 bytes
  char portName[256];
  char description[256];
  uint32_t subType;
  uint32_t reserved;
};

// Three 4-byte fields and 128 values of 4 bytes make 12 + 512 = 524. The array has a fixed
// capacity of 128, so a loop over it has to stay below both numElements and 128.
struct csdk_prop_desc_t {  // 524 bytes
  int32_t form;
  int32_t access;
  int32_t numElements;
  int32_t values[128];
};

// Passed to EdsSetCapacity_t by value, unlike the other records, which travel by pointer. Its 12
// bytes are the argument itself, so changing a field changes how the call is made.
struct csdk_capacity_t {
  int32_t freeClusters;
  int32_t bytesPerSector;
  int32_t reset;
};

// The named fields end at byte 284 (8 + 3 * 4 + 256 + 2 * 4); the 8-byte alignment of `size` adds
// 4 bytes at the end to reach 288. Declaring `size` as a 32-bit field would shift everything after
// it.
struct csdk_item_info_t {  // 288 bytes
  uint64_t size;
  int32_t isFolder;
  uint32_t groupId;
  uint32_t option;
  char fileName[256];
  uint32_t format;
  uint32_t dateTime;
};

using csdk_object_callback = csdk_error (*)(uint32_t event, csdk_ref item, void* context);
using csdk_property_callback = csdk_error (*)(uint32_t event, uint32_t propertyId, uint32_t param, void* context);
using csdk_state_callback = csdk_error (*)(uint32_t event, uint32_t param, void* context);

// Entry points of the SDK library, by the names it exports.
using EdsInitializeSDK_t = csdk_error (*)();
using EdsTerminateSDK_t = csdk_error (*)();
using EdsGetCameraList_t = csdk_error (*)(csdk_ref* outList);
using EdsGetChildCount_t = csdk_error (*)(csdk_ref ref, int32_t* outCount);
using EdsGetChildAtIndex_t = csdk_error (*)(csdk_ref ref, int32_t index, csdk_ref* outChild);
using EdsRelease_t = uint32_t (*)(csdk_ref ref);
using EdsRetain_t = uint32_t (*)(csdk_ref ref);
using EdsGetDeviceInfo_t = csdk_error (*)(csdk_ref camera, csdk_device_info_t* outInfo);
using EdsOpenSession_t = csdk_error (*)(csdk_ref camera);
using EdsCloseSession_t = csdk_error (*)(csdk_ref camera);
using EdsGetPropertySize_t = csdk_error (*)(csdk_ref ref, uint32_t propertyId, int32_t param, uint32_t* outType,
                                            uint32_t* outSize);
using EdsGetPropertyData_t = csdk_error (*)(csdk_ref ref, uint32_t propertyId, int32_t param, uint32_t size,
                                            void* outData);
using EdsSetPropertyData_t = csdk_error (*)(csdk_ref ref, uint32_t propertyId, int32_t param, uint32_t size,
                                            const void* data);
using EdsGetPropertyDesc_t = csdk_error (*)(csdk_ref ref, uint32_t propertyId, csdk_prop_desc_t* outDesc);
using EdsSendCommand_t = csdk_error (*)(csdk_ref camera, uint32_t command, int32_t param);
using EdsSendStatusCommand_t = csdk_error (*)(csdk_ref camera, uint32_t command, int32_t param);
using EdsSetCapacity_t = csdk_error (*)(csdk_ref camera, csdk_capacity_t capacity);
using EdsGetDirectoryItemInfo_t = csdk_error (*)(csdk_ref item, csdk_item_info_t* outInfo);
using EdsCreateMemoryStream_t = csdk_error (*)(uint64_t size, csdk_ref* outStream);
using EdsDownload_t = csdk_error (*)(csdk_ref item, uint64_t size, csdk_ref stream);
using EdsDownloadComplete_t = csdk_error (*)(csdk_ref item);
using EdsDownloadCancel_t = csdk_error (*)(csdk_ref item);
using EdsGetPointer_t = csdk_error (*)(csdk_ref stream, void** outPointer);
using EdsGetLength_t = csdk_error (*)(csdk_ref stream, uint64_t* outLength);
using EdsCreateEvfImageRef_t = csdk_error (*)(csdk_ref stream, csdk_ref* outEvfImage);
using EdsDownloadEvfImage_t = csdk_error (*)(csdk_ref camera, csdk_ref evfImage);
using EdsSetObjectEventHandler_t = csdk_error (*)(csdk_ref camera, uint32_t event, csdk_object_callback handler,
                                                  void* context);
using EdsSetPropertyEventHandler_t = csdk_error (*)(csdk_ref camera, uint32_t event, csdk_property_callback handler,
                                                    void* context);
using EdsSetCameraStateEventHandler_t = csdk_error (*)(csdk_ref camera, uint32_t event, csdk_state_callback handler,
                                                       void* context);

}  // extern "C"

// These checks stop the build when an edit or a compiler setting changes a layout, instead of
// letting the SDK write into the wrong bytes at run time.
static_assert(sizeof(csdk_device_info_t) == 520);
static_assert(sizeof(csdk_prop_desc_t) == 524);
static_assert(sizeof(csdk_item_info_t) == 288);
// The total size would stay 288 if fields traded places; the offset pins the name behind 8 + 4 + 4
// + 4 = 20 bytes.
static_assert(offsetof(csdk_item_info_t, fileName) == 20);

namespace kvt::canon::eds {

// Result codes the program tells apart.
inline constexpr csdk_error kOk = 0;
// Besides coming from the SDK, this is recorded by transfer() when a finished download yields no
// data.
inline constexpr csdk_error kInternalError = 0x02;
// transfer() records this when no memory stream could be made, whatever code the SDK gave.
inline constexpr csdk_error kOutOfMemory = 0x60;
// The one shutter result pressShutter() tries again; other failures are answered at once.
inline constexpr csdk_error kDeviceBusy = 0x81;
// During a picture download this ends the retries and then the whole session.
inline constexpr csdk_error kCommunicationLost = 0xC1;
// pressShutter() answers with this code's text, without an SDK call, once the camera has been
// given back.
inline constexpr csdk_error kSessionNotOpen = 0x2003;
inline constexpr csdk_error kAutofocusFailed = 0x8D01;

// Event masks and events.
inline constexpr uint32_t kObjectEventAll = 0x200;
// The one object event that leads to a download. For other object events objectCallback() just
// gives the item's reference back.
inline constexpr uint32_t kObjectEventTransferRequest = 0x208;
// The mask covers the group; callbacks compare against the single event numbers in it, such as
// 0x101.
inline constexpr uint32_t kPropertyEventAll = 0x100;
inline constexpr uint32_t kPropertyEventChanged = 0x101;
inline constexpr uint32_t kStateEventAll = 0x300;
// Ends the session through disconnect(), as a lost connection does.
inline constexpr uint32_t kStateEventShutdown = 0x301;
// Answered with kCommandExtendShutdownTimer on the SDK queue.
inline constexpr uint32_t kStateEventWillSoonShutdown = 0x303;
inline constexpr uint32_t kStateEventInternalError = 0x306;

// Commands and their parameters.
inline constexpr uint32_t kCommandExtendShutdownTimer = 0x01;
// One command both presses and lets go; the parameter says which, so each press has to be followed
// by kShutterOff.
inline constexpr uint32_t kCommandPressShutterButton = 0x04;
inline constexpr uint32_t kCommandDriveLensEvf = 0x103;
inline constexpr int32_t kShutterOff = 0;
inline constexpr int32_t kShutterCompletely = 3;
// kShutterCompletely with bit 0x10000 added: 0x10000 + 3 = 0x10003, a full press that skips
// autofocus.
inline constexpr int32_t kShutterCompletelyNonAF = 0x10003;

// Properties.
inline constexpr uint32_t kPropProductName = 0x02;
inline constexpr uint32_t kPropBatteryLevel = 0x08;
inline constexpr uint32_t kPropSaveTo = 0x0B;
inline constexpr uint32_t kPropBodyId = 0x15;
inline constexpr uint32_t kPropImageQuality = 0x100;
inline constexpr uint32_t kPropWhiteBalance = 0x106;
inline constexpr uint32_t kPropAEMode = 0x400;
inline constexpr uint32_t kPropIso = 0x402;
inline constexpr uint32_t kPropAv = 0x405;
inline constexpr uint32_t kPropTv = 0x406;
inline constexpr uint32_t kPropExposureComp = 0x407;
inline constexpr uint32_t kPropLensName = 0x40D;
// A bit mask of outputs, so it is read, changed in one bit and written back rather than
// overwritten.
inline constexpr uint32_t kPropEvfOutputDevice = 0x500;
inline constexpr uint32_t kPropEvfMode = 0x501;

inline constexpr uint32_t kSaveToHost = 2;
// A single bit of kPropEvfOutputDevice. Clearing it from 3 leaves 1, so another output stays on.
inline constexpr uint32_t kEvfOutputToHost = 0x2;

}  // namespace kvt::canon::eds
