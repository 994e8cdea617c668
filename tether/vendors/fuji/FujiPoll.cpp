// Session set-up, the poll pass with its spool, read retries and loss check.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <system_error>

#include "tether/protocol/AtomicFile.hpp"
#include "tether/protocol/FileNames.hpp"
#include "tether/protocol/Log.hpp"
#include "tether/protocol/Output.hpp"
#include "tether/vendors/fuji/FujiSDKQueue.hpp"
#include "tether/vendors/fuji/FujiSdk.hpp"
#include "tether/vendors/fuji/FujiSession.hpp"

namespace kvt::fuji {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kStaleLimit = 20;
// Bounds one pass, so that other work on the queue gets its turn between passes.
constexpr int kImagesPerPass = 3;
constexpr auto kLossAfter = 3s;

struct ImageRecord {
  uint8_t bytes[kImageRecordSize];
  std::string name() const { return fieldText(bytes, kImageNameBytes); }
  unsigned format() const { return bytes[kImageFormatOffset]; }
  int64_t size() const { return readInt64LE(bytes, kImageSizeOffset); }
};

bool readImageInfo(sdk_handle h, ImageRecord& record) {
  // Cleared first, so that fields of an earlier picture cannot show through when the record is
  // used again.
  std::memset(record.bytes, 0, sizeof record.bytes);
  return fsdk_read_image_info(h, record.bytes) == 0;
}

loop::Duration seconds(double s) { return std::chrono::duration_cast<loop::Duration>(std::chrono::duration<double>(s)); }

bool endsWithNoCase(const std::string& s, const std::string& suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) !=
        std::tolower(static_cast<unsigned char>(suffix[i])))
      return false;
  return true;
}

// The picture's file name and MIME type: the camera's name (made a plain file name, so that it
// cannot lead out of the spool folder), else one from the local time, with the format's extension.
std::pair<std::string, std::optional<std::string>> pictureName(const std::string& recorded, unsigned format) {
  // An unknown format keeps ".bin" and gets no MIME type.
  std::string ext = ".bin";
  std::optional<std::string> mime;
  if (format == kFormatRAF) ext = ".RAF", mime = "image/x-fuji-raf";
  else if (format == kFormatJPEG) ext = ".JPG", mime = "image/jpeg";
  else if (format == kFormatHEIF) ext = ".HEIC", mime = "image/heif";
  std::string name = recorded;
  if (name.empty()) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&t, &local);
    char text[48];
    std::strftime(text, sizeof text, "DSCF_%Y%m%d_%H%M%S", &local);
    char millis[8];
    // The milliseconds, as in "_007", tell apart unnamed pictures taken within the same second.
    std::snprintf(millis, sizeof millis, "_%03d", int(ms));
    name = std::string(text) + millis;
  } else {
    name = safeFileName(name);
  }
  // Case is ignored, so "DSCF0001.jpg" stays as it is for a JPEG, while a JPEG named
  // "DSCF0001.RAF" becomes "DSCF0001.RAF.JPG".
  if (!endsWithNoCase(name, ext)) name += ext;
  return {name, mime};
}

}  // namespace

FujiSession::FujiSession(CameraInfo info, sdk_handle h, sdk_int mode, fs::path spool, loop::MainQueue& main,
                         loop::SerialQueue& q)
    : info_(std::move(info)), h_(h), mode_(mode), spool_(std::move(spool)), main_(main), q_(q) {}

// Events go out from the main loop, whichever queue the caller is on.
void FujiSession::emit(std::string name, JSONObject members) {
  main_.post([name = std::move(name), members = std::move(members)] { Output::shared().event(name, members); });
}

// No failing SDK call stops the set-up; the session still reports itself connected. Polling is
// started last, so the clean-up of old pictures cannot overlap with a poll pass.
void FujiSession::setUp() {
  uint8_t device[kDeviceRecordSize] = {0};
  if (fsdk_device_info(h_, device) == 0)
    logLine("fuji: " + fieldText(device + kDeviceTextOffsets[0], kDeviceTextBytes) + " fw " +
            fieldText(device + kDeviceTextOffsets[1], kDeviceTextBytes) + " " +
            fieldText(device + kDeviceTextOffsets[2], kDeviceTextBytes));
  uint8_t lens[kLensRecordSize] = {0};
  if (fsdk_lens_info(h_, lens) == 0) {
    lens_ = fieldText(lens + kLensNameOffset, kLensNameBytes);
    logLine("fuji: 鏡頭 " + lens_ + " MF=" + std::to_string(readInt64LE(lens, kLensMFOffset)) +
            " zoom=" + std::to_string(readInt64LE(lens, kLensZoomOffset)));
  }
  if (fsdk_set_priority(h_, 2) == 0) prioritySet_ = true;
  else logLine("fuji: 切電腦優先失敗 " + fujiSDKErrorText(h_));
  fsdk_set_media_record(h_, 4);
  std::error_code ec;
  fs::create_directories(spool_, ec);
  int stale = 0;
  ImageRecord record;
  // Pictures that were waiting before the connection are deleted unread, at most kStaleLimit of
  // them, so that they are not announced as new. The count goes out as staleObjects.
  while (stale < kStaleLimit && readImageInfo(h_, record) && record.format() != kFormatNone) {
    fsdk_delete_image(h_);
    ++stale;
  }
  emit("connected", JSONObject{{"camera", info_.json()},
                               {"existingFiles", 0},
                               {"staleObjects", stale},
                               {"lens", lens_},
                               {"sdkMode", mode_}});
  schedulePoll();
}

// Sets a one-shot timer on main_ that hands the pass to q_. The next timer is set only when a pass
// has ended, so passes do not pile up, and a changed pollInterval_ counts from the next timer on.
// Once closed_ is set the chain ends.
void FujiSession::schedulePoll() {
  if (closed_) return;
  main_.after(seconds(pollInterval_), [self = shared_from_this()] { self->q_.async([self] { self->pollTick(); }); });
}

void FujiSession::pollTick() {
  pollImages();
  schedulePoll();
}

// One pass: look at the record the camera offers, fetch its bytes, then save a photo or publish a
// frame. The pass ends early when there is no record, when a photo cannot be read, or after one
// published frame. setLiveView calls this as well as the timer, and polling_ turns away a nested
// call.
void FujiSession::pollImages() {
  if (closed_ || polling_) return;
  polling_ = true;
  // Resets polling_ on each of the many ways out; if it stayed set, no later pass would do
  // anything.
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{polling_};

  retryUnsaved();
  for (int allowance = kImagesPerPass; allowance > 0;) {
    ImageRecord record;
    if (!readImageInfo(h_, record)) {
      // A failed record read may mean that the camera has gone; checkLost decides that over
      // several passes.
      checkLost();
      return;
    }
    lostSince_.reset();
    const unsigned format = record.format();
    if (format == kFormatNone) {
      // Nothing is waiting, so the picture that could not be read is no longer there and its retry
      // count is dropped.
      readFail_.reset();
      return;
    }
    const int64_t size = record.size();
    if (size <= 0) {
      fsdk_delete_image(h_);
      // Discarded records use up the allowance too, so a run of them cannot keep the loop going.
      --allowance;
      continue;
    }
    // Format, name and size together recognise the same picture again on a later pass.
    const std::string key = std::to_string(format) + "|" + record.name() + "|" + std::to_string(size);
    const loop::TimePoint now = main_.now();
    // Until its retry time comes, an unreadable photo ends the pass instead of being fetched
    // again. Live-view frames are never held back here.
    if (format != kFormatLiveView && readFail_ && readFail_->key == key && now < readFail_->retryAt) return;

    std::string data;
    std::string errorText;
    // Checked before the resize, so that an absurd size is not allocated.
    if (size > kMaxImageBytes) {
      errorText = "SDK 回報的大小不合理 " + std::to_string(size);
    } else {
      try {
        data.resize(size_t(size));
        if (fsdk_read_image(h_, reinterpret_cast<uint8_t*>(data.data()), size) != 0) errorText = fujiSDKErrorText(h_);
      } catch (const std::bad_alloc&) {
        errorText = "記憶體不夠 " + std::to_string(size);
      }
    }
    if (!errorText.empty()) {
      logLine("fuji: ReadImage 失敗 " + errorText);
      if (format == kFormatLiveView) {
        // A frame that fails is thrown away, since another will follow. A photo is left in the
        // camera and goes to readFailed to be tried again.
        fsdk_delete_image(h_);
        --allowance;
        continue;
      }
      readFailed(key, record.name(), errorText);
      return;
    }
    if (readFail_ && readFail_->key == key) readFail_.reset();

    if (format == kFormatLiveView) {
      // Live view has been switched off since this frame was made, so its bytes are dropped.
      if (!lvDir_) {
        --allowance;
        continue;
      }
      ++lvSeq_;
      // Four files are used in turn: frame 5 overwrites frame 1 in lv-1.jpg, so a reader has the
      // time of three further frames to open the one it was told about.
      const fs::path file = *lvDir_ / ("lv-" + std::to_string(lvSeq_ % 4) + ".jpg");
      if (FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
      }
      emit("frame", JSONObject{{"path", file.string()}, {"seq", lvSeq_}});
      return;
    }
    auto [name, mime] = pictureName(record.name(), format);
    // The bytes are moved only after writeSpool has failed, and are then held in memory for
    // retryUnsaved on a later pass.
    if (!writeSpool(name, data, mime)) unsaved_.push_back(UnsavedPicture{name, std::move(data), mime, 1});
    --allowance;
  }
}

// Failures in a row on one picture wait 0.5, 1, 1.5 and 2 seconds, then 5 seconds each time. The
// fifth sends a single fileError, and the attempts go on after it. Only one picture is remembered,
// so a different key starts from zero.
void FujiSession::readFailed(const std::string& key, const std::string& name, const std::string& errorText) {
  const loop::TimePoint now = main_.now();
  ReadFail entry = readFail_ && readFail_->key == key ? *readFail_ : ReadFail{key, 0, now, false};
  ++entry.tries;
  entry.retryAt = now + (entry.tries <= 4 ? seconds(0.5 * entry.tries) : loop::Duration(5s));
  if (entry.tries >= 5 && !entry.reported) {
    entry.reported = true;
    emit("fileError", JSONObject{{"message", "照片讀不出來，留在相機裡沒有刪（" + errorText + "）"}, {"name", name}});
  }
  readFail_ = entry;
}

// The event is sent only after the whole file has been written, so its handle names a complete
// picture. A false result leaves the data with the caller.
bool FujiSession::writeSpool(const std::string& name, const std::string& data, const std::optional<std::string>& mime) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const fs::path file = spoolPathFor(spool_, name, ms);
  std::error_code ec;
  if (!writeFileAtomically(file, data, ec)) {
    logLine("fuji: 寫暫存失敗 " + ec.message());
    return false;
  }
  CameraFile cf{"fuji:" + file.string(), name, int64_t(data.size()), mime};
  emit("fileAdded", JSONObject{{"file", cf.json()}});
  return true;
}

void FujiSession::retryUnsaved() {
  // A picture saved late goes through writeSpool as well, so it gets a fresh time stamp and the
  // usual fileAdded event.
  retryUnsavedPictures(
      unsaved_, [this](const UnsavedPicture& u) { return writeSpool(u.name, u.data, u.mime); },
      [this](std::string name, JSONObject members) { emit(std::move(name), std::move(members)); });
}

// Called after each failed record read. The first of three error codes starts the clock, and the
// camera counts as lost when such an error is seen again at least kLossAfter later. Another error
// code, or a successful record read in between, starts the wait over.
void FujiSession::checkLost() {
  const sdk_int err = fujiSDKErrorCode(h_);
  if (err != 0x1003 && err != 0x1010 && err != 0x2001) {
    lostSince_.reset();
    return;
  }
  const loop::TimePoint now = main_.now();
  if (!lostSince_) {
    lostSince_ = now;
    return;
  }
  if (now - *lostSince_ < kLossAfter || closed_) return;
  char text[128];
  std::snprintf(text, sizeof text, "fuji: 相機 3 秒沒回應（err=0x%04lx），當成斷線", static_cast<unsigned long>(err));
  logLine(text);
  // closed_ keeps pollTick from setting another timer, and released_ makes calls still queued
  // answer that the camera is gone instead of using the closed handle.
  closed_ = true;
  released_ = true;
  lvDir_.reset();
  fsdk_close(h_);
  emit("disconnected", JSONObject{{"reason", "lost"}});
}

}  // namespace kvt::fuji
