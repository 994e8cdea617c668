/*
 * Runs PTP transactions through Transport against an in-process SimulatedCamera and checks the
 * data, the response code and the pipe status. A test describes the camera in a Scenario,
 * including its faults, and hands it to a Rig, whose constructor opens the session before any
 * other operation runs. Sizes are chosen around packet and transfer boundaries, because there the
 * end of a data phase is hardest to tell.
 */
#include "tether/platform/ptp/Transport.hpp"

#include <gtest/gtest.h>

#include "tether/platform/ptp/SimulatedCamera.hpp"

using namespace kvt::ptp;

namespace {

// A camera with one object of `size` bytes (handle 1) and its session open.
struct Rig {
  // Members are initialised in declaration order: the pipe is built from cam and the transport
  // from the pipe, so this order must stay.
  std::shared_ptr<SimulatedCamera> cam;
  SimulatedPipe pipe;
  Transport t;
  // Transaction 0 is spent on opening the session in the constructor, so numbering goes on from 1.
  uint32_t tid = 1;
  explicit Rig(Scenario s) : cam(std::make_shared<SimulatedCamera>(std::move(s))), pipe(cam), t(pipe) {
    EXPECT_EQ(code(t.run(0, 0x1002, {1}, nullptr)), 0x2001);
  }
  // An unreadable or missing response gives 0, which can never pass a comparison with 0x2001 (OK).
  static uint16_t code(const TransactionResult& r) {
    const auto h = parsePTPResponse(r.response);
    return h ? h->code : 0;
  }
  TransactionResult run(uint16_t op, std::vector<uint32_t> params, const Bytes* out = nullptr) {
    return t.run(tid++, op, params, out);
  }
};

Scenario withObject(size_t packetSize, size_t size) {
  Scenario s;
  s.packetSize = packetSize;
  ScenarioObject o;
  o.handle = 1;
  o.name = "A.JPG";
  o.data = makeFillerBytes(size, uint32_t(size));
  s.objects.push_back(o);
  return s;
}

}  // namespace

TEST(PtpTransport, DataPhasesOfEveryShape) {
  struct Case { const char* name; size_t packet; size_t size; };
  // The 12 taken off is the PTP container header, which travels ahead of the data: 64 * 40 - 12
  // bytes make a 2560-byte container, exactly 40 packets, so no short packet ends it.
  const Case cases[] = {
      {"empty", 512, 0},
      {"inside the first packet", 512, 100},
      {"container an exact packet", 512, 512 - 12},
      {"exact multiple of packets", 64, 64 * 40 - 12},
      {"one past a packet", 64, 64 * 40 - 11},
      {"one short of a packet", 64, 64 * 40 - 13},
      {"many transfers", 512, 9 * (1u << 20) + 3},
      {"many transfers, exact multiple", 512, 3 * Transport::kReadChunk - 12},
  };
  for (const auto& c : cases) {
    Rig rig(withObject(c.packet, c.size));
    const auto r = rig.run(0x1009, {1});
    ASSERT_EQ(r.status, PipeStatus::ok) << c.name;
    EXPECT_EQ(Rig::code(r), 0x2001) << c.name;
    EXPECT_EQ(r.dataIn, *rig.cam->scenario().objects[0].data) << c.name;
    // The next transaction starts clean: the closing zero-length packet was taken.
    const auto next = rig.run(0x1008, {1});
    EXPECT_EQ(Rig::code(next), 0x2001) << c.name;
    EXPECT_GE(next.dataIn.size(), 52u) << c.name;
  }
}

// With the closing packet left out, the response directly follows the data. The size check shows
// that response bytes are not counted as object data.
TEST(PtpTransport, ResponseRunIntoTheDataTransferIsKept) {
  // A camera that leaves out the zero-length packet after an exact-multiple data phase.
  for (size_t size : {size_t(512 - 12), size_t(512 * 3000 - 12)}) {
    Scenario s = withObject(512, size);
    ScenarioFault f;
    f.op = 0x1009;
    f.noZeroLengthPacket = true;
    s.faults.push_back(f);
    Rig rig(std::move(s));
    const auto r = rig.run(0x1009, {1});
    ASSERT_EQ(r.status, PipeStatus::ok) << size;
    EXPECT_EQ(Rig::code(r), 0x2001) << size;
    EXPECT_EQ(r.dataIn.size(), size);
    EXPECT_EQ(Rig::code(rig.run(0x1008, {1})), 0x2001);
  }
}

TEST(PtpTransport, DataOutPhases) {
  struct Case { const char* name; size_t packet; size_t size; };
  const Case cases[] = {
      {"empty", 512, 0},
      {"exact packet", 64, 64 - 12},
      {"exact multiple", 64, 64 * 100 - 12},
      {"large", 512, (5u << 20) + 7},
  };
  for (const auto& c : cases) {
    Scenario s;
    s.packetSize = c.packet;
    // The camera must be told that this operation carries data from the host.
    s.dataOutOps = {0x9001};
    ScenarioReply reply;
    reply.op = 0x9001;
    s.replies.push_back(reply);
    Rig rig(std::move(s));
    const Bytes out = *makeFillerBytes(c.size, 3);
    const auto r = rig.run(0x9001, {5}, &out);
    EXPECT_EQ(Rig::code(r), 0x2001) << c.name;
    const auto log = rig.cam->commands();
    ASSERT_EQ(log.back().code, 0x9001) << c.name;
    ASSERT_TRUE(log.back().dataOut) << c.name;
    EXPECT_EQ(*log.back().dataOut, c.size) << c.name;
    EXPECT_EQ(log.back().params, std::vector<uint32_t>{5});
  }
}

TEST(PtpTransport, StallTruncationAndUnplug) {
  {
    Scenario s = withObject(512, 1000);
    ScenarioFault f;
    f.op = 0x1009;
    f.stall = true;
    f.times = 1;
    s.faults.push_back(f);
    Rig rig(std::move(s));
    EXPECT_EQ(rig.run(0x1009, {1}).status, PipeStatus::stall);
    // The halt has to be cleared before the retry; the fault is set for one time only, so the
    // second attempt gets the whole object.
    rig.pipe.clearHalt(Endpoint::bulkIn);
    const auto again = rig.run(0x1009, {1});
    EXPECT_EQ(Rig::code(again), 0x2001);
    EXPECT_EQ(again.dataIn.size(), 1000u);
  }
  {
    Scenario s = withObject(512, 100000);
    ScenarioFault f;
    f.op = 0x1009;
    f.truncateTo = 4000;
    s.faults.push_back(f);
    Rig rig(std::move(s));
    const auto r = rig.run(0x1009, {1});
    // A truncated object still ends with an OK response: only the size, 4000 instead of 100000,
    // shows the loss.
    EXPECT_EQ(Rig::code(r), 0x2001);
    EXPECT_EQ(r.dataIn.size(), 4000u);
  }
  {
    Scenario s = withObject(512, 6u << 20);
    ScenarioFault f;
    f.op = 0x1009;
    // The cable goes after 5 MiB of a 6 MiB object, in the middle of the data phase, and later
    // transactions must report gone as well.
    f.unplugAfter = 5u << 20;
    s.faults.push_back(f);
    Rig rig(std::move(s));
    EXPECT_EQ(rig.run(0x1009, {1}).status, PipeStatus::gone);
    EXPECT_EQ(rig.run(0x1008, {1}).status, PipeStatus::gone);
  }
}
