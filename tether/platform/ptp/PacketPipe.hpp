// The packet level under a PTP camera: a bulk-out, a bulk-in and an interrupt-in endpoint. Each
// call is one USB transfer and blocks the calling thread: an in-transfer ends on a short packet
// (a zero-length one included) or when `cap` bytes have come.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvt::ptp {

enum class PipeStatus { ok, timeout, stall, gone, error };

struct PipeResult {
  PipeStatus status = PipeStatus::ok;
  size_t transferred = 0;
};

enum class Endpoint { bulkOut, bulkIn, interruptIn };

class PacketPipe {
 public:
  virtual ~PacketPipe() = default;
  // wMaxPacketSize of the bulk endpoints.
  virtual size_t packetSize() const = 0;
  // n == 0 sends a zero-length packet.
  virtual PipeResult bulkOut(const uint8_t* data, size_t n, int timeoutMs) = 0;
  virtual PipeResult bulkIn(uint8_t* buf, size_t cap, int timeoutMs) = 0;
  virtual PipeResult interruptIn(uint8_t* buf, size_t cap, int timeoutMs) = 0;
  // After a stall: clear the endpoint's halt so the next transfer can run.
  virtual void clearHalt(Endpoint e) = 0;
};

}  // namespace kvt::ptp
