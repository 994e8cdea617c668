// Capture, download and close of a Fujifilm session.
#include "FujiFixture.hpp"
#include "tether/protocol/PropertyVocabulary.hpp"

namespace kvtest {
namespace {

using FujiRequests = FujiFixture;

// Each capture asks for the priority again, so one open session can switch between the two release
// calls. Only a reported 2 leads to XSDK_Release; 1 and an unreadable priority both take
// XSDK_ReleaseEx.
TEST_F(FujiRequests, CaptureReleasesByWhoHasPriority) {
  struct Case {
    std::string priority;  // what the camera reports when asked
    std::string release;
  };
  const Case cases[] = {
      {"value priority 2", "XSDK_Release(0x104) status=1 -> 0"},
      {"value priority 1", "XSDK_ReleaseEx(0x30003) status=1 -> 0"},
      // A priority that cannot be read counts as 0.
      {"fail XSDK_GetPriorityMode 0x1005", "XSDK_ReleaseEx(0x30003) status=1 -> 0"},
  };
  openWith();
  for (const Case& c : cases) {
    sdk.clearLog();
    sdk.command(c.priority);
    EXPECT_FALSE(capture("nonaf"));
    EXPECT_EQ(sdk.trace({"XSDK_Release"}), std::vector<std::string>{c.release}) << c.priority;
  }
  // The pictures arrive through polling.
  pump([&] { return addedFiles().size() == 3; }, 2s);
  // Each of the three captures leaves one picture, whichever call released the shutter.
  EXPECT_EQ(addedFiles().size(), 3u);
  expectCallsOnTheirThreads();
}

// The poll interval follows the session's state: 0.15 s when idle, 0.1 s after a successful
// capture and 0.03 s during live view. A failed capture does not change it.
TEST_F(FujiRequests, CaptureFailuresAndThePollInterval) {
  openWith();
  EXPECT_DOUBLE_EQ(pollInterval(), 0.15);
  // The release call itself succeeds here, but its status of 0 is reported as a focus failure.
  sdk.command("release-status 0");
  auto e = capture();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "對焦失敗");
  EXPECT_DOUBLE_EQ(pollInterval(), 0.15);
  // The status goes back to 1 so that the next failure can only come from the release call.
  sdk.command("release-status 1\nfail XSDK_Release 0x1008");  // the computer has priority since the open
  e = capture();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "快門沒按下去（SDK api=0x1009 err=0x1008（拍攝錯誤））");
  EXPECT_FALSE(capture());
  EXPECT_DOUBLE_EQ(pollInterval(), 0.1);
  EXPECT_FALSE(capture());
  EXPECT_DOUBLE_EQ(pollInterval(), 0.1);
  ASSERT_FALSE(liveView(true, root / "lv"));
  // Live view already polls faster than a capture asks for, so the capture must not slow it to 0.1
  // s. Switching live view off then goes straight to the idle 0.15 s, not back to the capture's
  // interval.
  EXPECT_FALSE(capture());
  EXPECT_DOUBLE_EQ(pollInterval(), 0.03);
  ASSERT_FALSE(liveView(false, root / "lv"));
  EXPECT_DOUBLE_EQ(pollInterval(), 0.15);
}

TEST_F(FujiRequests, DownloadMovesTheSpoolFile) {
  openWith("picture 1 DSCF0001.RAF 300\npicture 1 DSCF0001.RAF 200\npicture 7 DSCF0002.JPG 100\n");
  // The stale ones went at open; take three new ones. The first two share a name and come in one
  // pass, so within one millisecond: both must survive in the spool.
  sdk.command("picture 1 DSCF0001.RAF 300\npicture 1 DSCF0001.RAF 200\npicture 7 DSCF0002.JPG 100\n");
  pump([&] { return addedFiles().size() == 3; }, 2s);
  const auto files = addedFiles();
  ASSERT_EQ(files.size(), 3u);
  // Neither folder exists yet, so the first download has to create both.
  const fs::path out = root / "out" / "deeper";
  struct Case {
    size_t file;
    std::optional<std::string> name;
    std::string expected;
  };
  // Without a requested name the file keeps the camera's name. The second DSCF0001.RAF finds that
  // name taken by the first and becomes DSCF0001_2.RAF.
  const Case cases[] = {
      {0, std::nullopt, "DSCF0001.RAF"},
      {1, std::nullopt, "DSCF0001_2.RAF"},
      {2, "chosen.jpg", "chosen.jpg"},
  };
  for (const Case& c : cases) {
    const std::string handle = str(files[c.file], "handle");
    auto r = download(handle, out, c.name);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value(), out / c.expected);
    // The two pictures with the same name differ in size, 300 and 200 bytes, so this shows that
    // each handle led to its own file.
    EXPECT_EQ(fs::file_size(r.value()), uintmax_t(num(files[c.file], "size")));
    EXPECT_FALSE(fs::exists(handle.substr(5)));
  }
  // A second download of the same handle, other back-ends' handles, paths outside the spool.
  const std::string again = str(files[0], "handle");
  const std::string outside = "fuji:" + (root / "elsewhere.RAF").string();
  { std::ofstream(root / "elsewhere.RAF") << "x"; }
  // The path with "/../" begins with the spool folder's own name, so comparing prefixes would not
  // be enough to refuse it. All refusals share one message, whether the file is gone or was never
  // the session's.
  for (const std::string& handle : {again, std::string("canon:") + again.substr(5), std::string("ptp:1"), outside,
                                    "fuji:" + spool.string() + "/../elsewhere.RAF", std::string("fuji:relative.RAF")}) {
    auto r = download(handle, out);
    ASSERT_FALSE(r.ok()) << handle;
    EXPECT_EQ(r.error().message, "相機上找不到這張") << handle;
  }
  // Downloading moves files, so an accepted outside path would have taken this one away.
  EXPECT_TRUE(fs::exists(root / "elsewhere.RAF"));
}

TEST_F(FujiRequests, ADownloadThatCannotBeWrittenLeavesTheSpoolFile) {
  openWith();
  sdk.command("picture 7 DSCF0005.JPG 100");
  pump([&] { return !addedFiles().empty(); }, 1s);
  const std::string handle = str(addedFiles()[0], "handle");
  { std::ofstream(root / "blocker") << "x"; }
  // The target lies below a plain file, so the folder cannot be created.
  auto r = download(handle, root / "blocker" / "inside");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("存不進這個資料夾（", 0), 0u) << r.error().message;
  EXPECT_TRUE(fs::exists(handle.substr(5)));
  // The same handle works again because the spool file is given up only once a download succeeds.
  EXPECT_TRUE(download(handle, root / "ok").ok());
}

TEST_F(FujiRequests, CloseStopsLiveViewRestoresPriorityAndClosesTheHandle) {
  openWith();
  const fs::path lv = root / "lv";
  ASSERT_FALSE(liveView(true, lv));
  pump([&] { return events("frame").size() >= 2; }, 1s);
  sdk.clearLog();
  closeSession();
  // The order matters: the stop and the return of priority to 1 both need the handle that
  // XSDK_Close gives up.
  EXPECT_EQ(sdk.trace({"XSDK_SetProp", "XSDK_SetPriorityMode", "XSDK_Close"}),
            (std::vector<std::string>{"XSDK_SetProp(0x3302,0) -> 0", "XSDK_SetPriorityMode(1) -> 0",
                                      "XSDK_Close() -> 0"}));
  EXPECT_EQ(sdk.value("priority"), 1);
  EXPECT_EQ(sdk.value("open"), 0);
  const auto seq = sequence();
  ASSERT_GE(seq.size(), 2u);
  // The event must come before the reply, so a caller that has its reply has already been told of
  // the disconnection.
  EXPECT_EQ(std::vector<std::string>(seq.end() - 2, seq.end()),
            (std::vector<std::string>{"disconnected", "reply close"}));
  EXPECT_EQ(events("disconnected").size(), 1u);
  // A requested close carries no reason, which sets it apart from a lost camera, whose event says
  // "lost".
  EXPECT_EQ(events("disconnected")[0].json, (kvt::JSONObject{{"event", "disconnected"}}));
  // The frames stay; polling stops.
  EXPECT_TRUE(fs::exists(lv / "lv-1.jpg"));
  sdk.clearLog();
  // One second would hold six passes at the idle interval, so an empty log means that polling has
  // really ended.
  wait(1s);
  EXPECT_TRUE(sdk.calls().empty());
  expectCallsOnTheirThreads();
}

TEST_F(FujiRequests, ALostCameraRefusesRequestsWithoutTheClosedHandle) {
  openWith("picture 7 DSCF0001.JPG 10\n");
  sdk.command("picture 7 KEPT.JPG 10");
  pump([&] { return !addedFiles().empty(); }, 1s);
  sdk.command("unplug");
  // The loss is declared only after three seconds of failing reads, so the limit has to be longer
  // than that.
  pump([&] { return !events("disconnected").empty(); }, 5s);
  ASSERT_EQ(events("disconnected").size(), 1u);
  sdk.clearLog();
  auto c = capture();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->message, "相機已經斷線");
  EXPECT_EQ(set(kvt::kPropISO, 800.0)->message, "相機已經斷線");
  EXPECT_EQ(liveView(true, root / "lv")->message, "相機已經斷線");
  EXPECT_EQ(focus(100, std::nullopt).error().message, "相機已經斷線");
  EXPECT_EQ(props({kvt::kPropISO}).error().message, "相機已經斷線");
  // Each request is refused from the session's own state, because the loss has already closed the
  // handle.
  EXPECT_TRUE(sdk.calls().empty());
  // What was spooled before the loss can still be downloaded.
  EXPECT_TRUE(download(str(addedFiles()[0], "handle"), root / "out").ok());
}

}  // namespace
}  // namespace kvtest
