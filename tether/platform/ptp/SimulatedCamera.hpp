// A PTP camera made from a scenario, answering at the USB transfer level: bulk-out transfers carry
// the host's containers in, bulk-in transfers hand its data and response containers out, with the
// packet rules of the real bus (a phase that ends on a packet boundary is closed by a zero-length
// packet), and the interrupt endpoint carries its events. Every command it receives is logged.
// Thread-safe; calls block like transfers do.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "tether/platform/ptp/PacketPipe.hpp"
#include "tether/platform/ptp/Scenario.hpp"

namespace kvt::ptp {

struct LoggedCommand {
  uint16_t code = 0;
  std::vector<uint32_t> params;
  uint32_t transaction = 0;
  std::optional<size_t> dataOut;  // size of the data-out phase, when there was one
};

class SimulatedCamera {
 public:
  explicit SimulatedCamera(Scenario scenario);

  const Scenario& scenario() const { return scenario_; }
  size_t packetSize() const { return scenario_.packetSize; }

  PipeResult bulkOut(const uint8_t* data, size_t n);
  PipeResult bulkIn(uint8_t* buf, size_t cap, int timeoutMs);
  PipeResult interruptIn(uint8_t* buf, size_t cap, int timeoutMs);
  void clearHalt(Endpoint e);

  // The cable is pulled: every transfer from now on fails as gone.
  void unplug();
  bool unplugged() const;
  // An event the camera sends on its own.
  void sendEvent(uint16_t code, const std::vector<uint32_t>& params);
  // Objects on the camera now, by handle.
  std::vector<uint32_t> objectHandles() const;
  bool hasObject(uint32_t handle) const;
  std::vector<LoggedCommand> commands() const;
  // The commands' codes only, in order received.
  std::vector<uint16_t> commandCodes() const;
  bool sessionOpen() const;
  // Answers a command held by a "hold" fault.
  void releaseHeld();
  bool holding() const;

 private:
  struct Segment {
    std::shared_ptr<const Bytes> owner;
    const uint8_t* p;
    size_t n;
    bool containerEnd;  // the last bytes of a container
    bool exact;         // that container's length is a multiple of the packet size
    bool zeroLengthAfter;
  };
  void process(const Bytes& container);
  void run(const LoggedCommand& cmd, const Bytes* dataOut);
  void respond(uint32_t tid, uint16_t code, std::vector<uint32_t> params = {});
  void sendData(uint32_t tid, uint16_t code, std::shared_ptr<const Bytes> data, size_t offset,
                size_t n, const ScenarioFault* fault);
  ScenarioFault* faultFor(const LoggedCommand& cmd);
  void afterOp(uint16_t op);
  void logCommand(const LoggedCommand& cmd);
  Bytes deviceInfo() const;
  Bytes propDesc(const ScenarioProperty& p) const;
  Bytes propValue(const ScenarioProperty& p, int64_t v) const;
  ScenarioObject* object(uint32_t handle);

  Scenario scenario_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool gone_ = false;
  bool stalled_ = false;
  bool session_ = false;
  Bytes incoming_;
  std::optional<LoggedCommand> awaitingData_;
  std::optional<std::pair<LoggedCommand, std::optional<Bytes>>> held_;
  bool releasing_ = false;
  std::deque<Segment> out_;
  size_t outOffset_ = 0;  // consumed bytes of out_.front()
  bool pendingZlp_ = false;
  std::optional<size_t> unplugAt_;  // bytes of out_ still to send before the cable goes
  std::deque<Bytes> events_;
  std::vector<LoggedCommand> log_;
  std::map<uint16_t, int> opCount_;
  size_t nextCapture_ = 0;
  uint32_t nextHandle_ = 0x1000;
};

// A packet pipe onto a simulated camera.
class SimulatedPipe final : public PacketPipe {
 public:
  explicit SimulatedPipe(std::shared_ptr<SimulatedCamera> cam) : cam_(std::move(cam)) {}
  size_t packetSize() const override { return cam_->packetSize(); }
  PipeResult bulkOut(const uint8_t* d, size_t n, int) override { return cam_->bulkOut(d, n); }
  PipeResult bulkIn(uint8_t* b, size_t cap, int t) override { return cam_->bulkIn(b, cap, t); }
  PipeResult interruptIn(uint8_t* b, size_t cap, int t) override {
    return cam_->interruptIn(b, cap, t);
  }
  void clearHalt(Endpoint e) override { cam_->clearHalt(e); }

 private:
  std::shared_ptr<SimulatedCamera> cam_;
};

}  // namespace kvt::ptp
