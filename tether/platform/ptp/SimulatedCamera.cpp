/*
 * Takes the host's bulk-out bytes apart into containers, carries each command out on the
 * scenario's own data and queues the answer for bulkIn. bulkOut hands whole containers to process,
 * which calls run at once or parks the command until its data container comes; run consults
 * faultFor, then ends in respond and afterOp. All this happens inside the host's write, so the
 * camera needs no thread. The public methods defined here lock m_, while the private helpers
 * expect it held and must not call them, as the mutex is not recursive. bulkIn and interruptIn
 * sleep on cv_ until something is queued.
 */
#include "tether/platform/ptp/SimulatedCamera.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>

#include "tether/platform/ptp/Codes.hpp"
#include "tether/platform/ptp/Container.hpp"
#include "tether/platform/ptp/ObjectInfo.hpp"
#include "tether/platform/ptp/Reader.hpp"

namespace kvt::ptp {

namespace {

constexpr uint32_t kLiveViewObject = 0x80000001;
constexpr uint16_t kInvalidStorageID = 0x2008;

// A command named here waits for its data container before it runs. An operation with a data-out
// phase that is not listed would be answered at once, and its data container then dropped by
// process.
bool takesDataOut(uint16_t op, const std::vector<uint16_t>& extra) {
  return op == op::SetDevicePropValue || op == 0x100C || op == 0x100D ||
         std::find(extra.begin(), extra.end(), op) != extra.end();
}

void putArray16(Bytes& b, const std::vector<uint16_t>& v) {
  putU32(b, uint32_t(v.size()));
  for (uint16_t x : v) putU16(b, x);
}

// Signed and unsigned types of one width share a case because the cast keeps the low bits: -1 as
// type 0x0003 goes out as 0xFFFF, just as 65535 does as 0x0004.
void putValue(Bytes& b, uint16_t type, int64_t v) {
  switch (type) {
    case 0x0001: case 0x0002: putU8(b, uint8_t(v)); break;
    case 0x0003: case 0x0004: putU16(b, uint16_t(v)); break;
    case 0x0005: case 0x0006: putU32(b, uint32_t(v)); break;
    case 0x0007: case 0x0008: putU64(b, uint64_t(v)); break;
    default: break;
  }
}

// The cast to the signed type before widening keeps the sign: the bytes of 0xFFFF give -1 for type
// 0x0003 but 65535 for 0x0004.
int64_t readValue(Reader& r, uint16_t type) {
  switch (type) {
    case 0x0001: return int8_t(r.u8());
    case 0x0002: return r.u8();
    case 0x0003: return int16_t(r.u16());
    case 0x0004: return r.u16();
    case 0x0005: return int32_t(r.u32());
    case 0x0006: return r.u32();
    default: return int64_t(r.u64());
  }
}

}  // namespace

SimulatedCamera::SimulatedCamera(Scenario scenario) : scenario_(std::move(scenario)) {
  // Handles given to captures later start above every handle in the scenario: an object at 0x2000
  // moves the next one to 0x2001, while lower handles leave the start at 0x1000.
  for (const auto& o : scenario_.objects) nextHandle_ = std::max(nextHandle_, o.handle + 1);
}

bool SimulatedCamera::unplugged() const {
  std::lock_guard<std::mutex> l(m_);
  return gone_;
}

bool SimulatedCamera::sessionOpen() const {
  std::lock_guard<std::mutex> l(m_);
  return session_;
}

void SimulatedCamera::unplug() {
  std::lock_guard<std::mutex> l(m_);
  gone_ = true;
  // Wakes transfers blocked in bulkIn or interruptIn, so that they return gone now and not at
  // their timeout.
  cv_.notify_all();
}

std::vector<LoggedCommand> SimulatedCamera::commands() const {
  std::lock_guard<std::mutex> l(m_);
  return log_;
}

std::vector<uint16_t> SimulatedCamera::commandCodes() const {
  std::lock_guard<std::mutex> l(m_);
  std::vector<uint16_t> out;
  for (const auto& c : log_) out.push_back(c.code);
  return out;
}

std::vector<uint32_t> SimulatedCamera::objectHandles() const {
  std::lock_guard<std::mutex> l(m_);
  std::vector<uint32_t> out;
  for (const auto& o : scenario_.objects) out.push_back(o.handle);
  return out;
}

bool SimulatedCamera::hasObject(uint32_t handle) const {
  std::lock_guard<std::mutex> l(m_);
  for (const auto& o : scenario_.objects)
    if (o.handle == handle) return true;
  return false;
}

void SimulatedCamera::sendEvent(uint16_t code, const std::vector<uint32_t>& params) {
  std::lock_guard<std::mutex> l(m_);
  events_.push_back(makeContainer(kEvent, code, 0, params));
  cv_.notify_all();
}

// Lifts the stall whichever endpoint is named. Segments already in out_ stay queued, and the next
// bulkIn hands them out.
void SimulatedCamera::clearHalt(Endpoint) {
  std::lock_guard<std::mutex> l(m_);
  stalled_ = false;
}

PipeResult SimulatedCamera::bulkOut(const uint8_t* data, size_t n) {
  std::lock_guard<std::mutex> l(m_);
  if (gone_) return {PipeStatus::gone, 0};
  // A zero-length packet has no bytes to add; the length field in the header, not the packet,
  // tells where a container ends.
  if (n == 0) return {PipeStatus::ok, 0};
  incoming_.insert(incoming_.end(), data, data + n);
  // Writes need not line up with containers: one may bring half a container, which waits in
  // incoming_ for the rest, or several, which run in order.
  while (incoming_.size() >= kHeaderSize) {
    const uint32_t len = getU32(incoming_.data());
    // A length below the header size gives no usable boundary; a length of 0 would erase nothing
    // and loop here forever. Everything buffered is dropped.
    if (len < kHeaderSize) {
      incoming_.clear();
      break;
    }
    if (incoming_.size() < len) break;
    Bytes c(incoming_.begin(), incoming_.begin() + len);
    incoming_.erase(incoming_.begin(), incoming_.begin() + len);
    process(c);
  }
  cv_.notify_all();
  return {PipeStatus::ok, n};
}

void SimulatedCamera::process(const Bytes& c) {
  // The header is used without a check because bulkOut passes only containers of at least
  // kHeaderSize bytes.
  const auto h = *parseHeader(c.data(), c.size());
  if (h.type == kCommand) {
    LoggedCommand cmd{h.code, containerParams(c.data(), c.size(), 5), h.transaction, std::nullopt};
    if (takesDataOut(h.code, scenario_.dataOutOps)) {
      // Neither logged nor run until the data arrives. A second such command before that takes the
      // place of the first, which then never runs.
      awaitingData_ = cmd;
      return;
    }
    run(cmd, nullptr);
  } else if (h.type == kData && awaitingData_ && awaitingData_->transaction == h.transaction) {
    // The transaction number ties the data to its command. Data with another number, or with no
    // command waiting, is ignored without an answer.
    LoggedCommand cmd = *awaitingData_;
    awaitingData_.reset();
    const Bytes payload(c.begin() + kHeaderSize, c.end());
    cmd.dataOut = payload.size();
    run(cmd, &payload);
  }
}

void SimulatedCamera::logCommand(const LoggedCommand& cmd) {
  log_.push_back(cmd);
  if (scenario_.commandLog.empty()) return;
  // Opened and closed for each command, so the line is in the file before the answer can be read.
  // Append mode keeps the lines of earlier runs.
  std::ofstream f(scenario_.commandLog, std::ios::app);
  f << hex16(cmd.code);
  for (uint32_t p : cmd.params) f << ' ' << hex32(p);
  if (cmd.dataOut) f << " data=" << *cmd.dataOut;
  f << '\n';
}

// Returns the first fault in list order that applies; those after it do not count this command.
// The counters live in the scenario, so they last as long as the camera.
ScenarioFault* SimulatedCamera::faultFor(const LoggedCommand& cmd) {
  for (auto& f : scenario_.faults) {
    if (f.op != cmd.code) continue;
    if (f.param && (cmd.params.empty() || cmd.params[0] != *f.param)) continue;
    // With skip 1 and times 2, the first match passes, the second and third get the fault, and
    // from the fourth on the search moves to later faults.
    if (f.seen++ < f.skip) continue;
    if (f.times && f.used >= *f.times) continue;
    ++f.used;
    return &f;
  }
  return nullptr;
}

// The pointer holds only until scenario_.objects grows or shrinks, so use it before a capture or a
// delete.
ScenarioObject* SimulatedCamera::object(uint32_t handle) {
  for (auto& o : scenario_.objects)
    if (o.handle == handle) return &o;
  return nullptr;
}

void SimulatedCamera::respond(uint32_t tid, uint16_t code, std::vector<uint32_t> params) {
  auto c = std::make_shared<Bytes>(makeContainer(kResponse, code, tid, params));
  // packetSize is a divisor here and must not be 0. An exact response is always closed by a
  // zero-length packet; no fault changes that.
  const bool exact = c->size() % scenario_.packetSize == 0;
  out_.push_back(Segment{c, c->data(), c->size(), true, exact, exact});
}

// Queues the header and the payload as two segments, so a large object is not copied. The segment
// shares ownership of the bytes, so deleting the object while it is being read does no harm.
void SimulatedCamera::sendData(uint32_t tid, uint16_t code, std::shared_ptr<const Bytes> data,
                               size_t offset, size_t n, const ScenarioFault* fault) {
  // Cut before the header is written, so the header announces the shorter length and the container
  // is still consistent.
  if (fault && fault->truncateTo) n = std::min(n, *fault->truncateTo);
  auto head = std::make_shared<Bytes>();
  putU32(*head, uint32_t(kHeaderSize + n));
  putU16(*head, kData);
  putU16(*head, code);
  putU32(*head, tid);
  // With 512-byte packets, a 500-byte payload makes 12 + 500 = 512 and is exact; one of 501 bytes
  // ends in a short packet.
  const bool exact = (kHeaderSize + n) % scenario_.packetSize == 0;
  const bool zlp = exact && !(fault && fault->noZeroLengthPacket);
  if (fault && fault->unplugAfter) {
    size_t queued = 0;
    for (const auto& s : out_) queued += s.n;
    // Counted from the next unread byte: what is queued ahead, then this header, then the payload
    // bytes allowed. With nothing queued and unplugAfter 100, the cable goes after 12 + 100 = 112
    // bytes.
    unplugAt_ = queued - outOffset_ + kHeaderSize + std::min(n, *fault->unplugAfter);
  }
  out_.push_back(Segment{head, head->data(), head->size(), n == 0, exact, zlp});
  if (n) out_.push_back(Segment{data, data->data() + offset, n, true, exact, zlp});
}

// The count includes this run, so nth 1 means the first. Stalled and refused commands count too, a
// held one only when released. Waking the readers is left to bulkOut and releaseHeld.
void SimulatedCamera::afterOp(uint16_t op) {
  const int count = ++opCount_[op];
  for (const auto& e : scenario_.events)
    if (e.afterOp == op && (!e.nth || *e.nth == count))
      events_.push_back(makeContainer(kEvent, e.code, 0, e.params));
}

// The host reads these fields by position alone, so adding, dropping or moving one shifts all that
// follow.
Bytes SimulatedCamera::deviceInfo() const {
  std::vector<uint16_t> ops = scenario_.operations;
  // This list is only what the camera claims. run does not consult it, so an operation left out is
  // still carried out.
  if (ops.empty())
    ops = {op::GetDeviceInfo, op::OpenSession, op::CloseSession, op::GetStorageIDs,
           op::GetStorageInfo, op::GetObjectHandles, op::GetObjectInfo, op::GetObject,
           op::DeleteObject, op::InitiateCapture, op::GetDevicePropDesc,
           op::GetDevicePropValue, op::SetDevicePropValue, op::TerminateOpenCapture,
           op::InitiateOpenCapture};
  Bytes b;
  putU16(b, 100);
  putU32(b, 6);
  putU16(b, 100);
  putString(b, "");
  putU16(b, 0);
  putArray16(b, ops);
  putArray16(b, {ev::ObjectAdded, ev::ObjectRemoved, ev::DevicePropChanged, ev::CaptureComplete});
  std::vector<uint16_t> props;
  for (const auto& p : scenario_.properties) props.push_back(p.code);
  putArray16(b, props);
  putArray16(b, {0x3801});
  putArray16(b, {0x3801, 0x3000});
  putString(b, scenario_.manufacturer);
  putString(b, scenario_.model);
  putString(b, "1.0");
  putString(b, scenario_.serial);
  return b;
}

// Text properties ignore v and always give currentText.
Bytes SimulatedCamera::propValue(const ScenarioProperty& p, int64_t v) const {
  Bytes b;
  if (p.type == 0xFFFF) putString(b, p.currentText.value_or(""));
  else putValue(b, p.type, v);
  return b;
}

Bytes SimulatedCamera::propDesc(const ScenarioProperty& p) const {
  Bytes b;
  putU16(b, p.code);
  putU16(b, p.type);
  putU8(b, p.writable ? 1 : 0);
  const Bytes cur = propValue(p, p.current);
  b.insert(b.end(), cur.begin(), cur.end());  // factory default
  b.insert(b.end(), cur.begin(), cur.end());
  // A range wins when the scenario gives both forms. The byte before the form's values tells which
  // follows: 1 a range, 2 a counted list, 0 nothing.
  if (p.range) {
    putU8(b, 1);
    for (int64_t v : *p.range) putValue(b, p.type, v);
  } else if (!p.choices.empty()) {
    putU8(b, 2);
    putU16(b, uint16_t(p.choices.size()));
    for (int64_t v : p.choices) putValue(b, p.type, v);
  } else {
    putU8(b, 0);
  }
  return b;
}

bool SimulatedCamera::holding() const {
  std::lock_guard<std::mutex> l(m_);
  return held_.has_value();
}

void SimulatedCamera::releaseHeld() {
  std::lock_guard<std::mutex> l(m_);
  if (!held_) return;
  // Moved out first because run works on references into it; h must live until run returns.
  auto h = std::move(*held_);
  held_.reset();
  // Makes run skip the log, which already has this command, and the faults, one of which could
  // hold it again. The answer reflects the scenario as it is now, not when the command came.
  releasing_ = true;
  run(h.first, h.second ? &*h.second : nullptr);
  releasing_ = false;
  cv_.notify_all();
}

void SimulatedCamera::run(const LoggedCommand& cmd, const Bytes* dataOut) {
  if (!releasing_) logCommand(cmd);
  const uint32_t tid = cmd.transaction;
  const uint32_t p0 = cmd.params.empty() ? 0 : cmd.params[0];
  ScenarioFault* fault = releasing_ ? nullptr : faultFor(cmd);
  // Tested before the other faults, so a held command gets a normal answer on release. There is
  // one slot: holding another command replaces the first.
  if (fault && fault->hold) {
    held_.emplace(cmd, dataOut ? std::optional<Bytes>(*dataOut) : std::nullopt);
    return;
  }
  // The operation is not carried out and no response is queued; bulkIn reports the stall until
  // clearHalt.
  if (fault && fault->stall) {
    stalled_ = true;
    afterOp(cmd.code);
    return;
  }
  // The operation is skipped as well: a DeleteObject refused this way leaves the object in place.
  if (fault && fault->response) {
    respond(tid, *fault->response);
    afterOp(cmd.code);
    return;
  }
  auto send = [&](Bytes b) {
    auto d = std::make_shared<Bytes>(std::move(b));
    sendData(tid, cmd.code, d, 0, d->size(), fault);
  };
  uint16_t rcode = rc::OK;
  // Device info is answered without a session; all operations below OpenSession need one.
  if (cmd.code == op::GetDeviceInfo) {
    send(deviceInfo());
  } else if (cmd.code == op::OpenSession) {
    rcode = session_ ? rc::SessionAlreadyOpen : rc::OK;
    session_ = true;
  } else if (!session_) {
    rcode = rc::SessionNotOpen;
  } else {
    switch (cmd.code) {
      case op::CloseSession:
        session_ = false;
        break;
      case op::GetStorageIDs: {
        Bytes b;
        putU32(b, uint32_t(scenario_.storages.size()));
        for (const auto& s : scenario_.storages) putU32(b, s.id);
        send(std::move(b));
        break;
      }
      case op::GetStorageInfo: {
        const auto it = std::find_if(scenario_.storages.begin(), scenario_.storages.end(),
                                     [&](const ScenarioStorage& s) { return s.id == p0; });
        if (it == scenario_.storages.end()) {
          rcode = kInvalidStorageID;
          break;
        }
        Bytes b;
        putU16(b, it->type);
        putU16(b, 2);
        putU16(b, 0);
        // Fixed figures, 32 GiB in all and 16 GiB free; captures and deletions do not change them.
        putU64(b, 32ull << 30);
        putU64(b, 16ull << 30);
        putU32(b, 0xFFFFFFFF);
        putString(b, it->description);
        putString(b, "");
        send(std::move(b));
        break;
      }
      case op::GetObjectHandles: {
        Bytes b;
        std::vector<uint32_t> hs;
        for (const auto& o : scenario_.objects)
          if (p0 == kAllStorages || p0 == o.storage) hs.push_back(o.handle);
        putU32(b, uint32_t(hs.size()));
        for (uint32_t h : hs) putU32(b, h);
        send(std::move(b));
        break;
      }
      case op::GetObjectInfo: {
        if (p0 == kLiveViewObject && scenario_.liveViewFrame) {
          send(encodeObjectInfo({0, 0x3801, uint32_t(scenario_.liveViewFrame->size()), "lv.jpg"}));
          break;
        }
        const ScenarioObject* o = object(p0);
        if (!o) {
          rcode = rc::InvalidObjectHandle;
          break;
        }
        // A declared size changes only this answer; GetObject still sends the real data. The
        // object needs data even so, since the fallback is worked out in either case.
        const uint32_t size = o->declaredSize.value_or(uint32_t(o->data->size()));
        send(encodeObjectInfo({o->storage, o->format, size, o->name}));
        break;
      }
      case op::GetObject: {
        std::shared_ptr<const Bytes> d;
        if (p0 == kLiveViewObject) d = scenario_.liveViewFrame;
        else if (const ScenarioObject* o = object(p0)) d = o->data;
        // Covers an unknown handle, an object without data and a missing live view frame alike.
        if (!d) {
          rcode = rc::InvalidObjectHandle;
          break;
        }
        sendData(tid, cmd.code, d, 0, d->size(), fault);
        break;
      }
      case op::DeleteObject: {
        if (p0 == kLiveViewObject) break;
        const auto it = std::find_if(scenario_.objects.begin(), scenario_.objects.end(),
                                     [&](const ScenarioObject& o) { return o.handle == p0; });
        if (it == scenario_.objects.end()) rcode = rc::InvalidObjectHandle;
        else scenario_.objects.erase(it);
        break;
      }
      case op::InitiateCapture: {
        // A body driven by its capture-control property focuses, not shoots, while it reads 0x0200.
        const bool focusing = std::any_of(scenario_.properties.begin(), scenario_.properties.end(),
                                          [](const ScenarioProperty& p) { return p.code == 0xD208 && p.current == 0x0200; });
        // While focusing, or once the captures are used up, the command is still answered OK but
        // adds no object and sends no event.
        if (!focusing && nextCapture_ < scenario_.captures.size()) {
          ScenarioObject o = scenario_.captures[nextCapture_++];
          // Handle 0 asks for the next free one: two such captures on a fresh camera get 0x1000
          // and 0x1001.
          if (o.handle == 0) o.handle = nextHandle_;
          nextHandle_ = std::max(nextHandle_, o.handle + 1);
          scenario_.objects.push_back(o);
          if (scenario_.captureEvents) {
            events_.push_back(makeContainer(kEvent, ev::ObjectAdded, 0, {o.handle}));
            events_.push_back(makeContainer(kEvent, ev::CaptureComplete, 0, {tid}));
          }
        }
        break;
      }
      case op::GetDevicePropDesc:
      case op::GetDevicePropValue:
      case op::SetDevicePropValue: {
        auto it = std::find_if(scenario_.properties.begin(), scenario_.properties.end(),
                               [&](const ScenarioProperty& p) { return p.code == p0; });
        if (it == scenario_.properties.end()) {
          rcode = rc::DevicePropNotSupported;
          break;
        }
        if (cmd.code == op::GetDevicePropDesc) {
          send(propDesc(*it));
        } else if (cmd.code == op::GetDevicePropValue) {
          int64_t v = it->current;
          // A sequence of 1, 2 with a current value of 5 answers 1, 2, 5, 5. Setting the property
          // does not clear what is left, and GetDevicePropDesc does not use it up.
          if (!it->sequence.empty()) {
            v = it->sequence.front();
            it->sequence.erase(it->sequence.begin());
          }
          send(propValue(*it, v));
        } else if (!it->writable) {
          rcode = rc::AccessDenied;
        } else if (dataOut) {
          Reader r(*dataOut);
          if (it->type == 0xFFFF) it->currentText = r.string();
          else it->current = readValue(r, it->type);
        }
        break;
      }
      case op::InitiateOpenCapture:
      case op::TerminateOpenCapture:
        break;
      default: {
        // Reached only by codes without a case above, so a reply for a built-in operation has no
        // effect.
        const auto it = std::find_if(scenario_.replies.begin(), scenario_.replies.end(),
                                     [&](const ScenarioReply& r) { return r.op == cmd.code; });
        if (it == scenario_.replies.end()) {
          rcode = rc::OperationNotSupported;
          break;
        }
        if (it->data) send(*it->data);
        rcode = it->response;
      }
    }
  }
  // Queued after any data, since the host reads the data phase first and then the response.
  respond(tid, rcode);
  afterOp(cmd.code);
}

// Fills one transfer, which may span several segments. The deadline is set once, so wake-ups meant
// for other readers do not extend the wait.
PipeResult SimulatedCamera::bulkIn(uint8_t* buf, size_t cap, int timeoutMs) {
  std::unique_lock<std::mutex> l(m_);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!gone_ && !stalled_ && out_.empty() && !pendingZlp_)
    if (cv_.wait_until(l, until) == std::cv_status::timeout) return {PipeStatus::timeout, 0};
  if (gone_) return {PipeStatus::gone, 0};
  if (stalled_) return {PipeStatus::stall, 0};
  if (pendingZlp_) {
    pendingZlp_ = false;
    return {PipeStatus::ok, 0};
  }
  size_t got = 0;
  while (got < cap && !out_.empty()) {
    Segment& s = out_.front();
    // Limited by what is left of the segment, the room in the buffer and, below, the bytes left
    // before the unplug. The bytes copied before that point are still reported along with gone.
    size_t n = std::min(s.n - outOffset_, cap - got);
    if (unplugAt_) n = std::min(n, *unplugAt_);
    std::memcpy(buf + got, s.p + outOffset_, n);
    got += n;
    outOffset_ += n;
    if (unplugAt_) {
      *unplugAt_ -= n;
      if (*unplugAt_ == 0) {
        gone_ = true;
        unplugAt_.reset();
        cv_.notify_all();
        return {PipeStatus::gone, got};
      }
    }
    if (outOffset_ < s.n) break;  // the buffer is full
    // Copied out because s dies with pop_front.
    const bool end = s.containerEnd, exact = s.exact, zlp = s.zeroLengthAfter;
    out_.pop_front();
    outOffset_ = 0;
    // A header ahead of its payload does not end the transfer; the same read goes on into the
    // payload.
    if (!end) continue;
    // The container's last packet: short ends the transfer; an exact multiple is closed by a
    // zero-length packet, which ends this transfer too unless the buffer is already full.
    if (!exact) break;
    // For a 512-byte container, a 1024-byte buffer returns 512 and takes in the empty packet. A
    // 512-byte buffer is full before that packet, so the next read returns ok with 0 bytes.
    if (zlp) {
      if (got == cap) pendingZlp_ = true;
      break;
    }
    // No closing packet: the transfer runs on into the next container.
  }
  return {PipeStatus::ok, got};
}

PipeResult SimulatedCamera::interruptIn(uint8_t* buf, size_t cap, int timeoutMs) {
  std::unique_lock<std::mutex> l(m_);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!gone_ && events_.empty())
    if (cv_.wait_until(l, until) == std::cv_status::timeout) return {PipeStatus::timeout, 0};
  if (gone_) return {PipeStatus::gone, 0};
  Bytes e = std::move(events_.front());
  events_.pop_front();
  // One event per call. If the buffer is too small, the rest of that event is lost, not kept for
  // the next call.
  const size_t n = std::min(cap, e.size());
  std::memcpy(buf, e.data(), n);
  return {PipeStatus::ok, n};
}

}  // namespace kvt::ptp
