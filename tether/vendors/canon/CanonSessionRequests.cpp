// A Canon session's capture, download and close.
#include <cerrno>

#include "tether/protocol/AtomicFile.hpp"
#include "tether/protocol/FileNames.hpp"
#include "tether/vendors/canon/CanonSDKQueue.hpp"
#include "tether/vendors/canon/CanonSdk.hpp"
#include "tether/vendors/canon/CanonSession.hpp"
#include "tether/vendors/canon/CanonSpool.hpp"
#include "tether/vendors/canon/EdsErrorText.hpp"

namespace kvt::canon {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Ten presses with nine pauses of 200 ms between them: a camera that stays busy is given up after
// about 1.8 s of waiting.
constexpr int kShutterAttempts = 10;
constexpr auto kBusyBackOff = 200ms;
// A destination that appears between choosing its name and moving there is never overwritten; the
// next free name is tried instead.
constexpr int kMoveAttempts = 16;

std::string shutterFailure(csdk_error code) { return "快門沒按下去（" + edsErrorText(int32_t(code)) + "）"; }

}  // namespace

// Any mode other than "nonaf" focuses first. Success means the camera took the press; the picture
// itself comes later through transfer().
void CanonSession::capture(const std::string& mode, Done completion) {
  const int32_t parameter = mode == "nonaf" ? eds::kShutterCompletelyNonAF : eds::kShutterCompletely;
  q_.async([self = shared_from_this(), parameter, completion = std::move(completion)] {
    self->retryUnsaved();
    std::optional<TetherError> error = self->pressShutter(parameter);
    self->main_.post([completion, error] { completion(error); });
  });
}

std::optional<TetherError> CanonSession::pressShutter(int32_t parameter) {
  if (released_) return TetherError{shutterFailure(eds::kSessionNotOpen)};
  for (int attempt = 1;; ++attempt) {
    const csdk_error r = csdk_send_command(cam_, eds::kCommandPressShutterButton, parameter);
    // Lets the button go after failed presses too, so it is not left held down. Its result is
    // ignored; the press decides the answer.
    csdk_send_command(cam_, eds::kCommandPressShutterButton, eds::kShutterOff);
    if (r == 0) return std::nullopt;
    if (r == eds::kAutofocusFailed) return TetherError{"對焦失敗"};
    if (r != eds::kDeviceBusy || attempt == kShutterAttempts) return TetherError{shutterFailure(r)};
    sleepOnQueue(main_, kBusyBackOff);
  }
}

// Needs no camera, only the spool file, so it still works after a loss. A handle outside the spool
// is answered directly, before anything is queued.
void CanonSession::download(const std::string& handle, const fs::path& dir, const std::optional<std::string>& name,
                            Completion<fs::path> completion) {
  std::optional<fs::path> file = spoolFileOfHandle(handle, spool_);
  if (!file) {
    completion(TetherError{"相機上找不到這張"});
    return;
  }
  // On q, so that a download asked after a capture waits for the transfers queued before it.
  q_.async([self = shared_from_this(), file = *file, dir, name, completion = std::move(completion)] {
    Result<fs::path> result = self->moveOut(file, dir, name);
    self->main_.post([completion, result] { completion(result); });
  });
}

Result<fs::path> CanonSession::moveOut(const fs::path& file, const fs::path& dir, const std::optional<std::string>& name) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) {
    // Without a requested name the file gets the camera's own, with the spool's number prefix
    // removed.
    const std::string fileName = name ? *name : cameraNameOfSpoolFile(file.filename().string());
    for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
      ec.clear();
      const fs::path destination = uniqueDestination(dir, fileName);
      if (moveFileAtomically(file, destination, ec)) return destination;
      // Only a name taken in the meantime is worth another round; other errors would come back the
      // same.
      if (ec.value() != EEXIST) break;
    }
  }
  // A separate error code, so the existence test does not overwrite the reason the move failed.
  std::error_code existsEc;
  return TetherError{downloadFailureText(ec, fs::exists(file, existsEc))};
}

void CanonSession::close(std::function<void()> completion) {
  // Set at once, so new camera events are turned away, while transfers already on q still finish
  // before closeOnQueue() sets released_.
  closed_ = true;
  q_.async([self = shared_from_this(), completion = std::move(completion)] {
    self->closeOnQueue();
    self->main_.post(completion);
  });
}

void CanonSession::closeOnQueue() {
  // After a loss the camera is already given back and "disconnected" was sent.
  if (released_.exchange(true)) return;
  stopKeepAlive();
  // Live view is still on, so the camera is told to stop sending it here. Only this bit is
  // cleared: 3 becomes 1. If the property cannot be read, nothing is written.
  if (lvDir_) {
    uint32_t device = 0;
    if (csdk_get_prop(cam_, eds::kPropEvfOutputDevice, 0, 4, &device) == 0) {
      device &= ~eds::kEvfOutputToHost;
      csdk_set_prop(cam_, eds::kPropEvfOutputDevice, 0, 4, &device);
    }
  }
  lvDir_.reset();
  main_.runAndWait([&] { csdk_clear_handlers(cam_); });
  csdk_close(cam_);
  csdk_release(cam_);
  emit("disconnected", {});
}

}  // namespace kvt::canon
