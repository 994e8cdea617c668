// The poll pass: pictures from the camera's buffer into the spool, names, read retries, the spool
// on a full disk, and the loss rule.
#include <regex>

#include "FujiFixture.hpp"

namespace kvtest {
namespace {

using FujiPoll = FujiFixture;

TEST_F(FujiPoll, APassTakesThreeImagesAndSpoolsEachWithItsHandle) {
  openWith();
  sdk.clearLog();
  sdk.command("picture 7 EMPTY.JPG 0\npicture 7 DSCF0001.JPG 3000\npicture 1 DSCF0002.RAF 5000\npicture 7 DSCF0003.JPG 10\n");
  // One pass: the empty entry is dropped and uses up one of the three, two pictures are spooled.
  pump([&] { return !addedFiles().empty(); });
  settle();
  ASSERT_EQ(addedFiles().size(), 2u);
  EXPECT_EQ(sdk.value("buffer"), 1);
  pump([&] { return addedFiles().size() == 3; }, 1s);
  const auto files = addedFiles();
  ASSERT_EQ(files.size(), 3u);
  const std::string names[] = {"DSCF0001.JPG", "DSCF0002.RAF", "DSCF0003.JPG"};
  const std::string mimes[] = {"image/jpeg", "image/x-fuji-raf", "image/jpeg"};
  const size_t sizes[] = {3000, 5000, 10};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(str(files[i], "name"), names[i]);
    EXPECT_EQ(str(files[i], "mime"), mimes[i]);
    EXPECT_EQ(num(files[i], "size"), double(sizes[i]));
    const std::string handle = str(files[i], "handle");
    ASSERT_EQ(handle.rfind("fuji:", 0), 0u);
    const fs::path path = handle.substr(5);
    EXPECT_EQ(path.parent_path(), spool);
    EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("[0-9]{13}-" + names[i]))) << path;
    EXPECT_EQ(readFile(path), pictureBytes(names[i], sizes[i]));
  }
  // Nothing deletes a picture after a good read: the read itself takes it out.
  EXPECT_EQ(sdk.trace({"XSDK_DeleteImage"}), std::vector<std::string>{"XSDK_DeleteImage() -> 0"});
  expectCallsOnTheirThreads();
}

TEST_F(FujiPoll, PictureNames) {
  openWith();
  struct Case {
    std::string statement, name;
    std::optional<std::string> mime;
  };
  const Case cases[] = {
      {"picture 1 dscf0001.raf 10", "dscf0001.raf", "image/x-fuji-raf"},
      {"picture 18 DSCF0002 10", "DSCF0002.HEIC", "image/heif"},
      {"picture 7 DSCF0003.JPG 10", "DSCF0003.JPG", "image/jpeg"},
      {"picture 9 \"\" 10", "DSCF_\\d{8}_\\d{6}_\\d{3}\\.bin", std::nullopt},
      {"picture 1 \"\" 10", "DSCF_\\d{8}_\\d{6}_\\d{3}\\.RAF", "image/x-fuji-raf"},
      // A name from the camera never leads out of the spool folder.
      {"picture 7 ../../evil.JPG 10", ".._.._evil.JPG", "image/jpeg"},
  };
  for (const Case& c : cases) {
    const size_t before = addedFiles().size();
    sdk.command(c.statement);
    ASSERT_TRUE(pump([&] { return addedFiles().size() > before; }, 1s)) << c.statement;
    const kvt::JSONObject f = addedFiles().back();
    EXPECT_TRUE(std::regex_match(str(f, "name"), std::regex(c.name))) << str(f, "name");
    EXPECT_EQ(f.at("mime"), c.mime ? kvt::JSONValue(*c.mime) : kvt::JSONValue());
    EXPECT_EQ(fs::path(str(f, "handle").substr(5)).parent_path(), spool);
  }
}

TEST_F(FujiPoll, AnUnreadablePictureIsRetriedAndReportedOnceAtTheFifthFailure) {
  StderrCapture err;
  openWith();
  sdk.command("fail XSDK_ReadImage 0x2002 always\npicture 1 DSCF0009.RAF 100\npicture 7 BEHIND.JPG 10\n");
  const auto first = main.now();  // the first failure comes with the next pass, within 0.15 s
  pump([&] { return !events("fileError").empty(); }, 10s);
  ASSERT_EQ(events("fileError").size(), 1u);
  const Line report = events("fileError")[0];
  EXPECT_EQ(str(report.json, "message"), "照片讀不出來，留在相機裡沒有刪（SDK api=0x100c err=0x2002（逾時））");
  EXPECT_EQ(str(report.json, "name"), "DSCF0009.RAF");
  // Tries after 0.5, 1, 1.5 and 2 s: the fifth comes 5 s after the first.
  const double at = std::chrono::duration<double>(report.at - first).count();
  EXPECT_GE(at, 5.0);
  EXPECT_LT(at, 5.8);
  // Then every 5 s, without a second report; nothing behind it is read, nothing deleted.
  wait(11s);
  EXPECT_EQ(sdk.trace({"XSDK_ReadImage("}).size(), 7u);
  EXPECT_EQ(events("fileError").size(), 1u);
  EXPECT_TRUE(addedFiles().empty());
  EXPECT_EQ(sdk.value("buffer"), 2);
  EXPECT_TRUE(sdk.trace({"XSDK_DeleteImage"}).empty());
  EXPECT_NE(err.text().find("fuji: ReadImage 失敗 SDK api=0x100c err=0x2002（逾時）\n"), std::string::npos);
}

TEST_F(FujiPoll, APictureThatReadsAtLastArrivesWithThoseBehindIt) {
  openWith();
  sdk.command("fail XSDK_ReadImage 0x2002 2\npicture 1 DSCF0009.RAF 100\npicture 7 BEHIND.JPG 10\n");
  pump([&] { return addedFiles().size() == 2; }, 5s);
  ASSERT_EQ(addedFiles().size(), 2u);
  EXPECT_EQ(str(addedFiles()[0], "name"), "DSCF0009.RAF");
  EXPECT_EQ(str(addedFiles()[1], "name"), "BEHIND.JPG");
  // Two failures, 0.5 s and then 1 s apart: the picture is read after about 1.5 s.
  EXPECT_NEAR(seconds(events("fileAdded")[0].at) - seconds(events("connected")[0].at), 1.8, 0.35);
  EXPECT_TRUE(events("fileError").empty());
}

// The time of the first failed buffer read.
std::optional<kvt::loop::TimePoint> noteFirstError(const FakeSdk& sdk, kvt::loop::MainQueue& main,
                                                   std::optional<kvt::loop::TimePoint>& first) {
  if (!first)
    for (const LoggedCall& c : sdk.calls())
      if (c.call.rfind("XSDK_ReadImageInfo", 0) == 0 && c.call.find("-> -1") != std::string::npos) first = main.now();
  return first;
}

TEST_F(FujiPoll, LossAfterThreeSecondsOfLossTypeErrors) {
  // Passes come every 0.15 s: 20 failures span 2.85 s, 21 span 3 s.
  struct Case {
    std::string fault;
    bool lost;
  };
  const Case cases[] = {
      {"fail XSDK_ReadImageInfo 0x2001 20", false},
      {"fail XSDK_ReadImageInfo 0x2001 21", true},
      {"fail XSDK_ReadImageInfo 0x1010 21", true},
      {"fail XSDK_ReadImageInfo 0x1003 21", true},
      {"fail XSDK_ReadImageInfo 0x1006 always", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    sdk.reset();
    sdk.clearLog();
    lines.clear();
    openWith();
    StderrCapture err;
    sdk.command(c.fault);
    std::optional<kvt::loop::TimePoint> firstError;
    pump([&] { return noteFirstError(sdk, main, firstError) && !events("disconnected").empty(); }, 5s);
    const auto lost = events("disconnected");
    if (!c.lost) {
      EXPECT_TRUE(lost.empty());
      closeSession();
      continue;
    }
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].json, (kvt::JSONObject{{"event", "disconnected"}, {"reason", "lost"}}));
    ASSERT_TRUE(firstError);
    EXPECT_NEAR(std::chrono::duration<double>(lost[0].at - *firstError).count(), 3.0, 0.02);
    EXPECT_NE(err.text().find("fuji: 相機 3 秒沒回應（err=0x"), std::string::npos);
    EXPECT_TRUE(fuji().released());
    EXPECT_EQ(sdk.value("open"), 0);
    // Polling stops, and a later close makes no call and sends nothing more.
    sdk.clearLog();
    wait(1s);
    closeSession();
    EXPECT_TRUE(sdk.calls().empty());
    EXPECT_EQ(events("disconnected").size(), 1u);
  }
}

TEST_F(FujiPoll, AGoodReadOrAnotherErrorStartsTheLossClockAnew) {
  openWith();
  // 10 loss-type errors, another kind, 15 more: 26 passes, no run of 3 s.
  sdk.command("fail XSDK_ReadImageInfo 0x2001 10\nfail XSDK_ReadImageInfo 0x1006 1\nfail XSDK_ReadImageInfo 0x2001 15");
  wait(5s);
  EXPECT_TRUE(events("disconnected").empty());
  // 10 errors, a good read, 15 more.
  sdk.command("fail XSDK_ReadImageInfo 0x2001 10");
  wait(1600ms);
  sdk.command("fail XSDK_ReadImageInfo 0x2001 15");
  wait(4s);
  EXPECT_TRUE(events("disconnected").empty());
  EXPECT_FALSE(fuji().released());
}

TEST_F(FujiPoll, ASpoolThatCannotBeWrittenKeepsThePictureUntilItCan) {
  StderrCapture err;
  openWith();
  // The spool folder becomes a plain file: every write fails until it is a folder again.
  fs::remove_all(spool);
  { std::ofstream(spool) << "x"; }
  sdk.command("picture 7 DSCF0042.JPG 64");
  pump([&] { return !events("fileError").empty(); }, 2s);
  ASSERT_EQ(events("fileError").size(), 1u);
  EXPECT_EQ(events("fileError")[0].json,
            (kvt::JSONObject{{"event", "fileError"}, {"message", "系統磁碟滿了，照片存不進暫存"}, {"name", "DSCF0042.JPG"}}));
  EXPECT_EQ(sdk.value("buffer"), 0);
  wait(1s);
  EXPECT_EQ(events("fileError").size(), 1u);
  EXPECT_NE(err.text().find("fuji: 寫暫存失敗 "), std::string::npos);
  fs::remove(spool);
  fs::create_directories(spool);
  pump([&] { return !addedFiles().empty(); }, 1s);
  ASSERT_EQ(addedFiles().size(), 1u);
  EXPECT_EQ(readFile(str(addedFiles()[0], "handle").substr(5)), pictureBytes("DSCF0042.JPG", 64));
}

TEST_F(FujiPoll, ImplausibleSizesAreNotAllocated) {
  openWith();
  sdk.command("picture 1 HUGE.RAF 0x4000000000000000");
  pump([&] { return !events("fileError").empty(); }, 10s);
  ASSERT_EQ(events("fileError").size(), 1u);
  EXPECT_EQ(str(events("fileError")[0].json, "name"), "HUGE.RAF");
  EXPECT_TRUE(sdk.trace({"XSDK_ReadImage("}).empty());
  EXPECT_EQ(sdk.value("buffer"), 1);
}

}  // namespace
}  // namespace kvtest
