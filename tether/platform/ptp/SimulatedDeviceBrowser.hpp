// A device browser whose cameras are simulated ones that a test plugs in and pulls out.
#pragma once

#include <map>
#include <memory>

#include "tether/platform/ptp/DeviceBrowser.hpp"
#include "tether/platform/ptp/SimulatedCamera.hpp"

namespace kvt::ptp {

class SimulatedDeviceBrowser final : public DeviceBrowser {
 public:
  explicit SimulatedDeviceBrowser(Post post) : post_(std::move(post)) {}
  void start() override;
  bool started() const { return started_; }
  // Reported at once when started, else when the browser starts.
  std::shared_ptr<CameraDevice> plug(std::shared_ptr<SimulatedCamera> camera, std::string uuid);
  void unplug(const std::shared_ptr<SimulatedCamera>& camera);

 private:
  Post post_;
  bool started_ = false;
  std::vector<std::pair<std::shared_ptr<SimulatedCamera>, std::shared_ptr<CameraDevice>>> devices_;
};

// The description a simulated camera shows on the bus.
DeviceDescription describe(const SimulatedCamera& camera, std::string uuid);

}  // namespace kvt::ptp
