/*
 * Feeds request lines to a host built from fake drivers and checks the JSON lines it writes back.
 * A test hands its drivers to start, sends requests with send and then moves the clock with
 * advance, since a fake driver answers only when its own delay has passed. Output lines gather in
 * lines, driver calls in calls->log and exit codes in exits. The clock moves only by hand, so a
 * test can look just before a deadline and again right at it.
 */
#include "HostFixture.hpp"

using namespace kvtest;

TEST_F(HostFixture, ListMergesInArrivalOrderAndHidesThePTPTwinsOfVendorCameras) {
  start({
      std::make_shared<FakeDriver>("fuji", std::vector<kvt::CameraInfo>{camera("fuji-1", "fuji")}, 300ms, calls),
      std::make_shared<FakeDriver>("canon", std::vector<kvt::CameraInfo>{}, 100ms, calls),
      std::make_shared<FakeDriver>("ptp",
                                   std::vector<kvt::CameraInfo>{camera("p-fuji", "ptp", 1227), camera("p-canon", "ptp", 1193),
                                                                camera("p-nikon", "ptp", 1200), camera("p-none", "ptp")},
                                   1500ms, calls),
      std::make_shared<FakeDriver>("mock", std::vector<kvt::CameraInfo>{camera("mock-0", "mock", 1227)}, 0ms, calls),
  });
  EXPECT_TRUE(send(R"({"id":1,"cmd":"list"})").empty());
  // The slowest driver answers at 1500 ms. Until then nothing is written, because the cameras of
  // all drivers go out in one reply.
  advance(1499ms);
  EXPECT_TRUE(lines.empty());
  advance(1ms);
  ASSERT_EQ(lines.size(), 1u);
  std::string ids;
  const auto cameras = kvt::decodeJSON(lines[0])->member("result")->member("cameras");
  // The delays 0, 100, 300 and 1500 ms put mock first, then the empty canon list, then fuji and
  // ptp. mock-0 stays although it shares 1227 with p-fuji, and p-none stays without a vendor id.
  for (const auto& c : *cameras->array()) ids += *c.member("id")->string() + " ";
  // The Fujifilm twin goes (a "fuji" camera is listed); the Canon one stays (no "canon" camera).
  EXPECT_EQ(ids, "mock-0 fuji-1 p-canon p-nikon p-none ");
}

TEST_F(HostFixture, OpenUsesTheFirstDriverThatListsTheIdAndClosesTheCurrentSession) {
  start({
      std::make_shared<FakeDriver>("slow", std::vector<kvt::CameraInfo>{camera("cam", "slow")}, 500ms, calls),
      std::make_shared<FakeDriver>("fast", std::vector<kvt::CameraInfo>{camera("cam", "fast"), camera("b", "fast")}, 100ms, calls),
  });
  send(R"({"id":1,"cmd":"open","params":{"id":"b"}})");
  advance(100ms);
  ASSERT_TRUE(host->currentSession());
  // Forgets the first open, so the comparisons below see only what the second one causes.
  calls->log.clear();
  lines.clear();
  send(R"({"id":2,"cmd":"open","params":{"id":"cam"}})");
  EXPECT_EQ(host->currentSession(), nullptr);  // cleared at once, closing without waiting
  advance(3s);
  // Both drivers list "cam". "slow" is asked first but needs 500 ms, so "fast", answering at 100
  // ms, gets the open.
  EXPECT_EQ(calls->log, (std::vector<std::string>{"close b", "list slow", "list fast", "open fast cam"}));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"event":"disconnected"})");
  EXPECT_NE(lines[1].find(R"("event":"connected")"), std::string::npos);
  EXPECT_NE(lines[2].find(R"({"id":2,"ok":true,"result":{"camera":{)"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("driver":"fast")"), std::string::npos);
  EXPECT_EQ(host->currentSession()->info().driver, "fast");
}

TEST_F(HostFixture, OpenGivesUpAfterTwoAndAHalfSecondsAndALateListOpensNothing) {
  start({std::make_shared<FakeDriver>("late", std::vector<kvt::CameraInfo>{camera("cam", "late")}, 4s, calls)});
  send(R"({"id":1,"cmd":"open","params":{"id":"cam"}})");
  advance(2499ms);
  EXPECT_TRUE(lines.empty());
  advance(1ms);
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"error":"找不到相機，請確認 USB 有接好","id":1,"ok":false})"}));
  // Takes the clock to 7.5 s, past the driver's answer at 4 s, which must add no second reply.
  advance(5s);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(host->currentSession(), nullptr);
}

TEST_F(HostFixture, EndOfInputWritesTheRepliesStillOwedThenClosesAndExits) {
  start({std::make_shared<FakeDriver>("ptp", std::vector<kvt::CameraInfo>{camera("cam", "ptp")}, 1500ms, calls)});
  send(R"({"id":1,"cmd":"open","params":{"id":"cam"}})");
  send(R"({"id":2,"cmd":"list"})");
  // Both requests still wait for the list due at 1500 ms, so the exit has to wait as well.
  host->finishAtEndOfInput();
  EXPECT_TRUE(exits.empty());
  advance(1500ms);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("connected"), std::string::npos);
  EXPECT_NE(lines[1].find(R"({"id":1,"ok":true)"), std::string::npos);
  EXPECT_NE(lines[2].find(R"({"id":2,"ok":true)"), std::string::npos);
  EXPECT_EQ(lines[3], R"({"event":"disconnected"})");
  EXPECT_EQ(exits, (std::vector<int>{0}));
  // Gives any leftover exit timer time to fire; the exit must be reported once only.
  advance(20s);
  EXPECT_EQ(exits.size(), 1u);
}

TEST_F(HostFixture, EndOfInputDoesNotWaitForeverForAReplyThatNeverComes) {
  // Never calls back, so the reply to a list request stays owed.
  struct Silent : kvt::Driver {
    std::string name() const override { return "silent"; }
    void list(std::function<void(std::vector<kvt::CameraInfo>)>) override {}
    void open(const std::string&, kvt::Completion<kvt::SessionPtr>) override {}
  };
  start({std::make_shared<Silent>()});
  send(R"({"id":1,"cmd":"list"})");
  host->finishAtEndOfInput();
  // The wait for owed replies ends ten seconds after the end of input, with exit code 0 and
  // nothing written.
  advance(9s);
  EXPECT_TRUE(exits.empty());
  advance(1s);
  EXPECT_EQ(exits, (std::vector<int>{0}));
  EXPECT_TRUE(lines.empty());
}
