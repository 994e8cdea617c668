// The three interfaces through which the host reaches cameras. The host calls every operation on
// the main thread; every completion is called exactly once, on the main thread, possibly before
// the operation returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tether/protocol/JSONValue.hpp"
#include "tether/protocol/TetherError.hpp"
#include "tether/protocol/WireRecords.hpp"

namespace kvt {

class Session;
using SessionPtr = std::shared_ptr<Session>;

// The text of an open whose id no driver knows (also the host's give-up text).
inline constexpr const char* kCameraNotFound = "找不到相機，請確認 USB 有接好";

class Driver {
 public:
  virtual ~Driver() = default;
  // "fuji", "canon", "ptp" or "mock".
  virtual std::string name() const = 0;
  // The cameras this driver can open now; never fails (no camera: an empty list).
  virtual void list(std::function<void(std::vector<CameraInfo>)> completion) = 0;
  // On success the session has emitted "connected" before the completion runs.
  virtual void open(const std::string& id, Completion<SessionPtr> completion) = 0;
};

class Session {
 public:
  virtual ~Session() = default;
  virtual CameraInfo info() const = 0;
  // The picture itself is announced later by "fileAdded".
  virtual void capture(const std::string& mode, Done completion) = 0;
  // Into dir (created when needed) under name or the camera's name, made unique.
  virtual void download(const std::string& handle, const std::filesystem::path& dir,
                        const std::optional<std::string>& name,
                        Completion<std::filesystem::path> completion) = 0;
  // In the order asked, leaving out codes the camera does not have.
  virtual void properties(const std::vector<uint16_t>& codes,
                          Completion<std::vector<PropertyDesc>> completion) = 0;
  // A successful write is announced by "propertyChanged".
  virtual void setProperty(uint16_t code, const JSONValue& value, Done completion) = 0;
  virtual void liveView(bool on, const std::filesystem::path& dir, Done completion) = 0;
  // Ends live view and the camera session and emits "disconnected"; cannot fail.
  virtual void close(std::function<void()> completion) = 0;
};

// A session whose lens the computer can drive; the host asks for it with dynamic_cast.
class FocusControl {
 public:
  virtual ~FocusControl() = default;
  // The object describes the focus state and becomes the reply's result as it is.
  virtual void focus(std::optional<int64_t> pos, std::optional<int64_t> by,
                     Completion<JSONObject> completion) = 0;
};

using DriverPtr = std::shared_ptr<Driver>;

}  // namespace kvt
