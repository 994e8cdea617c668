/*
 * Starts the SDK, enumerates its cameras and opens one of them. Calls hop to the SDK queue for the
 * work and back to the main queue for the completion. Cameras are named outside by an id text;
 * list() and open() both derive it through cameraInfo(), so open() can find a listed id again in a
 * fresh enumeration.
 */
#include "tether/vendors/fuji/FujiSDKDriver.hpp"

#include <unistd.h>

#include <cstring>

#include "tether/protocol/Log.hpp"
#include "tether/protocol/PropertyLabels.hpp"
#include "tether/vendors/fuji/FujiSDKQueue.hpp"
#include "tether/vendors/fuji/FujiSdk.hpp"
#include "tether/vendors/fuji/FujiSession.hpp"

namespace kvt::fuji {

namespace fs = std::filesystem;

namespace {

constexpr sdk_int kUSB = 1;
// More cameras than any USB bus carries: a larger count from the SDK is cut to this.
constexpr sdk_int kMaxCameras = 64;

}  // namespace

// Both queues are kept as references, so they must outlive the driver.
FujiSDKDriver::FujiSDKDriver(const std::string& sdkDir, fs::path spool, loop::MainQueue& main, loop::SerialQueue* q)
    : spool_(std::move(spool)), main_(main), q_(q ? *q : fujiSDKQueue()) {
  char text[512] = {0};
  if (fsdk_load(sdkDir.c_str(), text, sizeof text) != 0) {
    loadError_ = text;
    logLine("fuji sdk: " + *loadError_);
    return;
  }
  // The SDK finds its camera modules relative to the current directory.
  [[maybe_unused]] const int changed = ::chdir(sdkDir.c_str());
  if (fsdk_init() != 0) {
    loadError_ = "XSDK_Init 失敗 " + fujiSDKErrorText(nullptr);
    // Logged although the host stays silent: otherwise a driver that never starts leaves no trace.
    logLine("fuji sdk: " + *loadError_);
    return;
  }
  // Set only after both load and start succeeded, so the destructor never calls fsdk_exit without
  // a matching fsdk_init.
  inited_ = true;
  char version[256] = {0};
  fsdk_version(version);
  logLine("fuji sdk: " + fieldText(version, sizeof version));
}

FujiSDKDriver::~FujiSDKDriver() {
  if (inited_) fsdk_exit();
}

std::vector<fsdk_camera> FujiSDKDriver::detect() {
  sdk_int count = 0;
  // A failed call and an empty bus look alike to callers: both give an empty list.
  if (fsdk_detect(kUSB, &count) != 0 || count < 1) return {};
  if (count > kMaxCameras) count = kMaxCameras;
  std::vector<fsdk_camera> cameras(static_cast<size_t>(count));
  std::memset(cameras.data(), 0, cameras.size() * sizeof(fsdk_camera));
  // Goes in as the number of records allocated and is read back as the number written: 3 allocated
  // but 2 written leaves two entries.
  sdk_int filled = count;
  if (fsdk_append(kUSB, &filled, cameras.data()) != 0 || filled < 0) return {};
  if (filled < count) cameras.resize(size_t(filled));
  return cameras;
}

// The index matters only without a serial: index 1 then gives "fuji:ENUM:1", an id that holds only
// while the enumeration order does.
CameraInfo FujiSDKDriver::cameraInfo(const fsdk_camera& camera, size_t index) const {
  const std::string serial = fieldText(camera.serial, sizeof camera.serial);
  CameraInfo info;
  info.id = serial.empty() ? "fuji:ENUM:" + std::to_string(index) : "fuji:" + serial;
  info.driver = "fuji";
  info.vendor = "FUJIFILM";
  info.model = fieldText(camera.product, sizeof camera.product);
  if (!serial.empty()) info.serial = serial;
  info.usbVendorId = 1227;
  info.capabilities = Capabilities{true, true, true, true};
  return info;
}

void FujiSDKDriver::list(std::function<void(std::vector<CameraInfo>)> completion) {
  q_.async([self = shared_from_this(), completion = std::move(completion)] {
    std::vector<fsdk_camera> cameras = detect();
    self->main_.post([self, cameras = std::move(cameras), completion] {
      std::vector<CameraInfo> infos;
      for (size_t i = 0; i < cameras.size(); ++i) infos.push_back(self->cameraInfo(cameras[i], i));
      completion(std::move(infos));
    });
  });
}

void FujiSDKDriver::open(const std::string& id, Completion<SessionPtr> completion) {
  q_.async([self = shared_from_this(), id, completion = std::move(completion)] {
    // Used only while this task runs, so capturing by reference holds; the posted lambda copies
    // completion and text because it runs later.
    auto fail = [&](std::string text) {
      self->main_.post([completion, text] { completion(TetherError{text}); });
    };
    const std::vector<fsdk_camera> cameras = detect();
    std::optional<size_t> index;
    for (size_t i = 0; i < cameras.size() && !index; ++i)
      if (self->cameraInfo(cameras[i], i).id == id) index = i;
    if (!index) return fail(kCameraNotFound);
    sdk_handle h = nullptr;
    sdk_int mode = 0;
    // The position must come from the enumeration just made; its first entry opens as "ENUM:0".
    const std::string device = "ENUM:" + std::to_string(*index);
    if (fsdk_open(device.c_str(), &h, &mode) != 0 || !h)
      return fail("打不開相機（" + fujiSDKErrorText(nullptr) + "）");
    setShutterLabelState(true, {});
    auto session = std::make_shared<FujiSession>(self->cameraInfo(cameras[*index], *index), h, mode, self->spool_,
                                                 self->main_, self->q_);
    // Still on the SDK queue, so setUp() has returned before the caller gets the session.
    session->setUp();
    self->main_.post([completion, session] { completion(SessionPtr(session)); });
  });
}

}  // namespace kvt::fuji
