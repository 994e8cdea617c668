/*
 * Tests live view and the focus steps that depend on it. Turning live view on sets the computer's
 * bit in the output device property and starts a loop that writes JPEG frames into a small ring of
 * files, announcing each with a running number. Turning it off clears that bit and ends the loop.
 * Focus moves are sent only while live view is on, and a lost connection ends both live view and
 * the session. Intervals are measured in the fixture's virtual time.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "CanonFixture.hpp"

using namespace kvtest;

class CanonLiveView : public CanonFixture {
 public:
  // Either argument may be left out: pos asks for an absolute position, by for a relative move.
  // The made-up "no answer" error keeps a test going when the callback never ran.
  kvt::Result<kvt::JSONObject> focus(std::optional<int64_t> pos, std::optional<int64_t> by) {
    std::optional<kvt::Result<kvt::JSONObject>> got;
    canon().focus(pos, by, [&](kvt::Result<kvt::JSONObject> r) { got = std::move(r); });
    EXPECT_TRUE(pump([&] { return got.has_value(); }));
    return got ? *got : kvt::Result<kvt::JSONObject>(kvt::TetherError{"no answer"});
  }
  size_t frames() { return eventCount("frame"); }
};

TEST_F(CanonLiveView, FramesGoIntoARingOfFourAndAreAnnounced) {
  openWith("");
  const fs::path lv = root / "lv";
  ASSERT_EQ(liveView(true, lv), std::nullopt);
  EXPECT_EQ(sdk.prop("usb:001", 0x501), 1u);
  EXPECT_EQ(sdk.prop("usb:001", 0x500), 0x3u);  // the computer's bit set, the camera's own kept
  ASSERT_TRUE(pump([&] { return frames() >= 6; }));
  const auto frame = events("frame");
  // The file number is seq modulo 4: the first frame is seq 1 in lv-1.jpg, the fourth is seq 4 in
  // lv-0.jpg, and the sixth is seq 6 in lv-2.jpg again.
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(str(frame[i].json, "path"), (lv / ("lv-" + std::to_string((i + 1) % 4) + ".jpg")).string());
    EXPECT_EQ(*frame[i].json.at("seq").number(), double(i + 1));
  }
  // 0.06 s apart.
  EXPECT_NEAR(seconds(frame[5].at) - seconds(frame[1].at), 4 * 0.06, 0.011);
  // Each frame is a whole JPEG.
  const std::string jpeg = readFile(lv / "lv-1.jpg");
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
  // At least six frames were written by now, but only four names exist.
  size_t files = std::distance(fs::directory_iterator(lv), fs::directory_iterator());
  EXPECT_EQ(files, 4u);

  ASSERT_EQ(liveView(false, lv), std::nullopt);
  EXPECT_EQ(sdk.prop("usb:001", 0x500), 0x1u);
  // A frame already under way may still be announced after the off answer, so the count is taken
  // only after this wait; the second wait then has to add nothing.
  idle();
  const size_t afterOff = frames();
  idle();
  EXPECT_EQ(frames(), afterOff);
  EXPECT_EQ(sdk.liveRefs(), 1);  // the camera only: every stream and frame reference given back
  expectCallsOnTheirThreads();
}

TEST_F(CanonLiveView, TheCountGoesOnAcrossRunsAndOneLoopRuns) {
  openWith("");
  const fs::path lv = root / "lv";
  ASSERT_EQ(liveView(true, lv), std::nullopt);
  ASSERT_TRUE(pump([&] { return frames() == 5; }));
  ASSERT_EQ(liveView(false, lv), std::nullopt);
  idle();
  const size_t before = frames();
  ASSERT_EQ(liveView(true, lv), std::nullopt);
  ASSERT_TRUE(pump([&] { return frames() > before; }));
  // Index before is the first frame of the second run. With 5 frames before, it must be seq 6 in
  // lv-2.jpg: neither the number nor the ring starts over.
  const auto next = events("frame")[before];
  EXPECT_EQ(*next.json.at("seq").number(), double(before + 1));
  EXPECT_EQ(str(next.json, "path"), (lv / ("lv-" + std::to_string((before + 1) % 4) + ".jpg")).string());

  // Off and on again within one interval: still one frame every 0.06 s.
  ASSERT_EQ(liveView(false, lv), std::nullopt);
  // No time is given to the first loop to notice the off. If it lived on beside the new one,
  // frames would come at twice the rate.
  ASSERT_EQ(liveView(true, lv), std::nullopt);
  const size_t start = frames();
  const auto from = main.now();
  pump([&] { return main.now() - from >= std::chrono::milliseconds(600); });
  // 600 ms at 60 ms a frame makes 10; two loops would give about 20.
  EXPECT_NEAR(double(frames() - start), 10, 1);
}

TEST_F(CanonLiveView, OutputDeviceFailures) {
  openWith("fail EdsGetPropertyData/0x500 0x50\n");
  ASSERT_EQ(liveView(true, root / "lv"), std::nullopt);
  EXPECT_EQ(sdk.prop("usb:001", 0x500), 0x2u);  // unreadable: the computer alone
  ASSERT_EQ(liveView(false, root / "lv"), std::nullopt);
  closeSession();
  // The fixture is used for a second session. The flag must be false again so that TearDown closes
  // that one, and the old lines must go so that the frame count below starts from zero.
  session.reset();
  closedByTest = false;
  lines.clear();

  openWith("fail EdsSetPropertyData/0x500 0x81\n");
  const auto error = liveView(true, root / "lv2");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message, "Live View 開不了（EDSDK 0x0081（相機忙））");
  idle();
  EXPECT_EQ(frames(), 0u);
  EXPECT_EQ(focus(std::nullopt, 1).error().message, "要先開 Live View 才能對焦");
}

TEST_F(CanonLiveView, FramesThatDoNotComeAreSkipped) {
  // The number after the error code is how many calls fail. Skipped frames use up no sequence
  // number, so the first one announced is still 1.
  openWith("fail EdsDownloadEvfImage 0xa102 3\nfail EdsCreateEvfImageRef 0x2 1\n");
  ASSERT_EQ(liveView(true, root / "lv"), std::nullopt);
  ASSERT_TRUE(pump([&] { return frames() >= 2; }));
  EXPECT_EQ(*events("frame")[0].json.at("seq").number(), 1);
  EXPECT_EQ(eventCount("disconnected"), 0u);
}

TEST_F(CanonLiveView, ALostConnectionEndsLiveViewAndTheSession) {
  // Three frames come through before each further download fails.
  openWith("on EdsDownloadEvfImage 3 fail EdsDownloadEvfImage 0xc1 always\n");
  ASSERT_EQ(liveView(true, root / "lv"), std::nullopt);
  ASSERT_TRUE(pump([&] { return eventCount("disconnected") == 1; }));
  idle();
  EXPECT_EQ(frames(), 3u);
  EXPECT_EQ(events("disconnected")[0].text, R"({"event":"disconnected","reason":"lost"})");
  // The camera reference is given back too, without a close having been asked. TearDown still
  // closes this session, so close must answer after a loss as well.
  EXPECT_EQ(sdk.liveRefs(), 0);
  EXPECT_EQ(liveView(true, root / "lv")->message, "Live View 開不了（EDSDK 0x2003（還沒開連線））");
}

TEST_F(CanonLiveView, RelativeFocusSteps) {
  openWith("");
  // Before live view: only moving nowhere answers.
  sdk.clearLog();
  auto r = focus(std::nullopt, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*kvt::encodeJSON(kvt::JSONValue(r.value())),
            R"({"depth":2,"lens":"RF24-105mm F4 L IS USM","minStep":1,"pos":0,"relativeOnly":true})");
  EXPECT_TRUE(focus(std::nullopt, std::nullopt).ok());
  // A position is refused even when a relative step comes with it.
  EXPECT_EQ(focus(5, 1).error().message, "Canon 只能相對移動對焦");
  EXPECT_EQ(focus(5, std::nullopt).error().message, "Canon 只能相對移動對焦");
  EXPECT_EQ(focus(std::nullopt, 1).error().message, "要先開 Live View 才能對焦");
  EXPECT_EQ(sdk.trace({"EdsSendCommand"}), std::vector<std::string>{});

  ASSERT_EQ(liveView(true, root / "lv"), std::nullopt);
  const struct {
    int64_t by;
    const char* param;
  } cases[] = {{-7, "0x3"}, {-3, "0x3"}, {-2, "0x2"}, {-1, "0x1"}, {1, "0x8001"}, {2, "0x8002"}, {3, "0x8003"}, {5, "0x8003"}};
  for (const auto& c : cases) {
    sdk.clearLog();
    r = focus(std::nullopt, c.by);
    ASSERT_TRUE(r.ok()) << c.by;
    EXPECT_EQ(str(r.value(), "lens"), "RF24-105mm F4 L IS USM");
    EXPECT_EQ(sdk.trace({"EdsSendCommand"}),
              std::vector<std::string>{std::string("EdsSendCommand(camera#,0x103,") + c.param + ") -> 0x0"})
        << c.by;
  }
  sdk.fire("fail EdsSendCommand/0x103 0x8d01");
  EXPECT_EQ(focus(std::nullopt, 1).error().message, "對焦移不動（EDSDK 0x8d01（對焦失敗））");
}
