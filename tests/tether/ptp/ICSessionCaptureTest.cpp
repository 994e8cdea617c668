/*
 * Drives sessions against simulated cameras and compares the PTP commands they send for capture,
 * property access and live view. A test typically notes the length of the camera's command log,
 * performs one action and inspects what was added after that point. Results arrive through
 * callbacks, so the tests alternate between settling pending work and advancing the clock until
 * the callback has run. Timing, order of commands and error texts are all checked this way.
 */
#include "PtpFixture.hpp"

using namespace kvtest;
using kvt::JSONValue;

namespace {

// The list holds the successive readings of 0xD209 and must not be empty, because back() supplies
// the value for current. With 1, 1, 2 focusing ends at the third reading.
kvt::ptp::Scenario fujiBody(std::vector<int64_t> focus) {
  kvt::ptp::Scenario s;
  s.vendorId = 1227;
  s.model = "X-T5";
  kvt::ptp::ScenarioProperty control;
  control.code = 0xD208;
  kvt::ptp::ScenarioProperty status;
  status.code = 0xD209;
  status.current = focus.back();
  status.sequence = focus;
  s.properties = {control, status};
  return s;
}

// Renders the commands from index from onwards as text, with code and parameters in hex but
// outgoing data in decimal, for example "0x1016 0x0000d208 data=2".
std::vector<std::string> trace(const kvt::ptp::SimulatedCamera& cam, size_t from) {
  std::vector<std::string> out;
  const auto log = cam.commands();
  for (size_t i = from; i < log.size(); ++i) {
    std::string t = kvt::ptp::hex16(log[i].code);
    for (uint32_t p : log[i].params) t += " " + kvt::ptp::hex32(p);
    if (log[i].dataOut) t += " data=" + std::to_string(*log[i].dataOut);
    out.push_back(t);
  }
  return out;
}

}  // namespace

struct ICSessionCaptureTest : PtpFixture {
  std::optional<std::string> capture(const std::string& mode, std::function<void()> whileWaiting = {}) {
    bool done = false;
    std::optional<std::string> error;
    session->capture(mode, [&](std::optional<kvt::TetherError> e) {
      done = true;
      if (e) error = e->message;
    });
    // The loop is bounded at 200 rounds of 50 ms, so a callback that never comes fails the test
    // after 10 s of advanced time instead of hanging it. An empty return value means success only
    // together with the check on done.
    for (int i = 0; i < 200 && !done; ++i) {
      settle();
      if (!done) advance(50ms);
    }
    EXPECT_TRUE(done);
    return error;
  }
};

TEST_F(ICSessionCaptureTest, FujifilmSequenceWaitsForFocusThenReleases) {
  auto cam = plug(fujiBody({1, 1, 2}));
  ASSERT_EQ(open(), std::nullopt);
  const size_t from = cam->commands().size();
  ASSERT_EQ(capture("auto"), std::nullopt);
  // The object handles are read before anything else. The first pair of 0x1016 and 0x100e starts
  // focusing, 0xD209 is then read until it leaves 1, and the same pair sent again releases the
  // shutter.
  EXPECT_EQ(trace(*cam, from), (std::vector<std::string>{
                                   "0x1007 0xffffffff 0x00000000 0x00000000",
                                   "0x1016 0x0000d208 data=2",
                                   "0x100e 0x00000000 0x00000000",
                                   "0x1015 0x0000d209",
                                   "0x1015 0x0000d209",
                                   "0x1015 0x0000d209",
                                   "0x1016 0x0000d208 data=2",
                                   "0x100e 0x00000000 0x00000000",
                               }));
}

TEST_F(ICSessionCaptureTest, FocusAsksComeFiftyMillisecondsApart) {
  auto cam = plug(fujiBody({1, 1, 2}));
  ASSERT_EQ(open(), std::nullopt);
  bool done = false;
  session->capture("auto", [&](std::optional<kvt::TetherError>) { done = true; });
  auto asks = [&] {
    int n = 0;
    for (uint16_t c : cam->commandCodes()) n += c == 0x1015;
    return n;
  };
  ASSERT_TRUE(until([&] { return asks() == 1; }));
  // Settling first lets the answer to the first ask be handled, so that the wait for the next one
  // is already running when the clock moves.
  settle();
  advance(49ms);
  settle();
  EXPECT_EQ(asks(), 1);
  advance(1ms);
  ASSERT_TRUE(until([&] { return asks() == 2; }));
  settle();
  advance(50ms);
  ASSERT_TRUE(until([&] { return done; }));
  EXPECT_EQ(asks(), 3);
}

TEST_F(ICSessionCaptureTest, FocusOutcomes) {
  struct Case { const char* name; std::vector<int64_t> focus; std::optional<std::string> error; bool released; };
  // 61 readings of 1 cover the limit on asking: 61 asks with 60 gaps of 50 ms take about 3 s,
  // after which the picture is taken anyway.
  std::vector<int64_t> busy(61, 1);
  const Case cases[] = {
      {"failed focus", {3}, "對焦失敗", false},
      {"still busy after 61 asks goes on", busy, std::nullopt, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Earlier cameras are not unplugged, so a fresh id makes sure that the new one is opened.
    const std::string id = "cam-" + std::to_string(++n);
    auto cam = plug(fujiBody(c.focus), id);
    ASSERT_EQ(open(id), std::nullopt);
    const size_t from = cam->commands().size();
    EXPECT_EQ(capture("auto"), c.error) << c.name;
    const auto t = trace(*cam, from);
    int asks = 0, sets = 0;
    for (const auto& l : t) {
      asks += l.rfind("0x1015", 0) == 0;
      sets += l.rfind("0x1016", 0) == 0;
    }
    // 0xD208 is set once to focus and once more to release, so a single set proves that failed
    // focus stopped the sequence.
    EXPECT_EQ(sets, c.released ? 2 : 1) << c.name;
    if (c.focus.size() == 61) {
      EXPECT_EQ(asks, 61) << c.name;
    }
    session->close([] {});
    advance(300ms);
  }
}

TEST_F(ICSessionCaptureTest, ModeChoosesTheSequence) {
  // This body has another vendor id but keeps the two focus properties, so the mode text alone
  // decides which sequence runs.
  kvt::ptp::Scenario nikon = fujiBody({2});
  nikon.vendorId = 0x04B0;
  nikon.model = "Z 6";
  auto cam = plug(nikon);
  ASSERT_EQ(open(), std::nullopt);
  size_t from = cam->commands().size();
  ASSERT_EQ(capture("fuji"), std::nullopt);
  auto t = trace(*cam, from);
  EXPECT_EQ(t.back(), "0x100e 0x00000000 0x00000000");
  // Entry 0 is the reading of the object handles, so the forced sequence begins at entry 1.
  EXPECT_EQ(t[1], "0x1016 0x0000d208 data=2");
  // No polling after a forced sequence on another body.
  from = cam->commands().size();
  advance(1s);
  settle();
  EXPECT_EQ(cam->commands().size(), from);
  // "Fuji" is not "fuji": the framework takes the picture.
  ASSERT_EQ(capture("Fuji"), std::nullopt);
  t = trace(*cam, from);
  EXPECT_EQ(t, (std::vector<std::string>{"0x1007 0xffffffff 0x00000000 0x00000000", "0x100e 0x00000000 0x00000000"}));
}

TEST_F(ICSessionCaptureTest, BodyThatCannotTakePictures) {
  kvt::ptp::Scenario s = fujiBody({2});
  s.vendorId = 0x04B0;
  s.operations = {0x1001, 0x1002, 0x1003, 0x1007, 0x1008, 0x1009};  // no InitiateCapture
  auto cam = plug(s);
  ASSERT_EQ(open(), std::nullopt);
  const size_t from = cam->commands().size();
  EXPECT_EQ(capture("auto"), "相機不能用電腦拍，請把 PC 連接模式設成「USB 聯機拍攝 自動」");
  EXPECT_EQ(trace(*cam, from).size(), 1u);  // the handles only
}

TEST_F(ICSessionCaptureTest, PropertiesAndSetting) {
  auto cam = plugFile("nikon-card.json");
  ASSERT_EQ(open(), std::nullopt);
  std::optional<std::vector<kvt::PropertyDesc>> props;
  // Results keep the order of the request, and a code the camera does not describe is left out
  // without failing the others. That is why index 1 is 0x500F here.
  session->properties({0x5007, 0xD001, 0x500F}, [&](kvt::Result<std::vector<kvt::PropertyDesc>> r) {
    props = r.value();
  });
  ASSERT_TRUE(until([&] { return props.has_value(); }));
  ASSERT_EQ(props->size(), 2u);  // the camera does not describe 0xD001
  EXPECT_EQ((*props)[0].name, "aperture");
  EXPECT_EQ((*props)[1].choices.size(), 5u);

  const size_t before = cam->commands().size();
  // Three refusals with different causes: a property that cannot be changed, a boolean where a
  // number is needed, and a property whose description cannot be read. The loop below proves that
  // none of them sent a set command (0x1016).
  EXPECT_EQ(runDone([&](kvt::Done d) { session->setProperty(0x5001, JSONValue(50.0), d); }), "這台相機不能改 battery");
  EXPECT_EQ(runDone([&](kvt::Done d) { session->setProperty(0x500F, JSONValue(true), d); }), "值的型別不對");
  EXPECT_EQ(runDone([&](kvt::Done d) { session->setProperty(0xD001, JSONValue(1.0), d); }),
            "讀不到相機設定（DevicePropNotSupported）");
  for (size_t i = before; i < cam->commands().size(); ++i) EXPECT_NE(cam->commands()[i].code, 0x1016);
  EXPECT_TRUE(events("propertyChanged").empty());

  ASSERT_EQ(runDone([&](kvt::Done d) { session->setProperty(0x500F, JSONValue(399.7), d); }), std::nullopt);
  const auto changed = events("propertyChanged");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(*changed[0].member("code"), JSONValue("0x500f"));
  EXPECT_EQ(*changed[0].member("value"), JSONValue(399.7));  // as asked, not as the camera rounds it
  // The camera holds 399, so the fraction was cut off; rounding to the nearest would have given
  // 400.
  EXPECT_EQ(cam->scenario().properties[0].current, 399);
}

TEST_F(ICSessionCaptureTest, LiveViewRingOfFourFramesOneFetchAtATime) {
  auto cam = plugFile("nikon-card.json");
  ASSERT_EQ(open(), std::nullopt);
  const fs::path lv = scratch / "lv";
  ASSERT_EQ(runDone([&](kvt::Done d) { session->liveView(true, lv, d); }), std::nullopt);
  for (int i = 0; i < 5; ++i) {
    // Waiting for the exact count after 30 ms also catches a step that delivers more than one
    // frame.
    const size_t want = size_t(i + 1);
    advance(30ms);
    ASSERT_TRUE(until([&] { return events("frame").size() == want; }));
  }
  const auto frames = events("frame");
  // The file number is seq modulo 4, so frame 4 goes to lv-0.jpg and frame 5 overwrites the file
  // of frame 1. A reader has to pick up a frame before the ring comes round again.
  const char* files[] = {"lv-1.jpg", "lv-2.jpg", "lv-3.jpg", "lv-0.jpg", "lv-1.jpg"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(*frames[i].member("seq"), JSONValue(double(i + 1)));
    EXPECT_EQ(*frames[i].member("path"), JSONValue((lv / files[i]).string()));
  }
  // The frame starts at its JPEG marker: the header before it is dropped.
  const auto bytes = readFile(lv / "lv-1.jpg");
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xD8);
  // Each fetch is GetObjectInfo, GetObject, DeleteObject, never two interleaved.
  const auto log = cam->commands();
  // Live view frames are fetched under the handle 0x80000001, so filtering on the first parameter
  // leaves out commands for other objects.
  std::vector<uint16_t> lvOps;
  for (const auto& c : log)
    if (!c.params.empty() && c.params[0] == 0x80000001) lvOps.push_back(c.code);
  // An incomplete group at the end is skipped, since a fetch may still be under way when the log
  // is copied.
  for (size_t i = 0; i + 2 < lvOps.size(); i += 3)
    EXPECT_EQ((std::vector<uint16_t>{lvOps[i], lvOps[i + 1], lvOps[i + 2]}),
              (std::vector<uint16_t>{0x1008, 0x1009, 0x100B}));
  // Ends up with the transaction of the last InitiateOpenCapture (0x101C). TerminateOpenCapture
  // (0x1018) must name that same transaction to end the right capture.
  uint32_t openTid = 0;
  for (const auto& c : log)
    if (c.code == 0x101C) openTid = c.transaction;
  ASSERT_EQ(runDone([&](kvt::Done d) { session->liveView(false, lv, d); }), std::nullopt);
  // Completion of the stop call is not taken as proof that the terminate command has been sent,
  // hence the separate wait.
  ASSERT_TRUE(until([&] { return cam->commands().back().code == 0x1018; }));
  EXPECT_EQ(cam->commands().back().params, std::vector<uint32_t>{openTid});
}

TEST_F(ICSessionCaptureTest, LiveViewThatCannotOpen) {
  // The camera answers InitiateOpenCapture with 0xA002, the code that comes back in the error
  // text.
  auto cam = plugRefusing("nikon-card.json", 0x101C, 0xA002);
  ASSERT_EQ(open(), std::nullopt);
  const size_t from = cam->commands().size();
  EXPECT_EQ(runDone([&](kvt::Done d) { session->liveView(true, scratch / "lv", d); }), "Live View 開不了（0xa002）");
  // A refused open is followed by a terminate for transaction 0 and exactly one more try; the
  // error is reported after the second refusal.
  EXPECT_EQ(trace(*cam, from), (std::vector<std::string>{"0x101c 0x00000000 0x00000000", "0x1018 0x00000000",
                                                         "0x101c 0x00000000 0x00000000"}));
  // Live view that failed to open must not leave frame fetching running in the background.
  advance(1s);
  settle();
  EXPECT_TRUE(events("frame").empty());
}
