// Finds PTP cameras and reports them found and lost through the owner's `post` function.
#pragma once

#include <functional>
#include <memory>

#include "tether/platform/ptp/CameraDevice.hpp"

namespace kvt::ptp {

class DeviceBrowserDelegate {
 public:
  virtual ~DeviceBrowserDelegate() = default;
  virtual void browserDidAddDevice(const std::shared_ptr<CameraDevice>& device) = 0;
  virtual void browserDidRemoveDevice(const std::shared_ptr<CameraDevice>& device) = 0;
};

class DeviceBrowser {
 public:
  virtual ~DeviceBrowser() = default;
  void setDelegate(std::weak_ptr<DeviceBrowserDelegate> d) { delegate_ = std::move(d); }
  // Starts looking; every camera present or plugged in later is reported once, and its removal.
  virtual void start() = 0;

 protected:
  void reportAdded(const Post& post, std::shared_ptr<CameraDevice> dev);
  void reportRemoved(const Post& post, std::shared_ptr<CameraDevice> dev);
  std::weak_ptr<DeviceBrowserDelegate> delegate_;
};

// Cameras on the USB bus through libusb-1.0: hotplug where the platform has it, else a scan
// every second. No bus at all means no cameras, quietly.
std::unique_ptr<DeviceBrowser> makeUsbDeviceBrowser(Post post);

}  // namespace kvt::ptp
