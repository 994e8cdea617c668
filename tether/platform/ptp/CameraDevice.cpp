/*
 * Drives one PTP camera from two threads. Public requests become jobs that a worker runs one at a
 * time, so transactions never overlap on the bulk endpoints, while a second thread polls the
 * interrupt endpoint during a session and turns object events into further jobs. Opening a session
 * reads the camera's abilities, starts the event thread and then builds the file catalogue.
 * Delegate calls go through post_ to the owner's queue. Once gone_ is set it stays set: queued
 * jobs fail and later requests are turned away.
 */
#include "tether/platform/ptp/CameraDevice.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "tether/platform/ptp/Codes.hpp"
#include "tether/platform/ptp/Container.hpp"
#include "tether/platform/ptp/FileWrite.hpp"
#include "tether/platform/ptp/ObjectInfo.hpp"
#include "tether/platform/ptp/Reader.hpp"

namespace kvt::ptp {

namespace {

const char* const kGoneText = "相機已經離線";
// The stop flag is read between polls, so this also sets roughly how long stopEvents() can wait
// for an idle event thread.
constexpr int kEventPollMs = 100;

// The unsigned char parameter matters, since std::tolower is undefined for the negative values
// that non-ASCII bytes can have as char.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

bool endsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string pipeErrorText(PipeStatus s) {
  switch (s) {
    case PipeStatus::timeout: return "相機沒有回應（逾時）";
    case PipeStatus::stall: return "相機拒絕了這個指令（USB 端點停住）";
    case PipeStatus::gone: return kGoneText;
    default: return "相機傳來的資料不對";
  }
}

}  // namespace

// Either the format code or the extension is enough, and the first match wins: format 0x3801 with
// the name "a.nef" gives public.jpeg. Other files get no type.
std::optional<std::string> utiOf(uint16_t format, const std::string& name) {
  const std::string n = lower(name);
  if (format == 0x3801 || endsWith(n, ".jpg") || endsWith(n, ".jpeg")) return "public.jpeg";
  if (format == 0x380D || endsWith(n, ".tif") || endsWith(n, ".tiff")) return "public.tiff";
  if (format == 0x380B || endsWith(n, ".png")) return "public.png";
  for (const char* raw : {".raf", ".nef", ".nrw", ".cr2", ".cr3", ".arw", ".orf", ".rw2", ".dng",
                          ".pef", ".srw"})
    if (endsWith(n, raw)) return "public.camera-raw-image";
  if (format == 0xB103) return "public.camera-raw-image";
  if (endsWith(n, ".mov") || endsWith(n, ".mp4")) return "public.movie";
  return std::nullopt;
}

// The description's capabilities hold until a session has read the camera's own. The worker starts
// in the body, after the initialisers have set what it uses.
CameraDevice::CameraDevice(DeviceDescription description, PipeOpener opener, Post post)
    : desc_(std::move(description)), opener_(std::move(opener)), post_(std::move(post)) {
  capabilities_ = desc_.capabilities;
  worker_ = std::thread([this] { workerLoop(); });
}

CameraDevice::~CameraDevice() {
  {
    std::lock_guard<std::mutex> l(m_);
    stopWorker_ = true;
    cv_.notify_all();
  }
  // The worker first works through the queued jobs and closes an open session, so this can take as
  // long as those transfers do.
  worker_.join();
  stopEvents();
}

std::vector<std::string> CameraDevice::capabilities() const {
  std::lock_guard<std::mutex> l(m_);
  return capabilities_;
}

void CameraDevice::setDelegate(std::weak_ptr<CameraDeviceDelegate> delegate) {
  std::lock_guard<std::mutex> l(m_);
  delegate_ = std::move(delegate);
}

void CameraDevice::notify(std::function<void(CameraDeviceDelegate&)> call) {
  // The weak pointer is copied under the lock but resolved only on the owner's queue. A waiting
  // message does not keep the delegate alive, and is dropped if the delegate has gone by then.
  std::weak_ptr<CameraDeviceDelegate> d;
  {
    std::lock_guard<std::mutex> l(m_);
    d = delegate_;
  }
  post_([d, call = std::move(call)] {
    if (auto s = d.lock()) call(*s);
  });
}

void CameraDevice::enqueue(Job job) {
  // Here `fail` runs on the calling thread, before the request returns. A job without one is
  // dropped silently.
  if (gone_) {
    if (job.fail) job.fail();
    return;
  }
  std::lock_guard<std::mutex> l(m_);
  jobs_.push_back(std::move(job));
  cv_.notify_all();
}

void CameraDevice::workerLoop() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> l(m_);
      cv_.wait(l, [&] { return stopWorker_ || !jobs_.empty(); });
      // An empty list after the wait means the device is being destroyed and no work is left.
      if (jobs_.empty()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The camera may have gone between queuing and now. Each job gets either run() or fail(), not
    // both.
    if (gone_) {
      if (job.fail) job.fail();
    } else {
      job.run();
    }
    // What the job's callbacks hold (perhaps the last reference to this device's owner) is let go
    // on the owner's queue, never on this thread.
    post_([spent = std::make_shared<Job>(std::move(job))] {});
  }
  if (open_) closeOnWorker(false);
}

TransactionResult CameraDevice::transact(uint16_t code, const std::vector<uint32_t>& params,
                                         const Bytes* out) {
  // There is a transport only from the start of opening until the close, so a request outside a
  // session ends here.
  if (!transport_) {
    TransactionResult r;
    r.status = PipeStatus::error;
    return r;
  }
  // PTP reserves transaction ids 0 and 0xFFFFFFFF. Opening uses 0, and the others count from 1,
  // with 0xFFFFFFFE followed by 1 again.
  const uint32_t tid = code == op::OpenSession ? 0 : nextTransaction_++;
  if (nextTransaction_ == 0xFFFFFFFF) nextTransaction_ = 1;
  TransactionResult r = transport_->run(tid, code, params, out);
  // A stalled endpoint refuses further transfers until its halt is cleared. Both directions are
  // cleared so the next transaction can work, while this one still reports the stall.
  if (r.status == PipeStatus::stall) {
    pipe_->clearHalt(Endpoint::bulkIn);
    pipe_->clearHalt(Endpoint::bulkOut);
  } else if (r.status == PipeStatus::gone) {
    becameGone();
  }
  return r;
}

void CameraDevice::becameGone() {
  // The worker, the event thread and deviceGone() can all arrive here, even at once. The exchange
  // lets only the first go on.
  if (gone_.exchange(true)) return;
  stopEvents_ = true;
  std::deque<Job> pending;
  {
    std::lock_guard<std::mutex> l(m_);
    // The jobs are moved out so that their fail callbacks run unlocked. Some call notify(), which
    // takes m_ itself.
    pending.swap(jobs_);
  }
  for (auto& j : pending)
    if (j.fail) j.fail();
  post_([spent = std::make_shared<std::deque<Job>>(std::move(pending))] {});
  bool send = false;
  {
    std::lock_guard<std::mutex> l(m_);
    send = !removedSent_;
    removedSent_ = true;
  }
  if (send) notify([](CameraDeviceDelegate& d) { d.deviceWasRemoved(); });
}

void CameraDevice::deviceGone() {
  // The worker may be blocked in a transfer; the pipe reports the loss to it. Jobs still queued
  // fail here.
  becameGone();
}

void CameraDevice::requestOpenSession() {
  auto self = shared_from_this();
  enqueue({[this] { openOnWorker(); },
           [this] { notify([](CameraDeviceDelegate& d) { d.deviceDidOpenSession(kGoneText); }); }});
}

void CameraDevice::openOnWorker() {
  // Asking again while open just reports success; the catalogue is not read or announced a second
  // time.
  if (open_) {
    notify([](CameraDeviceDelegate& d) { d.deviceDidOpenSession(std::nullopt); });
    return;
  }
  std::string error;
  pipe_ = opener_(&error);
  if (!pipe_) {
    notify([error](CameraDeviceDelegate& d) { d.deviceDidOpenSession(error); });
    return;
  }
  transport_ = std::make_unique<Transport>(*pipe_);
  nextTransaction_ = 1;
  TransactionResult r = transact(op::OpenSession, {1});
  auto head = parsePTPResponse(r.response);
  if (r.status == PipeStatus::ok && head && head->code == rc::SessionAlreadyOpen) {
    // Left open by an earlier program: start it afresh.
    transact(op::CloseSession, {});
    r = transact(op::OpenSession, {1});
    head = parsePTPResponse(r.response);
  }
  // Two layers can fail: the pipe may not deliver, or the camera may answer with a refusal. A
  // response that cannot be parsed is shown as GeneralError.
  if (r.status != PipeStatus::ok || !head || head->code != rc::OK) {
    const std::string text = r.status != PipeStatus::ok
                                 ? pipeErrorText(r.status)
                                 : "相機不肯開啟連線（" + hex16(head ? head->code : rc::GeneralError) + "）";
    // The transport is built on *pipe_, so it goes first.
    transport_.reset();
    pipe_.reset();
    notify([text](CameraDeviceDelegate& d) { d.deviceDidOpenSession(text); });
    return;
  }
  open_ = true;
  // The operations it supports decide what it can do.
  const TransactionResult info = transact(op::GetDeviceInfo, {});
  // Failing to read the device info does not fail the opening; the earlier capabilities stay.
  if (info.status == PipeStatus::ok && !info.dataIn.empty()) {
    Reader rd(info.dataIn);
    // The dataset has no offsets, so the fields ahead of the operation list are read just to move
    // past them. Their order and widths must stay exact.
    rd.u16();
    rd.u32();
    rd.u16();
    rd.string();
    rd.u16();
    // The cap keeps a corrupt count from looping for billions of rounds.
    const uint32_t n = std::min<uint32_t>(rd.u32(), 1024);
    bool capture = false;
    for (uint32_t i = 0; i < n; ++i) capture |= rd.u16() == op::InitiateCapture;
    std::vector<std::string> caps = {kCanAcceptPTPCommands, kCanDeleteOneFile};
    if (capture) caps.insert(caps.begin(), kCanTakePicture);
    std::lock_guard<std::mutex> l(m_);
    capabilities_ = caps;
  }
  // The last close left this flag set, and the new thread would quit at once. That close also
  // joined the old thread, as assigning over a joinable std::thread ends the program.
  stopEvents_ = false;
  events_ = std::thread([this] { eventLoop(); });
  notify([](CameraDeviceDelegate& d) { d.deviceDidOpenSession(std::nullopt); });
  loadCatalogue();
}

void CameraDevice::loadCatalogue() {
  const TransactionResult r = transact(op::GetObjectHandles, {kAllStorages, 0, 0});
  std::vector<CameraFilePtr> added;
  const auto head = parsePTPResponse(r.response);
  if (r.status == PipeStatus::ok && head && head->code == rc::OK) {
    Reader rd(r.dataIn);
    const uint32_t n = std::min<uint32_t>(rd.u32(), 65536);
    std::vector<uint32_t> handles;
    // The data may be shorter than its count claims: a count of 5 with 12 bytes left yields 3
    // handles.
    for (uint32_t i = 0; i < n && rd.remaining() >= 4; ++i) handles.push_back(rd.u32());
    for (uint32_t h : handles)
      if (auto f = catalogueObject(h)) added.push_back(*f);
  }
  // A camera lost during the listing is reported by deviceWasRemoved(), so it must not be called
  // ready as well.
  if (gone_) return;
  if (!added.empty()) notify([added](CameraDeviceDelegate& d) { d.deviceDidAddItems(added); });
  // Ready is sent even when the listing failed or was empty, so the owner is not left waiting.
  notify([](CameraDeviceDelegate& d) { d.deviceDidBecomeReady(); });
}

std::optional<CameraFilePtr> CameraDevice::catalogueObject(uint32_t handle) {
  // An object added while the catalogue loads can be in the listing and also have an event queued
  // behind it. This check keeps it from being announced twice.
  if (files_.count(handle)) return std::nullopt;
  const TransactionResult r = transact(op::GetObjectInfo, {handle});
  const auto head = parsePTPResponse(r.response);
  if (r.status != PipeStatus::ok || !head || head->code != rc::OK) return std::nullopt;
  const auto info = parseObjectInfo(r.dataIn);
  // Folders are objects too in PTP, but they do not count as files here.
  if (!info || info->format == kFormatAssociation) return std::nullopt;
  auto f = std::make_shared<CameraFile>();
  // Closing a session clears the files but not this counter, so after reopening the same file gets
  // a new number.
  f->number = nextNumber_++;
  f->handle = handle;
  f->storage = info->storage;
  f->format = info->format;
  f->name = info->name;
  f->fileSize = info->size;
  f->uti = utiOf(info->format, info->name);
  files_[handle] = f;
  return CameraFilePtr(f);
}

void CameraDevice::objectAdded(uint32_t handle) {
  // files_ is used without a lock, so the event thread queues a job for the worker instead of
  // touching it.
  enqueue({[this, handle] {
             if (!open_) return;
             if (auto f = catalogueObject(handle)) {
               std::vector<CameraFilePtr> v{*f};
               notify([v](CameraDeviceDelegate& d) { d.deviceDidAddItems(v); });
             }
           },
           nullptr});
}

void CameraDevice::objectRemoved(uint32_t handle) {
  enqueue({[this, handle] {
             const auto it = files_.find(handle);
             if (it == files_.end()) return;
             // The delegate gets the same CameraFile object it was given when the file was added.
             // Handles not in the catalogue are ignored.
             std::vector<CameraFilePtr> v{it->second};
             files_.erase(it);
             notify([v](CameraDeviceDelegate& d) { d.deviceDidRemoveItems(v); });
           },
           nullptr});
}

void CameraDevice::eventLoop() {
  uint8_t buf[512];
  while (!stopEvents_ && !gone_) {
    PipeResult r = pipe_->interruptIn(buf, sizeof buf, kEventPollMs);
    // An event that arrived as the wait ran out still counts.
    if (r.status == PipeStatus::timeout && r.transferred > 0) r.status = PipeStatus::ok;
    if (r.status == PipeStatus::timeout) continue;
    if (r.status == PipeStatus::gone) {
      // The worker may be idle; fail what is queued and tell the owner.
      becameGone();
      break;
    }
    if (r.status == PipeStatus::stall) {
      pipe_->clearHalt(Endpoint::interruptIn);
      continue;
    }
    if (r.status == PipeStatus::error) {
      // A failing endpoint must not spin this thread; events resume when it recovers.
      std::this_thread::sleep_for(std::chrono::milliseconds(kEventPollMs));
      continue;
    }
    if (r.status != PipeStatus::ok || r.transferred == 0) continue;
    Bytes container(buf, buf + r.transferred);
    notify([container](CameraDeviceDelegate& d) { d.deviceDidReceivePTPEvent(container); });
    // The code sits at byte 6 and the first parameter at bytes 12 to 15, so 16 bytes are needed to
    // act on an event. Shorter ones have still been passed to the delegate above.
    if (r.transferred >= 16) {
      const uint16_t code = getU16(buf + 6);
      const uint32_t p1 = getU32(buf + 12);
      if (code == ev::ObjectAdded) objectAdded(p1);
      else if (code == ev::ObjectRemoved) objectRemoved(p1);
    }
  }
}

void CameraDevice::stopEvents() {
  stopEvents_ = true;
  // A thread that joins itself gets an exception, hence the id check.
  if (events_.joinable() && events_.get_id() != std::this_thread::get_id()) events_.join();
}

void CameraDevice::closeOnWorker(bool tell) {
  // This order matters: CloseSession needs the transport, and the event thread must be joined
  // before the pipe it reads from is destroyed.
  if (open_ && !gone_) transact(op::CloseSession, {});
  open_ = false;
  stopEvents();
  transport_.reset();
  pipe_.reset();
  files_.clear();
  if (tell) notify([](CameraDeviceDelegate& d) { d.deviceDidCloseSession(std::nullopt); });
}

void CameraDevice::requestCloseSession() {
  // A camera that is gone has no session left to close and says nothing more.
  enqueue({[this] { closeOnWorker(true); }, nullptr});
}

void CameraDevice::requestTakePicture() {
  // The result is not passed on. A new picture becomes known when the camera sends ObjectAdded.
  enqueue({[this] { transact(op::InitiateCapture, {0, 0}); }, nullptr});
}

void CameraDevice::requestSendPTPCommand(Bytes command, std::optional<Bytes> outData,
                                         PTPCompletion done) {
  // Both callbacks of the job need the completion, so they share it. It is called directly on the
  // thread that runs the job or fails it, not through post_.
  auto shared = std::make_shared<PTPCompletion>(std::move(done));
  enqueue({[this, command = std::move(command), outData = std::move(outData), shared] {
             const auto h = parseHeader(command.data(), command.size());
             // Anything but a command container is refused before it reaches the camera.
             if (!h || h->type != kCommand) {
               (*shared)({}, {}, std::string("指令格式不對"));
               return;
             }
             const auto params = containerParams(command.data(), command.size(), 5);
             // Only the code and parameters are taken from the caller's container, and transact()
             // assigns the transaction id. A refusal by the camera is no error here: the caller
             // finds its code in the response.
             TransactionResult r = transact(h->code, params, outData ? &*outData : nullptr);
             if (r.status != PipeStatus::ok) {
               (*shared)({}, {}, pipeErrorText(r.status));
               return;
             }
             (*shared)(std::move(r.dataIn), std::move(r.response), std::nullopt);
           },
           [shared] { (*shared)({}, {}, std::string(kGoneText)); }});
}

void CameraDevice::requestDownloadFile(CameraFilePtr file, DownloadOptions options,
                                       std::function<void(DownloadResult)> done) {
  auto finish = [this, done](DownloadResult r) { post_([done, r] { done(r); }); };
  enqueue({[this, file, options, finish] {
             DownloadResult res;
             res.directory = options.directory;
             // The whole file is held in memory before the disk is touched, so a failed transfer
             // leaves no partial file behind.
             const TransactionResult r = transact(op::GetObject, {file->handle});
             const auto head = parsePTPResponse(r.response);
             if (r.status != PipeStatus::ok || !head || head->code != rc::OK) {
               res.error = r.status != PipeStatus::ok
                               ? pipeErrorText(r.status)
                               : "從相機下載失敗（" + hex16(head ? head->code : rc::GeneralError) + "）";
               finish(res);
               return;
             }
             std::error_code ec;
             std::filesystem::create_directories(options.directory, ec);
             const std::string name = options.saveAsFilename.value_or(file->name.empty() ? "capture" : file->name);
             std::string path = std::filesystem::path(options.directory) / name;
             for (int attempt = 0; attempt < 16; ++attempt) {
               // Without overwrite a free name is looked up again on each attempt. With it the
               // name stays and the old file is removed before writing.
               if (!options.overwrite) path = freeNameIn(options.directory, name);
               else std::filesystem::remove(path, ec);
               const auto err = writeNewFile(path, r.dataIn.data(), r.dataIn.size());
               if (!err) {
                 // This is read back from the path because the free name may differ from the one
                 // asked for.
                 res.savedFilename = std::filesystem::path(path).filename().string();
                 finish(res);
                 return;
               }
               // A failed write with a file now at the path is taken as a name claimed by someone
               // else meanwhile, and tried again. With no file there, the cause lies elsewhere and
               // another name would not help.
               if (!std::filesystem::exists(path, ec)) {
                 res.error = *err;
                 break;
               }
             }
             // The error is still unset only when all 16 attempts met an existing file.
             if (!res.error) res.error = "找不到可用的檔名";
             finish(res);
           },
           [finish, options] {
             DownloadResult res;
             res.directory = options.directory;
             res.error = kGoneText;
             finish(res);
           }});
}

}  // namespace kvt::ptp
