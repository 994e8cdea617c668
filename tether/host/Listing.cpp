// "list" merges every driver's cameras; "open" opens the camera on the first driver that lists it.
#include <chrono>

#include "tether/host/Host.hpp"

namespace kvt::host {

using namespace std::chrono_literals;

namespace {

constexpr int64_t kFujifilmUsbVendor = 1227;
constexpr int64_t kCanonUsbVendor = 1193;
constexpr auto kOpenGiveUp = 2500ms;

// The PTP twins of the cameras a vendor SDK drives are left out.
void hideTwins(std::vector<CameraInfo>& cameras, const char* vendorDriver, int64_t usbVendor) {
  bool driven = false;
  for (const auto& c : cameras) driven = driven || c.driver == vendorDriver;
  if (!driven) return;
  std::erase_if(cameras, [&](const CameraInfo& c) { return c.driver == "ptp" && c.usbVendorId == usbVendor; });
}

JSONValue cameraList(const std::vector<CameraInfo>& cameras) {
  JSONArray out;
  out.reserve(cameras.size());
  for (const auto& c : cameras) out.push_back(c.json());
  return out;
}

}  // namespace

void Host::list(const Request&, const ReplyPtr& reply) {
  struct Pending {
    std::vector<CameraInfo> merged;
    size_t remaining;
  };
  auto pending = std::make_shared<Pending>(Pending{{}, drivers_.size()});
  auto finish = [reply](Pending& p) {
    hideTwins(p.merged, "fuji", kFujifilmUsbVendor);
    hideTwins(p.merged, "canon", kCanonUsbVendor);
    reply->ok(JSONObject{{"cameras", cameraList(p.merged)}});
  };
  if (drivers_.empty()) {
    finish(*pending);
    return;
  }
  for (const auto& driver : drivers_) {
    driver->list([pending, finish](std::vector<CameraInfo> cameras) {
      if (pending->remaining == 0) return;  // a driver that answers twice
      pending->merged.insert(pending->merged.end(), cameras.begin(), cameras.end());
      if (--pending->remaining == 0) finish(*pending);
    });
  }
}

void Host::open(const Request& request, const ReplyPtr& reply) {
  const auto idParam = request.param("id");
  const std::string* id = idParam ? idParam->string() : nullptr;
  if (!id) {
    reply->fail("要給 id");
    return;
  }
  if (current_) {
    // Closing starts now; the open does not wait for it.
    SessionPtr old = std::move(current_);
    current_.reset();
    old->close([] {});
  }
  struct Claim {
    std::string id;
    bool claimed = false;
  };
  auto claim = std::make_shared<Claim>(Claim{*id});
  for (const auto& driver : drivers_) {
    driver->list([this, claim, reply, driver](std::vector<CameraInfo> cameras) {
      if (claim->claimed) return;
      bool listed = false;
      for (const auto& c : cameras) listed = listed || c.id == claim->id;
      if (!listed) return;
      claim->claimed = true;
      driver->open(claim->id, [this, reply](Result<SessionPtr> result) {
        if (!result) {
          reply->fail(result.error().message);
          return;
        }
        current_ = result.value();
        reply->ok(JSONObject{{"camera", current_->info().json()}});
      });
    });
  }
  queue_.after(kOpenGiveUp, [claim, reply] {
    if (claim->claimed) return;  // the claiming driver's open answers, however long it takes
    claim->claimed = true;
    reply->fail(kCameraNotFound);
  });
}

}  // namespace kvt::host
