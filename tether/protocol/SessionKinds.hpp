// What the host asks of a session beyond Session, by its kind: the ImageCaptureCore session's raw
// PTP road, event log and discard ("ptp", "events", "discard"), and the spool of a vendor SDK
// session ("discard"). A session implements the one that fits; the host finds it with dynamic_cast.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tether/protocol/TetherError.hpp"

namespace kvt {

struct PTPReply {
  uint16_t responseCode = 0;  // 0x2002 with transaction 0 and no data when the transport failed
  uint32_t transactionId = 0;
  std::vector<uint8_t> data;
};

class PTPCommandSession {
 public:
  virtual ~PTPCommandSession() = default;
  // `command` is a command container (ptpCommand); `dataOut` the data-out phase, if any. The
  // completion runs once on the main thread.
  virtual void sendPTP(const std::vector<uint8_t>& command, const std::optional<std::vector<uint8_t>>& dataOut,
                       std::function<void(PTPReply)> completion) = 0;
  // Every PTP event code received, in arrival order.
  virtual std::vector<uint16_t> receivedEvents() const = 0;
  virtual void discard(const std::string& handle, Done completion) = 0;
};

// A Canon or Fujifilm SDK session: its pictures wait in tempRoot/<spoolFolderName>, announced under
// handles "<handlePrefix><path of the spooled file>".
class SpoolingSession {
 public:
  virtual ~SpoolingSession() = default;
  virtual std::string handlePrefix() const = 0;     // "canon:" or "fuji:"
  virtual std::string spoolFolderName() const = 0;  // "canon-spool" or "fuji-spool"
};

}  // namespace kvt
