// PTP transactions over a packet pipe: command container, optional data phase out or in, response
// container. One transaction at a time; the caller serialises them (the device's worker thread).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tether/platform/ptp/Bytes.hpp"
#include "tether/platform/ptp/Container.hpp"
#include "tether/platform/ptp/PacketPipe.hpp"

namespace kvt::ptp {

struct TransactionResult {
  PipeStatus status = PipeStatus::ok;  // ok: `response` holds a response container
  Bytes response;
  Bytes dataIn;
};

class Transport {
 public:
  explicit Transport(PacketPipe& pipe);
  // outData absent: no data phase; present (even empty): a data-out phase.
  TransactionResult run(uint32_t transaction, uint16_t code, const std::vector<uint32_t>& params,
                        const Bytes* outData);
  // Largest bulk-in transfer asked for at once; each is at least 1 MiB.
  static constexpr size_t kReadChunk = 4u << 20;

 private:
  PipeStatus send(const Bytes& head, const Bytes* payload);
  // The next container: its header, its payload into `payload` (data) or the whole container
  // into `whole` (response). Zero-length packets between containers are skipped.
  PipeStatus receive(ContainerHeader& h, Bytes& payload, Bytes& whole);
  PipeStatus fill(size_t need, int timeoutMs);

  PacketPipe& pipe_;
  size_t ps_;
  Bytes scratch_;   // bytes read but not yet consumed, at scratch_[pos_, len_)
  size_t pos_ = 0, len_ = 0;
  bool lastShort_ = false;  // the last bulk-in transfer ended before its buffer was full
};

}  // namespace kvt::ptp
