// The Driver for Fujifilm cameras through the camera SDK: loads and starts the SDK on the main
// thread while it is built (making the SDK folder the current directory), lists the bodies the SDK
// finds on USB and opens one as a FujiSession. Listing and opening run on the SDK queue; their
// completions come back on the main queue.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tether/platform/loop/MainQueue.hpp"
#include "tether/platform/loop/SerialQueue.hpp"
#include "tether/protocol/Backend.hpp"
#include "tether/vendors/fuji/FujiSdkAbi.hpp"

namespace kvt::fuji {

class FujiSDKDriver final : public Driver, public std::enable_shared_from_this<FujiSDKDriver> {
 public:
  // `q` defaults to fujiSDKQueue(); tests give their own queues.
  FujiSDKDriver(const std::string& sdkDir, std::filesystem::path spool, loop::MainQueue& main = loop::mainQueue(),
                loop::SerialQueue* q = nullptr);
  ~FujiSDKDriver() override;

  std::string name() const override { return "fuji"; }
  void list(std::function<void(std::vector<CameraInfo>)> completion) override;
  void open(const std::string& id, Completion<SessionPtr> completion) override;

  bool inited() const { return inited_; }
  // Why the driver cannot work; absent exactly when the SDK started.
  const std::optional<std::string>& loadError() const { return loadError_; }

  // On the SDK queue: the cameras the SDK finds now, in its order.
  static std::vector<fsdk_camera> detect();
  CameraInfo cameraInfo(const fsdk_camera& camera, size_t index) const;

 private:
  std::filesystem::path spool_;
  loop::MainQueue& main_;
  loop::SerialQueue& q_;
  bool inited_ = false;
  std::optional<std::string> loadError_;
};

}  // namespace kvt::fuji
