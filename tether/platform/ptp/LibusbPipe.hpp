// The packet pipe on libusb-1.0: the bulk and interrupt endpoints of a still-image interface
// (class 06/01/01), claimed when the pipe is opened and released when it closes.
#pragma once

#include <memory>
#include <string>

#include "tether/platform/ptp/PacketPipe.hpp"

struct libusb_device;
struct libusb_device_handle;

namespace kvt::ptp {

struct UsbInterface {
  int configuration = 0;
  int number = -1;
  int altSetting = 0;
  unsigned char bulkIn = 0, bulkOut = 0, interruptIn = 0;
  size_t packetSize = 512;
};

// The still-image interface of a device, when it has one.
bool findStillImageInterface(libusb_device* dev, UsbInterface* out);

class LibusbPipe final : public PacketPipe {
 public:
  // Opens and claims; null with a text a user understands when the device is busy (another
  // program holds it), not permitted or gone. Never waits for the device.
  // `keepAlive` holds the libusb context, which must outlive the pipe.
  static std::unique_ptr<LibusbPipe> open(libusb_device* dev, const UsbInterface& iface,
                                          std::shared_ptr<void> keepAlive, std::string* error);
  ~LibusbPipe() override;

  size_t packetSize() const override { return iface_.packetSize; }
  PipeResult bulkOut(const uint8_t* data, size_t n, int timeoutMs) override;
  PipeResult bulkIn(uint8_t* buf, size_t cap, int timeoutMs) override;
  PipeResult interruptIn(uint8_t* buf, size_t cap, int timeoutMs) override;
  void clearHalt(Endpoint e) override;

 private:
  LibusbPipe(libusb_device_handle* h, UsbInterface iface, std::shared_ptr<void> keepAlive)
      : keepAlive_(std::move(keepAlive)), h_(h), iface_(iface) {}
  std::shared_ptr<void> keepAlive_;
  libusb_device_handle* h_;
  UsbInterface iface_;
};

// A libusb error code as a user's text for a failed open.
std::string usbOpenErrorText(int code);

}  // namespace kvt::ptp
