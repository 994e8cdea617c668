// Focus by position or steps, and live view through the poll pass.
#include "FujiFixture.hpp"

namespace kvtest {
namespace {

using FujiFocusLiveView = FujiFixture;

// A request moves only when it names a target or a step, and an absolute position wins over steps:
// 400 with -20 sends 400, not 280. Steps alone are added to the position read from the camera, so
// 300 - 20 sends 280, and a step of 0 still sends 300.
TEST_F(FujiFocusLiveView, FocusMovesClampedToTheTravel) {
  struct Case {
    std::string world;  // statements before the request (the position starts at 300)
    std::optional<int64_t> pos, by;
    std::optional<int64_t> sent;  // none: no move
    int64_t answered;
  };
  // The focuscaps figures run inf, mod, overInf, overMod, depth, minStep. Targets are held between
  // inf and mod, whichever is larger, so with 900 and 100 the target 300 - 1000 = -700 becomes
  // 100. A depth of 0 turns the clamp off, and 5000 goes out unchanged.
  const Case cases[] = {
      {"", std::nullopt, std::nullopt, std::nullopt, 300},
      {"", 5000, std::nullopt, 900, 900},
      {"focuscaps 100 900 80 920 0 2", 5000, std::nullopt, 5000, 5000},
      {"", std::nullopt, -20, 280, 280},
      {"", 400, -20, 400, 400},
      {"", std::nullopt, 0, 300, 300},
      {"focuscaps 900 100 80 920 12 2", std::nullopt, -1000, 100, 100},
  };
  openWith();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.world + " pos=" + std::to_string(c.pos.value_or(-1)) + " by=" + std::to_string(c.by.value_or(-1)));
    // The defaults come first so that a case's own focuscaps can override them. Position 300 has
    // to be restored each time because the previous case moved the lens.
    sdk.command("value 0x2208 300\nfocuscaps 100 900 80 920 12 2\n" + c.world);
    sdk.clearLog();
    auto r = focus(c.pos, c.by);
    ASSERT_TRUE(r.ok()) << r.error().message;
    const auto moves = sdk.trace({"XSDK_SetProp(0x2207"});
    if (c.sent) EXPECT_EQ(moves, std::vector<std::string>{"XSDK_SetProp(0x2207,1," + std::to_string(*c.sent) + ") -> 0"});
    else EXPECT_TRUE(moves.empty());
    EXPECT_EQ(num(r.value(), "pos"), double(c.answered));
    EXPECT_EQ(str(r.value(), "lens"), "XF33mmF1.4 R LM WR");
  }
  // This reads the state the last case left behind: the lens at 100 and the swapped limits. The
  // reply gives inf 900 and mod 100 as the camera reports them, although the clamp treats them as
  // an ordered pair.
  auto r = focus(std::nullopt, std::nullopt);
  EXPECT_EQ(r.value(), (kvt::JSONObject{{"pos", 100}, {"inf", 900}, {"mod", 100}, {"overInf", 80}, {"overMod", 920},
                                        {"depth", 12}, {"minStep", 2}, {"lens", "XF33mmF1.4 R LM WR"}}));
}

TEST_F(FujiFocusLiveView, FocusFailures) {
  openWith();
  struct Case {
    std::string fault;
    std::optional<int64_t> by;
    std::string error;
  };
  // A failed position read ends a relative request, since there is nothing to add the steps to.
  // Error 0x2003 on the move gives the MF hint, other errors the SDK text. In the last row
  // 0x7fffffffffffff00 + 0x100 is one more than int64_t can hold, so the sum must be refused
  // before any move.
  const Case cases[] = {
      {"fail XSDK_GetProp/0x2208 0x1005", 10, "讀不到對焦位置，請把對焦切到 MF"},
      {"fail XSDK_SetProp/0x2207 0x2003", 10, "對焦移不動，請把對焦切到 MF"},
      {"fail XSDK_SetProp/0x2207 0x1006", 10, "對焦移不動（SDK api=0x2207 err=0x1006（相機忙））"},
      {"value 0x2208 0x7fffffffffffff00\nfocuscaps 0 0 0 0 0 0", 0x100, "對焦步數超出範圍"},
  };
  for (const Case& c : cases) {
    // A fault must not outlive its case: the second row needs the position read that the first row
    // made fail.
    sdk.command(c.fault);
    auto r = focus(std::nullopt, c.by);
    ASSERT_FALSE(r.ok()) << c.fault;
    EXPECT_EQ(r.error().message, c.error);
  }
  // Capabilities that cannot be read: no clamp, zero figures.
  sdk.command("value 0x2208 300\nfail XSDK_CapProp/0x2259 0x1005");
  auto r = focus(5000, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(num(r.value(), "pos"), 5000);
  EXPECT_EQ(num(r.value(), "depth"), 0);
  EXPECT_EQ(num(r.value(), "inf"), 0);
}

TEST_F(FujiFocusLiveView, LiveViewWritesFramesInARingOfFour) {
  openWith();
  const fs::path lv = root / "frames";
  // With a picture already waiting, the 50-byte read in the trace shows that the buffer is emptied
  // after the settings and before the start call.
  sdk.command("picture 7 WAITING.JPG 50");
  sdk.clearLog();
  ASSERT_FALSE(liveView(true, lv));
  // Settings, one pass over what waits, then the start.
  EXPECT_EQ(sdk.trace({"XSDK_SetProp", "XSDK_ReadImage("}),
            (std::vector<std::string>{"XSDK_SetProp(0x3323,1,1) -> 0", "XSDK_SetProp(0x3325,1,1) -> 0",
                                      "XSDK_SetProp(0x332f,1,1) -> 0", "XSDK_ReadImage(50) -> 0",
                                      "XSDK_SetProp(0x3301,0) -> 0"}));
  EXPECT_DOUBLE_EQ(pollInterval(), 0.03);
  EXPECT_EQ(addedFiles().size(), 1u);
  pump([&] { return events("frame").size() >= 6; }, 1s);
  const auto frames = events("frame");
  ASSERT_GE(frames.size(), 6u);
  // The file number is seq modulo 4: frame 3 goes to lv-3.jpg, frame 4 to lv-0.jpg and frame 5 to
  // lv-1.jpg again. A path from an event therefore holds its frame only until the fourth one after
  // it.
  const char* files[] = {"lv-1.jpg", "lv-2.jpg", "lv-3.jpg", "lv-0.jpg", "lv-1.jpg", "lv-2.jpg"};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(num(frames[i].json, "seq"), double(i + 1));
    EXPECT_EQ(str(frames[i].json, "path"), (lv / files[i]).string());
  }
  // One frame a pass, 0.03 s apart.
  EXPECT_NEAR(seconds(frames[5].at) - seconds(frames[4].at), 0.03, 0.011);
  const std::string jpeg = readFile(lv / "lv-0.jpg");
  // The size is checked first because size() - 2 would wrap around on an empty file and make
  // substr throw.
  ASSERT_GE(jpeg.size(), 4u);
  // The JPEG start and end markers show that the file was written through to its end.
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
}

TEST_F(FujiFocusLiveView, AnUnreadableFrameIsDroppedAndLiveViewGoesOn) {
  StderrCapture err;
  openWith();
  ASSERT_FALSE(liveView(true, root / "lv"));
  // Two reads fail, and each failed frame is deleted at once, whereas a picture would stay in the
  // buffer for another try. Dropped frames use up no number, so the first good one is still seq 1.
  sdk.command("fail XSDK_ReadImage 0x2002 2");
  pump([&] { return events("frame").size() >= 2; }, 1s);
  EXPECT_EQ(sdk.trace({"XSDK_DeleteImage"}).size(), 2u);
  EXPECT_TRUE(events("fileError").empty());
  EXPECT_EQ(num(events("frame")[0].json, "seq"), 1);
  EXPECT_NE(err.text().find("fuji: ReadImage 失敗 SDK api=0x100c err=0x2002（逾時）\n"), std::string::npos);
}

TEST_F(FujiFocusLiveView, SwitchingOffDropsLeftoverFrames) {
  openWith();
  struct Case {
    bool onBefore;
    int framesWaiting;
    std::vector<std::string> stops;
    int64_t left;
  };
  const Case cases[] = {
      {true, 3, {"XSDK_SetProp(0x3302,0) -> 0"}, 0},
      // Already off: no stop, but still at most ten frames go.
      {false, 12, {}, 2},
  };
  for (const Case& c : cases) {
    if (c.onBefore) {
      ASSERT_FALSE(liveView(true, root / "lv"));
    }
    // Hold the poll pass back while the test fills the buffer: it runs on the queue it waits on.
    q.sync([&] {
      for (int i = 0; i < c.framesWaiting; ++i) sdk.command("frame");
      // The session is called directly because the fixture's liveView returns the outcome, which
      // cannot arrive while this block holds the queue.
      session->liveView(false, root / "lv", [](std::optional<kvt::TetherError>) {});
      // The switch-off is still queued here, so clearing the log now keeps its stop call in the
      // trace.
      sdk.clearLog();
    });
    settle();
    EXPECT_EQ(sdk.trace({"XSDK_SetProp(0x3302"}), c.stops);
    // Of twelve waiting frames ten are dropped and two stay. The count has to be taken before
    // another poll pass reads those as well.
    EXPECT_EQ(sdk.value("buffer"), c.left);
    EXPECT_DOUBLE_EQ(pollInterval(), 0.15);
  }
}

TEST_F(FujiFocusLiveView, AFrameAfterLiveViewIsReadAndDropped) {
  openWith();
  const size_t before = events("frame").size();
  sdk.command("frame\npicture 7 AFTER.JPG 10");
  // The picture lies behind the frame, so its arrival proves that the pass got past the frame.
  pump([&] { return !addedFiles().empty(); }, 1s);
  EXPECT_EQ(events("frame").size(), before);
  EXPECT_EQ(sdk.trace({"XSDK_ReadImage("}).size(), 2u);
  EXPECT_EQ(sdk.value("buffer"), 0);
}

TEST_F(FujiFocusLiveView, LiveViewThatCannotStart) {
  openWith();
  sdk.command("fail XSDK_SetProp/0x3301 0x1006");
  auto e = liveView(true, root / "lv");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "Live View 開不了（SDK api=0x3301 err=0x1006（相機忙））");
  // The faster interval belongs to a live view that really started; a failed start leaves the idle
  // one in force.
  EXPECT_DOUBLE_EQ(pollInterval(), 0.15);
  wait(500ms);
  EXPECT_TRUE(events("frame").empty());
  // Closing then sends no stop.
  sdk.clearLog();
  closeSession();
  EXPECT_TRUE(sdk.trace({"XSDK_SetProp(0x3302"}).empty());
}

}  // namespace
}  // namespace kvtest
