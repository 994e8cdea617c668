/*
 * Sends the session's PTP commands and takes the session from open to close. A reply arrives on
 * the device's thread, is decoded there and is posted to the main queue, where its continuation
 * may touch session state. The stored open completion decides how an open ends: an error, the time
 * limit or the connected announcement takes it out first and answers the caller, and the others
 * then find it gone. Catalogue items are stored from the start but reported as new pictures only
 * once the session is ready.
 */
#include "tether/vendors/ptp/ICSession.hpp"

#include <algorithm>
#include <cstdlib>

#include "tether/platform/ptp/Bytes.hpp"
#include "tether/platform/ptp/Container.hpp"
#include "tether/platform/ptp/Reader.hpp"
#include "tether/protocol/Log.hpp"
#include "tether/protocol/Output.hpp"
#include "tether/protocol/PTPCommand.hpp"
#include "tether/protocol/PropertyLabels.hpp"

namespace kvt::ic {

using namespace std::chrono_literals;

namespace {

// Given to a reply when the device reports an error or its response cannot be parsed, so
// continuations need only look at responseCode.
constexpr uint16_t kGeneralError = 0x2002;

// Writes the parameters as quoted eight-digit hex: 1 and 26 give ["00000001", "0000001a"]. One
// piece needs 11 bytes with its terminator, which fits the buffer.
std::string paramList(const std::vector<uint32_t>& params) {
  std::string s = "[";
  for (size_t i = 0; i < params.size(); ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\"%08x\"", params[i]);
    s += (i ? ", " : "") + std::string(buf);
  }
  return s + "]";
}

}  // namespace

std::shared_ptr<ICSession> ICSession::create(std::shared_ptr<ptp::CameraDevice> device, CameraInfo info) {
  return std::shared_ptr<ICSession>(new ICSession(std::move(device), std::move(info)));
}

ICSession::ICSession(std::shared_ptr<ptp::CameraDevice> device, CameraInfo info)
    : info_(std::move(info)), device_(std::move(device)), pollDeadline_(loop::mainQueue().now()) {}

// ---- The PTP road ----

void ICSession::ptp(uint16_t code, std::vector<uint32_t> params, std::optional<std::vector<uint8_t>> dataOut,
                    Reply continuation) {
  sendContainer(ptpCommand(code, params), std::move(dataOut), std::move(continuation));
}

void ICSession::sendContainer(std::vector<uint8_t> command, std::optional<std::vector<uint8_t>> dataOut,
                              Reply continuation) {
  // Read back from the container before it is moved away, because a raw command from sendPTP
  // brings no separate code; an unreadable header is logged as code 0.
  const auto head = ptp::parseHeader(command.data(), command.size());
  const uint16_t code = head ? head->code : 0;
  const auto params = ptp::containerParams(command.data(), command.size(), 64);
  device_->requestSendPTPCommand(
      std::move(command), std::move(dataOut),
      [code, params, continuation = std::move(continuation)](
          std::vector<uint8_t> dataIn, std::vector<uint8_t> response, std::optional<std::string> error) mutable {
        // On the device's thread: log a failure and decode, touching no session state.
        PTPReply reply;
        if (error) {
          logLine("ptp " + hexCode16(code) + " 錯誤 " + *error);
          reply.responseCode = kGeneralError;
          loop::mainQueue().post([reply, continuation = std::move(continuation)] { continuation(reply); });
          return;
        }
        if (const auto r = ptp::parsePTPResponse(response)) {
          reply.responseCode = r->code;
          reply.transactionId = r->transaction;
        } else {
          reply.responseCode = kGeneralError;
        }
        reply.data = std::move(dataIn);
        loop::mainQueue().post([reply = std::move(reply), response = std::move(response), code, params,
                                continuation = std::move(continuation)]() mutable {
          if (std::getenv("KV_TETHER_DEBUG"))
            logLine("ptp " + hexCode16(code) + " " + paramList(params) + " → " +
                    ptpResponseName(reply.responseCode) + " resp=" + ptp::hexBytes(response) +
                    " data=" + std::to_string(reply.data.size()) + "B");
          // Moved on: a picture's data is never copied on its way to the continuation.
          continuation(std::move(reply));
        });
      });
}

void ICSession::sendPTP(const std::vector<uint8_t>& command, const std::optional<std::vector<uint8_t>>& dataOut,
                        std::function<void(PTPReply)> completion) {
  sendContainer(command, dataOut, std::move(completion));
}

void ICSession::deviceDidReceivePTPEvent(const std::vector<uint8_t>& c) {
  if (c.size() < 8) return;
  ptp::Reader r(c);
  const uint32_t length = r.u32();
  r.u16();
  const uint16_t code = r.u16();
  r.u32();
  // A declared length of 20 gives two parameters: 12 + 0 and 12 + 4 are below 20, 12 + 8 is not,
  // and bytes after that stay unread.
  std::vector<uint32_t> params;
  // Parameters that are there and that the declared length covers, at most three.
  while (r.remaining() >= 4 && params.size() < 3 && 12 + 4 * params.size() < length) params.push_back(r.u32());
  ptpEvents_.push_back(code);
  JSONArray list;
  for (uint32_t p : params) list.emplace_back(ptp::hex32(p));
  Output::shared().event("ptp", {{"code", hexCode16(code)}, {"params", std::move(list)}});
}

// ---- Open, ready, close ----

void ICSession::beginOpen(Done completion) {
  // A set opening_ means the open is undecided. It is stored before the device is asked, because
  // the reports return early without it.
  opening_ = std::move(completion);
  setShutterLabelState(isFujifilm(), {});
  device_->setDelegate(shared_from_this());
  device_->requestOpenSession();
  // A camera that confirms its session but never reports its catalogue complete does not keep
  // the open waiting for ever.
  std::weak_ptr<ICSession> weak = shared_from_this();
  openBound_ = loop::mainQueue().after(kOpenBound, [weak] {
    auto self = weak.lock();
    if (!self || !self->opening_) return;
    // Taken out and cleared before the call, so a late readiness or error report finds nothing to
    // answer and the completion runs once.
    auto done = std::move(*self->opening_);
    self->opening_.reset();
    self->abandoned_ = true;
    self->device_->requestCloseSession();
    done(TetherError{kNotReadyText});
  });
}

void ICSession::deviceDidOpenSession(const std::optional<std::string>& error) {
  if (!error) return;  // this layer has no separate tethering request: readiness follows
  if (!opening_) return;
  loop::mainQueue().cancel(openBound_);
  auto done = std::move(*opening_);
  opening_.reset();
  done(TetherError{*error});
}

void ICSession::deviceDidBecomeReady() {
  if (!opening_) return;  // the open already gave up
  // Set before the stale pass starts, so a picture catalogued during that pass is already reported
  // as new.
  ready_ = true;
  if (isFujifilm()) stalePass();
  else emitConnected(0);
}

void ICSession::emitConnected(int staleObjects) {
  if (!opening_) return;
  loop::mainQueue().cancel(openBound_);
  Output::shared().event("connected", {{"camera", info_.json()},
                                       {"existingFiles", static_cast<double>(files_.size())},
                                       {"staleObjects", staleObjects}});
  auto done = std::move(*opening_);
  opening_.reset();
  done(std::nullopt);
}

// Sorts the objects already on the body before announcing it: one that answers 0x200F counts as
// stale and is deleted, any other becomes known. The requests go out without waiting for each
// other, and the last answer announces the camera. With three handles, one of them stale, open
// falls from 3 to 0 and emitConnected gets 1.
void ICSession::stalePass() {
  auto self = shared_from_this();
  ptp(0x1018, {0}, std::nullopt, [self](PTPReply) {
    self->fetchHandles([self](std::set<uint32_t> handles) {
      // A failed listing also arrives as an empty set. Without this return nothing would count
      // down, and the open would run into its time limit.
      if (handles.empty()) return self->emitConnected(0);
      struct Pass {
        int stale = 0;
        size_t open = 0;
      };
      auto pass = std::make_shared<Pass>();
      pass->open = handles.size();
      auto handleDone = [self, pass] {
        if (--pass->open == 0) self->emitConnected(pass->stale);
      };
      for (uint32_t h : handles) {  // std::set: ascending
        self->ptp(0x1008, {h}, std::nullopt, [self, pass, h, handleDone](PTPReply r) {
          if (r.responseCode == 0x200F) {
            ++pass->stale;
            self->ptp(0x100B, {h, 0}, std::nullopt, [handleDone](PTPReply) { handleDone(); });
            return;
          }
          self->knownHandles_.insert(h);
          handleDone();
        });
      }
    });
  });
}

void ICSession::deviceDidAddItems(const std::vector<ptp::CameraFilePtr>& items) {
  for (const auto& f : items) {
    const std::string handle = "ic:" + std::to_string(f->number);
    files_[handle] = f;
    // Stored above in any case, so a picture from before readiness can be downloaded although it
    // is not announced.
    if (!ready_) continue;
    CameraFile file;
    file.handle = handle;
    file.name = f->name.empty() ? "capture" : f->name;
    file.size = static_cast<int64_t>(f->fileSize);
    file.mime = f->uti;
    reportFile(file);
  }
}

void ICSession::deviceDidRemoveItems(const std::vector<ptp::CameraFilePtr>& items) {
  // Compares the file object, not its number, so an entry since replaced under the same number
  // stays.
  for (const auto& f : items) std::erase_if(files_, [&](const auto& e) { return e.second == f; });
}

// A session whose open gave up was never announced, so its end is not either.
void ICSession::deviceDidCloseSession(const std::optional<std::string>&) {
  if (!abandoned_) Output::shared().event("disconnected");
}

void ICSession::deviceWasRemoved() {
  if (!abandoned_) Output::shared().event("disconnected");
}

// Cancels both timers first, so no later tick starts new commands. A running live view is ended by
// the transaction that opened it, and that command must go out before the session close is
// requested.
void ICSession::close(std::function<void()> completion) {
  if (pollTimer_) pollTimer_->cancel();
  pollTimer_.reset();
  if (lvTimer_) lvTimer_->cancel();
  lvTimer_.reset();
  if (lvTransaction_ != 0) {
    ptp(0x1018, {lvTransaction_}, std::nullopt, [](PTPReply) {});
    lvTransaction_ = 0;
  }
  device_->requestCloseSession();
  // The session lives until its close has answered.
  loop::mainQueue().after(300ms, [self = shared_from_this(), completion = std::move(completion)] { completion(); });
}

}  // namespace kvt::ic
