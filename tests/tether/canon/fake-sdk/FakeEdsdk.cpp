// A camera SDK stand-in: the same entry points and C signatures the tether binds, over simulated
// cameras that a scenario describes. Events come from a thread of its own, as the real library's
// do; every call is logged with the thread that made it; every reference is tracked so that a use
// after release is caught rather than undefined.
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FakeEdsdkControl.hpp"
#include "FrameJpeg.hpp"
#include "Scenario.hpp"
#include "tether/vendors/canon/CanonSdkAbi.hpp"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace fakeeds {
namespace {

namespace eds = kvt::canon::eds;

constexpr csdk_error kInvalidHandle = 0x61;
constexpr csdk_error kPropertyUnavailable = 0x50;
constexpr csdk_error kInvalidParameter = 0x07;
constexpr csdk_error kNotReady = 0xA102;

struct Camera {
  CameraSetup setup;
  bool open = false;
  bool gone = false;
  csdk_object_callback onObject = nullptr;
  void* objectContext = nullptr;
  csdk_property_callback onProperty = nullptr;
  void* propertyContext = nullptr;
  csdk_state_callback onState = nullptr;
  void* stateContext = nullptr;
  int shots = 0;
};

enum class Kind { List, Camera, Item, Stream, Evf };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::List: return "list";
    case Kind::Camera: return "camera";
    case Kind::Item: return "item";
    case Kind::Stream: return "stream";
    case Kind::Evf: return "evf";
  }
  return "?";
}

struct Ref {
  Kind kind;
  int serial;
  int count = 1;
  std::shared_ptr<Camera> camera;            // camera, item, evf
  std::vector<std::shared_ptr<Camera>> all;  // list
  Picture picture;                           // item
  std::vector<uint8_t> bytes;                // stream
  Ref* stream = nullptr;                     // evf
};

struct Event {
  enum Type { Object, Property, State } type;
  std::shared_ptr<Camera> camera;
  uint32_t event = 0;
  uint32_t a = 0;
  uint32_t b = 0;
  Ref* item = nullptr;
};

// Process-wide and never destroyed: the event thread may outlive static destruction.
struct World {
  std::mutex m;
  std::condition_variable cv;
  Scenario scenario;
  std::vector<std::shared_ptr<Camera>> cameras;
  std::set<Ref*> refs;  // every reference ever made; released ones stay, to catch late uses
  int nextSerial = 1;
  std::deque<Event> events;
  bool delivering = false;
  bool threadStarted = false;
  std::string log;
  std::string violations;
  FILE* logFile = nullptr;
  bool envRead = false;
  bool propertyEvents = false;
  int frames = 0;
  int autoPictures = 0;
};

World& world() {
  static World* w = new World;
  return *w;
}

std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

std::string threadName() {
  char name[32] = {0};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The world's lock is held by the caller of every helper below.
void logCall(World& w, const std::string& call, csdk_error result) {
  std::ostringstream line;
  line << static_cast<unsigned long long>(pthread_self()) << '\t' << threadName() << '\t' << call << " -> "
       << hex(result) << '\n';
  w.log += line.str();
  if (w.logFile) {
    std::fputs(line.str().c_str(), w.logFile);
    std::fflush(w.logFile);
  }
}

std::string refText(World& w, csdk_ref r) {
  if (!r) return "null";
  Ref* ref = static_cast<Ref*>(r);
  if (!w.refs.count(ref)) return "unknown";
  return std::string(kindName(ref->kind)) + "#" + std::to_string(ref->serial);
}

Ref* makeRef(World& w, Kind kind) {
  Ref* r = new Ref{kind, w.nextSerial++, 1, {}, {}, {}, {}, nullptr};
  w.refs.insert(r);
  return r;
}

// A live reference of the kind, or null with a violation recorded.
Ref* use(World& w, csdk_ref r, Kind kind, const char* fn) {
  Ref* ref = static_cast<Ref*>(r);
  if (!ref) return nullptr;
  if (!w.refs.count(ref)) {
    w.violations += std::string(fn) + ": a reference never handed out\n";
    return nullptr;
  }
  if (ref->count <= 0) {
    w.violations += std::string(fn) + ": " + refText(w, r) + " used after release\n";
    return nullptr;
  }
  if (ref->kind != kind) {
    w.violations += std::string(fn) + ": " + refText(w, r) + " is not a " + kindName(kind) + "\n";
    return nullptr;
  }
  return ref;
}

// The code of the first fault matching the key (most narrowed first), consumed; 0 when none.
csdk_error takeFault(World& w, const std::vector<std::string>& keys) {
  for (const std::string& key : keys)
    for (Fault& f : w.scenario.faults) {
      if (f.key != key || f.remaining == 0) continue;
      if (f.remaining > 0) --f.remaining;
      return f.code;
    }
  return 0;
}

std::vector<std::string> keysOf(const std::string& fn, std::vector<uint32_t> args = {}) {
  std::vector<std::string> keys;
  for (size_t n = args.size() + 1; n-- > 0;) {
    std::string k = fn;
    for (size_t i = 0; i < n; ++i) k += "/" + hex(args[i]);
    keys.push_back(k);
  }
  return keys;
}

void wakeEventThread(World& w);

void enqueue(World& w, Event e) {
  w.events.push_back(std::move(e));
  wakeEventThread(w);
}

std::vector<uint8_t> pictureBytes(const Picture& p) {
  std::vector<uint8_t> bytes(p.size);
  const std::string head = "FAKE:" + p.name + "\n";
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = i < head.size() ? uint8_t(head[i]) : uint8_t('a' + i % 26);
  return bytes;
}

void newPicture(World& w, const std::shared_ptr<Camera>& cam, Picture p) {
  Ref* item = makeRef(w, Kind::Item);
  item->camera = cam;
  item->picture = std::move(p);
  enqueue(w, {Event::Object, cam, eds::kObjectEventTransferRequest, 0, 0, item});
}

void shoot(World& w, const std::shared_ptr<Camera>& cam) {
  ++cam->shots;
  Picture p;
  if (!w.scenario.pictures.empty()) {
    p = w.scenario.pictures.front();
    w.scenario.pictures.pop_front();
  } else {
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%04d.CR3", ++w.autoPictures);
    p = {name, 2048};
  }
  const auto saveTo = cam->setup.props.find(eds::kPropSaveTo);
  // Pictures saved to the card only are not offered to the computer.
  if (saveTo != cam->setup.props.end() && saveTo->second.value & eds::kSaveToHost) newPicture(w, cam, std::move(p));
}

std::shared_ptr<Camera> firstCamera(World& w) {
  for (auto& c : w.cameras)
    if (!c->gone) return c;
  return w.cameras.empty() ? nullptr : w.cameras.front();
}

bool runAction(World& w, const std::vector<std::string>& a, std::shared_ptr<Camera> cam) {
  if (!cam) cam = firstCamera(w);
  if (a.empty() || (!cam && a[0] != "fail")) return false;
  uint32_t x = 0, y = 0;
  if (a[0] == "picture" && a.size() == 3 && parseNumber(a[2], &y)) {
    newPicture(w, cam, {a[1], y});
  } else if (a[0] == "property" && a.size() == 2 && parseNumber(a[1], &x)) {
    enqueue(w, {Event::Property, cam, eds::kPropertyEventChanged, x, 0, nullptr});
  } else if (a[0] == "state" && (a.size() == 2 || a.size() == 3) && parseNumber(a[1], &x)) {
    if (a.size() == 3 && !parseNumber(a[2], &y)) return false;
    enqueue(w, {Event::State, cam, x, y, 0, nullptr});
  } else if (a[0] == "set" && a.size() == 3 && parseNumber(a[1], &x) && parseNumber(a[2], &y)) {
    cam->setup.props[x].value = y;
    enqueue(w, {Event::Property, cam, eds::kPropertyEventChanged, x, 0, nullptr});
  } else if (a[0] == "fail" && (a.size() == 3 || a.size() == 4) && parseNumber(a[2], &x)) {
    Fault f{a[1], x, 1};
    if (a.size() == 4) f.remaining = a[3] == "always" ? -1 : parseNumber(a[3], &y) ? int(y) : 1;
    w.scenario.faults.push_back(f);
  } else if (a[0] == "unplug" && a.size() == 1) {
    cam->gone = true;
    enqueue(w, {Event::State, cam, eds::kStateEventShutdown, 0, 0, nullptr});
  } else {
    return false;
  }
  return true;
}

void runTriggers(World& w, const std::vector<std::string>& keys, const std::shared_ptr<Camera>& cam) {
  for (Trigger& t : w.scenario.triggers) {
    if (std::find(keys.begin(), keys.end(), t.key) == keys.end()) continue;
    if (++t.seen == t.nth) runAction(w, t.action, cam);
  }
}

void eventLoop() {
  World& w = world();
  pthread_setname_np(pthread_self(), "fakeeds-events");
  std::unique_lock<std::mutex> lock(w.m);
  for (;;) {
    w.cv.wait(lock, [&] { return !w.events.empty(); });
    Event e = std::move(w.events.front());
    w.events.pop_front();
    w.delivering = true;
    csdk_object_callback onObject = e.camera->onObject;
    csdk_property_callback onProperty = e.camera->onProperty;
    csdk_state_callback onState = e.camera->onState;
    void* oc = e.camera->objectContext;
    void* pc = e.camera->propertyContext;
    void* sc = e.camera->stateContext;
    lock.unlock();
    if (e.type == Event::Object) {
      if (onObject) onObject(e.event, e.item, oc);
    } else if (e.type == Event::Property) {
      if (onProperty) onProperty(e.event, e.a, e.b, pc);
    } else if (onState) {
      onState(e.event, e.a, sc);
    }
    lock.lock();
    if (e.type == Event::Object && !onObject && e.item) e.item->count = 0;  // nobody took it
    w.delivering = false;
    w.cv.notify_all();
  }
}

void wakeEventThread(World& w) {
  if (!w.threadStarted) {
    w.threadStarted = true;
    std::thread(eventLoop).detach();
  }
  w.cv.notify_all();
}

void readEnvironment(World& w) {
  if (w.envRead) return;
  w.envRead = true;
  if (const char* path = std::getenv("KV_FAKE_EDSDK_LOG"); path && *path) w.logFile = std::fopen(path, "a");
  if (const char* path = std::getenv("KV_FAKE_EDSDK_SCENARIO"); path && *path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    Scenario s;
    std::string error;
    if (!in || !parseScenario(text.str(), &s, &error)) {
      std::fprintf(stderr, "fake edsdk: %s\n", in ? error.c_str() : ("cannot read " + std::string(path)).c_str());
      return;
    }
    w.scenario = std::move(s);
    w.cameras.clear();
    for (const CameraSetup& c : w.scenario.cameras) w.cameras.push_back(std::make_shared<Camera>(Camera{c}));
  }
}

struct Call {
  World& w;
  std::unique_lock<std::mutex> lock;
  explicit Call() : w(world()), lock(w.m) {}
};

// A camera that is gone answers everything with a lost connection; one without a session, with
// "session not open".
csdk_error cameraState(const Camera& cam, bool needsSession) {
  if (cam.gone) return eds::kCommunicationLost;
  if (needsSession && !cam.open) return eds::kSessionNotOpen;
  return 0;
}

}  // namespace
}  // namespace fakeeds

using namespace fakeeds;

FAKE_EXPORT csdk_error EdsInitializeSDK() {
  Call c;
  readEnvironment(c.w);
  const csdk_error r = takeFault(c.w, keysOf("EdsInitializeSDK"));
  logCall(c.w, "EdsInitializeSDK()", r);
  return r;
}

FAKE_EXPORT csdk_error EdsTerminateSDK() {
  Call c;
  logCall(c.w, "EdsTerminateSDK()", 0);
  return 0;
}

FAKE_EXPORT csdk_error EdsGetCameraList(csdk_ref* outList) {
  Call c;
  csdk_error r = takeFault(c.w, keysOf("EdsGetCameraList"));
  if (!outList) r = kInvalidParameter;
  if (r == 0) {
    Ref* list = makeRef(c.w, Kind::List);
    for (auto& cam : c.w.cameras)
      if (!cam->gone) list->all.push_back(cam);
    *outList = list;
  }
  logCall(c.w, "EdsGetCameraList()" + std::string(r == 0 ? " = " + refText(c.w, *outList) : ""), r);
  return r;
}

FAKE_EXPORT csdk_error EdsGetChildCount(csdk_ref ref, int32_t* outCount) {
  Call c;
  Ref* list = use(c.w, ref, Kind::List, "EdsGetChildCount");
  csdk_error r = list ? takeFault(c.w, keysOf("EdsGetChildCount")) : kInvalidHandle;
  if (r == 0 && outCount) *outCount = int32_t(list->all.size());
  logCall(c.w, "EdsGetChildCount(" + refText(c.w, ref) + ")" + (r == 0 ? " = " + std::to_string(list->all.size()) : ""), r);
  return r;
}

FAKE_EXPORT csdk_error EdsGetChildAtIndex(csdk_ref ref, int32_t index, csdk_ref* outChild) {
  Call c;
  Ref* list = use(c.w, ref, Kind::List, "EdsGetChildAtIndex");
  csdk_error r = list ? takeFault(c.w, keysOf("EdsGetChildAtIndex", {uint32_t(index)})) : kInvalidHandle;
  if (r == 0 && (index < 0 || size_t(index) >= list->all.size() || !outChild)) r = kInvalidParameter;
  if (r == 0) {
    Ref* cam = makeRef(c.w, Kind::Camera);
    cam->camera = list->all[size_t(index)];
    *outChild = cam;
  }
  logCall(c.w, "EdsGetChildAtIndex(" + refText(c.w, ref) + "," + std::to_string(index) + ")" +
                   (r == 0 ? " = " + refText(c.w, *outChild) : ""), r);
  return r;
}

FAKE_EXPORT uint32_t EdsRelease(csdk_ref ref) {
  Call c;
  Ref* r = static_cast<Ref*>(ref);
  csdk_error result = 0;
  if (!r || !c.w.refs.count(r)) {
    c.w.violations += "EdsRelease: a reference never handed out\n";
    result = kInvalidHandle;
  } else if (r->count <= 0) {
    c.w.violations += "EdsRelease: " + refText(c.w, ref) + " released twice\n";
    result = kInvalidHandle;
  } else {
    --r->count;
  }
  logCall(c.w, "EdsRelease(" + refText(c.w, ref) + ")", result);
  return result;
}

FAKE_EXPORT uint32_t EdsRetain(csdk_ref ref) {
  Call c;
  Ref* r = static_cast<Ref*>(ref);
  if (r && c.w.refs.count(r) && r->count > 0) ++r->count;
  logCall(c.w, "EdsRetain(" + refText(c.w, ref) + ")", 0);
  return 0;
}

FAKE_EXPORT csdk_error EdsGetDeviceInfo(csdk_ref camera, csdk_device_info_t* outInfo) {
  Call c;
  Ref* cam = use(c.w, camera, Kind::Camera, "EdsGetDeviceInfo");
  csdk_error r = cam ? takeFault(c.w, keysOf("EdsGetDeviceInfo")) : kInvalidHandle;
  if (r == 0 && outInfo) {
    std::snprintf(outInfo->portName, sizeof outInfo->portName, "%s", cam->camera->setup.port.c_str());
    std::snprintf(outInfo->description, sizeof outInfo->description, "%s", cam->camera->setup.description.c_str());
  }
  logCall(c.w, "EdsGetDeviceInfo(" + refText(c.w, camera) + ")", r);
  return r;
}

#ifndef FAKE_EDSDK_LACKING
// The variant that lacks names leaves this one and EdsSendStatusCommand out.
FAKE_EXPORT csdk_error EdsOpenSession(csdk_ref camera) {
  Call c;
  Ref* cam = use(c.w, camera, Kind::Camera, "EdsOpenSession");
  csdk_error r = cam ? cameraState(*cam->camera, false) : kInvalidHandle;
  if (r == 0) r = takeFault(c.w, keysOf("EdsOpenSession"));
  if (r == 0) cam->camera->open = true;
  logCall(c.w, "EdsOpenSession(" + refText(c.w, camera) + ")", r);
  runTriggers(c.w, keysOf("EdsOpenSession"), cam ? cam->camera : nullptr);
  return r;
}
#endif

FAKE_EXPORT csdk_error EdsCloseSession(csdk_ref camera) {
  Call c;
  Ref* cam = use(c.w, camera, Kind::Camera, "EdsCloseSession");
  csdk_error r = cam ? cameraState(*cam->camera, true) : kInvalidHandle;
  if (cam) cam->camera->open = false;
  logCall(c.w, "EdsCloseSession(" + refText(c.w, camera) + ")", r);
  return r;
}

FAKE_EXPORT csdk_error EdsGetPropertySize(csdk_ref ref, uint32_t propertyId, int32_t, uint32_t* outType,
                                          uint32_t* outSize) {
  Call c;
  logCall(c.w, "EdsGetPropertySize(" + refText(c.w, ref) + "," + hex(propertyId) + ")", kInvalidParameter);
  return kInvalidParameter;
}

FAKE_EXPORT csdk_error EdsGetPropertyData(csdk_ref ref, uint32_t propertyId, int32_t param, uint32_t size,
                                          void* outData) {
  Call c;
  Ref* cam = use(c.w, ref, Kind::Camera, "EdsGetPropertyData");
  const auto keys = keysOf("EdsGetPropertyData", {propertyId});
  csdk_error r = cam ? cameraState(*cam->camera, true) : kInvalidHandle;
  if (r == 0) r = takeFault(c.w, keys);
  std::string shown;
  if (r == 0) {
    auto it = cam->camera->setup.props.find(propertyId);
    if (it == cam->camera->setup.props.end() || !outData) {
      r = kPropertyUnavailable;
    } else if (it->second.isText) {
      std::memset(outData, 0, size);
      std::memcpy(outData, it->second.text.data(), std::min<size_t>(it->second.text.size(), size ? size - 1 : 0));
      shown = " = \"" + it->second.text + "\"";
    } else if (size < 4) {
      r = kInvalidParameter;
    } else {
      std::memcpy(outData, &it->second.value, 4);
      shown = " = " + hex(it->second.value);
    }
  }
  logCall(c.w, "EdsGetPropertyData(" + refText(c.w, ref) + "," + hex(propertyId) + "," + std::to_string(param) + "," +
                   std::to_string(size) + ")" + shown, r);
  runTriggers(c.w, keys, cam ? cam->camera : nullptr);
  return r;
}

FAKE_EXPORT csdk_error EdsSetPropertyData(csdk_ref ref, uint32_t propertyId, int32_t param, uint32_t size,
                                          const void* data) {
  Call c;
  Ref* cam = use(c.w, ref, Kind::Camera, "EdsSetPropertyData");
  const auto keys = keysOf("EdsSetPropertyData", {propertyId});
  csdk_error r = cam ? cameraState(*cam->camera, true) : kInvalidHandle;
  if (r == 0) r = takeFault(c.w, keys);
  uint32_t v = 0;
  if (r == 0 && (size != 4 || !data)) r = kInvalidParameter;
  if (r == 0) {
    std::memcpy(&v, data, 4);
    Property& p = cam->camera->setup.props[propertyId];
    if (p.isText || (!p.allowed.empty() && std::find(p.allowed.begin(), p.allowed.end(), v) == p.allowed.end())) {
      r = kInvalidParameter;
    } else {
      p.value = v;
      if (c.w.scenario.propertyEvents)
        enqueue(c.w, {Event::Property, cam->camera, eds::kPropertyEventChanged, propertyId, 0, nullptr});
    }
  }
  logCall(c.w, "EdsSetPropertyData(" + refText(c.w, ref) + "," + hex(propertyId) + "," + std::to_string(param) + "," +
                   std::to_string(size) + "," + hex(v) + ")", r);
  runTriggers(c.w, keys, cam ? cam->camera : nullptr);
  return r;
}

FAKE_EXPORT csdk_error EdsGetPropertyDesc(csdk_ref ref, uint32_t propertyId, csdk_prop_desc_t* outDesc) {
  Call c;
  Ref* cam = use(c.w, ref, Kind::Camera, "EdsGetPropertyDesc");
  csdk_error r = cam ? cameraState(*cam->camera, true) : kInvalidHandle;
  if (r == 0) r = takeFault(c.w, keysOf("EdsGetPropertyDesc", {propertyId}));
  if (r == 0) {
    auto it = cam->camera->setup.props.find(propertyId);
    if (it == cam->camera->setup.props.end() || !outDesc) {
      r = kPropertyUnavailable;
    } else {
      const auto& allowed = it->second.allowed;
      outDesc->numElements = int32_t(allowed.size());
      for (size_t i = 0; i < allowed.size() && i < 128; ++i) outDesc->values[i] = int32_t(allowed[i]);
    }
  }
  logCall(c.w, "EdsGetPropertyDesc(" + refText(c.w, ref) + "," + hex(propertyId) + ")", r);
  return r;
}

FAKE_EXPORT csdk_error EdsSendCommand(csdk_ref camera, uint32_t command, int32_t param) {
  Call c;
  Ref* cam = use(c.w, camera, Kind::Camera, "EdsSendCommand");
  const auto keys = keysOf("EdsSendCommand", {command, uint32_t(param)});
  csdk_error r = cam ? cameraState(*cam->camera, true) : kInvalidHandle;
  if (r == 0) r = takeFault(c.w, keys);
  if (r == 0 && command == eds::kCommandPressShutterButton &&
      (param == eds::kShutterCompletely || param == eds::kShutterCompletelyNonAF)) {
    shoot(c.w, cam->camera);
  } else if (r == 0 && command == eds::kCommandDriveLensEvf) {
    const uint32_t device = cam->camera->setup.props[eds::kPropEvfOutputDevice].value;
    if (!(device & eds::kEvfOutputToHost)) r = kNotReady;
  }
  logCall(c.w, "EdsSendCommand(" + refText(c.w, camera) + "," + hex(command) + "," + hex(uint32_t(param)) + ")", r);
  runTriggers(c.w, keys, cam ? cam->camera : nullptr);
  return r;
}

#ifndef FAKE_EDSDK_LACKING
FAKE_EXPORT csdk_error EdsSendStatusCommand(csdk_ref camera, uint32_t command, int32_t param) {
  Call c;
  logCall(c.w, "EdsSendStatusCommand(" + refText(c.w, camera) + "," + hex(command) + "," + hex(uint32_t(param)) + ")", 0);
  return 0;
}
#endif

FAKE_EXPORT csdk_error EdsSetCapacity(csdk_ref camera, csdk_capacity_t capacity) {
  Call c;
  Ref* cam = use(c.w, camera, Kind::Camera, "EdsSetCapacity");
  csdk_error r = cam ? cameraState(*cam->camera, true) : kInvalidHandle;
  if (r == 0) r = takeFault(c.w, keysOf("EdsSetCapacity"));
  logCall(c.w, "EdsSetCapacity(" + refText(c.w, camera) + "," + std::to_string(capacity.freeClusters) + "," +
                   std::to_string(capacity.bytesPerSector) + "," + std::to_string(capacity.reset) + ")", r);
  return r;
}

FAKE_EXPORT csdk_error EdsGetDirectoryItemInfo(csdk_ref item, csdk_item_info_t* outInfo) {
  Call c;
  Ref* it = use(c.w, item, Kind::Item, "EdsGetDirectoryItemInfo");
  csdk_error r = it ? cameraState(*it->camera, true) : kInvalidHandle;
  if (r == 0) r = takeFault(c.w, keysOf("EdsGetDirectoryItemInfo"));
  if (r == 0 && outInfo) {
    outInfo->size = it->picture.size;
    std::snprintf(outInfo->fileName, sizeof outInfo->fileName, "%s", it->picture.name.c_str());
  }
  logCall(c.w, "EdsGetDirectoryItemInfo(" + refText(c.w, item) + ")" +
                   (r == 0 ? " = \"" + it->picture.name + "\" " + std::to_string(it->picture.size) : ""), r);
  return r;
}

FAKE_EXPORT csdk_error EdsCreateMemoryStream(uint64_t size, csdk_ref* outStream) {
  Call c;
  csdk_error r = takeFault(c.w, keysOf("EdsCreateMemoryStream"));
  if (r == 0 && !outStream) r = kInvalidParameter;
  if (r == 0) {
    Ref* s = makeRef(c.w, Kind::Stream);
    s->bytes.reserve(size);
    *outStream = s;
  }
  logCall(c.w, "EdsCreateMemoryStream(" + std::to_string(size) + ")" + (r == 0 ? " = " + refText(c.w, *outStream) : ""), r);
  return r;
}

FAKE_EXPORT csdk_error EdsDownload(csdk_ref item, uint64_t size, csdk_ref stream) {
  Call c;
  Ref* it = use(c.w, item, Kind::Item, "EdsDownload");
  Ref* s = use(c.w, stream, Kind::Stream, "EdsDownload");
  const auto keys = keysOf("EdsDownload");
  csdk_error r = it && s ? cameraState(*it->camera, true) : kInvalidHandle;
  if (r == 0) r = takeFault(c.w, keys);
  if (r == 0) {
    std::vector<uint8_t> bytes = pictureBytes(it->picture);
    bytes.resize(std::min<uint64_t>(bytes.size(), size));
    s->bytes = std::move(bytes);
  }
  logCall(c.w, "EdsDownload(" + refText(c.w, item) + "," + std::to_string(size) + "," + refText(c.w, stream) + ")", r);
  runTriggers(c.w, keys, it ? it->camera : nullptr);
  return r;
}

namespace {

// The camera is told an item was taken or abandoned; the fake only checks the reference.
csdk_error itemDone(const char* fn, csdk_ref item) {
  Call c;
  const csdk_error r = use(c.w, item, Kind::Item, fn) ? 0 : kInvalidHandle;
  logCall(c.w, std::string(fn) + "(" + refText(c.w, item) + ")", r);
  return r;
}

}  // namespace

FAKE_EXPORT csdk_error EdsDownloadComplete(csdk_ref item) { return itemDone("EdsDownloadComplete", item); }
FAKE_EXPORT csdk_error EdsDownloadCancel(csdk_ref item) { return itemDone("EdsDownloadCancel", item); }

FAKE_EXPORT csdk_error EdsGetPointer(csdk_ref stream, void** outPointer) {
  Call c;
  Ref* s = use(c.w, stream, Kind::Stream, "EdsGetPointer");
  csdk_error r = s ? takeFault(c.w, keysOf("EdsGetPointer")) : kInvalidHandle;
  if (outPointer) *outPointer = r == 0 && !s->bytes.empty() ? s->bytes.data() : nullptr;
  logCall(c.w, "EdsGetPointer(" + refText(c.w, stream) + ")", r);
  return r;
}

FAKE_EXPORT csdk_error EdsGetLength(csdk_ref stream, uint64_t* outLength) {
  Call c;
  Ref* s = use(c.w, stream, Kind::Stream, "EdsGetLength");
  csdk_error r = s ? takeFault(c.w, keysOf("EdsGetLength")) : kInvalidHandle;
  if (outLength) *outLength = r == 0 ? s->bytes.size() : 0;
  logCall(c.w, "EdsGetLength(" + refText(c.w, stream) + ")" + (r == 0 ? " = " + std::to_string(s->bytes.size()) : ""), r);
  return r;
}

FAKE_EXPORT csdk_error EdsCreateEvfImageRef(csdk_ref stream, csdk_ref* outEvfImage) {
  Call c;
  Ref* s = use(c.w, stream, Kind::Stream, "EdsCreateEvfImageRef");
  csdk_error r = s ? takeFault(c.w, keysOf("EdsCreateEvfImageRef")) : kInvalidHandle;
  if (r == 0 && !outEvfImage) r = kInvalidParameter;
  if (r == 0) {
    Ref* e = makeRef(c.w, Kind::Evf);
    e->stream = s;
    *outEvfImage = e;
  }
  logCall(c.w, "EdsCreateEvfImageRef(" + refText(c.w, stream) + ")" + (r == 0 ? " = " + refText(c.w, *outEvfImage) : ""), r);
  return r;
}

FAKE_EXPORT csdk_error EdsDownloadEvfImage(csdk_ref camera, csdk_ref evfImage) {
  Call c;
  Ref* cam = use(c.w, camera, Kind::Camera, "EdsDownloadEvfImage");
  Ref* e = use(c.w, evfImage, Kind::Evf, "EdsDownloadEvfImage");
  const auto keys = keysOf("EdsDownloadEvfImage");
  csdk_error r = cam && e ? cameraState(*cam->camera, true) : kInvalidHandle;
  if (r == 0) r = takeFault(c.w, keys);
  if (r == 0 && !(cam->camera->setup.props[eds::kPropEvfOutputDevice].value & eds::kEvfOutputToHost)) r = kNotReady;
  if (r == 0) {
    if (e->stream->count <= 0) {
      c.w.violations += "EdsDownloadEvfImage: the stream of " + refText(c.w, evfImage) + " was released\n";
      r = kInvalidHandle;
    } else {
      // The frame number goes into a comment segment right after the start of the picture.
      const std::string note = "frame " + std::to_string(++c.w.frames);
      std::vector<uint8_t>& b = e->stream->bytes;
      b.assign(kFrameJpeg, kFrameJpeg + 2);
      const size_t len = note.size() + 2;
      b.insert(b.end(), {0xFF, 0xFE, uint8_t(len >> 8), uint8_t(len & 0xFF)});
      b.insert(b.end(), note.begin(), note.end());
      b.insert(b.end(), kFrameJpeg + 2, kFrameJpeg + sizeof kFrameJpeg);
    }
  }
  logCall(c.w, "EdsDownloadEvfImage(" + refText(c.w, camera) + "," + refText(c.w, evfImage) + ")", r);
  runTriggers(c.w, keys, cam ? cam->camera : nullptr);
  return r;
}

namespace {

template <class H>
csdk_error setHandler(const char* fn, csdk_ref camera, uint32_t event, H handler, void* context,
                      H Camera::*slot, void* Camera::*contextSlot) {
  Call c;
  Ref* cam = use(c.w, camera, Kind::Camera, fn);
  csdk_error r = cam ? takeFault(c.w, keysOf(fn)) : kInvalidHandle;
  if (r == 0) {
    (*cam->camera).*slot = handler;
    (*cam->camera).*contextSlot = context;
  }
  logCall(c.w, std::string(fn) + "(" + refText(c.w, camera) + "," + hex(event) + "," + (handler ? "handler" : "null") +
                   ")", r);
  return r;
}

}  // namespace

FAKE_EXPORT csdk_error EdsSetObjectEventHandler(csdk_ref camera, uint32_t event, csdk_object_callback handler,
                                                void* context) {
  return setHandler("EdsSetObjectEventHandler", camera, event, handler, context, &Camera::onObject,
                    &Camera::objectContext);
}

FAKE_EXPORT csdk_error EdsSetPropertyEventHandler(csdk_ref camera, uint32_t event, csdk_property_callback handler,
                                                  void* context) {
  return setHandler("EdsSetPropertyEventHandler", camera, event, handler, context, &Camera::onProperty,
                    &Camera::propertyContext);
}

FAKE_EXPORT csdk_error EdsSetCameraStateEventHandler(csdk_ref camera, uint32_t event, csdk_state_callback handler,
                                                     void* context) {
  return setHandler("EdsSetCameraStateEventHandler", camera, event, handler, context, &Camera::onState,
                    &Camera::stateContext);
}

// ---- test controls ----

FAKE_EXPORT int fakeeds_load_scenario(const char* text, char* err, size_t errsize) {
  Scenario s;
  std::string error;
  if (!parseScenario(text ? text : "", &s, &error)) {
    if (err && errsize) std::snprintf(err, errsize, "%s", error.c_str());
    return -1;
  }
  Call c;
  c.w.envRead = true;
  c.w.scenario = std::move(s);
  c.w.cameras.clear();
  for (const CameraSetup& setup : c.w.scenario.cameras) c.w.cameras.push_back(std::make_shared<Camera>(Camera{setup}));
  c.w.log.clear();
  c.w.violations.clear();
  c.w.frames = 0;
  c.w.autoPictures = 0;
  return 0;
}

namespace {

// A copy that stays valid until the next call for the same text (tests read it on one thread).
const char* snapshot(std::string World::*text, std::string& copy) {
  Call c;
  copy = c.w.*text;
  return copy.c_str();
}

}  // namespace

FAKE_EXPORT const char* fakeeds_log_text() {
  static std::string copy;
  return snapshot(&World::log, copy);
}

FAKE_EXPORT void fakeeds_clear_log() {
  Call c;
  c.w.log.clear();
}

FAKE_EXPORT const char* fakeeds_violations() {
  static std::string copy;
  return snapshot(&World::violations, copy);
}

FAKE_EXPORT int fakeeds_live_refs() {
  Call c;
  int n = 0;
  for (Ref* r : c.w.refs) n += r->count > 0;
  return n;
}

FAKE_EXPORT int fakeeds_fire(const char* action) {
  Call c;
  return runAction(c.w, words(action ? action : ""), nullptr) ? 0 : -1;
}

FAKE_EXPORT void fakeeds_wait_events() {
  World& w = world();
  std::unique_lock<std::mutex> lock(w.m);
  w.cv.wait(lock, [&] { return w.events.empty() && !w.delivering; });
}

FAKE_EXPORT uint32_t fakeeds_prop(const char* port, uint32_t propertyId) {
  Call c;
  for (auto& cam : c.w.cameras)
    if (cam->setup.port == (port ? port : "")) return cam->setup.props[propertyId].value;
  return 0;
}
