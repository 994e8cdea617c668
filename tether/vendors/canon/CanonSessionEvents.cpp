// What a Canon session does without a request: camera events, picture transfers into the spool,
// pictures that could not be written yet, the keep-alive timer and the loss of the camera.
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "tether/protocol/AtomicFile.hpp"
#include "tether/protocol/Log.hpp"
#include "tether/protocol/Output.hpp"
#include "tether/vendors/canon/CanonSDKQueue.hpp"
#include "tether/vendors/canon/CanonSdk.hpp"
#include "tether/vendors/canon/CanonSession.hpp"
#include "tether/vendors/canon/CanonSpool.hpp"
#include "tether/vendors/canon/CanonValueTables.hpp"
#include "tether/vendors/canon/EdsErrorText.hpp"

namespace kvt::canon {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Four minutes between extend-shutdown commands. The same command also goes out when the camera
// announces kStateEventWillSoonShutdown.
constexpr auto kKeepAliveInterval = 240s;

// The SDK hands the callback context back on its own thread, possibly after the session is gone;
// a key looked up here, rather than a pointer, cannot dangle.
struct Registry {
  // Guards both fields below: callbacks look sessions up on the SDK's thread while others are
  // created or destroyed elsewhere.
  std::mutex m;
  // Weak, so that being registered does not keep a session alive.
  std::unordered_map<uintptr_t, std::weak_ptr<CanonSession>> sessions;
  // Starts at 1 and only counts up: a null context (key 0) matches no session, and a late callback
  // carrying an old key cannot reach a newer one.
  uintptr_t next = 1;
};

// Allocated once and not freed, so a callback that arrives while the process is exiting still
// finds a live mutex and map.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

uintptr_t newKey() {
  std::lock_guard<std::mutex> lock(registry().m);
  return registry().next++;
}

// Answers a strong reference, or null for an unknown or expired key. If it turns out to be the
// last one, it is dropped by the caller after the lock is gone; dropping it under the lock would
// hang, because the destructor takes the same mutex.
CanonSessionPtr sessionOf(void* context) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.m);
  auto it = r.sessions.find(reinterpret_cast<uintptr_t>(context));
  return it == r.sessions.end() ? nullptr : it->second.lock();
}

int64_t nowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Both queues are kept by reference and must outlive the session. Only the key is drawn here; the
// registry entry needs a shared_ptr, which does not exist until construction is over.
CanonSession::CanonSession(CameraInfo info, csdk_ref cam, fs::path spool, loop::SerialQueue& q, loop::MainQueue& main)
    : info_(std::move(info)), cam_(cam), spool_(std::move(spool)), q_(q), main_(main), key_(newKey()) {}

// Does not give the camera back: closeOnQueue() or releaseCamera() has to have done that before
// the last reference goes.
CanonSession::~CanonSession() {
  {
    std::lock_guard<std::mutex> lock(registry().m);
    registry().sessions.erase(key_);
  }
  // The timer belongs to the main thread; the last reference may go on the SDK queue.
  if (keepAlive_) main_.post([timer = std::move(keepAlive_)] { timer->cancel(); });
}

// Until the entry is stored, callbacks with this key find no session, so sessions have to be made
// here and not with a bare make_shared.
CanonSessionPtr makeCanonSession(CameraInfo info, csdk_ref cam, fs::path spool, loop::SerialQueue& q,
                                 loop::MainQueue& main) {
  auto s = std::make_shared<CanonSession>(std::move(info), cam, std::move(spool), q, main);
  std::lock_guard<std::mutex> lock(registry().m);
  registry().sessions[reinterpret_cast<uintptr_t>(s->callbackContext())] = s;
  return s;
}

// Output is reached on the main thread only. The lambda owns its data and not the session, so an
// event posted just before the session dies is still sent.
void CanonSession::emit(std::string name, JSONObject members) {
  main_.post([name = std::move(name), members = std::move(members)]() mutable {
    Output::shared().event(name, std::move(members));
  });
}

// The callback owns the reference in `item`, and each path gives it back once: here for events
// that are not wanted, in the queued lambda if the session has died, or in transfer().
csdk_error CanonSession::objectCallback(uint32_t event, csdk_ref item, void* context) {
  if (!item) return 0;
  CanonSessionPtr s = sessionOf(context);
  if (s && event == eds::kObjectEventTransferRequest && !s->closed_) {
    s->q_.async([weak = std::weak_ptr<CanonSession>(s), item] {
      if (auto self = weak.lock()) self->transfer(item);
      else csdk_release(item);
    });
    return 0;
  }
  csdk_release(item);
  return 0;
}

// Property ids without a program code are dropped. Only the code is passed on; the incoming
// `param` is ignored.
csdk_error CanonSession::propertyCallback(uint32_t event, uint32_t propertyId, uint32_t, void* context) {
  CanonSessionPtr s = sessionOf(context);
  if (!s || event != eds::kPropertyEventChanged || s->closed_) return 0;
  if (std::optional<uint16_t> code = canonPropertyCode(propertyId)) {
    s->q_.async([weak = std::weak_ptr<CanonSession>(s), code = *code] {
      if (auto self = weak.lock()) self->propertyDidChange(code);
    });
  }
  return 0;
}

csdk_error CanonSession::stateCallback(uint32_t event, uint32_t param, void* context) {
  CanonSessionPtr s = sessionOf(context);
  if (!s) return 0;
  switch (event) {
    case eds::kStateEventShutdown:
      s->disconnect("相機關機或線被拔掉");
      break;
    case eds::kStateEventWillSoonShutdown:
      // released_ is tested when the lambda runs, not when it is queued, since the camera may be
      // given back in between.
      s->q_.async([weak = std::weak_ptr<CanonSession>(s)] {
        auto self = weak.lock();
        if (self && !self->released_) csdk_send_command(self->cam_, eds::kCommandExtendShutdownTimer, 0);
      });
      break;
    case eds::kStateEventInternalError:
      logLine("canon: 相機回報內部錯誤 " + std::to_string(param));
      break;
    default:
      break;
  }
  return 0;
}

void CanonSession::setUp() {
  const uint32_t saveTo = eds::kSaveToHost;
  // Destination first, then capacity: a camera that saves to the computer needs to be told there
  // is room. 0x7FFFFFFF clusters of 4096 bytes claim about 8 TiB. A failure is only logged and the
  // session goes on.
  csdk_error r = csdk_set_prop(cam_, eds::kPropSaveTo, 0, 4, &saveTo);
  if (r == 0) r = csdk_set_capacity(cam_, 0x7FFFFFFF, 4096, 1);
  if (r != 0) logLine("canon: 設定存到電腦失敗 " + edsErrorText(int32_t(r)));

  auto text = [&](uint32_t id) {
    char buf[256] = {0};
    return csdk_get_prop(cam_, id, 0, sizeof buf, buf) == 0 ? stringFromCBuffer(buf, sizeof buf) : std::string();
  };
  lens_ = text(eds::kPropLensName);
  const std::string body = text(eds::kPropBodyId);
  const std::string product = text(eds::kPropProductName);
  logLine("canon: " + product + " 機身 " + body + " 鏡頭 " + lens_);

  std::error_code ec;
  fs::create_directories(spool_, ec);
  startKeepAlive();

  // A copy for the event only; info() keeps answering the values the session was made with.
  CameraInfo shown = info_;
  if (!product.empty()) shown.model = product;
  shown.serial = body.empty() ? std::nullopt : std::optional<std::string>(body);
  shown.usbProductId.reset();
  emit("connected", {{"camera", shown.json()}, {"existingFiles", 0}, {"staleObjects", 0}, {"lens", lens_}});
}

// The timer is made on the main thread, where it is also cancelled. The session may have been
// closed before this runs, hence the released_ test; without it a timer would start that nobody
// stops.
void CanonSession::startKeepAlive() {
  main_.post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->released_) return;
    self->keepAlive_ = loop::RepeatingTimer::start<CanonSession>(
        self->main_, kKeepAliveInterval, self, [](CanonSession& s) {
          // The timer fires on the main thread, so the SDK call hops to q and checks the state
          // again there.
          s.q_.async([weak = s.weak_from_this()] {
            auto session = weak.lock();
            if (session && !session->closed_ && !session->released_)
              csdk_send_command(session->cam_, eds::kCommandExtendShutdownTimer, 0);
          });
        });
  });
}

void CanonSession::stopKeepAlive() {
  main_.post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && self->keepAlive_) {
      self->keepAlive_->cancel();
      self->keepAlive_.reset();
    }
  });
}

// Takes over `item` and gives it back on every exit. A failed download is tried up to three times,
// with pauses of 500, 1000 and 1500 ms that grow with the attempt; a missing stream, missing data
// or a lost connection ends the loop at once.
void CanonSession::transfer(csdk_ref item) {
  if (released_) {
    // The camera is gone: only the reference can still be given back.
    csdk_release(item);
    return;
  }
  csdk_item_info_t info{};
  if (csdk_item_info(item, &info) != 0) {
    logLine("canon: 讀不到檔案資訊");
    csdk_download_cancel(item);
    csdk_release(item);
    return;
  }
  std::string name = stringFromCBuffer(info.fileName, sizeof info.fileName);
  if (name.empty()) name = unnamedPictureName(std::chrono::system_clock::now());

  csdk_error failure = 0;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    csdk_ref stream = nullptr;
    if (csdk_memory_stream(0, &stream) != 0 || !stream) {
      failure = eds::kOutOfMemory;
      break;
    }
    const csdk_error r = csdk_download(item, info.size, stream);
    if (r != 0) {
      logLine("canon: 下載第 " + std::to_string(attempt) + " 次失敗 " + edsErrorText(int32_t(r)));
      if (r == eds::kCommunicationLost) {
        csdk_release(stream);
        failure = r;
        break;
      }
      sleepOnQueue(main_, attempt * 500ms);
      csdk_release(stream);
      failure = r;
      continue;
    }
    csdk_download_complete(item);
    void* data = nullptr;
    uint64_t length = 0;
    csdk_stream_pointer(stream, &data);
    csdk_stream_length(stream, &length);
    if (!data || length == 0) {
      csdk_release(stream);
      failure = eds::kInternalError;
      break;
    }
    // The data pointer belongs to the stream, so the bytes are copied before the stream is
    // released.
    std::string bytes(static_cast<const char*>(data), size_t(length));
    csdk_release(stream);
    const std::optional<std::string> mime = canonMimeType(name);
    // Older pictures that could not be written get their turn first, so they are announced before
    // this one if the disk works again.
    retryUnsaved();
    // The picture now exists only in memory here; keeping its bytes lets a later capture or
    // transfer write it.
    if (!writeSpool(name, bytes, mime)) unsaved_.push_back({name, std::move(bytes), mime, 1});
    csdk_release(item);
    return;
  }

  csdk_download_cancel(item);
  emit("fileError", {{"message", "照片從相機傳不過來（" + edsErrorText(int32_t(failure)) + "）"}, {"name", name}});
  // Comes after "fileError" is posted, so the picture's failure is reported before "disconnected".
  if (failure == eds::kCommunicationLost) {
    main_.post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->disconnect("連線中斷");
    });
  }
  csdk_release(item);
}

// Announces only after the file is completely written. The handle is the prefix plus the full
// spool path, which spoolFileOfHandle() takes apart again when the picture is downloaded.
bool CanonSession::writeSpool(const std::string& name, const std::string& data, const std::optional<std::string>& mime) {
  const fs::path file = spoolPathFor(spool_, name, nowMilliseconds());
  std::error_code ec;
  if (!writeFileAtomically(file, data, ec)) {
    logLine("canon: 寫暫存失敗 " + ec.message());
    return false;
  }
  CameraFile announced{std::string(kHandlePrefix) + file.string(), name, int64_t(data.size()), mime};
  emit("fileAdded", {{"file", announced.json()}});
  return true;
}

void CanonSession::retryUnsaved() {
  retryUnsavedPictures(
      unsaved_, [this](const UnsavedPicture& u) { return writeSpool(u.name, u.data, u.mime); },
      [this](std::string name, JSONObject members) { emit(std::move(name), std::move(members)); });
}

void CanonSession::disconnect(const std::string& reason) {
  // The first caller wins: a shutdown event and a failed transfer may both report the same loss,
  // and after close() there is nothing left to do.
  if (closed_.exchange(true)) return;
  logLine("canon: " + reason + "，當成斷線");
  // Holds the session strongly, unlike the event lambdas, so the camera is given back even if the
  // owner lets go meanwhile.
  q_.async([self = shared_from_this()] {
    self->lvDir_.reset();
    self->releaseCamera();
  });
}

void CanonSession::releaseCamera() {
  // Shared with closeOnQueue(): whichever sets released_ first gives the camera back, so close and
  // release happen once.
  if (released_.exchange(true)) return;
  stopKeepAlive();
  // Handlers go before the camera reference they are installed on. q waits here for the main
  // thread, so the main thread must not block on q, or both would hang.
  main_.runAndWait([&] { csdk_clear_handlers(cam_); });
  csdk_close(cam_);
  csdk_release(cam_);
  emit("disconnected", {{"reason", "lost"}});
}

}  // namespace kvt::canon
