/*
 * Passes found and lost cameras to the delegate through `post`. Each queued call holds the camera
 * and a weak delegate, not the browser, and does nothing if the delegate has died by then.
 */
#include "tether/platform/ptp/DeviceBrowser.hpp"

namespace kvt::ptp {

void DeviceBrowser::reportAdded(const Post& post, std::shared_ptr<CameraDevice> dev) {
  post([d = delegate_, dev] {
    if (auto s = d.lock()) s->browserDidAddDevice(dev);
  });
}

void DeviceBrowser::reportRemoved(const Post& post, std::shared_ptr<CameraDevice> dev) {
  post([d = delegate_, dev] {
    if (auto s = d.lock()) s->browserDidRemoveDevice(dev);
  });
}

}  // namespace kvt::ptp
