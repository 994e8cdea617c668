// The driver of every PTP camera on the USB bus ("ptp"): browses the bus from the first list or
// open on, keeps the cameras it has seen, lists them, announces plugged and pulled cameras and opens
// one as an ICSession. Main thread only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tether/platform/loop/MainQueue.hpp"
#include "tether/platform/ptp/DeviceBrowser.hpp"
#include "tether/protocol/Backend.hpp"

namespace kvt::ic {

// The camera id of a device: its UUID, else its name, else "camera".
std::string cameraId(const ptp::CameraDevice& device);
CameraInfo cameraInfo(const ptp::CameraDevice& device, const std::string& driverName);

class ICDriver : public Driver,
                 public ptp::DeviceBrowserDelegate,
                 public std::enable_shared_from_this<ICDriver> {
 public:
  // `browser` reports through the main queue; null gives the USB bus.
  static std::shared_ptr<ICDriver> create(std::unique_ptr<ptp::DeviceBrowser> browser = nullptr);

  std::string name() const override { return "ptp"; }
  void list(std::function<void(std::vector<CameraInfo>)> completion) override;
  void open(const std::string& id, Completion<SessionPtr> completion) override;

  void browserDidAddDevice(const std::shared_ptr<ptp::CameraDevice>& device) override;
  void browserDidRemoveDevice(const std::shared_ptr<ptp::CameraDevice>& device) override;

 private:
  explicit ICDriver(std::unique_ptr<ptp::DeviceBrowser> browser) : browser_(std::move(browser)) {}
  void startBrowsing();

  std::unique_ptr<ptp::DeviceBrowser> browser_;
  std::map<std::string, std::shared_ptr<ptp::CameraDevice>> devices_;
  std::optional<loop::TimePoint> startedAt_;
};

// The main queue as the PTP layer's post function.
ptp::Post mainQueuePost();

}  // namespace kvt::ic
