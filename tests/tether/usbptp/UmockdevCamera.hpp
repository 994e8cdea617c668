// A simulated camera behind the kernel's USB device-file interface: umockdev's test bed shows a
// still-image class device in sysfs and /dev/bus/usb, and our ioctl handler answers the usbfs
// requests libusb makes (descriptors, claims, URBs) from a SimulatedCamera. The process (and the
// programs it starts) must run under umockdev-wrapper; umockdev is loaded at run time.
#pragma once

#include <memory>
#include <string>

#include "tether/platform/ptp/SimulatedCamera.hpp"

namespace kvtest {

class UmockdevCamera {
 public:
  // Null, with the reason, when umockdev is missing or the process is not under the wrapper.
  static std::unique_ptr<UmockdevCamera> create(std::shared_ptr<kvt::ptp::SimulatedCamera> camera,
                                                std::string* why);
  ~UmockdevCamera();
  static bool inMockEnvironment();
  // The cable is pulled: the device leaves sysfs with a "remove" uevent.
  void unplug();
  // Claiming the interface fails with this errno from now on (EBUSY: another program holds it).
  void refuseClaims(int error);
  kvt::ptp::SimulatedCamera& camera() { return *camera_; }

  struct Impl;

 private:
  UmockdevCamera() = default;
  std::shared_ptr<kvt::ptp::SimulatedCamera> camera_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvtest
