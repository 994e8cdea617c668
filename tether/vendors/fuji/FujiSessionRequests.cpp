// Capture, download and close of a Fujifilm session.
#include <cerrno>
#include <regex>
#include <system_error>

#include "tether/protocol/AtomicFile.hpp"
#include "tether/protocol/FileNames.hpp"
#include "tether/protocol/Output.hpp"
#include "tether/vendors/fuji/FujiSDKQueue.hpp"
#include "tether/vendors/fuji/FujiSdk.hpp"
#include "tether/vendors/fuji/FujiSession.hpp"

namespace kvt::fuji {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotOnCamera = "相機上找不到這張";

bool diskFull(const std::error_code& ec) { return ec == std::errc::no_space_on_device; }

}  // namespace

// Runs on the SDK queue. The handle is usable only until shutdown(), so released_ is tested before
// the first SDK call. A priority of 2 selects fsdk_release; any other reading, the initial 0
// included, takes fsdk_release_ex.
std::optional<TetherError> FujiSession::release() {
  if (released_) return TetherError{kCameraGone};
  sdk_int priority = 0;
  fsdk_get_priority(h_, &priority);
  sdk_int shots = 1, status = 0;
  const sdk_int r = priority == 2 ? fsdk_release(h_, 0x104, &shots, &status) : fsdk_release_ex(h_, 0x30003, &shots, &status);
  if (r != 0) return TetherError{"快門沒按下去（" + fujiSDKErrorText(h_) + "）"};
  // A zero return code alone is not success: the call can be accepted and still leave status at 0,
  // which is told as failed focus.
  if (status == 0) return TetherError{"對焦失敗"};
  // After a shot the polls come every 0.1 s instead of 0.15 s; an interval that is already shorter
  // stays.
  if (pollInterval_ > 0.1) pollInterval_ = 0.1;
  return std::nullopt;
}

void FujiSession::capture(const std::string&, Done completion) {
  q_.async([self = shared_from_this(), completion = std::move(completion)] {
    std::optional<TetherError> error = self->release();
    self->main_.post([completion, error] { completion(error); });
  });
}

void FujiSession::download(const std::string& handle, const fs::path& dir, const std::optional<std::string>& name,
                           Completion<fs::path> completion) {
  const std::string prefix = handlePrefix();
  if (handle.rfind(prefix, 0) != 0) {
    completion(TetherError{kNotOnCamera});
    return;
  }
  // Normalising comes before the folder test, so with a spool of /s the handle "fuji:/s/../x.raf"
  // becomes /x.raf, whose parent is not /s, and is refused.
  const fs::path source = fs::path(handle.substr(prefix.size())).lexically_normal();
  if (!source.is_absolute() || source.parent_path() != spool_.lexically_normal() || source.filename().empty()) {
    completion(TetherError{kNotOnCamera});
    return;
  }
  q_.async([self = shared_from_this(), source, dir, name, completion = std::move(completion)] {
    auto finish = [&](Result<fs::path> result) { self->main_.post([completion, result] { completion(result); }); };
    // The order decides the message: a full disk first, then a spool file that is gone, and only
    // then the target folder. The existence test has its own error code so that ec keeps its text.
    auto failure = [&](const std::error_code& ec) {
      std::error_code gone;
      if (diskFull(ec)) return TetherError{"硬碟滿了，這張沒存進去"};
      if (!fs::exists(fs::symlink_status(source, gone))) return TetherError{kNotOnCamera};
      return TetherError{"存不進這個資料夾（" + ec.message() + "）"};
    };
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return finish(failure(ec));
    // Without a name the spool's millisecond prefix comes off.
    static const std::regex spoolPrefix("^[0-9]+-");
    // "1700000000123-DSCF0001.RAF" becomes "DSCF0001.RAF"; digits further inside the name stay.
    const std::string fileName = name ? *name : std::regex_replace(source.filename().string(), spoolPrefix, "",
                                                                   std::regex_constants::format_first_only);
    const fs::path destination = uniqueDestination(dir, fileName);
    // A move empties the spool entry, so a second download of the same handle ends as not found.
    if (!moveFileAtomically(source, destination, ec)) return finish(failure(ec));
    finish(destination);
  });
}

void FujiSession::close(std::function<void()> completion) {
  // Set at once on the caller's thread, ahead of work still queued; this is why the flag is
  // atomic.
  closed_ = true;
  q_.async([self = shared_from_this(), completion = std::move(completion)] {
    // Read before shutdown() sets it: a session released earlier sends no second "disconnected",
    // yet its completion still runs.
    const bool wasReleased = self->released_;
    self->shutdown();
    self->main_.post([wasReleased, completion] {
      if (!wasReleased) Output::shared().event("disconnected");
      completion();
    });
  });
}

// A second call does nothing. Live view and priority are put back first because both need the
// handle that fsdk_close ends.
void FujiSession::shutdown() {
  if (released_) return;
  released_ = true;
  if (lvDir_) {
    fsdk_set_prop0(h_, 0x3302, 0);
    lvDir_.reset();
  }
  if (prioritySet_) fsdk_set_priority(h_, 1);
  fsdk_close(h_);
}

}  // namespace kvt::fuji
