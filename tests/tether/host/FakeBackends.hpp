// Scripted drivers and sessions for the host tests: they answer after a chosen virtual delay (or at
// once) and record what the host asked of them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tether/platform/loop/MainQueue.hpp"
#include "tether/protocol/Backend.hpp"
#include "tether/protocol/Output.hpp"
#include "tether/protocol/SessionKinds.hpp"

namespace kvtest {

using namespace std::chrono_literals;

// Held by shared pointer in the fixture, the drivers and the sessions, so that their calls land in
// one list in the order they were made, and the list outlives any of them.
struct Calls {
  std::vector<std::string> log;
};

// Answers each request before the call returns, and logs it first, so the entry is there by the
// time the callback runs. Requests don't fail here; a test that expects an error is looking at the
// host's own checks.
class FakeSession : public kvt::Session {
 public:
  FakeSession(kvt::CameraInfo info, std::shared_ptr<Calls> calls) : info_(std::move(info)), calls_(std::move(calls)) {}
  kvt::CameraInfo info() const override { return info_; }
  void capture(const std::string& mode, kvt::Done done) override {
    calls_->log.push_back("capture " + mode);
    done(std::nullopt);
  }
  void download(const std::string& handle, const std::filesystem::path& dir, const std::optional<std::string>& name,
                kvt::Completion<std::filesystem::path> done) override {
    calls_->log.push_back("download " + handle + " " + dir.string() + " " + name.value_or("<none>"));
    done(dir / name.value_or("x"));
  }
  // Codes are logged in the order received; an empty list logs just "props".
  void properties(const std::vector<uint16_t>& codes, kvt::Completion<std::vector<kvt::PropertyDesc>> done) override {
    std::string s = "props";
    for (auto c : codes) s += " " + kvt::hexCode16(c);
    calls_->log.push_back(s);
    done(std::vector<kvt::PropertyDesc>{});
  }
  void setProperty(uint16_t code, const kvt::JSONValue& value, kvt::Done done) override {
    calls_->log.push_back("set " + kvt::hexCode16(code) + " " + kvt::encodeJSON(value).value_or("?"));
    done(std::nullopt);
  }
  void liveView(bool on, const std::filesystem::path& dir, kvt::Done done) override {
    calls_->log.push_back(std::string("liveview ") + (on ? "on " : "off ") + dir.string());
    done(std::nullopt);
  }
  // The event goes out before done, so "disconnected" comes ahead of whatever the caller writes
  // once the session is closed.
  void close(std::function<void()> done) override {
    calls_->log.push_back("close " + info_.id);
    kvt::Output::shared().event("disconnected");
    done();
  }

 protected:
  kvt::CameraInfo info_;
  std::shared_ptr<Calls> calls_;
};

class FakeFocusSession : public FakeSession, public kvt::FocusControl {
 public:
  using FakeSession::FakeSession;
  // An absent value is logged as "-", which keeps it apart from 0. The reply is 5 whatever was
  // asked, so a test can tell the session's answer from an echo of the request.
  void focus(std::optional<int64_t> pos, std::optional<int64_t> by, kvt::Completion<kvt::JSONObject> done) override {
    calls_->log.push_back("focus " + (pos ? std::to_string(*pos) : "-") + " " + (by ? std::to_string(*by) : "-"));
    done(kvt::JSONObject{{"pos", 5}});
  }
};

class FakePTPSession : public FakeSession, public kvt::PTPCommandSession {
 public:
  using FakeSession::FakeSession;
  // The command is logged byte by byte, so tests see the exact container. "data" with no bytes
  // after it means an empty data block, "nodata" means none was passed. The reply is 300 bytes
  // long to go past the 256 bytes that the host shows as hex.
  void sendPTP(const std::vector<uint8_t>& command, const std::optional<std::vector<uint8_t>>& data,
               std::function<void(kvt::PTPReply)> done) override {
    std::string s = "ptp";
    for (auto b : command) s += " " + std::to_string(b);
    s += data ? " data" : " nodata";
    if (data)
      for (auto b : *data) s += " " + std::to_string(b);
    calls_->log.push_back(s);
    done(kvt::PTPReply{0x2001, 9, std::vector<uint8_t>(300, 0xAB)});
  }
  // The same two events come back on each reading; nothing is used up.
  std::vector<uint16_t> receivedEvents() const override { return {0x4002, 0xC008}; }
  void discard(const std::string& handle, kvt::Done done) override {
    calls_->log.push_back("discard " + handle);
    done(std::nullopt);
  }
};

// Supplies only the handle prefix and the folder name. It has no discard of its own, so deleting a
// spooled file is left to the host.
class FakeSpoolSession : public FakeSession, public kvt::SpoolingSession {
 public:
  using FakeSession::FakeSession;
  std::string handlePrefix() const override { return "fuji:"; }
  std::string spoolFolderName() const override { return "fuji-spool"; }
};

// A driver that lists its cameras after `listDelay` and opens sessions made by `make`.
class FakeDriver : public kvt::Driver {
 public:
  using Maker = std::function<kvt::SessionPtr(const kvt::CameraInfo&)>;
  FakeDriver(std::string name, std::vector<kvt::CameraInfo> cameras, kvt::loop::Duration listDelay,
             std::shared_ptr<Calls> calls, Maker make = {})
      : name_(std::move(name)), cameras_(std::move(cameras)), delay_(listDelay), calls_(std::move(calls)),
        make_(std::move(make)) {}
  std::string name() const override { return name_; }
  // With no delay the answer comes inside the call; otherwise it waits on the main queue until a
  // test advances the virtual time. The timer holds its own copy of the cameras and doesn't need
  // the driver to be alive by then.
  void list(std::function<void(std::vector<kvt::CameraInfo>)> done) override {
    calls_->log.push_back("list " + name_);
    if (delay_ == kvt::loop::Duration::zero()) return done(cameras_);
    kvt::loop::mainQueue().after(delay_, [cams = cameras_, done] { done(cams); });
  }
  // The list delay doesn't apply here. "connected" is written before done, so it comes ahead of
  // the reply to the open request. An id that is not among the cameras gives the camera-not-found
  // error and no event.
  void open(const std::string& id, kvt::Completion<kvt::SessionPtr> done) override {
    calls_->log.push_back("open " + name_ + " " + id);
    for (const auto& c : cameras_)
      if (c.id == id) {
        // Without a maker the driver opens a plain FakeSession, which has no focus, PTP or spool
        // abilities.
        auto session = make_ ? make_(c) : std::make_shared<FakeSession>(c, calls_);
        kvt::Output::shared().event("connected", kvt::JSONObject{{"camera", c.json()}});
        return done(kvt::SessionPtr(session));
      }
    done(kvt::TetherError{kvt::kCameraNotFound});
  }

 private:
  std::string name_;
  std::vector<kvt::CameraInfo> cameras_;
  kvt::loop::Duration delay_;
  std::shared_ptr<Calls> calls_;
  Maker make_;
};

// Only the id, the driver and the USB vendor vary between tests; the other fields are fixed or
// empty.
inline kvt::CameraInfo camera(std::string id, std::string driver, std::optional<int64_t> usbVendor = std::nullopt) {
  return kvt::CameraInfo{std::move(id), std::move(driver), "V", "M", std::nullopt, usbVendor, std::nullopt, {}};
}

}  // namespace kvtest
