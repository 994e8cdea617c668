#include "tether/platform/ptp/Transport.hpp"

#include <algorithm>
#include <cstring>

namespace kvt::ptp {

namespace {

constexpr int kFirstReplyMs = 30000;  // a capture may hold the response while it focuses
constexpr int kPhaseMs = 10000;
constexpr size_t kScratch = 1u << 20;
// A declared length beyond this is grown into as data arrives rather than allocated up front.
constexpr size_t kUpFront = 512u << 20;

size_t roundUp(size_t n, size_t m) { return (n + m - 1) / m * m; }

}  // namespace

Transport::Transport(PacketPipe& pipe) : pipe_(pipe), ps_(std::max<size_t>(pipe.packetSize(), 8)) {
  scratch_.resize(kScratch);
}

PipeStatus Transport::send(const Bytes& head, const Bytes* payload) {
  // The header and the first part of the payload go in one transfer; the rest is sent straight
  // from the payload in whole packets, so only the first chunk is copied.
  const size_t total = head.size() + (payload ? payload->size() : 0);
  const size_t firstPayload = payload ? std::min(payload->size(), kScratch - head.size()) : 0;
  size_t firstLen = head.size() + firstPayload;
  if (firstLen < total) firstLen = firstLen / ps_ * ps_;
  const size_t fromPayload = firstLen - head.size();
  Bytes first(head);
  if (fromPayload) first.insert(first.end(), payload->begin(), payload->begin() + fromPayload);
  PipeResult r = pipe_.bulkOut(first.data(), first.size(), kPhaseMs);
  if (r.status != PipeStatus::ok) return r.status;
  size_t sent = fromPayload;
  while (payload && sent < payload->size()) {
    size_t n = std::min(payload->size() - sent, kReadChunk);
    if (sent + n < payload->size()) n = n / ps_ * ps_;
    r = pipe_.bulkOut(payload->data() + sent, n, kPhaseMs);
    if (r.status != PipeStatus::ok) return r.status;
    sent += n;
  }
  // A container that ends on a packet boundary is closed by a zero-length packet.
  if (total % ps_ == 0) {
    r = pipe_.bulkOut(nullptr, 0, kPhaseMs);
    if (r.status != PipeStatus::ok) return r.status;
  }
  return PipeStatus::ok;
}

PipeStatus Transport::fill(size_t need, int timeoutMs) {
  if (len_ - pos_ >= need) return PipeStatus::ok;
  if (pos_ > 0) {
    std::memmove(scratch_.data(), scratch_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  while (len_ < need) {
    const size_t cap = (scratch_.size() - len_) / ps_ * ps_;
    const PipeResult r = pipe_.bulkIn(scratch_.data() + len_, cap, timeoutMs);
    if (r.status != PipeStatus::ok) return r.status;
    len_ += r.transferred;
    lastShort_ = r.transferred < cap;
    // A zero-length packet closing the previous container.
    if (r.transferred == 0) continue;
    // A transfer that ended before the container's declared start: the device sent no more.
    if (len_ < need && lastShort_) return PipeStatus::error;
  }
  return PipeStatus::ok;
}

PipeStatus Transport::receive(ContainerHeader& h, Bytes& payload, Bytes& whole) {
  PipeStatus s = fill(kHeaderSize, kFirstReplyMs);
  if (s != PipeStatus::ok) return s;
  h = *parseHeader(scratch_.data() + pos_, len_ - pos_);
  if (h.length < kHeaderSize) return PipeStatus::error;
  if (h.type != kData) {
    // Responses and other short containers: keep them whole (parameters included).
    if (h.length > 1024) return PipeStatus::error;
    s = fill(h.length, kPhaseMs);
    if (s != PipeStatus::ok) return s;
    whole.assign(scratch_.begin() + pos_, scratch_.begin() + pos_ + h.length);
    pos_ += h.length;
    return PipeStatus::ok;
  }
  // A data phase: sized once from the declared length, read straight into place.
  const size_t size = h.length - kHeaderSize;
  pos_ += kHeaderSize;
  payload.clear();
  // Room for the payload and one packet of slack, so the last read needs no reallocation.
  payload.reserve(std::min(size, kUpFront) + ps_);
  payload.resize(std::min(size, kUpFront));
  size_t have = std::min(size, len_ - pos_);
  std::memcpy(payload.data(), scratch_.data() + pos_, have);
  pos_ += have;
  // Bytes past this container already read, or a transfer that ended short: nothing more comes.
  bool ended = (len_ - pos_) > 0 || lastShort_;
  while (!ended && have < size) {
    const size_t want = std::min(roundUp(size - have, ps_), kReadChunk);
    if (payload.size() < have + want) payload.resize(have + want);
    const PipeResult r = pipe_.bulkIn(payload.data() + have, want, kPhaseMs);
    if (r.status != PipeStatus::ok) return r.status;
    have += r.transferred;
    if (r.transferred < want) ended = true;
  }
  if (have > size) {
    // The device ran the next container into this transfer: keep its bytes.
    const size_t extra = have - size;
    std::memcpy(scratch_.data(), payload.data() + size, extra);
    pos_ = 0;
    len_ = extra;
    lastShort_ = true;
    have = size;
  }
  payload.resize(have);
  return PipeStatus::ok;
}

TransactionResult Transport::run(uint32_t transaction, uint16_t code,
                                 const std::vector<uint32_t>& params, const Bytes* outData) {
  TransactionResult res;
  pos_ = len_ = 0;  // nothing from an earlier transaction carries over
  lastShort_ = false;
  Bytes cmd = makeContainer(kCommand, code, transaction, params);
  res.status = send(cmd, nullptr);
  if (res.status != PipeStatus::ok) return res;
  if (outData) {
    Bytes head;
    putU32(head, uint32_t(kHeaderSize + outData->size()));
    putU16(head, kData);
    putU16(head, code);
    putU32(head, transaction);
    res.status = send(head, outData);
    if (res.status != PipeStatus::ok) return res;
  }
  for (int guard = 0; guard < 8; ++guard) {
    ContainerHeader h;
    Bytes payload, whole;
    res.status = receive(h, payload, whole);
    if (res.status != PipeStatus::ok) return res;
    if (h.type == kData) {
      res.dataIn = std::move(payload);
      continue;
    }
    if (h.type == kResponse && h.transaction == transaction) {
      res.response = std::move(whole);
      return res;
    }
    // A stale response of an abandoned transaction, or an event on the bulk pipe: skip it.
  }
  res.status = PipeStatus::error;
  return res;
}

}  // namespace kvt::ptp
