/*
 * Follows pictures from the fake camera through the download into the spool folder and on to the
 * event that announces them. A test opens a session on a scenario, triggers a picture by a capture
 * or a fired event, and pumps the main loop until the expected event is there. It then compares
 * the events sent, the SDK calls logged and often the references still held. Waiting times are
 * measured on the fixture's own clock. The last test calls the spool's naming functions directly,
 * without a session.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "CanonFixture.hpp"
#include "tether/vendors/canon/CanonSpool.hpp"

using namespace kvtest;

namespace {

// The bytes the fake camera sends for a picture.
std::string pictureBytes(const std::string& name, size_t size) {
  std::string b(size, 0);
  const std::string head = "FAKE:" + name + "\n";
  // The letters follow the position in the whole file, not the end of the head.
  // "FAKE:IMG_0001.CR3" with its newline is 18 bytes, so byte 18 is 's'. A size below the length
  // of the head cuts the head.
  for (size_t i = 0; i < size; ++i) b[i] = i < head.size() ? head[i] : char('a' + i % 26);
  return b;
}

// Meant for fileAdded events: at() throws when the line has no "file". The result is a copy and
// may outlive the line.
kvt::JSONObject fileOf(const Line& l) { return *l.json.at("file").object(); }

}  // namespace

class CanonTransfer : public CanonFixture {};

TEST_F(CanonTransfer, ACaptureArrivesInTheSpoolAndIsAnnounced) {
  openWith("picture IMG_0001.CR3 3000\n");
  EXPECT_EQ(capture(), std::nullopt);
  ASSERT_TRUE(pump([&] { return eventCount("fileAdded") == 1; }));
  const kvt::JSONObject file = fileOf(events("fileAdded")[0]);
  EXPECT_EQ(str(file, "name"), "IMG_0001.CR3");
  EXPECT_EQ(str(file, "mime"), "image/x-canon-cr3");
  EXPECT_EQ(*file.at("size").number(), 3000);
  const std::string handle = str(file, "handle");
  // Asserted rather than expected, because the next line cuts off the six characters of "canon:"
  // unseen.
  ASSERT_EQ(handle.rfind("canon:" + spool.string() + "/", 0), 0u) << handle;
  const fs::path spooled = handle.substr(6);
  EXPECT_TRUE(std::regex_match(spooled.filename().string(), std::regex("[0-9]{13}-IMG_0001\\.CR3")));
  EXPECT_EQ(readFile(spooled), pictureBytes("IMG_0001.CR3", 3000));
  // The names given to trace are prefixes, so "EdsDownload" also picks up EdsDownloadComplete and
  // would show a cancel. Completion must be reported only after the data has come.
  EXPECT_EQ(sdk.trace({"EdsDownload", "EdsGetDirectoryItemInfo"}),
            (std::vector<std::string>{"EdsGetDirectoryItemInfo(item#) = \"IMG_0001.CR3\" 3000 -> 0x0",
                                      "EdsDownload(item#,3000,stream#) -> 0x0", "EdsDownloadComplete(item#) -> 0x0"}));
  // An open session holds references of its own, so the count can reach 0 only after closing.
  closeSession();
  EXPECT_EQ(sdk.liveRefs(), 0);
  expectCallsOnTheirThreads();
}

TEST_F(CanonTransfer, NamesAndTheirTypes) {
  const struct {
    const char* name;
    std::optional<std::string> mime;
  } cases[] = {
      {"IMG_0002.JPG", "image/jpeg"}, {"A.jpeg", "image/jpeg"}, {"B.CR2", "image/x-canon-cr2"},
      {"C.HIF", "image/heif"},        {"D.heic", "image/heif"}, {"E.TIF", std::nullopt},
      {"noextension", std::nullopt},
  };
  // Upper and lower case endings are both recognised. An unknown ending or none gives no type at
  // all, not a general one.
  for (const auto& c : cases) EXPECT_EQ(kvt::canon::canonMimeType(c.name), c.mime) << c.name;

  // A picture without a name is called after the local time and taken for a CR3.
  openWith("picture \"\" 100\n");
  capture();
  ASSERT_TRUE(pump([&] { return eventCount("fileAdded") == 1; }));
  const kvt::JSONObject file = fileOf(events("fileAdded")[0]);
  EXPECT_TRUE(std::regex_match(str(file, "name"), std::regex("IMG_[0-9]{8}_[0-9]{6}_[0-9]{3}\\.CR3"))) << str(file, "name");
  EXPECT_EQ(str(file, "mime"), "image/x-canon-cr3");
  // Skips the 13 digits and the dash of the spool's prefix, so the name on disk has to be the same
  // made-up name that was announced.
  EXPECT_EQ(fs::path(str(file, "handle").substr(6)).filename().string().substr(14), str(file, "name"));
  EXPECT_EQ(*file.at("mime").string(), "image/x-canon-cr3");
}

// Two failures delay the picture by 1.5 s; a third adds another 1.5 s and then the error is sent,
// with no fourth try. Failures around the memory stream are not retried: no retry is logged and
// the error comes without delay. The error reported is the last one, 0xa102 in the second case.
TEST_F(CanonTransfer, DownloadRetriesBackOffAndGiveUp) {
  const struct {
    const char* name;
    std::string faults;
    size_t wantLogLines;
    double wantSeconds;  // from the capture's answer to the picture's event
    const char* wantEvent;
    const char* wantMessage;
  } cases[] = {
      {"twice, then good", "fail EdsDownload 0x81 2\n", 2, 1.5, "fileAdded", nullptr},
      {"three times", "fail EdsDownload 0x81 2\nfail EdsDownload 0xa102 1\n", 3, 3.0, "fileError",
       "照片從相機傳不過來（EDSDK 0xa102（還沒準備好））"},
      {"no memory stream", "fail EdsCreateMemoryStream 0x60\n", 0, 0, "fileError",
       "照片從相機傳不過來（EDSDK 0x0060（記憶體不足））"},
      {"an empty picture", "fail EdsGetPointer 0x2\n", 0, 0, "fileError", "照片從相機傳不過來（EDSDK 0x0002（SDK 內部錯誤））"},
  };
  for (const auto& c : cases) {
    // All cases share one fixture, so the lines of the previous case must go, and the session is
    // dropped at the end of the loop before the next one opens.
    lines.clear();
    openWith("picture IMG_0009.CR3 500\n" + c.faults);
    testing::internal::CaptureStderr();
    capture();
    const auto answered = main.now();
    ASSERT_TRUE(pump([&] { return eventCount(c.wantEvent) == 1; })) << c.name;
    idle();
    const std::string log = testing::internal::GetCapturedStderr();
    const Line event = events(c.wantEvent)[0];
    EXPECT_NEAR(std::chrono::duration<double>(event.at - answered).count(), c.wantSeconds, 0.05) << c.name;
    size_t tries = 0;
    // Moving on by one byte keeps find from stopping at the same match for ever.
    for (size_t at = 0; (at = log.find("canon: 下載第 ", at)) != std::string::npos; ++at) ++tries;
    EXPECT_EQ(tries, c.wantLogLines) << c.name << "\n" << log;
    if (c.wantMessage) {
      EXPECT_EQ(str(event.json, "message"), c.wantMessage) << c.name;
      EXPECT_EQ(str(event.json, "name"), "IMG_0009.CR3") << c.name;
      // A picture that is given up must be cancelled at the camera, and just once.
      EXPECT_EQ(sdk.trace({"EdsDownloadCancel"}).size(), 1u) << c.name;
    }
    EXPECT_EQ(eventCount("disconnected"), 0u) << c.name;
    closeSession();
    EXPECT_EQ(sdk.liveRefs(), 0) << c.name;
    session.reset();
  }
}

TEST_F(CanonTransfer, ALostConnectionDuringADownloadEndsTheSessionOnce) {
  // Live view breaks on the same lost connection; the session is still lost only once.
  openWith("fail EdsDownload 0xc1\non EdsDownload fail EdsDownloadEvfImage 0xc1 always\n");
  // Live view runs first so that two activities meet the lost connection: the failing download
  // makes the next frame request fail with 0xc1 as well.
  ASSERT_EQ(liveView(true, root / "lv"), std::nullopt);
  testing::internal::CaptureStderr();
  sdk.fire("picture IMG_0003.CR3 100");
  const auto fired = main.now();
  ASSERT_TRUE(pump([&] { return eventCount("disconnected") == 1; }));
  // Gives the second failure time to surface; counting right after the first event could miss a
  // duplicate.
  idle();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(eventCount("disconnected"), 1u);
  const auto all = events();
  // No back-off: the error comes at once, then the loss.
  const auto error = events("fileError");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_LT(std::chrono::duration<double>(error[0].at - fired).count(), 0.1);
  EXPECT_EQ(str(error[0].json, "message"), "照片從相機傳不過來（EDSDK 0x00c1（連線中斷））");
  EXPECT_EQ(events("disconnected")[0].text, R"({"event":"disconnected","reason":"lost"})");
  EXPECT_NE(log.find("canon: 連線中斷，當成斷線"), std::string::npos);
  EXPECT_EQ(sdk.liveRefs(), 0);

  // Requests that still reach the lost session fail or answer without touching the camera.
  sdk.clearLog();
  EXPECT_EQ(capture()->message, "快門沒按下去（EDSDK 0x2003（還沒開連線））");
  bool closed = false;
  session->close([&] { closed = true; });
  ASSERT_TRUE(pump([&] { return closed; }));
  closedByTest = true;
  EXPECT_EQ(eventCount("disconnected"), 1u);
  // "Eds" is the start of every SDK function's name, so an empty trace means that neither the
  // capture nor the close reached the SDK.
  EXPECT_EQ(sdk.trace({"Eds"}), std::vector<std::string>{});
}

TEST_F(CanonTransfer, UnreadableItemInformationIsOnlyLogged) {
  openWith("picture IMG_0004.CR3 100\nfail EdsGetDirectoryItemInfo 0x2\n");
  testing::internal::CaptureStderr();
  capture();
  idle();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("canon: 讀不到檔案資訊\n"), std::string::npos);
  EXPECT_EQ(eventCount("fileAdded") + eventCount("fileError"), 0u);
  // Even when nothing is known about the item, it has to be cancelled at the camera and its
  // reference released.
  EXPECT_EQ(sdk.trace({"EdsDownloadCancel", "EdsRelease(item"}),
            (std::vector<std::string>{"EdsDownloadCancel(item#) -> 0x0", "EdsRelease(item#) -> 0x0"}));
}

// The spool is a file instead of a folder until "space returns".
TEST_F(CanonTransfer, PicturesThatCannotBeSpooledWaitAndAreTriedAgain) {
  openWith("picture P1.CR3 100\npicture P2.CR3 100\npicture P3.CR3 100\npicture P4.CR3 100\n");
  fs::remove_all(spool);
  // With a plain file at this path no file can be created beneath it, so every write to the spool
  // fails.
  std::ofstream(spool) << "in the way";
  testing::internal::CaptureStderr();
  capture();  // P1 fails once: only logged
  idle();
  EXPECT_EQ(eventCount("fileError"), 0u);
  // Waiting pictures are tried at the start of a capture and again before a new picture is written:
  // P1 fails a second and a third time (reported, once), P2 once.
  capture();
  idle();
  ASSERT_EQ(eventCount("fileError"), 1u);
  EXPECT_EQ(events("fileError")[0].text, R"({"event":"fileError","message":"系統磁碟滿了，照片存不進暫存","name":"P1.CR3"})");
  // P2 has failed once so far. The try at the start of this capture is its second failure and the
  // one before P3 is written its third, which is reported. P3 itself fails for the first time and
  // stays silent.
  capture();  // P1 is not reported again; P2's third failure is
  idle();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(eventCount("fileError"), 2u);
  EXPECT_EQ(str(events("fileError")[1].json, "name"), "P2.CR3");
  EXPECT_NE(log.find("canon: 寫暫存失敗 "), std::string::npos);
  EXPECT_EQ(eventCount("fileAdded"), 0u);

  // Space returns: the next capture writes the waiting pictures, oldest first, then its own.
  fs::remove(spool);
  fs::create_directories(spool);
  capture();
  // P1 and P2 arrive as well, so a picture reported as failed is still kept and tried again.
  ASSERT_TRUE(pump([&] { return eventCount("fileAdded") == 4; }));
  std::vector<std::string> names;
  for (const Line& l : events("fileAdded")) names.push_back(str(fileOf(l), "name"));
  EXPECT_EQ(names, (std::vector<std::string>{"P1.CR3", "P2.CR3", "P3.CR3", "P4.CR3"}));
  EXPECT_EQ(eventCount("fileError"), 2u);
}

TEST_F(CanonTransfer, CameraNamesStayInsideTheSpoolAndNeverCollide) {
  openWith("");
  sdk.fire("picture ../../escape.CR3 10");
  sdk.fire("picture SAME.JPG 10");
  // Three pictures of one name in quick succession, which may well fall on the same time prefix;
  // the handles must differ all the same.
  sdk.fire("picture SAME.JPG 11");
  sdk.fire("picture SAME.JPG 12");
  ASSERT_TRUE(pump([&] { return eventCount("fileAdded") == 4; }));
  std::set<std::string> handles;
  for (const Line& l : events("fileAdded")) {
    const std::string handle = str(fileOf(l), "handle");
    handles.insert(handle);
    const fs::path file = handle.substr(6);
    EXPECT_EQ(file.parent_path(), spool) << handle;
    EXPECT_TRUE(fs::is_regular_file(file)) << handle;
  }
  EXPECT_EQ(handles.size(), 4u);
  // The name is announced just as the camera gave it; only the name of the file on disk is
  // changed.
  EXPECT_EQ(str(fileOf(events("fileAdded")[0]), "name"), "../../escape.CR3");
  EXPECT_FALSE(fs::exists(root / "escape.CR3"));
  // Exactly four entries, so no partial or helper files stay behind in the spool.
  EXPECT_EQ(std::distance(fs::directory_iterator(spool), fs::directory_iterator()), 4);
}

TEST_F(CanonTransfer, EventsAfterCloseAreGivenBack) {
  openWith("");
  bool closed = false;
  session->close([&] { closed = true; });
  // Fired after close was asked for but before it is confirmed, so the picture meets a session
  // that is shutting down.
  sdk.fire("picture LATE.CR3 10");
  ASSERT_TRUE(pump([&] { return closed; }));
  closedByTest = true;
  idle();
  EXPECT_EQ(eventCount("fileAdded"), 0u);
  // The prefix also covers complete and cancel, so the late item is not answered to the camera in
  // any way; its reference is simply released.
  EXPECT_EQ(sdk.trace({"EdsDownload"}), std::vector<std::string>{});
  EXPECT_EQ(sdk.liveRefs(), 0);
  expectCallsOnTheirThreads();
}

TEST_F(CanonTransfer, CameraStateEvents) {
  openWith("");
  testing::internal::CaptureStderr();
  sdk.fire("state 0x306 4097");
  sdk.fire("state 0x303");
  sdk.fire("state 0x999");
  idle();
  // The three events together cause one command, the same 0x1 that the keep-alive sends in the
  // test below. None of them ends the session; only the unplugging does.
  EXPECT_EQ(sdk.trace({"EdsSendCommand"}), std::vector<std::string>{"EdsSendCommand(camera#,0x1,0x0) -> 0x0"});
  EXPECT_EQ(eventCount("disconnected"), 0u);
  sdk.fire("unplug");
  ASSERT_TRUE(pump([&] { return eventCount("disconnected") == 1; }));
  idle();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("canon: 相機回報內部錯誤 4097\n"), std::string::npos);
  EXPECT_NE(log.find("canon: 相機關機或線被拔掉，當成斷線\n"), std::string::npos);
  EXPECT_EQ(events("disconnected")[0].text, R"({"event":"disconnected","reason":"lost"})");
  EXPECT_EQ(sdk.liveRefs(), 0);
  expectCallsOnTheirThreads();
}

TEST_F(CanonTransfer, KeepAliveEveryFourMinutesUntilClosed) {
  openWith("");
  settle();
  // Cleared after settling, so that commands sent while opening do not count.
  sdk.clearLog();
  main.advance(239s);
  settle();
  // One second short of 240 nothing may be sent; the next second brings the first command and
  // another 240 the second.
  EXPECT_EQ(sdk.trace({"EdsSendCommand"}).size(), 0u);
  main.advance(1s);
  settle();
  EXPECT_EQ(sdk.trace({"EdsSendCommand"}), std::vector<std::string>{"EdsSendCommand(camera#,0x1,0x0) -> 0x0"});
  main.advance(240s);
  settle();
  EXPECT_EQ(sdk.trace({"EdsSendCommand"}).size(), 2u);
  closeSession();
  // Two full intervals after closing, in which a timer left running would have sent two more
  // commands.
  main.advance(480s);
  settle();
  EXPECT_EQ(sdk.trace({"EdsSendCommand"}).size(), 2u);
}

TEST(CanonSpool, NamesAndHandles) {
  using namespace kvt::canon;
  const struct {
    const char* spoolName;
    const char* cameraName;
  } names[] = {
      {"1798304950274-IMG_0001.CR3", "IMG_0001.CR3"},
      {"17-123-IMG.CR3", "123-IMG.CR3"},  // only the spool's own prefix goes
      {"IMG_0001.CR3", "IMG_0001.CR3"},
      {"-IMG.CR3", "-IMG.CR3"},
      {"123", "123"},
  };
  // The prefix is one or more digits and a dash. "17-123-IMG.CR3" loses only "17-", while a name
  // that starts with the dash or has no dash stays whole.
  for (const auto& n : names) EXPECT_EQ(cameraNameOfSpoolFile(n.spoolName), n.cameraName) << n.spoolName;

  // The process number keeps test programs that run at the same time out of each other's folder.
  const fs::path spool = fs::temp_directory_path() / ("kvt-spool-" + std::to_string(::getpid()));
  fs::create_directories(spool);
  std::ofstream(spool / "1000-A.CR3") << "taken";
  std::ofstream(spool / "1001-A.CR3") << "taken";
  // The number is raised until the name is free: 1000 and 1001 are taken, so 1002 is used.
  EXPECT_EQ(kvt::spoolPathFor(spool, "A.CR3", 1000), spool / "1002-A.CR3");
  // The slash becomes an underscore and the dots stay. Number 1000 is free here, because the whole
  // file name has to match for it to count as taken.
  EXPECT_EQ(kvt::spoolPathFor(spool, "../A.CR3", 1000), spool / "1000-.._A.CR3");
  // A name the file system cannot look up is given back at once (its write reports why).
  const std::string tooLong(300, 'a');
  EXPECT_EQ(kvt::spoolPathFor(spool, tooLong, 1000), spool / ("1000-" + tooLong));
  EXPECT_EQ(spoolFileOfHandle("canon:" + (spool / "1000-A.CR3").string(), spool), spool / "1000-A.CR3");
  // Handle and spool path are both normalised before they are compared, so "." parts, a trailing
  // slash or a detour through "x/.." still lead to the same file.
  EXPECT_EQ(spoolFileOfHandle("canon:" + (spool / "." / "1000-A.CR3").string(), spool / ""), spool / "1000-A.CR3");
  EXPECT_EQ(spoolFileOfHandle("canon:" + (spool / "x" / ".." / "1000-A.CR3").string(), spool), spool / "1000-A.CR3");
  // A path that leaves the spool once it is normalised gives no file, and neither does a handle
  // with another driver's prefix.
  EXPECT_EQ(spoolFileOfHandle("canon:" + (spool / "..").string(), spool), std::nullopt);
  EXPECT_EQ(spoolFileOfHandle("fuji:" + (spool / "1000-A.CR3").string(), spool), std::nullopt);
  fs::remove_all(spool);
}
