/*
 * Turns connected Canon bodies into camera records and opened sessions. Listing and opening both
 * walk the SDK's camera list afresh, so an id, "canon:" plus the port name, is resolved at the
 * moment of opening and no reference is kept between calls. Opening has a fixed order: find the
 * camera, build its session, install the event handlers, open the camera, then set the session up.
 * A failed load is recorded in the driver rather than thrown.
 */
#include "tether/vendors/canon/CanonSDKDriver.hpp"

#include "tether/protocol/Log.hpp"
#include "tether/vendors/canon/CanonSDKQueue.hpp"
#include "tether/vendors/canon/CanonSdk.hpp"
#include "tether/vendors/canon/CanonSession.hpp"
#include "tether/vendors/canon/CanonValueTables.hpp"
#include "tether/vendors/canon/EdsErrorText.hpp"

namespace kvt::canon {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kCanonUSBVendor = 1193;
constexpr const char* kIdPrefix = "canon:";

}  // namespace

// A null q selects the shared SDK queue. q_ and main_ are references, so queues passed in must
// outlive the driver.
CanonSDKDriver::CanonSDKDriver(const std::string& sdkDir, fs::path spool, loop::MainQueue& main, loop::SerialQueue* q)
    : spool_(std::move(spool)), main_(main), q_(q ? *q : canonSDKQueue()) {
  char message[512] = {0};
  // A non-zero result also covers a library that opened but lacks a function. On failure the
  // object still exists with inited_ false, so the owner has to ask for loadError().
  if (csdk_load(sdkDir.c_str(), message, sizeof message) != 0) {
    loadError_ = stringFromCBuffer(message, sizeof message);
    logLine("canon sdk: " + *loadError_);
    return;
  }
  if (const csdk_error r = csdk_init()) {
    loadError_ = "EdsInitializeSDK 失敗 " + edsErrorText(int32_t(r));
    return;
  }
  inited_ = true;
  logLine("canon sdk: 載入 " + sdkDir);
}

CanonSDKDriver::~CanonSDKDriver() {
  // Queued list and open tasks hold a shared_ptr to the driver, so the SDK is not shut down under
  // them.
  if (inited_) csdk_terminate();
}

// The list reference is released on each way out once obtained, and each camera reference is
// either handed over in kept or released.
std::vector<CanonSDKDriver::Listed> CanonSDKDriver::enumerate(const std::string* keepId, csdk_ref* kept) {
  std::vector<Listed> cameras;
  csdk_ref list = nullptr;
  if (csdk_camera_list(&list) != 0 || !list) return cameras;
  int32_t count = 0;
  if (csdk_child_count(list, &count) != 0) {
    csdk_release(list);
    return cameras;
  }
  for (int32_t i = 0; i < count; ++i) {
    csdk_ref camera = nullptr;
    if (csdk_child_at(list, i, &camera) != 0 || !camera) continue;
    csdk_device_info_t info{};
    bool keep = false;
    if (csdk_device_info(camera, &info) == 0) {
      Listed l{stringFromCBuffer(info.portName, sizeof info.portName),
               stringFromCBuffer(info.description, sizeof info.description)};
      // The test of *kept makes the first match win, so the caller must pass in a null reference.
      // A camera whose information cannot be read is neither listed nor kept.
      keep = keepId && kept && !*kept && kIdPrefix + l.port == *keepId;
      cameras.push_back(std::move(l));
    }
    if (keep) *kept = camera;
    else csdk_release(camera);
  }
  csdk_release(list);
  return cameras;
}

// Serial and product id stay absent, since Listed carries only port and description.
CameraInfo CanonSDKDriver::infoOf(const Listed& camera) const {
  CameraInfo info;
  info.id = kIdPrefix + camera.port;
  info.driver = name();
  info.vendor = "Canon";
  info.model = camera.description.empty() ? "Canon" : camera.description;
  info.usbVendorId = kCanonUSBVendor;
  info.capabilities = {true, true, true, true};
  return info;
}

// An SDK failure looks the same as no camera: both give an empty list.
void CanonSDKDriver::list(std::function<void(std::vector<CameraInfo>)> completion) {
  q_.async([self = shared_from_this(), completion = std::move(completion)] {
    std::vector<Listed> cameras = enumerate();
    self->main_.post([self, cameras = std::move(cameras), completion] {
      std::vector<CameraInfo> infos;
      for (const Listed& c : cameras) infos.push_back(self->infoOf(c));
      completion(std::move(infos));
    });
  });
}

void CanonSDKDriver::open(const std::string& id, Completion<SessionPtr> completion) {
  q_.async([self = shared_from_this(), id, completion = std::move(completion)] {
    auto fail = [&](std::string message) {
      self->main_.post([completion, message = std::move(message)] { completion(TetherError{message}); });
    };
    csdk_ref camera = nullptr;
    std::vector<Listed> cameras = enumerate(&id, &camera);
    // Once a camera was kept, its entry is also in the list, because enumerate compares the same
    // id before adding it; match is therefore not null below.
    if (!camera) return fail(kCameraNotFound);
    const Listed* match = nullptr;
    for (const Listed& c : cameras)
      if (kIdPrefix + c.port == id) {
        match = &c;
        break;
      }
    CanonSessionPtr session = makeCanonSession(self->infoOf(*match), camera, self->spool_, self->q_, self->main_);

    csdk_error r = 0;
    // The handlers go in on the main thread and before the camera opens, so early events are not
    // missed. This task waits meanwhile, which keeps the captured locals valid; the main thread
    // must not be waiting for this queue, or both would stand still.
    self->main_.runAndWait([&] {
      r = csdk_set_handlers(camera, session->callbackContext(), &CanonSession::objectCallback,
                            &CanonSession::propertyCallback, &CanonSession::stateCallback);
    });
    // Not fatal: the session still opens, though some events may not arrive.
    if (r != 0) logLine("canon: 掛事件失敗 " + edsErrorText(int32_t(r)));

    // The handlers go first, as their context belongs to the session about to be dropped. The
    // reference is then released here, and markReleased tells the session that it no longer has a
    // camera.
    if (const csdk_error opened = csdk_open(camera)) {
      self->main_.runAndWait([&] { csdk_clear_handlers(camera); });
      csdk_release(camera);
      session->markReleased();
      return fail(opened == eds::kDeviceBusy ? "相機忙，請關掉 EOS Utility 等其他聯機軟體再試"
                                             : "打不開相機（" + edsErrorText(int32_t(opened)) + "）");
    }
    installCanonShutterLabels();
    // Runs before the completion is posted, so the caller receives a session already set up.
    session->setUp();
    self->main_.post([completion, session] { completion(SessionPtr(session)); });
  });
}

}  // namespace kvt::canon
