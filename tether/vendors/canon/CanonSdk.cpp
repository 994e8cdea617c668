/*
 * Looks up the camera SDK's C functions by name at run time and offers them as plain csdk_ calls.
 * csdk_load opens the library once per process and fills a table of function pointers; a wrapper
 * whose entry is empty returns kInternalError instead of calling through null. Loading must
 * therefore come first, then csdk_init, then the camera calls. Events travel the other way: the
 * SDK calls a trampoline, which passes the event and its context to the callback stored by
 * csdk_set_handlers.
 */
#include "tether/vendors/canon/CanonSdk.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "tether/platform/bundle/Bundle.hpp"

namespace {

using namespace kvt::canon;

// One pointer per SDK function, null until bindAll finds it. The types carry the signatures, and
// nothing checks them against the library at run time.
struct Slots {
  EdsInitializeSDK_t initialize = nullptr;
  EdsTerminateSDK_t terminate = nullptr;
  EdsGetCameraList_t cameraList = nullptr;
  EdsGetChildCount_t childCount = nullptr;
  EdsGetChildAtIndex_t childAt = nullptr;
  EdsRelease_t release = nullptr;
  EdsRetain_t retain = nullptr;
  EdsGetDeviceInfo_t deviceInfo = nullptr;
  EdsOpenSession_t openSession = nullptr;
  EdsCloseSession_t closeSession = nullptr;
  EdsGetPropertySize_t propertySize = nullptr;
  EdsGetPropertyData_t getProperty = nullptr;
  EdsSetPropertyData_t setProperty = nullptr;
  EdsGetPropertyDesc_t propertyDesc = nullptr;
  EdsSendCommand_t sendCommand = nullptr;
  EdsSendStatusCommand_t sendStatusCommand = nullptr;
  EdsSetCapacity_t setCapacity = nullptr;
  EdsGetDirectoryItemInfo_t itemInfo = nullptr;
  EdsCreateMemoryStream_t memoryStream = nullptr;
  EdsDownload_t download = nullptr;
  EdsDownloadComplete_t downloadComplete = nullptr;
  EdsDownloadCancel_t downloadCancel = nullptr;
  EdsGetPointer_t streamPointer = nullptr;
  EdsGetLength_t streamLength = nullptr;
  EdsCreateEvfImageRef_t evfRef = nullptr;
  EdsDownloadEvfImage_t downloadEvf = nullptr;
  EdsSetObjectEventHandler_t setObjectHandler = nullptr;
  EdsSetPropertyEventHandler_t setPropertyHandler = nullptr;
  EdsSetCameraStateEventHandler_t setStateHandler = nullptr;
};

// Process-wide: the library is never unloaded (its threads may still call back into it).
kvt::bundle::Bundle* gLibrary = nullptr;
// Written during csdk_load and read without a lock, so loading must be over before another thread
// calls a wrapper.
Slots gSlots;
// Atomic because the SDK may deliver an event on one thread while handlers are set or cleared on
// another. One set of callbacks serves the whole process; the context given at registration tells
// the sessions apart.
std::atomic<csdk_object_callback> gOnObject{nullptr};
std::atomic<csdk_property_callback> gOnProperty{nullptr};
std::atomic<csdk_state_callback> gOnState{nullptr};

// The slot's own type decides the cast. An empty errbuf means that no name has been missing so
// far, so only the first one is recorded; the caller must have blanked the buffer beforehand.
template <class F>
void bindOne(const kvt::bundle::Bundle& lib, const char* name, F& slot, char* errbuf, size_t errsize) {
  slot = reinterpret_cast<F>(lib.functionPointer(name));
  if (!slot && errbuf && errsize > 0 && errbuf[0] == 0) std::snprintf(errbuf, errsize, "EDSDK.framework 缺少 %s", name);
}

// Binding goes on after a missing name, so the remaining functions are still filled in. Each name
// is paired with its slot by hand: a wrong pair would compile, and the wrapper would then call a
// different SDK function with the wrong arguments.
void bindAll(const kvt::bundle::Bundle& lib, char* errbuf, size_t errsize) {
  Slots& s = gSlots;
  // Table order: the first missing name is the one reported.
  bindOne(lib, "EdsInitializeSDK", s.initialize, errbuf, errsize);
  bindOne(lib, "EdsTerminateSDK", s.terminate, errbuf, errsize);
  bindOne(lib, "EdsGetCameraList", s.cameraList, errbuf, errsize);
  bindOne(lib, "EdsGetChildCount", s.childCount, errbuf, errsize);
  bindOne(lib, "EdsGetChildAtIndex", s.childAt, errbuf, errsize);
  bindOne(lib, "EdsRelease", s.release, errbuf, errsize);
  bindOne(lib, "EdsRetain", s.retain, errbuf, errsize);
  bindOne(lib, "EdsGetDeviceInfo", s.deviceInfo, errbuf, errsize);
  bindOne(lib, "EdsOpenSession", s.openSession, errbuf, errsize);
  bindOne(lib, "EdsCloseSession", s.closeSession, errbuf, errsize);
  bindOne(lib, "EdsGetPropertySize", s.propertySize, errbuf, errsize);
  bindOne(lib, "EdsGetPropertyData", s.getProperty, errbuf, errsize);
  bindOne(lib, "EdsSetPropertyData", s.setProperty, errbuf, errsize);
  bindOne(lib, "EdsGetPropertyDesc", s.propertyDesc, errbuf, errsize);
  bindOne(lib, "EdsSendCommand", s.sendCommand, errbuf, errsize);
  bindOne(lib, "EdsSendStatusCommand", s.sendStatusCommand, errbuf, errsize);
  bindOne(lib, "EdsSetCapacity", s.setCapacity, errbuf, errsize);
  bindOne(lib, "EdsGetDirectoryItemInfo", s.itemInfo, errbuf, errsize);
  bindOne(lib, "EdsCreateMemoryStream", s.memoryStream, errbuf, errsize);
  bindOne(lib, "EdsDownload", s.download, errbuf, errsize);
  bindOne(lib, "EdsDownloadComplete", s.downloadComplete, errbuf, errsize);
  bindOne(lib, "EdsDownloadCancel", s.downloadCancel, errbuf, errsize);
  bindOne(lib, "EdsGetPointer", s.streamPointer, errbuf, errsize);
  bindOne(lib, "EdsGetLength", s.streamLength, errbuf, errsize);
  bindOne(lib, "EdsCreateEvfImageRef", s.evfRef, errbuf, errsize);
  bindOne(lib, "EdsDownloadEvfImage", s.downloadEvf, errbuf, errsize);
  bindOne(lib, "EdsSetObjectEventHandler", s.setObjectHandler, errbuf, errsize);
  bindOne(lib, "EdsSetPropertyEventHandler", s.setPropertyHandler, errbuf, errsize);
  bindOne(lib, "EdsSetCameraStateEventHandler", s.setStateHandler, errbuf, errsize);
}

// True for a folder as well as a file, which matters because a framework is a folder. A path that
// cannot be examined counts as absent.
bool exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

// The item arrives as a reference that the receiver has to release, so a registered callback takes
// over that duty. The callback is loaded once into a local, so clearing it on another thread
// between the test and the call cannot lead to a call through null.
csdk_error objectTrampoline(uint32_t event, csdk_ref item, void* context) {
  if (csdk_object_callback cb = gOnObject.load()) {
    cb(event, item, context);
  } else if (item && gSlots.release) {
    gSlots.release(item);  // nobody listens: the item would leak
  }
  return 0;
}

// Nothing is owned here, so an event without a listener is simply dropped.
csdk_error propertyTrampoline(uint32_t event, uint32_t propertyId, uint32_t param, void* context) {
  if (csdk_property_callback cb = gOnProperty.load()) cb(event, propertyId, param, context);
  return 0;
}

// The same pattern as for properties; the SDK is told 0 whether or not anyone listened.
csdk_error stateTrampoline(uint32_t event, uint32_t param, void* context) {
  if (csdk_state_callback cb = gOnState.load()) cb(event, param, context);
  return 0;
}

}  // namespace

extern "C" {

// Returns 0 when the library is usable and -1 otherwise, with the reason in errbuf. The buffer may
// be null, in which case no text is written.
int csdk_load(const char* dir, char* errbuf, size_t errsize) {
  // Blanked first because bindOne and the final return both read an empty buffer as "nothing
  // missing".
  if (errbuf && errsize >= 1) errbuf[0] = 0;
  // The first library stays for the life of the process; a later call does not look at its dir.
  if (gLibrary) return 0;
  char path[2048];
  // snprintf returns the length the whole text needs, without its end mark. The name adds 16
  // characters, so a dir of 2031 gives 2047 and just fits, while 2032 gives 2048 and is refused. A
  // null dir is replaced by empty text, since passing null to %s is undefined, and is refused
  // below as well.
  const int length = std::snprintf(path, sizeof path, "%s/EDSDK.framework", dir ? dir : "");
  // A path cut to the buffer would name some other folder: refused rather than opened.
  if (!dir || length < 0 || size_t(length) >= sizeof path) {
    if (errbuf && errsize >= 1) std::snprintf(errbuf, errsize, "路徑不對：%s", path);
    return -1;
  }
  // On Linux the SDK may also come as a bare library beside where the framework would be.
  std::string executable = path;
  // The framework wins when both are there. If neither is, the framework's path is kept, and that
  // is also the path named when no bundle can be made.
  if (!exists(path)) {
    const std::string bare = std::string(dir) + "/libEDSDK.so";
    if (exists(bare.c_str())) executable = bare;
  }
  // The unique_ptr gives the bundle back on the failing returns below; only a loaded one is handed
  // to gLibrary.
  std::unique_ptr<kvt::bundle::Bundle> bundle = kvt::bundle::Bundle::create(executable);
  if (!bundle) {
    if (errbuf && errsize >= 1) std::snprintf(errbuf, errsize, "找不到 %s", path);
    return -1;
  }
  std::string why;
  if (!bundle->load(&why)) {
    if (errbuf && errsize >= 1) std::snprintf(errbuf, errsize, "EDSDK.framework 載入失敗");
    return -1;
  }
  gLibrary = bundle.release();
  bindAll(*gLibrary, errbuf, errsize);
  // Text in the buffer is the only sign that a function was missing. A caller that wants to hear
  // of it must pass at least two bytes, since a single byte holds only the end mark and still
  // reads as empty.
  return errbuf && errsize >= 1 && errbuf[0] != 0 ? -1 : 0;
}

// Without a loaded library this yields kInternalError, which the driver records as its load error.
csdk_error csdk_init() { return gSlots.initialize ? gSlots.initialize() : eds::kInternalError; }
// Belongs after a successful csdk_init. It ends the SDK's work but leaves the library loaded and
// the slots filled.
csdk_error csdk_terminate() { return gSlots.terminate ? gSlots.terminate() : eds::kInternalError; }

// On success the caller owns the list reference and must release it. With an empty slot the output
// is left untouched, here and in the other wrappers, so callers set their variables to null or 0
// first.
csdk_error csdk_camera_list(csdk_ref* outList) {
  return gSlots.cameraList ? gSlots.cameraList(outList) : eds::kInternalError;
}

csdk_error csdk_child_count(csdk_ref list, int32_t* outCount) {
  return gSlots.childCount ? gSlots.childCount(list, outCount) : eds::kInternalError;
}

// The camera is a reference of its own: releasing the list does not release it, so enumerate does
// both.
csdk_error csdk_child_at(csdk_ref list, int32_t index, csdk_ref* outCamera) {
  return gSlots.childAt ? gSlots.childAt(list, index, outCamera) : eds::kInternalError;
}

// Null counts as released, so clean-up code needs no test of its own.
csdk_error csdk_release(csdk_ref ref) {
  if (!ref) return 0;
  return gSlots.release ? gSlots.release(ref) : eds::kInternalError;
}

csdk_error csdk_device_info(csdk_ref camera, csdk_device_info_t* outInfo) {
  return gSlots.deviceInfo ? gSlots.deviceInfo(camera, outInfo) : eds::kInternalError;
}

csdk_error csdk_open(csdk_ref camera) { return gSlots.openSession ? gSlots.openSession(camera) : eds::kInternalError; }
csdk_error csdk_close(csdk_ref camera) { return gSlots.closeSession ? gSlots.closeSession(camera) : eds::kInternalError; }

// size is the number of bytes at outData. The property code passes 4 with a uint32_t, and a
// mismatch would let the SDK write past the variable.
csdk_error csdk_get_prop(csdk_ref ref, uint32_t propertyId, int32_t param, uint32_t size, void* outData) {
  return gSlots.getProperty ? gSlots.getProperty(ref, propertyId, param, size, outData) : eds::kInternalError;
}

// data must hold size bytes, as for reading.
csdk_error csdk_set_prop(csdk_ref ref, uint32_t propertyId, int32_t param, uint32_t size, const void* data) {
  return gSlots.setProperty ? gSlots.setProperty(ref, propertyId, param, size, data) : eds::kInternalError;
}

csdk_error csdk_prop_desc(csdk_ref ref, uint32_t propertyId, csdk_prop_desc_t* outDesc) {
  return gSlots.propertyDesc ? gSlots.propertyDesc(ref, propertyId, outDesc) : eds::kInternalError;
}

// What param means depends on the command; for the lens drive it carries step and direction, such
// as 0x8002.
csdk_error csdk_send_command(csdk_ref camera, uint32_t command, int32_t param) {
  return gSlots.sendCommand ? gSlots.sendCommand(camera, command, param) : eds::kInternalError;
}

// The SDK takes the three numbers as one struct by value. They are filled in by position, so their
// order must stay that of csdk_capacity_t.
csdk_error csdk_set_capacity(csdk_ref camera, int32_t freeClusters, int32_t bytesPerSector, int32_t reset) {
  if (!gSlots.setCapacity) return eds::kInternalError;
  return gSlots.setCapacity(camera, csdk_capacity_t{freeClusters, bytesPerSector, reset});
}

csdk_error csdk_item_info(csdk_ref item, csdk_item_info_t* outInfo) {
  return gSlots.itemInfo ? gSlots.itemInfo(item, outInfo) : eds::kInternalError;
}

// A size of 0 asks for a stream that grows as needed; live view uses it because a JPEG's length is
// not known beforehand.
csdk_error csdk_memory_stream(uint64_t size, csdk_ref* outStream) {
  return gSlots.memoryStream ? gSlots.memoryStream(size, outStream) : eds::kInternalError;
}

// Fetches size bytes of the item into the stream. The transfer is then closed with
// csdk_download_complete, or given up with csdk_download_cancel.
csdk_error csdk_download(csdk_ref item, uint64_t size, csdk_ref stream) {
  return gSlots.download ? gSlots.download(item, size, stream) : eds::kInternalError;
}

csdk_error csdk_download_complete(csdk_ref item) {
  return gSlots.downloadComplete ? gSlots.downloadComplete(item) : eds::kInternalError;
}

csdk_error csdk_download_cancel(csdk_ref item) {
  return gSlots.downloadCancel ? gSlots.downloadCancel(item) : eds::kInternalError;
}

// The pointer belongs to the stream and is good only until the stream is released.
csdk_error csdk_stream_pointer(csdk_ref stream, void** outPointer) {
  return gSlots.streamPointer ? gSlots.streamPointer(stream, outPointer) : eds::kInternalError;
}

csdk_error csdk_stream_length(csdk_ref stream, uint64_t* outLength) {
  return gSlots.streamLength ? gSlots.streamLength(stream, outLength) : eds::kInternalError;
}

// The image is tied to the stream: csdk_download_evf fills it, and the JPEG bytes are then read
// from the stream.
csdk_error csdk_evf_ref(csdk_ref stream, csdk_ref* outEvfImage) {
  return gSlots.evfRef ? gSlots.evfRef(stream, outEvfImage) : eds::kInternalError;
}

csdk_error csdk_download_evf(csdk_ref camera, csdk_ref evfImage) {
  return gSlots.downloadEvf ? gSlots.downloadEvf(camera, evfImage) : eds::kInternalError;
}

// The callbacks are stored before the SDK is told, so an event that comes during registration
// already finds them. The first failure ends the call and leaves earlier registrations in place,
// to be removed by csdk_clear_handlers. context must stay valid as long as the handlers are
// installed.
csdk_error csdk_set_handlers(csdk_ref camera, void* context, csdk_object_callback onObject,
                             csdk_property_callback onProperty, csdk_state_callback onState) {
  gOnObject.store(onObject);
  gOnProperty.store(onProperty);
  gOnState.store(onState);
  if (!gSlots.setObjectHandler) return eds::kInternalError;
  if (csdk_error e = gSlots.setObjectHandler(camera, eds::kObjectEventAll, objectTrampoline, context)) return e;
  if (!gSlots.setPropertyHandler) return eds::kInternalError;
  if (csdk_error e = gSlots.setPropertyHandler(camera, eds::kPropertyEventAll, propertyTrampoline, context)) return e;
  if (!gSlots.setStateHandler) return eds::kInternalError;
  return gSlots.setStateHandler(camera, eds::kStateEventAll, stateTrampoline, context);
}

// The callbacks are cleared first, so an event still on its way reaches a trampoline that finds
// none. Unlike setting, clearing goes on after a failure to remove as much as it can, and only the
// state handler's result is returned.
csdk_error csdk_clear_handlers(csdk_ref camera) {
  gOnObject.store(nullptr);
  gOnProperty.store(nullptr);
  gOnState.store(nullptr);
  if (gSlots.setObjectHandler) gSlots.setObjectHandler(camera, eds::kObjectEventAll, nullptr, nullptr);
  if (gSlots.setPropertyHandler) gSlots.setPropertyHandler(camera, eds::kPropertyEventAll, nullptr, nullptr);
  if (!gSlots.setStateHandler) return eds::kInternalError;
  return gSlots.setStateHandler(camera, eds::kStateEventAll, nullptr, nullptr);
}

}  // extern "C"
