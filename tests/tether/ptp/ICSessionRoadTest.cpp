/*
 * Tests the lower road into a session: commands sent as raw PTP and events handed over as raw
 * containers. A raw command is sent and awaited through one helper, and the tests then compare its
 * reply, the log on standard error and the emitted event lines. Event containers can also be given
 * to the session directly, which shows their effect without a wait.
 */
#include <cstdlib>

#include "PtpFixture.hpp"
#include "tether/protocol/PTPCommand.hpp"

using namespace kvtest;
using kvt::JSONValue;

struct ICSessionRoadTest : PtpFixture {
  // Waits until the callback has stored the reply. If none comes, the test fails and the caller
  // gets an empty reply.
  kvt::PTPReply raw(uint16_t code, std::vector<uint32_t> params, std::optional<kvt::ptp::Bytes> data = std::nullopt) {
    std::optional<kvt::PTPReply> got;
    session->sendPTP(kvt::ptpCommand(code, params), data, [&](kvt::PTPReply r) { got = r; });
    EXPECT_TRUE(until([&] { return got.has_value(); }));
    return got.value_or(kvt::PTPReply{});
  }
};

TEST_F(ICSessionRoadTest, RawCommandsAnswerWithTheirTransactionAndData) {
  auto cam = plugFile("nikon-card.json");
  ASSERT_EQ(open(), std::nullopt);
  const auto r = raw(0x9999, {1, 2});
  EXPECT_EQ(r.responseCode, 0x2001);
  EXPECT_EQ(r.data.size(), 300u);
  EXPECT_EQ(r.transactionId, cam->commands().back().transaction);
  EXPECT_EQ(raw(0x9998, {}).responseCode, 0x2005);
  // The camera's event after 0x9999 came through as a "ptp" event and into the event list.
  ASSERT_TRUE(until([&] { return !events("ptp").empty(); }));
  EXPECT_EQ(*events("ptp")[0].member("code"), JSONValue("0xc102"));
  EXPECT_EQ(*events("ptp")[0].member("params"), JSONValue(kvt::JSONArray{"0x00000001", "0x00000002"}));
  EXPECT_EQ(session->receivedEvents(), std::vector<uint16_t>{0xC102});
}

TEST_F(ICSessionRoadTest, DebugLineWithTheVariableAndFailuresAlways) {
  auto cam = plugFile("nikon-card.json");
  ASSERT_EQ(open(), std::nullopt);
  ::setenv("KV_TETHER_DEBUG", "", 1);
  testing::internal::CaptureStderr();
  raw(0x1008, {0x11});
  std::string log = testing::internal::GetCapturedStderr();
  ::unsetenv("KV_TETHER_DEBUG");
  const uint32_t tid = cam->commands().back().transaction;
  char resp[64];
  // A PTP response container is little-endian: length 12 is 0c000000, type 3 is 0300 and OK,
  // 0x2001, is 0120. The transaction id follows, lowest byte first, so 5 becomes 05000000.
  std::snprintf(resp, sizeof resp, "0c00000003000120%02x%02x%02x%02x", tid & 0xFF, (tid >> 8) & 0xFF,
                (tid >> 16) & 0xFF, tid >> 24);
  EXPECT_NE(log.find(std::string("ptp 0x1008 [\"00000011\"] → OK resp=") + resp + " data="), std::string::npos) << log;

  testing::internal::CaptureStderr();
  raw(0x1008, {0x11});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  bus->unplug(cam);
  testing::internal::CaptureStderr();
  const auto failed = raw(0x1001, {});
  log = testing::internal::GetCapturedStderr();
  // The failure is logged although the variable is unset. The reply carries GeneralError (0x2002),
  // transaction 0 and no data.
  EXPECT_EQ(failed.responseCode, 0x2002);
  EXPECT_EQ(failed.transactionId, 0u);
  EXPECT_TRUE(failed.data.empty());
  EXPECT_EQ(log.rfind("ptp 0x1001 錯誤 ", 0), 0u) << log;
}

TEST_F(ICSessionRoadTest, EventContainers) {
  plugFile("nikon-card.json");
  ASSERT_EQ(open(), std::nullopt);
  struct Case { const char* name; uint32_t declared; size_t params; size_t bytes; std::optional<size_t> want; };
  const Case cases[] = {
      {"7 bytes are ignored", 7, 0, 7, std::nullopt},
      {"12 bytes, no parameters", 12, 0, 12, 0},
      {"declared 20 with three present", 20, 3, 24, 2},
      {"five present, at most three", 40, 5, 32, 3},
      {"8 bytes: code but no transaction", 8, 0, 8, 0},
  };
  for (const auto& c : cases) {
    lines.clear();
    auto b = kvt::ptp::makeContainer(4, 0x4002, 9, std::vector<uint32_t>(c.params, 0x10));
    // The header is 12 bytes and a parameter 4, so declared 20 allows (20 - 12) / 4 = 2 of the
    // three present. Declared 40 would allow 7, but the container holds five and three are kept.
    kvt::ptp::setU32(b.data(), c.declared);
    b.resize(c.bytes);
    session->deviceDidReceivePTPEvent(b);
    const auto e = events("ptp");
    if (!c.want) {
      EXPECT_TRUE(e.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(e.size(), 1u) << c.name;
    EXPECT_EQ(e[0].member("params")->array()->size(), *c.want) << c.name;
  }
  session->deviceDidReceivePTPEvent(kvt::ptp::makeContainer(4, 0xC102, 0, {}));
  // Clearing lines doesn't clear this list: it holds four codes from the loop, with none for the
  // 7-byte case, and then the last one.
  EXPECT_EQ(session->receivedEvents(), (std::vector<uint16_t>{0x4002, 0x4002, 0x4002, 0x4002, 0xC102}));
}
