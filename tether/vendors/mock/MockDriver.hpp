// The mock camera: one simulated Fujifilm body that "takes" the sample picture every time it
// captures, keeps a small property table and streams synthetic live-view frames. Main thread only.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tether/platform/loop/RepeatingTimer.hpp"
#include "tether/protocol/Backend.hpp"
#include "tether/protocol/Output.hpp"
#include "tether/vendors/mock/MockFrame.hpp"

namespace kvt::mock {

// The one camera the mock lists.
CameraInfo mockCamera(const std::string& driverName);

class MockDriver : public Driver {
 public:
  MockDriver(std::string name, std::filesystem::path sample) : name_(std::move(name)), sample_(std::move(sample)) {}
  std::string name() const override { return name_; }
  void list(std::function<void(std::vector<CameraInfo>)> completion) override;
  // "connected" 0.2 s after the request, then the session.
  void open(const std::string& id, Completion<SessionPtr> completion) override;

 private:
  std::string name_;
  std::filesystem::path sample_;
};

class MockSession : public Session, public std::enable_shared_from_this<MockSession> {
 public:
  MockSession(CameraInfo info, std::filesystem::path sample);
  CameraInfo info() const override { return info_; }
  // Replies at once; the picture is announced 0.3 s later.
  void capture(const std::string& mode, Done completion) override;
  void download(const std::string& handle, const std::filesystem::path& dir,
                const std::optional<std::string>& name, Completion<std::filesystem::path> completion) override;
  void properties(const std::vector<uint16_t>& codes, Completion<std::vector<PropertyDesc>> completion) override;
  void setProperty(uint16_t code, const JSONValue& value, Done completion) override;
  // A frame every 0.1 s into dir as lv-<seq mod 4>.jpg.
  void liveView(bool on, const std::filesystem::path& dir, Done completion) override;
  void close(std::function<void()> completion) override;

 private:
  void announce(int64_t n);
  void tick();

  CameraInfo info_;
  std::filesystem::path sample_;
  int64_t counter_ = 0;
  std::map<std::string, CameraFile> files_;
  std::shared_ptr<loop::RepeatingTimer> lvTimer_;
  std::filesystem::path lvDir_;
  int64_t lvSeq_ = 0;
  std::map<uint16_t, PropertyDesc> props_;
  // Drawn once per session; each frame redraws only the light bar.
  std::unique_ptr<MockFrameRenderer> renderer_;
};

}  // namespace kvt::mock
