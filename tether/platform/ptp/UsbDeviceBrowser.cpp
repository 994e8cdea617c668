/*
 * Finds still-image cameras on the USB bus through libusb and reports their coming and going
 * through the Post it was given. start() sets up the context and one background thread, which
 * learns of changes from hotplug events or, without them, from a scan of the bus about once a
 * second. It passes each change to added() or removed(). added() makes a CameraDevice with an
 * opener for later use, and devices_ remembers it so that removed() can find it again.
 */
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tether/platform/ptp/DeviceBrowser.hpp"
#include "tether/platform/ptp/LibusbPipe.hpp"

namespace kvt::ptp {

namespace {

// Index 0 is how a USB descriptor says it has no such string, so it gives nullopt, as do a failed
// read and an empty string.
std::optional<std::string> stringDescriptor(libusb_device_handle* h, uint8_t index) {
  if (!h || index == 0) return std::nullopt;
  unsigned char buf[256];
  const int n = libusb_get_string_descriptor_ascii(h, index, buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return std::string(reinterpret_cast<char*>(buf), size_t(n));
}

// Names the place on the bus, not the device: bus 1, ports 2 then 3 give "1-2.3". Without port
// numbers the device address takes their place.
std::string locationOf(libusb_device* dev) {
  uint8_t ports[8];
  const int n = libusb_get_port_numbers(dev, ports, sizeof ports);
  std::string s = std::to_string(libusb_get_bus_number(dev)) + "-";
  for (int i = 0; i < n; ++i) s += (i ? "." : "") + std::to_string(ports[i]);
  if (n <= 0) s += std::to_string(libusb_get_device_address(dev));
  return s;
}

// The libusb context; devices and their pipes keep it alive after the browser has gone.
struct UsbContext {
  libusb_context* ctx = nullptr;
  ~UsbContext() {
    if (ctx) libusb_exit(ctx);
  }
};

class UsbDeviceBrowser final : public DeviceBrowser {
 public:
  explicit UsbDeviceBrowser(Post post) : post_(std::move(post)) {}
  ~UsbDeviceBrowser() override {
    // The thread must end first, as it uses devices_ and the context. Deregistering then keeps
    // libusb from calling back into a destroyed object.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (ctx_ && hotplug_) libusb_hotplug_deregister_callback(ctx_, handle_);
    devices_.clear();
  }

  void start() override {
    if (started_) return;
    started_ = true;
    // libusb must not talk on standard error, also when there is no bus at all.
    libusb_set_option(nullptr, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
    auto context = std::make_shared<UsbContext>();
    // On failure started_ stays true and no thread runs, so no cameras are reported and a second
    // start() does nothing.
    if (libusb_init(&context->ctx) != 0) return;
    context_ = context;
    ctx_ = context->ctx;
    libusb_set_option(ctx_, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
      // ENUMERATE makes libusb call back for devices already plugged in, during this very call;
      // they wait in pending_ until the thread starts. If registering fails, hotplug_ stays false
      // and loop() scans instead.
      hotplug_ = libusb_hotplug_register_callback(
                     ctx_,
                     libusb_hotplug_event(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                     LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                     LIBUSB_HOTPLUG_MATCH_ANY, &UsbDeviceBrowser::hotplugCallback, this,
                     &handle_) == LIBUSB_SUCCESS;
    }
    thread_ = std::thread([this] { loop(); });
  }

 private:
  static int LIBUSB_CALL hotplugCallback(libusb_context*, libusb_device* dev,
                                         libusb_hotplug_event event, void* self) {
    // Only note it here; the device is opened for its strings outside libusb's event handling.
    auto* b = static_cast<UsbDeviceBrowser*>(self);
    std::lock_guard<std::mutex> l(b->m_);
    // The reference keeps dev valid until loop() has dealt with the entry and drops it.
    b->pending_.push_back({libusb_ref_device(dev), event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED});
    return 0;
  }

  void loop() {
    auto lastScan = std::chrono::steady_clock::now() - std::chrono::seconds(10);
    while (!stop_) {
      if (hotplug_) {
        // The wait is kept to 200 ms so that an idle thread soon sees stop_ and the destructor's
        // join stays short.
        timeval tv{0, 200000};
        libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
        std::vector<std::pair<libusb_device*, bool>> changes;  // device, arrived
        {
          // Swapped out under the lock, so that opening devices below does not hold up the
          // callback.
          std::lock_guard<std::mutex> l(m_);
          changes.swap(pending_);
        }
        for (auto& [dev, arrived] : changes) {
          if (arrived) added(dev);
          else removed(dev);
          libusb_unref_device(dev);
        }
      } else {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastScan >= std::chrono::seconds(1)) {
          scan();
          lastScan = now;
        }
        timeval tv{0, 200000};
        libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
      }
    }
  }

  void scan() {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    if (n < 0) return;
    std::vector<libusb_device*> present(list, list + n);
    for (libusb_device* d : present)
      if (!devices_.count(d)) added(d);
    // Collected first, because removed() erases from the map being walked here.
    std::vector<libusb_device*> gone;
    for (auto& [d, cam] : devices_)
      if (std::find(present.begin(), present.end(), d) == present.end()) gone.push_back(d);
    for (libusb_device* d : gone) removed(d);
    libusb_free_device_list(list, 1);
  }

  void added(libusb_device* dev) {
    if (devices_.count(dev)) return;
    UsbInterface iface;
    if (!findStillImageInterface(dev, &iface)) return;
    libusb_device_descriptor dd{};
    libusb_get_device_descriptor(dev, &dd);
    DeviceDescription desc;
    desc.usbVendorId = dd.idVendor;
    desc.usbProductId = dd.idProduct;
    char id[64];
    // Vendor 0x1234 and product 0x00ab at 1-2.3 give "1234:00ab@1-2.3", so two cameras of one
    // model differ by port. Even eight three-digit ports make only 45 characters.
    std::snprintf(id, sizeof id, "%04x:%04x@%s", dd.idVendor, dd.idProduct, locationOf(dev).c_str());
    desc.uuid = id;
    libusb_device_handle* h = nullptr;
    // Opened only for the strings. A device that cannot be opened now is still reported, without
    // name and serial.
    if (libusb_open(dev, &h) == 0) {
      desc.name = stringDescriptor(h, dd.iProduct);
      desc.serial = stringDescriptor(h, dd.iSerialNumber);
      libusb_close(h);
    }
    // What a still-image class camera offers before its session says more.
    desc.capabilities = {kCanTakePicture, kCanAcceptPTPCommands, kCanDeleteOneFile};
    // The opener keeps the device, and the device the context, for as long as the camera lives.
    std::shared_ptr<libusb_device> held(libusb_ref_device(dev),
                                        [keep = context_](libusb_device* d) { libusb_unref_device(d); });
    PipeOpener opener = [held, iface, keep = std::shared_ptr<void>(context_)](
                            std::string* error) -> std::unique_ptr<PacketPipe> {
      return LibusbPipe::open(held.get(), iface, keep, error);
    };
    auto cam = std::make_shared<CameraDevice>(desc, opener, post_);
    devices_[dev] = cam;
    reportAdded(post_, cam);
  }

  void removed(libusb_device* dev) {
    const auto it = devices_.find(dev);
    if (it == devices_.end()) return;
    auto cam = it->second;
    // The local cam keeps the camera alive past the erase for the two calls below.
    devices_.erase(it);
    cam->deviceGone();
    reportRemoved(post_, cam);
  }

  Post post_;
  std::shared_ptr<UsbContext> context_;
  libusb_context* ctx_ = nullptr;
  bool started_ = false;
  bool hotplug_ = false;
  libusb_hotplug_callback_handle handle_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<std::pair<libusb_device*, bool>> pending_;
  // Used by the thread alone, and by the destructor after the join, so it needs no lock.
  std::map<libusb_device*, std::shared_ptr<CameraDevice>> devices_;
};

}  // namespace

std::unique_ptr<DeviceBrowser> makeUsbDeviceBrowser(Post post) {
  return std::make_unique<UsbDeviceBrowser>(std::move(post));
}

}  // namespace kvt::ptp
