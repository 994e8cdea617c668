/*
 * Follows the requests a client makes on an open session: taking a picture, fetching it and
 * closing. A capture presses and releases the shutter; the picture then reaches the spool folder
 * on its own and is announced with a handle, which is "canon:" and the path of the spooled file.
 * Download moves that file to its destination, so a handle works only once. Closing undoes live
 * view, handlers and session in a fixed order and waits for a transfer still under way.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "CanonFixture.hpp"

using namespace kvtest;

class CanonRequests : public CanonFixture {
 public:
  // Captures one picture and answers its handle.
  std::string shoot() {
    // Capture answers before the picture has arrived, so the count from before is needed to know
    // when the new fileAdded line is there.
    const size_t before = eventCount("fileAdded");
    EXPECT_EQ(capture(), std::nullopt);
    EXPECT_TRUE(pump([&] { return eventCount("fileAdded") == before + 1; }));
    const auto added = events("fileAdded");
    return added.empty() ? std::string() : str(*added.back().json.at("file").object(), "handle");
  }
};

TEST_F(CanonRequests, ShutterModes) {
  // Only the exact lower-case "nonaf" presses without autofocus; any other text, even an empty
  // one, counts as auto.
  const struct {
    const char* mode;
    const char* press;
  } cases[] = {
      {"nonaf", "EdsSendCommand(camera#,0x4,0x10003) -> 0x0"},
      {"auto", "EdsSendCommand(camera#,0x4,0x3) -> 0x0"},
      {"NONAF", "EdsSendCommand(camera#,0x4,0x3) -> 0x0"},
      {"", "EdsSendCommand(camera#,0x4,0x3) -> 0x0"},
  };
  openWith("");
  for (const auto& c : cases) {
    sdk.clearLog();
    EXPECT_EQ(capture(c.mode), std::nullopt) << c.mode;
    EXPECT_EQ(sdk.trace({"EdsSendCommand"}),
              (std::vector<std::string>{c.press, "EdsSendCommand(camera#,0x4,0x0) -> 0x0"}))
        << c.mode;
  }
}

TEST_F(CanonRequests, ShutterFailuresAndBusyRetries) {
  // A busy camera is asked again every 0.2 s, up to ten presses. Three refusals make 4 presses and
  // 3 waits, 0.6 s; giving up takes 10 presses and 9 waits, 1.8 s. Other errors are final at the
  // first press.
  const struct {
    const char* name;
    const char* faults;
    const char* want;  // null: success
    size_t presses;
    double seconds;
  } cases[] = {
      {"busy three times", "fail EdsSendCommand/0x4/0x3 0x81 3\n", nullptr, 4, 0.6},
      {"always busy", "fail EdsSendCommand/0x4/0x3 0x81 always\n", "快門沒按下去（EDSDK 0x0081（相機忙））", 10, 1.8},
      {"autofocus failed", "fail EdsSendCommand/0x4/0x3 0x8d01\n", "對焦失敗", 1, 0},
      {"no card", "fail EdsSendCommand/0x4/0x3 0x8d06\n", "快門沒按下去（EDSDK 0x8d06（沒有記憶卡））", 1, 0},
  };
  for (const auto& c : cases) {
    openWith(c.faults);
    sdk.clearLog();
    const auto asked = main.now();
    const auto error = capture();
    if (c.want) {
      ASSERT_TRUE(error.has_value()) << c.name;
      EXPECT_EQ(error->message, c.want) << c.name;
    } else {
      EXPECT_EQ(error, std::nullopt) << c.name;
    }
    EXPECT_NEAR(seconds(main.now()) - seconds(asked), c.seconds, 0.05) << c.name;
    // Every press is followed by a release.
    const auto commands = sdk.trace({"EdsSendCommand"});
    // A refused press is released as well, so there are two commands for each try.
    ASSERT_EQ(commands.size(), 2 * c.presses) << c.name;
    for (size_t i = 1; i < commands.size(); i += 2)
      EXPECT_EQ(commands[i], "EdsSendCommand(camera#,0x4,0x0) -> 0x0") << c.name;
    closeSession();
    idle();
    // The next round opens a session of its own; after the last one the pointer stays empty and
    // TearDown has nothing to close.
    session.reset();
  }
}

TEST_F(CanonRequests, DownloadMovesTheSpooledFileUnderAFreeName) {
  openWith("picture IMG_0001.CR3 64\npicture IMG_0001.CR3 65\n");
  const fs::path out = root / "out";
  fs::create_directories(out);
  // Occupies the picture's name, so the download has to step aside to IMG_0001_2.CR3 and leave
  // this file as it is.
  std::ofstream(out / "IMG_0001.CR3") << "already here";
  const std::string first = shoot();
  auto r = download(first, out);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), out / "IMG_0001_2.CR3");
  EXPECT_EQ(fs::file_size(r.value()), 64u);
  // Cutting the six characters of "canon:" leaves the path in the spool.
  EXPECT_FALSE(fs::exists(first.substr(6)));
  {
    std::ifstream in(out / "IMG_0001.CR3");
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "already here");
  }
  // A second download of the same handle finds nothing; a name of the request's own is used.
  EXPECT_EQ(download(first, out).error().message, "相機上找不到這張");
  const std::string second = shoot();
  // Neither folder exists yet; the download makes both.
  r = download(second, out / "new" / "folder", std::string("roll-12.CR3"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), out / "new" / "folder" / "roll-12.CR3");
  EXPECT_EQ(fs::file_size(r.value()), 65u);
}

TEST_F(CanonRequests, DownloadRefusesHandlesOutsideTheSpoolAtOnce) {
  openWith("");
  std::ofstream(root / "secret.txt") << "not a picture";
  // A handle must name a file directly in the spool. Refused are another prefix, a path elsewhere,
  // one that climbs out with "..", the spool folder itself and a path in a subfolder.
  const std::string handles[] = {
      "ptp:1",
      "canon:" + (root / "secret.txt").string(),
      "canon:" + (spool / ".." / "secret.txt").string(),
      "canon:" + spool.string(),
      "canon:" + (spool / "sub" / "x.CR3").string(),
  };
  for (const std::string& h : handles) {
    std::optional<kvt::Result<fs::path>> result;
    session->download(h, root / "out", std::nullopt, [&](kvt::Result<fs::path> r) { result = std::move(r); });
    ASSERT_TRUE(result.has_value()) << h;  // answered before the call returns
    EXPECT_EQ(result->error().message, "相機上找不到這張") << h;
  }
  EXPECT_TRUE(fs::exists(root / "secret.txt"));
}

TEST_F(CanonRequests, DownloadIntoAFolderThatCannotBeMade) {
  openWith("");
  const std::string handle = shoot();
  // A plain file stands where a folder is needed, so making "sub" below it fails.
  std::ofstream(root / "file") << "x";
  auto r = download(handle, root / "file" / "sub");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "存不進這個資料夾（Not a directory）");
  // The picture stays in the spool, so the download can be asked again.
  EXPECT_TRUE(fs::exists(handle.substr(6)));
  EXPECT_TRUE(download(handle, root / "ok").ok());
}

TEST_F(CanonRequests, DownloadAcrossFileSystems) {
  struct stat a {}, b {};
  // A rename cannot cross file systems, so the move has to copy and then delete. With both folders
  // on one device the test would show nothing and is skipped.
  if (::stat("/dev/shm", &b) != 0 || ::stat(root.c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  openWith("picture CROSS.CR3 5000\n");
  const std::string handle = shoot();
  const fs::path out = fs::path("/dev/shm") / ("kvt-canon-" + std::to_string(::getpid()));
  auto r = download(handle, out);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(fs::file_size(r.value()), 5000u);
  EXPECT_FALSE(fs::exists(handle.substr(6)));
  // Nothing half-written is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
  // Lies outside the fixture's root, so TearDown would not remove it.
  fs::remove_all(out);
}

TEST_F(CanonRequests, CloseTurnsLiveViewOffAndSaysDisconnectedBeforeAnswering) {
  // The camera starts with 0x5. Live view adds the computer's bit 0x2, which makes 0x7, and
  // closing must take away just that bit.
  openWith("prop 0x500 0x5\n");
  ASSERT_EQ(liveView(true, root / "lv"), std::nullopt);
  EXPECT_EQ(sdk.prop("usb:001", 0x500), 0x7u);
  idle();
  sdk.clearLog();
  bool closed = false;
  size_t linesWhenClosed = 0;
  session->close([&] {
    closed = true;
    // Counted inside the callback: a disconnected line written only after the answer would leave
    // this at 0.
    linesWhenClosed = eventCount("disconnected");
  });
  ASSERT_TRUE(pump([&] { return closed; }));
  closedByTest = true;
  EXPECT_EQ(linesWhenClosed, 1u);
  EXPECT_EQ(events("disconnected")[0].text, R"({"event":"disconnected"})");
  EXPECT_EQ(sdk.prop("usb:001", 0x500), 0x5u);  // only the computer's bit cleared
  idle();
  // Live view goes off while the session is still open, the handlers are removed before it closes,
  // and the camera is released last. The prefix "EdsRelease(camera" leaves out the releases of
  // frames and streams.
  EXPECT_EQ(sdk.trace({"EdsGetPropertyData", "EdsSetPropertyData", "EdsSet", "EdsClose", "EdsRelease(camera"}),
            (std::vector<std::string>{
                "EdsGetPropertyData(camera#,0x500,0,4) = 0x7 -> 0x0",
                "EdsSetPropertyData(camera#,0x500,0,4,0x5) -> 0x0",
                "EdsSetObjectEventHandler(camera#,0x200,null) -> 0x0",
                "EdsSetPropertyEventHandler(camera#,0x100,null) -> 0x0",
                "EdsSetCameraStateEventHandler(camera#,0x300,null) -> 0x0",
                "EdsCloseSession(camera#) -> 0x0",
                "EdsRelease(camera#) -> 0x0",
            }));
  EXPECT_EQ(sdk.liveRefs(), 0);
  expectCallsOnTheirThreads();
}

TEST_F(CanonRequests, CloseWaitsForATransferThatIsBackingOff) {
  // The transfer is refused as busy twice, so close is asked while the picture is still on the
  // camera.
  openWith("picture SLOW.CR3 10\nfail EdsDownload 0x81 2\n");
  EXPECT_EQ(capture(), std::nullopt);
  bool closed = false;
  session->close([&] { closed = true; });
  ASSERT_TRUE(pump([&] { return closed; }));
  closedByTest = true;
  const auto all = events();
  ASSERT_GE(all.size(), 2u);
  // The picture must be announced before the session says goodbye, so the last two lines are
  // looked at in order.
  EXPECT_EQ(str(all[all.size() - 2].json, "event"), "fileAdded");
  EXPECT_EQ(str(all.back().json, "event"), "disconnected");
}
