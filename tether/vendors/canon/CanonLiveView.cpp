// A Canon session's live view (a ring of four JPEG frames pulled every 0.06 s) and relative focus.
#include <string_view>

#include "tether/protocol/AtomicFile.hpp"
#include "tether/vendors/canon/CanonSdk.hpp"
#include "tether/vendors/canon/CanonSession.hpp"
#include "tether/vendors/canon/EdsErrorText.hpp"

namespace kvt::canon {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The wait starts after a frame has been pulled and written, so the period is 60 ms plus the work
// and the rate stays below 1000 / 60, about 16 frames a second.
constexpr auto kFrameInterval = 60ms;
// Frame 5 overwrites frame 1 (both are lv-1.jpg), so a reader told of a frame has until the fourth
// one after it to open the file.
constexpr int64_t kFrameRing = 4;

}  // namespace

void CanonSession::liveView(bool on, const fs::path& dir, Done completion) {
  q_.async([self = shared_from_this(), on, dir, completion = std::move(completion)] {
    std::optional<TetherError> error = self->setLiveView(on, dir);
    self->main_.post([completion, error] { completion(error); });
  });
}

// lvDir_ doubles as the on switch. Clearing it does not stop a waiting loop at once: the next pull
// sees it empty, clears lvRunning_ and schedules nothing more. Switching off reports no error,
// even if the camera refuses.
std::optional<TetherError> CanonSession::setLiveView(bool on, const fs::path& dir) {
  if (!on) {
    lvDir_.reset();
    uint32_t device = 0;
    // Only the host bit is cleared, so the other output bits keep their state. If the read fails
    // nothing is written, since a guessed value could switch those off.
    if (!released_ && csdk_get_prop(cam_, eds::kPropEvfOutputDevice, 0, 4, &device) == 0) {
      device &= ~eds::kEvfOutputToHost;
      csdk_set_prop(cam_, eds::kPropEvfOutputDevice, 0, 4, &device);
    }
    return std::nullopt;
  }
  if (released_) return TetherError{"Live View 開不了（" + edsErrorText(int32_t(eds::kSessionNotOpen)) + "）"};
  std::error_code ec;
  fs::create_directories(dir, ec);
  const uint32_t mode = 1;
  csdk_set_prop(cam_, eds::kPropEvfMode, 0, 4, &mode);
  uint32_t device = 0;
  // A camera whose output device cannot be read still gets the computer as its output.
  if (csdk_get_prop(cam_, eds::kPropEvfOutputDevice, 0, 4, &device) != 0) device = 0;
  device |= eds::kEvfOutputToHost;
  if (csdk_error r = csdk_set_prop(cam_, eds::kPropEvfOutputDevice, 0, 4, &device))
    return TetherError{"Live View 開不了（" + edsErrorText(int32_t(r)) + "）"};
  // Set only once the camera has accepted the output, so a refused start leaves the earlier state
  // alone. A loop already running writes its next frame to the new folder.
  lvDir_ = dir;
  // Switching on again while a loop still runs reuses it (no doubled frame rate).
  if (!lvRunning_) {
    // Set before the first pull, because that pull may clear it again on a lost connection; the
    // other way round the flag would stay true with no loop behind it.
    lvRunning_ = true;
    pullLiveViewFrame();
  }
  return std::nullopt;
}

// One turn of the loop. Each way out either schedules the next turn or clears lvRunning_, which is
// what lets setLiveView decide whether to start a new loop.
void CanonSession::pullLiveViewFrame() {
  if (!lvDir_ || closed_ || released_) {
    lvRunning_ = false;
    return;
  }
  const fs::path dir = *lvDir_;
  csdk_ref stream = nullptr;
  if (csdk_memory_stream(0, &stream) == 0 && stream) {
    csdk_ref image = nullptr;
    if (csdk_evf_ref(stream, &image) == 0 && image) {
      const csdk_error r = csdk_download_evf(cam_, image);
      // A lost connection ends the loop. This early return skips the releases below, so both
      // references are given back here, the image before the stream it was made on.
      if (r == eds::kCommunicationLost) {
        csdk_release(image);
        csdk_release(stream);
        lvRunning_ = false;
        main_.post([weak = weak_from_this()] {
          if (auto self = weak.lock()) self->disconnect("連線中斷");
        });
        return;
      }
      if (r == 0) {
        void* data = nullptr;
        uint64_t length = 0;
        // The pointer leads into the stream's own memory, so the file must be written before the
        // stream is released. If either call fails, null or 0 remains and the frame is skipped.
        csdk_stream_pointer(stream, &data);
        csdk_stream_length(stream, &length);
        if (data && length > 0) {
          ++lvSeq_;
          const fs::path frame = dir / ("lv-" + std::to_string(lvSeq_ % kFrameRing) + ".jpg");
          // A reader of the folder never sees half a frame; a failed write is only a lost frame.
          std::error_code ec;
          writeFileAtomically(frame, std::string_view(static_cast<const char*>(data), size_t(length)), ec);
          emit("frame", {{"path", frame.string()}, {"seq", lvSeq_}});
        }
      }
      csdk_release(image);
    }
    csdk_release(stream);
  }
  // Also reached when no picture came, so a camera that is not ready yet is simply asked again.
  scheduleLiveViewFrame();
}

// The clock is the main queue's, the SDK work goes back to q_. Both steps hold the session weakly,
// so a waiting loop does not keep it alive and ends when it is gone.
void CanonSession::scheduleLiveViewFrame() {
  main_.after(kFrameInterval, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->q_.async([weak] {
      if (auto s = weak.lock()) s->pullLiveViewFrame();
    });
  });
}

void CanonSession::focus(std::optional<int64_t> pos, std::optional<int64_t> by, Completion<JSONObject> completion) {
  q_.async([self = shared_from_this(), pos, by, completion = std::move(completion)] {
    Result<JSONObject> result = self->driveFocus(pos, by);
    self->main_.post([completion, result] { completion(result); });
  });
}

// Position, depth and step are constants, as no lens position is read; only the lens entry varies.
JSONObject CanonSession::focusResult() const {
  return {{"pos", 0}, {"depth", 2}, {"minStep", 1}, {"relativeOnly", true}, {"lens", lens_}};
}

// An absolute position is refused even when a relative one comes with it. A missing or zero move
// succeeds without touching the camera, so it works with live view off too.
Result<JSONObject> CanonSession::driveFocus(std::optional<int64_t> pos, std::optional<int64_t> by) {
  if (pos) return TetherError{"Canon 只能相對移動對焦"};
  if (!by || *by == 0) return focusResult();
  if (!lvDir_) return TetherError{"要先開 Live View 才能對焦"};
  if (released_) return TetherError{"對焦移不動（" + edsErrorText(int32_t(eds::kSessionNotOpen)) + "）"};
  const int64_t b = *by;
  // The size is limited to 3 and 0x8000 marks a positive move: -7 gives 3, -2 gives 2, 2 gives
  // 0x8002 and 5 gives 0x8003. Zero was answered above, so the last case holds only 3 and up.
  const int32_t step = b <= -3 ? 3 : b == -2 ? 2 : b == -1 ? 1 : b == 1 ? 0x8001 : b == 2 ? 0x8002 : 0x8003;
  if (csdk_error r = csdk_send_command(cam_, eds::kCommandDriveLensEvf, step))
    return TetherError{"對焦移不動（" + edsErrorText(int32_t(r)) + "）"};
  return focusResult();
}

}  // namespace kvt::canon
