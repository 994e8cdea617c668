/*
 * Lists one fixed camera and opens it as a MockSession, whose delivery is held back on the main
 * queue so that "connected" goes out before the caller has the session.
 */
#include "tether/vendors/mock/MockDriver.hpp"

#include <chrono>

#include "tether/platform/loop/MainQueue.hpp"
#include "tether/protocol/PropertyLabels.hpp"

namespace kvt::mock {

using namespace std::chrono_literals;

CameraInfo mockCamera(const std::string& driverName) {
  return CameraInfo{"mock-0", driverName, "FUJIFILM", "GFX100S II (mock)", "MOCK0001", 1227, std::nullopt,
                    Capabilities{true, true, true, true}};
}

void MockDriver::list(std::function<void(std::vector<CameraInfo>)> completion) {
  completion({mockCamera(name_)});
}

void MockDriver::open(const std::string& id, Completion<SessionPtr> completion) {
  // An unknown id is answered before open() returns; only a successful open waits.
  if (id != "mock-0") {
    completion(TetherError{kCameraNotFound});
    return;
  }
  setShutterLabelState(false, {});
  auto camera = mockCamera(name_);
  auto session = std::make_shared<MockSession>(camera, sample_);
  // The callback owns the session and captures no driver, so the driver may be gone when it fires.
  loop::mainQueue().after(200ms, [session, camera, completion = std::move(completion)] {
    Output::shared().event("connected", JSONObject{{"camera", camera.json()}});
    completion(SessionPtr(session));
  });
}

}  // namespace kvt::mock
