// One open camera through the SDK: the Session, FocusControl and spool of a Canon body. Every SDK
// call runs on the serial queue `q`; requests enter on the main thread, and results and events
// come back through the main queue. New pictures arrive only as transfer requests from the camera:
// each is pulled into the spool folder and announced with "fileAdded".
//
// Work handed to `q` by a timer or a camera event holds the session weakly and does nothing once
// it is gone; no SDK call passes `cam` once `released` is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tether/platform/loop/MainQueue.hpp"
#include "tether/platform/loop/RepeatingTimer.hpp"
#include "tether/platform/loop/SerialQueue.hpp"
#include "tether/protocol/Backend.hpp"
#include "tether/protocol/SessionKinds.hpp"
#include "tether/protocol/UnsavedPictures.hpp"
#include "tether/vendors/canon/CanonSdkAbi.hpp"

namespace kvt::canon {

class CanonSession final : public Session,
                           public FocusControl,
                           public SpoolingSession,
                           public std::enable_shared_from_this<CanonSession> {
 public:
  CanonSession(CameraInfo info, csdk_ref cam, std::filesystem::path spool, loop::SerialQueue& q,
               loop::MainQueue& main);
  ~CanonSession() override;

  // Session
  CameraInfo info() const override { return info_; }
  void capture(const std::string& mode, Done completion) override;
  void download(const std::string& handle, const std::filesystem::path& dir, const std::optional<std::string>& name,
                Completion<std::filesystem::path> completion) override;
  void properties(const std::vector<uint16_t>& codes, Completion<std::vector<PropertyDesc>> completion) override;
  void setProperty(uint16_t code, const JSONValue& value, Done completion) override;
  void liveView(bool on, const std::filesystem::path& dir, Done completion) override;
  void close(std::function<void()> completion) override;
  // FocusControl
  void focus(std::optional<int64_t> pos, std::optional<int64_t> by, Completion<JSONObject> completion) override;
  // SpoolingSession
  std::string handlePrefix() const override { return "canon:"; }
  std::string spoolFolderName() const override { return "canon-spool"; }

  // The SDK's event callbacks; `context` is callbackContext(). A context whose session is gone acts
  // as none: a new picture's reference is given back, other events are ignored.
  static csdk_error objectCallback(uint32_t event, csdk_ref item, void* context);
  static csdk_error propertyCallback(uint32_t event, uint32_t propertyId, uint32_t param, void* context);
  static csdk_error stateCallback(uint32_t event, uint32_t param, void* context);
  void* callbackContext() const { return reinterpret_cast<void*>(key_); }

  // On q, right after the camera session opened: pictures to the computer, the camera's texts,
  // the spool folder, the keep-alive timer, then "connected".
  void setUp();
  // An open that failed: the camera reference was given back by the driver.
  void markReleased() { released_ = true; }

  // The session ends after the camera was lost; any thread.
  void disconnect(const std::string& reason);

  const std::string& lens() const { return lens_; }

 private:
  // On q.
  void transfer(csdk_ref item);
  bool writeSpool(const std::string& name, const std::string& data, const std::optional<std::string>& mime);
  void retryUnsaved();
  void releaseCamera();
  void propertyDidChange(uint16_t code);
  std::optional<PropertyDesc> readProperty(uint16_t code);
  std::vector<uint32_t> allowedCodes(uint32_t propertyId);
  std::optional<TetherError> applyProperty(uint16_t code, double x, int64_t n);
  std::optional<TetherError> pressShutter(int32_t parameter);
  Result<std::filesystem::path> moveOut(const std::filesystem::path& file, const std::filesystem::path& dir,
                                        const std::optional<std::string>& name);
  void closeOnQueue();
  std::optional<TetherError> setLiveView(bool on, const std::filesystem::path& dir);
  void pullLiveViewFrame();
  void scheduleLiveViewFrame();
  Result<JSONObject> driveFocus(std::optional<int64_t> pos, std::optional<int64_t> by);
  JSONObject focusResult() const;

  void emit(std::string name, JSONObject members);
  void startKeepAlive();
  void stopKeepAlive();

  CameraInfo info_;
  csdk_ref cam_;
  std::filesystem::path spool_;
  loop::SerialQueue& q_;
  loop::MainQueue& main_;
  uintptr_t key_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> released_{false};
  // Live view, on q only.
  std::optional<std::filesystem::path> lvDir_;
  int64_t lvSeq_ = 0;
  bool lvRunning_ = false;
  std::string lens_;
  // Made and cancelled on the main thread.
  std::shared_ptr<loop::RepeatingTimer> keepAlive_;
  std::vector<UnsavedPicture> unsaved_;  // on q only
};

using CanonSessionPtr = std::shared_ptr<CanonSession>;

// Registers a new session for the event callbacks (its key becomes its context).
CanonSessionPtr makeCanonSession(CameraInfo info, csdk_ref cam, std::filesystem::path spool, loop::SerialQueue& q,
                                 loop::MainQueue& main);

}  // namespace kvt::canon
