// A stand-in for the camera SDK bundle: the same entry points with the same calling convention,
// over simulated cameras (FakeXsdkWorld). Every call is logged with the thread that made it.
#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "FakeXsdkControl.hpp"
#include "FakeXsdkWorld.hpp"
#include "FrameJpeg.hpp"
#include "tether/vendors/fuji/FujiSdkAbi.hpp"

// Simulates cameras behind the SDK's C entry points: calls run under one process-wide lock, read
// or change a shared world and add a line to the call log. Calls on a camera mostly pass through
// refused, which checks the handle and the armed faults, and then through common helpers that get,
// set or list values by key. A failure leaves its codes in shared variables for
// XSDK_GetErrorNumber. Scenario statements, loaded by XSDK_Init or sent through fakexsdk_command,
// prepare the world, and other fakexsdk_ functions let a test inspect the outcome.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

using kvt::fuji::sdk_handle;
using kvt::fuji::sdk_int;

namespace fakexsdk {
namespace {

// Recursive because some entry points hold it while they call a helper that locks it again, as
// XSDK_CapShutterSpeed does with capValues; a plain mutex would hang there.
std::recursive_mutex gMutex;
World gWorld;
// A handle is in gOpen or gDead, not in both; closing it takes it out of either.
std::set<sdk_handle> gOpen;
// Open handles of cameras that were unplugged.
std::set<sdk_handle> gDead;
// Only ever counts up, even across fakexsdk_reset, so a stale handle cannot equal a newer one.
uintptr_t gNextHandle = 0x1000;
// Codes of the latest failure. A successful call leaves them as they are, so they mean something
// only right after a call that failed.
sdk_int gLastApi = 0, gLastErr = 0;
bool gLiveView = false;
// The copies back the pointers handed to tests, so that later calls can append to the originals
// without moving the text being read.
std::string gLog, gLogCopy, gViolations, gViolationsCopy;

// Also builds the keys of the generic properties: 0x4055 becomes "0x4055", in lower case and
// without padding. A negative value prints as its 64-bit pattern, so -1 gives sixteen f digits.
std::string hex(int64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

std::string handleText(sdk_handle h) { return h ? "cam" + hex(int64_t(reinterpret_cast<uintptr_t>(h))) : "null"; }

// Callers hold gMutex, which keeps lines whole and in call order. The thread name is read at the
// time of the call.
void logCall(const std::string& call, sdk_int result) {
  char name[32] = {0};
  pthread_getname_np(pthread_self(), name, sizeof name);
  const std::string line = std::to_string(static_cast<unsigned long long>(pthread_self())) + "\t" + name + "\t" + call +
                           " -> " + std::to_string(result) + "\n";
  gLog += line;
  // The file is opened and closed for each line, so the line is written out before the SDK call
  // returns and another process can read it.
  if (const char* file = std::getenv("KV_FAKE_XSDK_LOG")) {
    std::ofstream out(file, std::ios::app);
    out << line;
  }
}

// An API code per call for XSDK_GetErrorNumber; the generic calls report the API code they got.
sdk_int apiOf(const std::string& call) {
  // The position sets the code: XSDK_Detect is entry 1 and gives 0x1001, which the loader test
  // expects. New names belong at the end, since one put in the middle shifts the codes after it.
  static const char* names[] = {"XSDK_Init", "XSDK_Detect", "XSDK_Append", "XSDK_OpenEx", "XSDK_Close",
                                "XSDK_GetDeviceInfo", "XSDK_GetLensInfo", "XSDK_SetPriorityMode",
                                "XSDK_GetPriorityMode", "XSDK_Release", "XSDK_ReleaseEx", "XSDK_ReadImageInfo",
                                "XSDK_ReadImage", "XSDK_DeleteImage", "XSDK_SetMediaRecord"};
  for (size_t i = 0; i < sizeof names / sizeof *names; ++i)
    if (call == names[i]) return sdk_int(0x1000 + i);
  return 0x1100;
}

// Hands back the result so that a caller can record and return a failure in one step. An armed
// fault may ask for result 0, in which case the codes are set although the call reports success.
sdk_int failWith(sdk_int api, sdk_int err, sdk_int result = -1) {
  gLastApi = api;
  gLastErr = err;
  return result;
}

// An armed fault for this call (by name, or name + "/" + API code), used up by the call.
bool takeFault(const std::string& name, sdk_int api, Fault* out) {
  const std::string withApi = name + "/" + hex(api);
  for (auto it = gWorld.faults.begin(); it != gWorld.faults.end(); ++it) {
    // For API code 0x2207, both "XSDK_SetProp" and "XSDK_SetProp/0x2207" match; the first match in
    // the list wins.
    if (it->key != name && it->key != withApi) continue;
    *out = *it;
    // A count of 2 fires twice and is then erased; a count of 0 or less stays armed. Erasing ends
    // the use of the iterator, so the function must return at once.
    if (it->remaining > 0 && --it->remaining == 0) gWorld.faults.erase(it);
    return true;
  }
  return false;
}

// The common checks of a call on a camera: the handle is open, the camera still there, no fault.
// Returns true with `result` set when the call must fail.
bool refused(const std::string& name, sdk_handle h, sdk_int api, sdk_int* result) {
  // A handle lost to an unplug fails without a violation, since the caller could not know. One
  // that was not opened, or is already closed, is the caller's mistake and is recorded.
  if (gDead.count(h)) {
    *result = failWith(api, 0x2001);
    return true;
  }
  if (!gOpen.count(h)) {
    gViolations += name + " on " + handleText(h) + "\n";
    *result = failWith(api, 0x1003);
    return true;
  }
  Fault f;
  // Faults are looked up last, so a call on a bad handle does not use one up. A fault with result
  // 0 still returns true: the caller skips its work and reports success.
  if (takeFault(name, api, &f)) {
    *result = failWith(api, f.err, f.result);
    return true;
  }
  return false;
}

// The bytes of a picture: its name repeated (or a counter pattern for nameless pictures).
void fillPicture(const Picture& p, uint8_t* buffer, int64_t size) {
  // The fallback seed also keeps the modulo below from dividing by zero. With "DSCF0002.RAF", 12
  // characters long, byte 12 is "D" again.
  const std::string seed = p.name.empty() ? std::string("fake-picture") : p.name;
  for (int64_t i = 0; i < size; ++i) buffer[i] = uint8_t(seed[size_t(i) % seed.size()]);
}

// Format 4 with size 0 means the built-in frame. XSDK_ReadImageInfo announces this size and
// XSDK_ReadImage demands it, so both must use this function.
int64_t sizeOf(const Picture& p) { return p.format == 4 && p.size == 0 ? int64_t(sizeof kFrameJpeg) : p.size; }

sdk_int getValue(const char* name, sdk_handle h, const std::string& key, sdk_int* out) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  sdk_int r = 0;
  if (!refused(name, h, apiOf(name), &r)) {
    auto it = gWorld.values.find(key);
    // A key that neither the scenario nor an earlier set has filled fails with 0x1005 and leaves
    // the output untouched.
    if (it == gWorld.values.end()) r = failWith(apiOf(name), 0x1005);
    else if (out) *out = it->second;
  }
  logCall(std::string(name) + "(" + handleText(h) + ")" + (r == 0 && out ? " = " + std::to_string(*out) : ""), r);
  return r;
}

sdk_int setValue(const char* name, sdk_handle h, const std::string& key, sdk_int v) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  sdk_int r = 0;
  // Any value is accepted, without a look at the listed choices, and a missing key is created.
  if (!refused(name, h, apiOf(name), &r)) gWorld.values[key] = v;
  logCall(std::string(name) + "(" + handleText(h) + "," + std::to_string(v) + ")", r);
  return r;
}

// A listing call: first with no list to learn the count, then into the caller's buffer.
sdk_int capValues(const char* name, sdk_handle h, const std::string& key, sdk_int* count, sdk_int* list,
                  const std::string& extra = "") {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  sdk_int r = 0;
  // Saved before the count is overwritten, so the log shows what the caller passed; -1 stands for
  // a null pointer.
  const sdk_int given = count ? *count : -1;
  if (!refused(name, h, apiOf(name), &r)) {
    auto it = gWorld.choices.find(key);
    // An unknown key is an empty listing and a success here, unlike in XSDK_CapProp, which fails
    // with 0x1005.
    const std::vector<int64_t> values = it == gWorld.choices.end() ? std::vector<int64_t>{} : it->second;
    if (!count) {
      r = failWith(apiOf(name), 0x1002);
    } else if (!list) {
      *count = sdk_int(values.size());
    } else {
      // The negative case is clamped before the cast, which would otherwise make it huge. With 5
      // values, a count of 3 copies 3 and a count of 10 copies 5; the count then tells how many
      // were written.
      const size_t n = std::min(values.size(), size_t(std::max<sdk_int>(*count, 0)));
      for (size_t i = 0; i < n; ++i) list[i] = values[i];
      *count = sdk_int(n);
    }
  }
  logCall(std::string(name) + "(" + handleText(h) + extra + ",count=" + std::to_string(given) +
              (list ? ",list" : ",null") + ")" + (r == 0 && count ? " = " + std::to_string(*count) : ""),
          r);
  return r;
}

// Statements change the world; an unplug takes every open camera away.
bool applyStatements(const std::string& text, std::string* error) {
  const bool ok = applyScenario(text, &gWorld, error);
  // Looked at even when a statement failed, so an unplug that took effect before the error still
  // counts.
  if (gWorld.unplugged) {
    // The handles move to gDead instead of vanishing, so later calls on them fail as a lost camera
    // and closing them stays legal.
    gDead.insert(gOpen.begin(), gOpen.end());
    gOpen.clear();
    // The flag works once; left set, the next command would also take away cameras opened since.
    gWorld.unplugged = false;
  }
  return ok;
}

}  // namespace
}  // namespace fakexsdk

using namespace fakexsdk;

FAKE_EXPORT sdk_int XSDK_Init(void* library) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  if (const char* file = std::getenv("KV_FAKE_XSDK_SCENARIO")) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    // The world is replaced before faults are looked up, so a scenario can make XSDK_Init itself
    // fail. A file that cannot be opened reads as empty text and leaves a default world; a faulty
    // scenario is only reported on stderr.
    gWorld = World{};
    if (!applyStatements(text.str(), &error)) std::fprintf(stderr, "fake sdk: %s\n", error.c_str());
  }
  sdk_int r = 0;
  Fault f;
  if (!library) r = failWith(apiOf("XSDK_Init"), 0x1002);
  else if (takeFault("XSDK_Init", 0, &f)) r = failWith(apiOf("XSDK_Init"), f.err, f.result);
  logCall(std::string("XSDK_Init(") + (library ? "library" : "null") + ")", r);
  return r;
}

FAKE_EXPORT sdk_int XSDK_Exit() {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  logCall("XSDK_Exit()", 0);
  return 0;
}

FAKE_EXPORT sdk_int XSDK_GetVersionString(char* version) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  std::snprintf(version, 256, "%s", "fake XSDK 1.0.0");
  logCall("XSDK_GetVersionString()", 0);
  return 0;
}

FAKE_EXPORT sdk_int XSDK_Detect(sdk_int interfaceCode, void* name, void* reserved, sdk_int* count) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  sdk_int r = 0;
  Fault f;
  // Arguments are checked before faults, so a malformed call leaves an armed fault for the next
  // good one.
  if (interfaceCode != 1 || name || reserved || !count) r = failWith(apiOf("XSDK_Detect"), 0x1002);
  else if (takeFault("XSDK_Detect", 0, &f)) r = failWith(apiOf("XSDK_Detect"), f.err, f.result);
  else *count = sdk_int(gWorld.cameras.size());
  logCall("XSDK_Detect(" + std::to_string(interfaceCode) + ")" + (r == 0 ? " = " + std::to_string(*count) : ""), r);
  return r;
}

FAKE_EXPORT sdk_int XSDK_Append(sdk_int interfaceCode, void* name, void* reserved, sdk_int* count,
                                kvt::fuji::fsdk_camera* cameras) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  sdk_int r = 0;
  Fault f;
  const sdk_int given = count ? *count : -1;
  if (interfaceCode != 1 || name || reserved || !count || !cameras) {
    r = failWith(apiOf("XSDK_Append"), 0x1002);
  } else if (takeFault("XSDK_Append", 0, &f)) {
    r = failWith(apiOf("XSDK_Append"), f.err, f.result);
  } else {
    const size_t present = gWorld.cameras.size();
    // The caller passes its room in the count and gets back the number filled: with 2 cameras and
    // room for 1, only the first is written.
    const size_t n = std::min(present, size_t(std::max<sdk_int>(*count, 0)));
    for (size_t i = 0; i < n; ++i) {
      // Longer texts are cut to the field and still terminated.
      std::snprintf(cameras[i].product, sizeof cameras[i].product, "%s", gWorld.cameras[i].product.c_str());
      std::snprintf(cameras[i].serial, sizeof cameras[i].serial, "%s", gWorld.cameras[i].serial.c_str());
      std::snprintf(cameras[i].framework, sizeof cameras[i].framework, "%s", "USB");
      cameras[i].valid = 1;
    }
    *count = sdk_int(n);
  }
  logCall("XSDK_Append(" + std::to_string(interfaceCode) + ",count=" + std::to_string(given) + ")" +
              (r == 0 ? " = " + std::to_string(*count) : ""),
          r);
  return r;
}

FAKE_EXPORT sdk_int XSDK_OpenEx(const char* device, sdk_handle* handle, sdk_int* mode, void* options) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  const std::string text = device ? device : "";
  const sdk_int api = apiOf("XSDK_OpenEx");
  sdk_int r = 0;
  Fault f;
  int64_t index = -1;
  // Both outputs must come in cleared: a handle or mode left from an earlier open is refused.
  if (!handle || !mode || options || *handle || *mode != 0) {
    r = failWith(api, 0x1002);
  } else if (takeFault("XSDK_OpenEx", 0, &f)) {
    r = failWith(api, f.err, f.result);  // result 0 here: "success" without a handle
  } else if (text.rfind("ENUM:", 0) != 0 || !parseNumber(text.substr(5), &index) || index < 0 ||
             size_t(index) >= gWorld.cameras.size()) {
    // The number after "ENUM:" is the position in the camera list, from 0: with one camera
    // "ENUM:0" opens it and "ENUM:1" ends here, as does text that is not a number.
    r = failWith(api, 0x1003);
  } else {
    *handle = reinterpret_cast<sdk_handle>(gNextHandle++);
    gOpen.insert(*handle);
    auto it = gWorld.values.find("mode");
    *mode = it == gWorld.values.end() ? 0 : it->second;
  }
  logCall("XSDK_OpenEx(\"" + text + "\")" + (r == 0 && handle && *handle ? " = " + handleText(*handle) : ""), r);
  return r;
}

FAKE_EXPORT sdk_int XSDK_Close(sdk_handle h) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  // An unplugged camera may still be closed once. A second close finds the handle in neither set
  // and counts as a violation, though the call returns 0 all the same.
  if (!gOpen.erase(h) && !gDead.erase(h)) gViolations += "XSDK_Close on " + handleText(h) + "\n";
  gLiveView = false;
  logCall("XSDK_Close(" + handleText(h) + ")", 0);
  return 0;
}

FAKE_EXPORT sdk_int XSDK_GetErrorNumber(sdk_handle h, sdk_int* api, sdk_int* err) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  // A null handle is allowed, because detecting or opening can fail before there is one.
  if (h && !gOpen.count(h) && !gDead.count(h)) gViolations += "XSDK_GetErrorNumber on " + handleText(h) + "\n";
  *api = gLastApi;
  *err = gLastErr;
  logCall("XSDK_GetErrorNumber(" + handleText(h) + ") = " + hex(gLastApi) + "," + hex(gLastErr), 0);
  return 0;
}

FAKE_EXPORT sdk_int XSDK_GetDeviceInfo(sdk_handle h, uint8_t* record) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  sdk_int r = 0;
  if (!refused("XSDK_GetDeviceInfo", h, apiOf("XSDK_GetDeviceInfo"), &r))
    for (int i = 0; i < 3; ++i)
      std::snprintf(reinterpret_cast<char*>(record + kvt::fuji::kDeviceTextOffsets[i]), 256, "%s",
                    gWorld.device[i].c_str());
  logCall("XSDK_GetDeviceInfo(" + handleText(h) + ")", r);
  return r;
}

FAKE_EXPORT sdk_int XSDK_GetLensInfo(sdk_handle h, uint8_t* record) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  sdk_int r = 0;
  if (!refused("XSDK_GetLensInfo", h, apiOf("XSDK_GetLensInfo"), &r)) {
    // A missing lens is an error, and the record stays as the caller passed it.
    if (!gWorld.hasLens) {
      r = failWith(apiOf("XSDK_GetLensInfo"), 0x1005);
    } else {
      std::snprintf(reinterpret_cast<char*>(record + kvt::fuji::kLensNameOffset), kvt::fuji::kLensNameBytes, "%s",
                    gWorld.lensName.c_str());
      kvt::fuji::writeInt64LE(record, kvt::fuji::kLensMFOffset, gWorld.lensMF);
      kvt::fuji::writeInt64LE(record, kvt::fuji::kLensZoomOffset, gWorld.lensZoom);
    }
  }
  logCall("XSDK_GetLensInfo(" + handleText(h) + ")", r);
  return r;
}

FAKE_EXPORT sdk_int XSDK_SetPriorityMode(sdk_handle h, sdk_int mode) {
  return setValue("XSDK_SetPriorityMode", h, "priority", mode);
}
FAKE_EXPORT sdk_int XSDK_GetPriorityMode(sdk_handle h, sdk_int* mode) {
  return getValue("XSDK_GetPriorityMode", h, "priority", mode);
}

// Shared by both release calls. The mode only reaches the log; what happens depends on the
// scenario's release status and queued shots.
static sdk_int releaseWith(const char* name, sdk_handle h, sdk_int mode, sdk_int* shots, sdk_int* status) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  sdk_int r = 0;
  // Kept because status is overwritten below; the call demands 1 shot and a status of 0 on entry.
  const sdk_int shotsIn = shots ? *shots : -1, statusIn = status ? *status : -1;
  if (!refused(name, h, apiOf(name), &r)) {
    if (!shots || !status || shotsIn != 1 || statusIn != 0) {
      r = failWith(apiOf(name), 0x1002);
    } else {
      *status = gWorld.releaseStatus;
      // With a release status of 0 the call succeeds but no picture is made.
      if (*status != 0) {
        Picture p;
        // Pictures queued by the scenario go first, in order. After them names are made up from
        // the counter, which is raised before use: 0 gives DSCF0001.JPG.
        if (!gWorld.shots.empty()) {
          p = gWorld.shots.front();
          gWorld.shots.pop_front();
        } else {
          char text[32];
          std::snprintf(text, sizeof text, "DSCF%04d.JPG", ++gWorld.shotCounter);
          p = Picture{7, text, 2048};
        }
        // The picture waits here until XSDK_ReadImage or XSDK_DeleteImage takes it out, oldest
        // first.
        gWorld.buffer.push_back(p);
      }
    }
  }
  logCall(std::string(name) + "(" + handleText(h) + "," + hex(mode) + ")" +
              (r == 0 && status ? " status=" + std::to_string(*status) : ""),
          r);
  return r;
}

FAKE_EXPORT sdk_int XSDK_Release(sdk_handle h, sdk_int mode, sdk_int* shots, sdk_int* status) {
  return releaseWith("XSDK_Release", h, mode, shots, status);
}
FAKE_EXPORT sdk_int XSDK_ReleaseEx(sdk_handle h, sdk_int mode, sdk_int* shots, sdk_int* status) {
  return releaseWith("XSDK_ReleaseEx", h, mode, shots, status);
}

#ifndef FAKE_XSDK_LACKING
// Left out when FAKE_XSDK_LACKING is defined, as XSDK_CapProp is, which gives a bundle without
// these symbols for the loader to reject.
FAKE_EXPORT sdk_int XSDK_GetReleaseStatus(sdk_handle h, sdk_int* status) {
  return getValue("XSDK_GetReleaseStatus", h, "releaseStatus", status);
}
#endif

FAKE_EXPORT sdk_int XSDK_GetBufferCapacity(sdk_handle h, sdk_int* shootable, sdk_int* total) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  *shootable = 100;
  *total = 100;
  logCall("XSDK_GetBufferCapacity(" + handleText(h) + ")", 0);
  return 0;
}

FAKE_EXPORT sdk_int XSDK_ReadImageInfo(sdk_handle h, uint8_t* record) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  sdk_int r = 0;
  std::string what;
  bool zeroed = true;
  // The whole record must arrive zero-filled. A violation is noted, but the call goes on.
  for (size_t i = 0; i < kvt::fuji::kImageRecordSize; ++i) zeroed = zeroed && record[i] == 0;
  if (!zeroed) gViolations += "XSDK_ReadImageInfo with a record that was not zero-filled\n";
  if (!refused("XSDK_ReadImageInfo", h, apiOf("XSDK_ReadImageInfo"), &r)) {
    // A live view frame is made only when nothing is waiting, so pictures are not held up and
    // frames do not pile up however seldom the caller polls.
    if (gWorld.buffer.empty() && gLiveView) gWorld.buffer.push_back(Picture{4, "", 0});
    if (gWorld.buffer.empty()) {
      // Only the lowest byte is written; the field reads as a 64-bit 5 because the rest of the
      // record is zero.
      record[kvt::fuji::kImageFormatOffset] = 5;
      what = "none";
    } else {
      // Looking does not remove the picture, so repeated calls describe the same one until it is
      // read or deleted.
      const Picture& p = gWorld.buffer.front();
      std::snprintf(reinterpret_cast<char*>(record), kvt::fuji::kImageNameBytes, "%s", p.name.c_str());
      kvt::fuji::writeInt64LE(record, kvt::fuji::kImageFormatOffset, p.format);
      kvt::fuji::writeInt64LE(record, kvt::fuji::kImageSizeOffset, sizeOf(p));
      what = std::to_string(p.format) + "|" + p.name + "|" + std::to_string(sizeOf(p));
    }
  }
  logCall("XSDK_ReadImageInfo(" + handleText(h) + ")" + (r == 0 ? " = " + what : ""), r);
  return r;
}

FAKE_EXPORT sdk_int XSDK_ReadImage(sdk_handle h, uint8_t* buffer, sdk_int size) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  sdk_int r = 0;
  if (!refused("XSDK_ReadImage", h, apiOf("XSDK_ReadImage"), &r)) {
    // The size must match the announced one exactly. After a failed read the picture is still at
    // the front, so the caller can try again.
    if (gWorld.buffer.empty() || !buffer || size != sizeOf(gWorld.buffer.front())) {
      r = failWith(apiOf("XSDK_ReadImage"), 0x1002);
    } else {
      // A copy, since pop_front destroys the element that a reference would point to.
      const Picture p = gWorld.buffer.front();
      gWorld.buffer.pop_front();  // a good read takes the image out of the buffer
      if (p.format == 4 && p.size == 0) std::memcpy(buffer, kFrameJpeg, sizeof kFrameJpeg);
      else fillPicture(p, buffer, size);
    }
  }
  logCall("XSDK_ReadImage(" + handleText(h) + "," + std::to_string(size) + ")", r);
  return r;
}

FAKE_EXPORT sdk_int XSDK_DeleteImage(sdk_handle h) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  sdk_int r = 0;
  // Deleting from an empty buffer succeeds and does nothing.
  if (!refused("XSDK_DeleteImage", h, apiOf("XSDK_DeleteImage"), &r) && !gWorld.buffer.empty())
    gWorld.buffer.pop_front();
  logCall("XSDK_DeleteImage(" + handleText(h) + ")", r);
  return r;
}

FAKE_EXPORT sdk_int XSDK_SetMediaRecord(sdk_handle h, sdk_int mode) {
  return setValue("XSDK_SetMediaRecord", h, "media", mode);
}

FAKE_EXPORT sdk_int XSDK_CapShutterSpeed(sdk_handle h, sdk_int* count, sdk_int* list, sdk_int* bulbCapable) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  const sdk_int r = capValues("XSDK_CapShutterSpeed", h, "shutter", count, list);
  // Without a "bulbcap" value in the world the caller's variable keeps what it held.
  if (r == 0 && bulbCapable) {
    auto it = gWorld.values.find("bulbcap");
    if (it != gWorld.values.end()) *bulbCapable = it->second;
  }
  return r;
}
FAKE_EXPORT sdk_int XSDK_SetShutterSpeed(sdk_handle h, sdk_int speed, sdk_int bulb) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  sdk_int r = 0;
  // Speed and bulb are stored together or, when the call is refused, not at all.
  if (!refused("XSDK_SetShutterSpeed", h, apiOf("XSDK_SetShutterSpeed"), &r)) {
    gWorld.values["shutter"] = speed;
    gWorld.values["bulb"] = bulb;
  }
  logCall("XSDK_SetShutterSpeed(" + handleText(h) + "," + std::to_string(speed) + "," + std::to_string(bulb) + ")", r);
  return r;
}
FAKE_EXPORT sdk_int XSDK_GetShutterSpeed(sdk_handle h, sdk_int* speed, sdk_int* bulb) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  const sdk_int r = getValue("XSDK_GetShutterSpeed", h, "shutter", speed);
  // A bulb value that was never set reads as 0; after a failure the caller's variable is left
  // alone.
  if (r == 0) {
    auto it = gWorld.values.find("bulb");
    *bulb = it == gWorld.values.end() ? 0 : it->second;
  }
  return r;
}

// Makes the three calls of one setting over one key: Sensitivity with "iso" gives
// XSDK_CapSensitivity, XSDK_SetSensitivity and XSDK_GetSensitivity. The list comes from the
// choices and the current value from the values, so the two are independent.
#define FAKE_EXPOSURE(Name, key)                                                                     \
  FAKE_EXPORT sdk_int XSDK_Cap##Name(sdk_handle h, sdk_int* count, sdk_int* list) {                  \
    return capValues("XSDK_Cap" #Name, h, key, count, list);                                         \
  }                                                                                                  \
  FAKE_EXPORT sdk_int XSDK_Set##Name(sdk_handle h, sdk_int v) { return setValue("XSDK_Set" #Name, h, key, v); } \
  FAKE_EXPORT sdk_int XSDK_Get##Name(sdk_handle h, sdk_int* v) { return getValue("XSDK_Get" #Name, h, key, v); }

FAKE_EXPOSURE(Sensitivity, "iso")
FAKE_EXPOSURE(ExposureBias, "bias")
FAKE_EXPOSURE(AEMode, "ae")
FAKE_EXPOSURE(WBMode, "wb")

FAKE_EXPORT sdk_int XSDK_CapAperture(sdk_handle h, sdk_int zoomPos, sdk_int* count, sdk_int* list) {
  // The zoom position is only logged; the list is the same for each position.
  return capValues("XSDK_CapAperture", h, "aperture", count, list, ",zoom=" + std::to_string(zoomPos));
}
FAKE_EXPORT sdk_int XSDK_SetAperture(sdk_handle h, sdk_int v) { return setValue("XSDK_SetAperture", h, "aperture", v); }
FAKE_EXPORT sdk_int XSDK_GetAperture(sdk_handle h, sdk_int* v) { return getValue("XSDK_GetAperture", h, "aperture", v); }
FAKE_EXPORT sdk_int XSDK_GetLensZoomPos(sdk_handle h, sdk_int* v) { return getValue("XSDK_GetLensZoomPos", h, "zoom", v); }

FAKE_EXPORT sdk_int XSDK_SetProp(sdk_handle h, sdk_int api, sdk_int count, ...) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  va_list ap;
  va_start(ap, count);
  std::vector<int64_t> args;
  // Each argument is read as 64 bits, so callers must pass that width; a plain int would be
  // undefined. They are taken before any check because the log shows them even when the call is
  // refused.
  for (sdk_int i = 0; i < count && i < 8; ++i) args.push_back(va_arg(ap, int64_t));
  va_end(ap);
  sdk_int r = 0;
  if (!refused("XSDK_SetProp", h, api, &r)) {
    // These two codes take no argument: 0x3301 turns live view on and 0x3302 turns it off.
    if (api == 0x3301 || api == 0x3302) {
      if (count != 0) r = failWith(api, 0x1002);
      else gLiveView = api == 0x3301;
    } else if (count != 1) {
      r = failWith(api, 0x1002);
    } else {
      // Stored under the code's text, where XSDK_GetProp looks it up: a value set through 0x2207
      // is also what 0x2208 returns next.
      gWorld.values[hex(api)] = args[0];
      if (api == 0x2207) gWorld.values["0x2208"] = args[0];  // the lens moves to where it is sent
    }
  }
  std::string text = "XSDK_SetProp(" + handleText(h) + "," + hex(api) + "," + std::to_string(count);
  for (int64_t a : args) text += "," + std::to_string(a);
  logCall(text + ")", r);
  return r;
}

FAKE_EXPORT sdk_int XSDK_GetProp(sdk_handle h, sdk_int api, sdk_int count, ...) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  va_list ap;
  va_start(ap, count);
  std::vector<int64_t*> out;
  // Here the extra arguments are pointers, one per value to return, and at most 8 are taken.
  for (sdk_int i = 0; i < count && i < 8; ++i) out.push_back(va_arg(ap, int64_t*));
  va_end(ap);
  sdk_int r = 0;
  std::string shown;
  if (!refused("XSDK_GetProp", h, api, &r)) {
    if (api == 0x4055) {
      auto it = gWorld.choices.find("0x4055");
      // This code answers from a list of choices instead of a single value, and needs exactly 8
      // pointers.
      if (count != 8 || it == gWorld.choices.end()) {
        r = failWith(api, count != 8 ? 0x1002 : 0x1005);
      } else {
        // A shorter list is filled up with zeros: 3 entries leave the last five at 0. Entries
        // after the eighth are ignored.
        for (size_t i = 0; i < 8; ++i) *out[i] = i < it->second.size() ? it->second[i] : 0;
        shown = " = " + std::to_string(*out[0]);
      }
    } else {
      auto it = gWorld.values.find(hex(api));
      // A wrong argument count gives 0x1002; a property with no value gives 0x1005.
      if (count != 1) r = failWith(api, 0x1002);
      else if (it == gWorld.values.end()) r = failWith(api, 0x1005);
      else *out[0] = it->second, shown = " = " + std::to_string(it->second);
    }
  }
  logCall("XSDK_GetProp(" + handleText(h) + "," + hex(api) + "," + std::to_string(count) + ")" + shown, r);
  return r;
}

#ifndef FAKE_XSDK_LACKING
FAKE_EXPORT sdk_int XSDK_CapProp(sdk_handle h, sdk_int api, sdk_int count, ...) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  va_list ap;
  va_start(ap, count);
  // The pointers are fetched in separate statements because their order matters. With a count
  // other than 2 both stay null and the call ends in 0x1002.
  sdk_int* n = count == 2 ? va_arg(ap, int64_t*) : nullptr;
  sdk_int* list = count == 2 ? va_arg(ap, int64_t*) : nullptr;
  va_end(ap);
  sdk_int r = 0;
  if (!refused("XSDK_CapProp", h, api, &r)) {
    if (!n) {
      r = failWith(api, 0x1002);
    } else if (api == 0x2259) {
      // The caller's list holds 64 and 65536 in its first entries, and its count is 64.
      bool known = false;
      // Only entries 2 to 7 tell whether the scenario set focus capabilities, as the first two
      // belong to the caller; six zeros count as not set.
      for (int i = 2; i < 8; ++i) known = known || gWorld.focusCaps[i] != 0;
      if (!list || *n != 64 || list[0] != 64 || list[1] != 65536) r = failWith(api, 0x1002);
      else if (!known) r = failWith(api, 0x1005);
      else
        for (int i = 2; i < 8; ++i) list[i] = gWorld.focusCaps[i];
    } else {
      auto it = gWorld.choices.find(hex(api));
      if (it == gWorld.choices.end()) {
        r = failWith(api, 0x1005);
      } else if (!list) {
        *n = sdk_int(it->second.size());
      } else {
        // Clamped as in capValues: a list of 8 with room for 3 copies 3 and sets the count to 3.
        const size_t k = std::min(it->second.size(), size_t(std::max<sdk_int>(*n, 0)));
        for (size_t i = 0; i < k; ++i) list[i] = it->second[i];
        *n = sdk_int(k);
      }
    }
  }
  // The count logged here is the number of extra arguments, not the room in the list.
  logCall("XSDK_CapProp(" + handleText(h) + "," + hex(api) + "," + std::to_string(count) + (list ? ",list" : ",null") +
              ")",
          r);
  return r;
}
#endif

// Handles still open become dead, so a late close by their owner is not a violation. The log, the
// violations and the handle counter carry on.
FAKE_EXPORT void fakexsdk_reset() {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  gWorld = World{};
  gLiveView = false;
  gLastApi = gLastErr = 0;
  gDead.insert(gOpen.begin(), gOpen.end());
  gOpen.clear();
}

FAKE_EXPORT int fakexsdk_command(const char* text, char* err, size_t errsize) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  std::string error;
  // Null text counts as no statements. On failure the message is cut to the caller's buffer, and a
  // null or empty buffer is allowed.
  if (applyStatements(text ? text : "", &error)) return 0;
  if (err && errsize) std::snprintf(err, errsize, "%s", error.c_str());
  return -1;
}

FAKE_EXPORT const char* fakexsdk_log_text() {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  // The returned text stays valid until the next call of this function, even if the log grows or
  // is cleared meanwhile.
  gLogCopy = gLog;
  return gLogCopy.c_str();
}

FAKE_EXPORT void fakexsdk_clear_log() {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  // Touches neither the copy handed out before nor the file named by KV_FAKE_XSDK_LOG.
  gLog.clear();
}

FAKE_EXPORT const char* fakexsdk_violations() {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  // Violations add up for the life of the process; neither fakexsdk_reset nor fakexsdk_clear_log
  // empties them.
  gViolationsCopy = gViolations;
  return gViolationsCopy.c_str();
}

FAKE_EXPORT int64_t fakexsdk_value(const char* name) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  const std::string key = name ? name : "";
  // These three names are answered from the fake's own state before the values are searched.
  if (key == "buffer") return int64_t(gWorld.buffer.size());
  if (key == "liveview") return gLiveView ? 1 : 0;
  if (key == "open") return int64_t(gOpen.size());
  auto it = gWorld.values.find(settingKey(key));
  // INT64_MIN marks a missing value, which leaves 0 and -1 usable as real ones.
  return it == gWorld.values.end() ? INT64_MIN : it->second;
}
