// Focus by position or by steps, and the live-view switch of a Fujifilm session. Frames themselves
// arrive through the poll pass.
#include <algorithm>
#include <cstring>
#include <system_error>

#include "tether/vendors/fuji/FujiSDKQueue.hpp"
#include "tether/vendors/fuji/FujiSdk.hpp"
#include "tether/vendors/fuji/FujiSession.hpp"

namespace kvt::fuji {

namespace fs = std::filesystem;

namespace {

// Bounds the clean-up after live view, so that a camera that goes on delivering frames cannot hold
// up the queue.
constexpr int kLeftoverFrames = 10;

}  // namespace

// With neither argument it only reads the position and limits; when both are given, pos wins. It
// uses the SDK handle directly, so focus() runs it on q_.
Result<JSONObject> FujiSession::moveFocus(std::optional<int64_t> pos, std::optional<int64_t> by) {
  if (released_) return TetherError{kCameraGone};
  sdk_int p = 0;
  if (fsdk_get_prop1(h_, 0x2208, 1, &p) != 0) return TetherError{"讀不到對焦位置，請把對焦切到 MF"};
  sdk_int caps[8] = {0};
  const bool capsRead = fsdk_cap_focus_pos(h_, 0x2259, 2, caps) == 0;
  if (pos || by) {
    sdk_int target = 0;
    if (pos) {
      target = *pos;
    } else if (__builtin_add_overflow(p, *by, &target)) {
      return TetherError{"對焦步數超出範圍"};
    }
    // The two limits may come in either order, and std::clamp needs the lower one first: with 900
    // and 100, a target of 950 becomes 900.
    if (capsRead && caps[6] != 0) target = std::clamp(target, std::min(caps[2], caps[3]), std::max(caps[2], caps[3]));
    if (fsdk_set_prop1(h_, 0x2207, 1, target) != 0) {
      const std::string t = fujiSDKErrorText(h_);
      if (t.find("組合不合") != std::string::npos) return TetherError{"對焦移不動，請把對焦切到 MF"};
      return TetherError{"對焦移不動（" + t + "）"};
    }
    // The answer carries the position read back after the move, which can differ from the target.
    fsdk_get_prop1(h_, 0x2208, 1, &p);
  }
  return JSONObject{{"pos", p},          {"inf", caps[2]},   {"mod", caps[3]},     {"overInf", caps[4]},
                    {"overMod", caps[5]}, {"depth", caps[6]}, {"minStep", caps[7]}, {"lens", lens_}};
}

void FujiSession::focus(std::optional<int64_t> pos, std::optional<int64_t> by, Completion<JSONObject> completion) {
  // The captured self keeps the session alive until the work has run; the completion itself runs
  // on main_.
  q_.async([self = shared_from_this(), pos, by, completion = std::move(completion)] {
    Result<JSONObject> result = self->moveFocus(pos, by);
    self->main_.post([completion, result] { completion(result); });
  });
}

std::optional<TetherError> FujiSession::setLiveView(bool on, const fs::path& dir) {
  if (released_) return TetherError{kCameraGone};
  if (on) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    for (sdk_int api : {0x3323, 0x3325, 0x332F}) fsdk_set_prop1(h_, api, 1, 1);
    // Takes in pictures already waiting before the first frames can arrive.
    pollImages();
    if (fsdk_set_prop0(h_, 0x3301, 0) != 0) return TetherError{"Live View 開不了（" + fujiSDKErrorText(h_) + "）"};
    // Set only after a successful start, because pollImages takes a set lvDir_ to mean that frames
    // are wanted. A failed start also leaves the polling pace as it was.
    lvDir_ = dir;
    pollInterval_ = 0.03;
    return std::nullopt;
  }
  if (lvDir_) fsdk_set_prop0(h_, 0x3302, 0);
  lvDir_.reset();
  pollInterval_ = 0.15;
  uint8_t record[kImageRecordSize];
  for (int dropped = 0; dropped < kLeftoverFrames; ++dropped) {
    std::memset(record, 0, sizeof record);
    // Stops at the first record that is not a live-view frame, so a waiting photo is left for the
    // poll pass.
    if (fsdk_read_image_info(h_, record) != 0 || record[kImageFormatOffset] != kFormatLiveView) break;
    fsdk_delete_image(h_);
  }
  return std::nullopt;
}

void FujiSession::liveView(bool on, const fs::path& dir, Done completion) {
  q_.async([self = shared_from_this(), on, dir, completion = std::move(completion)] {
    std::optional<TetherError> error = self->setLiveView(on, dir);
    self->main_.post([completion, error] { completion(error); });
  });
}

}  // namespace kvt::fuji
