/*
 * Keeps a map of the cameras the device browser reports, and answers list and open from it.
 * Browsing starts with the first of either request, and that moment also sets how long early lists
 * wait. The browser's callbacks update the map and send the found and lost events, using the same
 * id that open later looks up.
 */
#include "tether/vendors/ptp/ICDriver.hpp"

#include <algorithm>

#include "tether/protocol/Output.hpp"
#include "tether/vendors/ptp/ICSession.hpp"

namespace kvt::ic {

namespace {

constexpr auto kFirstListDelay = std::chrono::milliseconds(1500);

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace

ptp::Post mainQueuePost() {
  return [](std::function<void()> f) { loop::mainQueue().post(std::move(f)); };
}

// The id is both the map key and the id in events, so it must come out the same for a device each
// time. An empty uuid falls back to the name, and a missing name to a fixed word.
std::string cameraId(const ptp::CameraDevice& device) {
  const auto& d = device.description();
  if (!d.uuid.empty()) return d.uuid;
  if (d.name) return *d.name;
  return "camera";
}

CameraInfo cameraInfo(const ptp::CameraDevice& device, const std::string& driverName) {
  const auto& d = device.description();
  CameraInfo info;
  info.id = cameraId(device);
  info.driver = driverName;
  switch (d.usbVendorId) {
    case 1193: info.vendor = "Canon"; break;
    case 1200: info.vendor = "Nikon"; break;
    case 1227: info.vendor = "FUJIFILM"; break;
    case 1356: info.vendor = "Sony"; break;
    default: info.vendor = ""; break;
  }
  info.model = d.name.value_or("相機");
  info.serial = d.serial;
  if (d.usbVendorId != 0) info.usbVendorId = d.usbVendorId;
  if (d.usbProductId != 0) info.usbProductId = d.usbProductId;
  // Flags are only switched on here, so the order of the strings does not matter. A string with
  // both "TakePicture" and "ShutterRelease" does not count as capture.
  for (const auto& c : device.capabilities()) {
    if (contains(c, "TakePicture") && !contains(c, "ShutterRelease")) info.capabilities.capture = true;
    if (contains(c, "PTPCommands")) info.capabilities.liveView = info.capabilities.properties = true;
  }
  info.capabilities.download = true;
  return info;
}

std::shared_ptr<ICDriver> ICDriver::create(std::unique_ptr<ptp::DeviceBrowser> browser) {
  if (!browser) browser = ptp::makeUsbDeviceBrowser(mainQueuePost());
  std::shared_ptr<ICDriver> d(new ICDriver(std::move(browser)));
  // The delegate is set after construction because it needs the shared pointer that owns the
  // driver.
  d->browser_->setDelegate(d);
  return d;
}

void ICDriver::startBrowsing() {
  // Later calls must not move the start time, or each list would begin its wait again.
  if (startedAt_) return;
  startedAt_ = loop::mainQueue().now();
  browser_->start();
}

void ICDriver::list(std::function<void(std::vector<CameraInfo>)> completion) {
  startBrowsing();
  const auto elapsed = loop::mainQueue().now() - *startedAt_;
  // A list 400 ms after the start waits another 1100 ms; one after 2 s would give -500 ms, which
  // is raised to zero.
  const auto wait = std::max<loop::Duration>(loop::Duration::zero(), kFirstListDelay - elapsed);
  std::weak_ptr<ICDriver> weak = shared_from_this();
  auto answer = [weak, completion = std::move(completion)] {
    std::vector<CameraInfo> cameras;
    // The map is read when the answer runs, so cameras found during the wait are included. If the
    // driver is gone by then, the caller still gets an answer, an empty list.
    if (auto self = weak.lock())
      for (const auto& [id, dev] : self->devices_) cameras.push_back(cameraInfo(*dev, self->name()));
    completion(std::move(cameras));
  };
  // Once browsing has run its first 1.5 s, a list answers at the next turn of the main queue.
  if (wait == loop::Duration::zero()) loop::mainQueue().post(std::move(answer));
  else loop::mainQueue().after(wait, std::move(answer));
}

void ICDriver::open(const std::string& id, Completion<SessionPtr> completion) {
  startBrowsing();
  const auto it = devices_.find(id);
  // Unlike list, open does not wait for the first devices: an id not yet reported fails at once.
  if (it == devices_.end()) return completion(TetherError{kCameraNotFound});
  auto session = ICSession::create(it->second, cameraInfo(*it->second, name()));
  // The callback holds the session, which is otherwise only a local here, until opening has
  // succeeded or failed.
  session->beginOpen([session, completion = std::move(completion)](std::optional<TetherError> error) {
    if (error) return completion(*error);
    completion(SessionPtr(session));
  });
}

void ICDriver::browserDidAddDevice(const std::shared_ptr<ptp::CameraDevice>& device) {
  if (device->description().transportType.find("MassStorage") != std::string::npos) return;
  // Stored before the event, so a listener can open the camera at once. A device with an id
  // already in the map takes that entry over.
  devices_[cameraId(*device)] = device;
  Output::shared().event("cameraFound", {{"camera", cameraInfo(*device, name()).json()}});
}

void ICDriver::browserDidRemoveDevice(const std::shared_ptr<ptp::CameraDevice>& device) {
  // Matched by device, not by id: if a newer device has taken over the same id, the old one's
  // removal leaves it in place.
  std::erase_if(devices_, [&](const auto& e) { return e.second == device; });
  Output::shared().event("cameraLost", {{"id", cameraId(*device)}});
}

}  // namespace kvt::ic
