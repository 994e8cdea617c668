/*
 * Finds a camera's still-image interface, claims it and runs blocking USB transfers on its
 * endpoints. findStillImageInterface fills a UsbInterface, open() turns that into a pipe owning
 * the device handle, and each transfer passes its libusb code through mapped(). The destructor
 * body gives the interface and handle back before the keepAlive_ member is released, so the libusb
 * context still exists at that point.
 */
#include "tether/platform/ptp/LibusbPipe.hpp"

#include <libusb.h>

#include <chrono>
#include <thread>

namespace kvt::ptp {

namespace {

// The byte count is kept whatever the status, because a transfer that timed out may still have
// moved part of its data.
PipeResult mapped(int rc, int actual) {
  PipeResult r;
  r.transferred = actual > 0 ? size_t(actual) : 0;
  switch (rc) {
    case LIBUSB_SUCCESS: r.status = PipeStatus::ok; break;
    case LIBUSB_ERROR_TIMEOUT: r.status = PipeStatus::timeout; break;
    case LIBUSB_ERROR_PIPE: r.status = PipeStatus::stall; break;
    case LIBUSB_ERROR_NO_DEVICE: r.status = PipeStatus::gone; break;
    default: r.status = PipeStatus::error; break;
  }
  return r;
}

}  // namespace

std::string usbOpenErrorText(int code) {
  switch (code) {
    case LIBUSB_ERROR_BUSY: return "相機正被別的程式使用，請先關掉那個程式";
    case LIBUSB_ERROR_ACCESS: return "沒有權限使用這台相機的 USB 連線";
    case LIBUSB_ERROR_NO_DEVICE: return "相機已經離線";
    default: return std::string("相機的 USB 連線打不開（") + libusb_error_name(code) + "）";
  }
}

bool findStillImageInterface(libusb_device* dev, UsbInterface* out) {
  libusb_config_descriptor* cfg = nullptr;
  // A device with no active configuration can still be examined through its first one. When both
  // calls fail there is no descriptor to free.
  if (libusb_get_active_config_descriptor(dev, &cfg) != 0 &&
      libusb_get_config_descriptor(dev, 0, &cfg) != 0)
    return false;
  bool found = false;
  for (int i = 0; i < cfg->bNumInterfaces && !found; ++i) {
    const libusb_interface& itf = cfg->interface[i];
    for (int a = 0; a < itf.num_altsetting && !found; ++a) {
      const libusb_interface_descriptor& d = itf.altsetting[a];
      // The first alternate setting that matches and has both bulk endpoints wins; a match lacking
      // one is passed over and the search goes on.
      if (d.bInterfaceClass != 6 || d.bInterfaceSubClass != 1 || d.bInterfaceProtocol != 1) continue;
      UsbInterface u;
      u.configuration = cfg->bConfigurationValue;
      u.number = d.bInterfaceNumber;
      u.altSetting = d.bAlternateSetting;
      for (int e = 0; e < d.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = d.endpoint[e];
        // The low two bits of bmAttributes hold the transfer type; bit 7 of the endpoint address,
        // tested next, is set for device-to-host.
        const int type = ep.bmAttributes & 3;
        const bool in = (ep.bEndpointAddress & 0x80) != 0;
        if (type == LIBUSB_TRANSFER_TYPE_BULK && in) {
          u.bulkIn = ep.bEndpointAddress;
          // Only the low 11 bits are the packet size, so 0x0200 gives 512; the higher bits carry
          // other data.
          u.packetSize = ep.wMaxPacketSize & 0x7FF;
        } else if (type == LIBUSB_TRANSFER_TYPE_BULK) {
          u.bulkOut = ep.bEndpointAddress;
        } else if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && in) {
          u.interruptIn = ep.bEndpointAddress;
        }
      }
      // Address 0 means not found. The interrupt endpoint is optional, and interruptIn copes
      // without it.
      if (u.bulkIn && u.bulkOut) {
        if (u.packetSize == 0) u.packetSize = 512;
        *out = u;
        found = true;
      }
    }
  }
  libusb_free_config_descriptor(cfg);
  return found;
}

std::unique_ptr<LibusbPipe> LibusbPipe::open(libusb_device* dev, const UsbInterface& iface,
                                             std::shared_ptr<void> keepAlive, std::string* error) {
  libusb_device_handle* h = nullptr;
  int rc = libusb_open(dev, &h);
  if (rc != 0) {
    *error = usbOpenErrorText(rc);
    return nullptr;
  }
  // Must precede the claim: it lets libusb detach a kernel driver holding the interface and
  // reattach it on release. The result is ignored because some platforms do not support it, and
  // the claim then decides.
  libusb_set_auto_detach_kernel_driver(h, 1);
  rc = libusb_claim_interface(h, iface.number);
  if (rc != 0) {
    *error = usbOpenErrorText(rc);
    // No pipe exists yet to own the handle, so it is closed here.
    libusb_close(h);
    return nullptr;
  }
  // libusb requires the interface to be claimed before its alternate setting is changed.
  if (iface.altSetting != 0) libusb_set_interface_alt_setting(h, iface.number, iface.altSetting);
  return std::unique_ptr<LibusbPipe>(new LibusbPipe(h, iface, std::move(keepAlive)));
}

LibusbPipe::~LibusbPipe() {
  // Release comes before close, while the handle is still valid.
  libusb_release_interface(h_, iface_.number);
  libusb_close(h_);
}

PipeResult LibusbPipe::bulkOut(const uint8_t* data, size_t n, int timeoutMs) {
  int actual = 0;
  // libusb takes one non-const buffer type for both directions; an out-transfer only reads it. A
  // timeout of 0 means waiting without limit.
  const int rc = libusb_bulk_transfer(h_, iface_.bulkOut, const_cast<uint8_t*>(data), int(n),
                                      &actual, unsigned(timeoutMs));
  return mapped(rc, actual);
}

PipeResult LibusbPipe::bulkIn(uint8_t* buf, size_t cap, int timeoutMs) {
  int actual = 0;
  const int rc = libusb_bulk_transfer(h_, iface_.bulkIn, buf, int(cap), &actual, unsigned(timeoutMs));
  return mapped(rc, actual);
}

PipeResult LibusbPipe::interruptIn(uint8_t* buf, size_t cap, int timeoutMs) {
  // Sleeping for the full timeout makes this look like a quiet endpoint, so a caller polling in a
  // loop does not spin.
  if (!iface_.interruptIn) {
    // No event endpoint: nothing will ever come.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return {PipeStatus::timeout, 0};
  }
  int actual = 0;
  const int rc =
      libusb_interrupt_transfer(h_, iface_.interruptIn, buf, int(cap), &actual, unsigned(timeoutMs));
  return mapped(rc, actual);
}

void LibusbPipe::clearHalt(Endpoint e) {
  const unsigned char ep = e == Endpoint::bulkIn ? iface_.bulkIn
                           : e == Endpoint::bulkOut ? iface_.bulkOut
                                                    : iface_.interruptIn;
  // A missing interrupt endpoint has address 0, which is the control endpoint, so it is skipped.
  if (ep) libusb_clear_halt(h_, ep);
}

}  // namespace kvt::ptp
