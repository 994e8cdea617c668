// One Fujifilm camera opened through the SDK. The camera does not announce new pictures: a poll
// pass on the SDK queue reads its picture buffer every pollInterval seconds, spools pictures and
// announces them, writes live-view frames, and gives the camera up after three seconds of
// loss-type errors. Every field but `closed` is touched only on the SDK queue.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tether/platform/loop/MainQueue.hpp"
#include "tether/platform/loop/SerialQueue.hpp"
#include "tether/protocol/Backend.hpp"
#include "tether/protocol/SessionKinds.hpp"
#include "tether/protocol/UnsavedPictures.hpp"
#include "tether/vendors/fuji/FujiSdkAbi.hpp"

namespace kvt::fuji {

// The text of any request to a camera whose handle is already closed.
inline constexpr const char* kCameraGone = "相機已經斷線";
// No camera file comes near this; a larger size from the SDK is taken as a failed read.
inline constexpr int64_t kMaxImageBytes = int64_t(1) << 30;

class FujiSession final : public Session,
                          public FocusControl,
                          public SpoolingSession,
                          public std::enable_shared_from_this<FujiSession> {
 public:
  FujiSession(CameraInfo info, sdk_handle h, sdk_int mode, std::filesystem::path spool, loop::MainQueue& main,
              loop::SerialQueue& q);

  CameraInfo info() const override { return info_; }
  void capture(const std::string& mode, Done completion) override;
  void download(const std::string& handle, const std::filesystem::path& dir, const std::optional<std::string>& name,
                Completion<std::filesystem::path> completion) override;
  void properties(const std::vector<uint16_t>& codes, Completion<std::vector<PropertyDesc>> completion) override;
  void setProperty(uint16_t code, const JSONValue& value, Done completion) override;
  void liveView(bool on, const std::filesystem::path& dir, Done completion) override;
  void close(std::function<void()> completion) override;
  void focus(std::optional<int64_t> pos, std::optional<int64_t> by, Completion<JSONObject> completion) override;

  std::string handlePrefix() const override { return "fuji:"; }
  std::string spoolFolderName() const override { return "fuji-spool"; }

  // SDK queue: device and lens log, computer priority, media record, spool folder, the drain of
  // pictures taken before the session, "connected", then polling.
  void setUp();
  // SDK queue: one poll pass (also run by the live-view switch).
  void pollImages();

  // For tests: read on the SDK queue.
  double pollInterval() const { return pollInterval_; }
  bool released() const { return released_; }

 private:
  struct ReadFail {
    std::string key;
    int tries = 0;
    loop::TimePoint retryAt{};
    bool reported = false;
  };

  void schedulePoll();
  void pollTick();
  void retryUnsaved();
  bool writeSpool(const std::string& name, const std::string& data, const std::optional<std::string>& mime);
  void checkLost();
  void readFailed(const std::string& key, const std::string& name, const std::string& errorText);
  void emit(std::string name, JSONObject members);

  std::optional<PropertyDesc> readProperty(uint16_t code);
  std::optional<TetherError> applyProperty(uint16_t code, int64_t n, double x);
  std::vector<sdk_int> capList(const std::function<sdk_int(sdk_int*, sdk_int*)>& call);
  Result<JSONObject> moveFocus(std::optional<int64_t> pos, std::optional<int64_t> by);
  std::optional<TetherError> setLiveView(bool on, const std::filesystem::path& dir);
  std::optional<TetherError> release();
  void shutdown();

  CameraInfo info_;
  sdk_handle h_;
  sdk_int mode_;
  std::filesystem::path spool_;
  loop::MainQueue& main_;
  loop::SerialQueue& q_;

  std::atomic<bool> closed_{false};
  bool released_ = false;
  std::optional<loop::TimePoint> lostSince_;
  std::optional<std::filesystem::path> lvDir_;
  int64_t lvSeq_ = 0;
  double pollInterval_ = 0.15;
  bool polling_ = false;
  std::string lens_;
  bool prioritySet_ = false;
  std::optional<ReadFail> readFail_;
  std::vector<UnsavedPicture> unsaved_;
};

// The battery code's percentage; none for codes without one.
std::optional<int64_t> fujiBatteryPercent(int64_t code);

}  // namespace kvt::fuji
