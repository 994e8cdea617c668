/*
 * Runs the real program as a child process with the mock camera and checks its streams, its way of
 * ending and its temporary folder. One test writes a whole batch and closes the input, so the
 * program finishes by itself; the other stops it with a signal during live view. Each gives the
 * child its own scratch folder as TMPDIR, where the temporary root can be found by process id.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../../engine/TestData.hpp"
#include "TetherProcess.hpp"

namespace fs = std::filesystem;
using kvtest::TetherProcess;

TEST(TetherProcess, PipedLinesGetTheirRepliesAndBadLinesGoToStandardError) {
  kvtest::Scratch s("kvt-process");
  const std::string sample = kvtest::testDataPath("negative-scan-street.jpg");
  TetherProcess p({"--mock", sample}, s.dir);
  // Covers the forms a line can take: a carriage return before the line feed is dropped, an empty
  // line is skipped, and blanks or a text id count as bad requests.
  p.write(
      "{\"id\":1,\"cmd\":\"ping\"}\r\n"
      "\n"
      "   \n"
      "{\"id\":\"2\",\"cmd\":\"ping\"}\n"
      "{\"id\":3,\"cmd\":\"capture\"}\n"
      "{\"id\":4,\"cmd\":\"list\"}\n"
      "{\"id\":5,\"cmd\":\"warp\"}\n"
      "{\"id\":6,\"cmd\":\"open\",\"params\":{\"id\":\"mock-0\"}}\n"
      "{\"id\":7,\"cmd\":\"ping\"}");  // the last line has no line feed
  p.closeInput();
  const auto out = p.readAll();
  const std::string mockCamera =
      R"({"capabilities":{"capture":true,"download":true,"liveView":true,"properties":true},"driver":"mock","id":"mock-0",)"
      R"x("model":"GFX100S II (mock)","serial":"MOCK0001","usbProductId":null,"usbVendorId":1227,"vendor":"FUJIFILM"})x";
  // Replies come when they are ready, not in request order. 1, 3, 5 and 7 need no waiting, the
  // open takes a moment, and the list waits for the slowest driver. The end of input closes the
  // session only after that.
  EXPECT_EQ(out, (std::vector<std::string>{
                     R"({"id":1,"ok":true,"result":{"drivers":["ptp","mock"],"version":"0.2.0"}})",
                     R"({"error":"還沒開啟相機","id":3,"ok":false})",
                     R"({"error":"不認得的命令 warp","id":5,"ok":false})",
                     R"({"id":7,"ok":true,"result":{"drivers":["ptp","mock"],"version":"0.2.0"}})",
                     R"({"camera":)" + mockCamera + R"(,"event":"connected"})",
                     R"({"id":6,"ok":true,"result":{"camera":)" + mockCamera + "}}",
                     // The PTP driver answers its first list 1.5 s after browsing began.
                     R"({"id":4,"ok":true,"result":{"cameras":[)" + mockCamera + "]}}",
                     R"({"event":"disconnected"})",
                 }));
  EXPECT_EQ(p.readAllStderr(), "bad request:    \nbad request: {\"id\":\"2\",\"cmd\":\"ping\"}\n");
  const int st = p.wait();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_FALSE(fs::exists(p.tempRoot(s.dir)));
}

TEST(TetherProcess, TheTemporaryRootIsPrivateAndGoneAfterSIGTERM) {
  kvtest::Scratch s("kvt-process");
  TetherProcess p({"--mock", kvtest::testDataPath("negative-scan-street.jpg")}, s.dir);
  p.writeLine(R"({"id":1,"cmd":"open","params":{"id":"mock-0"}})");
  p.readUntil(R"({"id":1,)");
  p.writeLine(R"({"id":2,"cmd":"liveview"})");
  // A first frame proves that the live view folder exists, which is under the temporary root
  // because the request names no dir.
  const auto got = p.readUntil(R"("event":"frame")");
  ASSERT_FALSE(got.empty());
  ASSERT_NE(got.back().find(R"("event":"frame")"), std::string::npos);
  const fs::path root = p.tempRoot(s.dir);
  EXPECT_TRUE(fs::exists(root / "liveview"));
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
  ::kill(p.pid(), SIGTERM);
  const int st = p.wait();
  // The process must still die by the signal, not exit with a code, although it removes its folder
  // first.
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
  EXPECT_FALSE(fs::exists(root));
}
