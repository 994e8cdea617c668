// The Driver for Canon cameras through the camera SDK: loads and initialises the SDK (on the main
// thread, once), lists the connected bodies and opens one as a CanonSession. Listing and opening
// run on the SDK queue; their completions come back on the main queue.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tether/platform/loop/MainQueue.hpp"
#include "tether/platform/loop/SerialQueue.hpp"
#include "tether/protocol/Backend.hpp"
#include "tether/vendors/canon/CanonSdkAbi.hpp"

namespace kvt::canon {

class CanonSDKDriver final : public Driver, public std::enable_shared_from_this<CanonSDKDriver> {
 public:
  CanonSDKDriver(const std::string& sdkDir, std::filesystem::path spool, loop::MainQueue& main = loop::mainQueue(),
                 loop::SerialQueue* q = nullptr);
  ~CanonSDKDriver() override;

  std::string name() const override { return "canon"; }
  void list(std::function<void(std::vector<CameraInfo>)> completion) override;
  void open(const std::string& id, Completion<SessionPtr> completion) override;

  bool inited() const { return inited_; }
  // Why the driver cannot work; absent exactly when it is initialised.
  const std::optional<std::string>& loadError() const { return loadError_; }
  const std::filesystem::path& spool() const { return spool_; }

  struct Listed {
    std::string port;
    std::string description;
  };
  // On the SDK queue. When `keepId` is given, the reference of the first camera with that id is
  // kept in `kept` (the caller releases it); every other reference is given back.
  static std::vector<Listed> enumerate(const std::string* keepId = nullptr, csdk_ref* kept = nullptr);
  CameraInfo infoOf(const Listed& camera) const;

 private:
  std::filesystem::path spool_;
  loop::MainQueue& main_;
  loop::SerialQueue& q_;
  bool inited_ = false;
  std::optional<std::string> loadError_;
};

}  // namespace kvt::canon
