/*
 * Presents simulated cameras as CameraDevices that come and go. plug pairs a camera with a device
 * that reaches it through a SimulatedPipe, and unplug cuts the camera first, then drops the pair.
 * Both report through post_ only after start, which itself announces the devices plugged in
 * earlier.
 */
#include "tether/platform/ptp/SimulatedDeviceBrowser.hpp"

#include <algorithm>

namespace kvt::ptp {

DeviceDescription describe(const SimulatedCamera& camera, std::string uuid) {
  const Scenario& s = camera.scenario();
  DeviceDescription d;
  d.uuid = std::move(uuid);
  d.name = s.model;
  d.serial = s.serial;
  d.usbVendorId = s.vendorId;
  d.usbProductId = s.productId;
  d.capabilities = {kCanTakePicture, kCanAcceptPTPCommands, kCanDeleteOneFile};
  if (s.massStorage) d.transportType = "ICTransportTypeMassStorage";
  return d;
}

void SimulatedDeviceBrowser::start() {
  // A second call would announce every device again.
  if (started_) return;
  started_ = true;
  for (auto& [sim, dev] : devices_) reportAdded(post_, dev);
}

std::shared_ptr<CameraDevice> SimulatedDeviceBrowser::plug(std::shared_ptr<SimulatedCamera> camera,
                                                           std::string uuid) {
  // Runs at each open, so a camera unplugged later is noticed. The captured pointer keeps the
  // camera alive with its device.
  PipeOpener opener = [camera](std::string* error) -> std::unique_ptr<PacketPipe> {
    if (camera->unplugged()) {
      *error = "相機已經離線";
      return nullptr;
    }
    return std::make_unique<SimulatedPipe>(camera);
  };
  auto dev = std::make_shared<CameraDevice>(describe(*camera, std::move(uuid)), opener, post_);
  devices_.emplace_back(camera, dev);
  if (started_) reportAdded(post_, dev);
  return dev;
}

void SimulatedDeviceBrowser::unplug(const std::shared_ptr<SimulatedCamera>& camera) {
  camera->unplug();
  const auto it = std::find_if(devices_.begin(), devices_.end(),
                               [&](const auto& p) { return p.first == camera; });
  if (it == devices_.end()) return;
  // Copied first, as erase destroys the pair.
  auto dev = it->second;
  devices_.erase(it);
  dev->deviceGone();
  if (started_) reportRemoved(post_, dev);
}

}  // namespace kvt::ptp
