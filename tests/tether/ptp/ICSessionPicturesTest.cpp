/*
 * Exercises how an open session downloads, discards and announces pictures, using simulated
 * cameras whose scenario holds the expected bytes. Pictures are addressed in two ways: "ic:N" is a
 * position in the catalogue and "ptp:0x..." is an object handle. Download and discard tests
 * compare the session's answer with what is left on the camera and in the scratch folder. Polling
 * tests start with a capture, move the virtual clock, let the camera threads answer, and then
 * count commands or announcements. A session has to be opened first, since the helpers call
 * straight through it.
 */
#include "PtpFixture.hpp"

using namespace kvtest;
using kvt::JSONValue;

namespace {

// The default storage id belongs to neither storage of fuji(), so tests that care about deletion
// pass one explicitly. The handle also goes to the filler generator, and the resulting bytes are
// what a download is compared with.
kvt::ptp::ScenarioObject object(uint32_t handle, const char* name, size_t size, uint32_t storage = 0x00010001) {
  kvt::ptp::ScenarioObject o;
  o.handle = handle;
  o.name = name;
  o.storage = storage;
  o.format = 0x3801;
  o.data = kvt::ptp::makeFillerBytes(size, handle);
  return o;
}

// A Fujifilm-like body with a card (0x10000001) and internal memory (0x20000001); its captures
// appear only by polling.
kvt::ptp::Scenario fuji() {
  kvt::ptp::Scenario s;
  s.vendorId = 1227;
  s.model = "X-T5";
  // The storage decides what happens to a picture: on the first it is kept after a download or
  // discard, on the second it is deleted.
  s.storages = {{0x10000001, 4, "SD"}, {0x20000001, 3, "internal"}};
  s.captureEvents = false;
  kvt::ptp::ScenarioProperty control;
  control.code = 0xD208;
  kvt::ptp::ScenarioProperty status;
  status.code = 0xD209;
  status.current = 2;
  s.properties = {control, status};
  return s;
}

}  // namespace

struct ICSessionPicturesTest : PtpFixture {
  std::vector<std::string> announcedNames() const {
    std::vector<std::string> out;
    for (const auto& e : events("fileAdded")) out.push_back(*e.member("file")->member("name")->string());
    return out;
  }
};

TEST_F(ICSessionPicturesTest, CatalogueDownloadsAreByteIdenticalAndEachRequestAnswers) {
  auto cam = plugFile("nikon-card.json");
  ASSERT_EQ(open(), std::nullopt);
  const auto& objects = cam->scenario().objects;
  // ic:1 .. ic:12 follow the catalogue order.
  for (int i : {1, 2, 12}) {
    const auto r = download("ic:" + std::to_string(i));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r.value().filename().string(), objects[size_t(i - 1)].name);
    EXPECT_EQ(readFile(r.value()), *objects[size_t(i - 1)].data);
  }
  // Two downloads of one item at once: two answers, two files, the picture stays on the camera.
  std::vector<kvt::Result<fs::path>> got;
  // Both downloads are started before the queue runs, so they overlap and must still end up in two
  // different files.
  for (int k = 0; k < 2; ++k)
    session->download("ic:3", scratch / "twice", std::nullopt, [&](kvt::Result<fs::path> r) { got.push_back(r); });
  ASSERT_TRUE(until([&] { return got.size() == 2; }));
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_NE(got[0].value(), got[1].value());
  EXPECT_EQ(readFile(got[1].value()), *objects[2].data);
  EXPECT_TRUE(cam->hasObject(objects[2].handle));
  // A requested name stays inside the folder.
  const auto named = download("ic:4", std::string("../escape.NEF"));
  ASSERT_TRUE(named);
  EXPECT_EQ(named.value().parent_path(), scratch);
  EXPECT_EQ(download("ic:99").error().message, "相機上找不到這張");
  EXPECT_EQ(download("nothing").error().message, "相機上找不到這張");
}

TEST_F(ICSessionPicturesTest, PtpDownloadKeepsCardPicturesAndDeletesInternalOnes) {
  kvt::ptp::Scenario s = fuji();
  s.objects = {object(0x10, "DSCF0010.JPG", 70000, 0x10000001), object(0x11, "DSCF0011.JPG", 5000, 0x20000001)};
  auto cam = plug(s);
  ASSERT_EQ(open(), std::nullopt);
  testing::internal::CaptureStderr();
  const auto card = download("ptp:0x00000010");
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(card) << card.error().message;
  EXPECT_EQ(readFile(card.value()), *s.objects[0].data);
  EXPECT_NE(log.find("ptp: 物件 0x00000010 在記憶卡上，不刪"), std::string::npos);
  EXPECT_TRUE(cam->hasObject(0x10));

  const auto internal = download("ptp:0x11");
  ASSERT_TRUE(internal);
  EXPECT_EQ(readFile(internal.value()), *s.objects[1].data);
  // No wait comes before this look at the camera, so the deletion is expected to be done by the
  // time the download answers.
  EXPECT_FALSE(cam->hasObject(0x11));
  // The storage was asked once for each storage id, never again.
  int storageInfo = 0;
  // 0x1005 is GetStorageInfo. By now an object from each storage has been downloaded, so a third
  // download, again from the card, must leave this count unchanged.
  for (uint16_t c : cam->commandCodes()) storageInfo += c == 0x1005;
  const auto again = download("ptp:0x10");
  ASSERT_TRUE(again);
  // The first download left DSCF0010.JPG in the folder, so the new file gets _2 before its
  // extension.
  EXPECT_EQ(again.value().filename(), "DSCF0010_2.JPG");
  int storageInfoAfter = 0;
  for (uint16_t c : cam->commandCodes()) storageInfoAfter += c == 0x1005;
  EXPECT_EQ(storageInfoAfter, storageInfo);
}

TEST_F(ICSessionPicturesTest, PtpDownloadFailures) {
  kvt::ptp::Scenario s = fuji();
  s.objects = {object(0x10, "SHORT.JPG", 9000, 0x20000001), object(0x11, "UNKNOWN.JPG", 300, 0x20000001)};
  s.objects[1].declaredSize = 0xFFFFFFFF;
  kvt::ptp::ScenarioFault shortData;
  shortData.op = 0x1009;
  // GetObject (0x1009) delivers 1000 of the 9000 bytes. The fault is tied to handle 0x10, so the
  // later download of 0x11 goes through untouched.
  shortData.param = 0x10;
  shortData.truncateTo = 1000;
  s.faults = {shortData};
  auto cam = plug(s);
  ASSERT_EQ(open(), std::nullopt);
  testing::internal::CaptureStderr();
  EXPECT_EQ(download("ptp:0x10").error().message, "從相機下載不完整，請再拍一次");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ptp: SHORT.JPG 只收到 1000／9000 bytes"), std::string::npos);
  // The object is in internal memory, where a completed download would delete it. A short one must
  // leave it, because the file was not saved.
  EXPECT_TRUE(cam->hasObject(0x10));
  EXPECT_TRUE(fs::is_empty(scratch));
  // An unknown size accepts whatever non-empty data came.
  EXPECT_TRUE(download("ptp:0x11"));
  // 0x99 is a valid number the camera doesn't know, so its response name is quoted. 0x1zz is no
  // hex number and gets the plain message.
  EXPECT_EQ(download("ptp:0x99").error().message, "相機上找不到這張（InvalidObjectHandle）");
  EXPECT_EQ(download("ptp:0x1zz").error().message, "相機上找不到這張");
}

TEST_F(ICSessionPicturesTest, UnplugMidDownloadFailsAndWritesNothing) {
  kvt::ptp::Scenario s = fuji();
  s.objects = {object(0x10, "BIG.RAF", 12u << 20, 0x20000001)};
  kvt::ptp::ScenarioFault pull;
  pull.op = 0x1009;
  // The camera goes away after 3 MiB of 12 MiB, so part of the data has already been sent when the
  // transfer breaks.
  pull.unplugAfter = 3u << 20;
  s.faults = {pull};
  auto cam = plug(s);
  ASSERT_EQ(open(), std::nullopt);
  testing::internal::CaptureStderr();
  const auto r = download("ptp:0x10");
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "從相機下載失敗（GeneralError）");
  EXPECT_TRUE(fs::is_empty(scratch));
  ASSERT_TRUE(until([&] { return events("disconnected").size() == 1; }));
  // Later commands fail at once instead of waiting.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(download("ptp:0x10"));
  testing::internal::GetCapturedStderr();
}

TEST_F(ICSessionPicturesTest, DiscardRules) {
  kvt::ptp::Scenario s = fuji();
  s.objects = {object(0x10, "CARD.JPG", 100, 0x10000001), object(0x11, "MEM.JPG", 100, 0x20000001)};
  auto cam = plug(s);
  ASSERT_EQ(open(), std::nullopt);
  EXPECT_EQ(runDone([&](kvt::Done d) { session->discard("ic:1", d); }), "只能丟相機上的物件");
  testing::internal::CaptureStderr();
  // Discarding a card picture counts as success although nothing is deleted, so a missing error is
  // no proof that the object is gone.
  EXPECT_EQ(runDone([&](kvt::Done d) { session->discard("ptp:0x10", d); }), std::nullopt);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(cam->hasObject(0x10));
  EXPECT_EQ(runDone([&](kvt::Done d) { session->discard("ptp:0x11", d); }), std::nullopt);
  EXPECT_FALSE(cam->hasObject(0x11));
  EXPECT_EQ(runDone([&](kvt::Done d) { session->discard("ptp:0x11", d); }), "丟不掉：InvalidObjectHandle");
}

TEST_F(ICSessionPicturesTest, PollingFindsNewObjectsOnceAndStopsAtItsDeadline) {
  kvt::ptp::Scenario s = fuji();
  s.objects = {object(0x1, "OLD.JPG", 100, 0x10000001)};
  // One capture takes one entry from this list: after the single capture below DSCF0020 is
  // announced and DSCF0021 isn't. OLD.JPG was there before the capture and must not be announced.
  s.captures = {object(0x20, "DSCF0020.JPG", 100, 0x10000001), object(0x21, "DSCF0021.JPG", 100, 0x10000001)};
  auto cam = plug(s);
  ASSERT_EQ(open(), std::nullopt);
  ASSERT_EQ(runDone([&](kvt::Done d) { session->capture("auto", d); }), std::nullopt);
  auto handlesAsked = [&] {
    int n = 0;
    // 0x1007 is GetObjectHandles, which a polling round sends, so this counts rounds.
    for (uint16_t c : cam->commandCodes()) n += c == 0x1007;
    return n;
  };
  const int before = handlesAsked();
  advance(300ms);
  ASSERT_TRUE(until([&] { return events("fileAdded").size() == 1; }));
  EXPECT_EQ(announcedNames(), std::vector<std::string>{"DSCF0020.JPG"});
  EXPECT_EQ(*events("fileAdded")[0].member("file")->member("handle"), JSONValue("ptp:0x00000020"));
  // Rounds go on, finding nothing new, until 3 s after the find; then the timer stops.
  for (int i = 0; i < 9; ++i) {
    // The find came at 0.3 s, so the deadline is 3.3 s after the capture and these nine ticks, up
    // to 3.0 s, lie before it.
    advance(300ms);
    settle();
  }
  EXPECT_EQ(announcedNames().size(), 1u);
  const int during = handlesAsked();
  EXPECT_GT(during, before + 5);
  // Four more ticks reach 4.2 s, past the deadline. A timer still running would then add rounds
  // during the following 3 s.
  for (int i = 0; i < 4; ++i) {
    advance(300ms);
    settle();
  }
  const int stopped = handlesAsked();
  advance(3s);
  settle();
  EXPECT_EQ(handlesAsked(), stopped);
}

TEST_F(ICSessionPicturesTest, ObjectInfoRetriesAndGivesUpAfterTen) {
  // With 9 refusals the tenth attempt succeeds and the picture is announced; with 10 the attempts
  // are used up.
  for (int failures : {9, 10}) {
    lines.clear();
    kvt::ptp::Scenario s = fuji();
    s.captures = {object(0x30, "RETRY.JPG", 100, 0x10000001)};
    kvt::ptp::ScenarioFault refuse;
    refuse.op = 0x1008;
    refuse.param = 0x30;
    refuse.response = 0x2019;
    refuse.times = failures;
    s.faults = {refuse};
    auto cam = plug(s, "cam-" + std::to_string(failures));
    ASSERT_EQ(open("cam-" + std::to_string(failures)), std::nullopt);
    ASSERT_EQ(runDone([&](kvt::Done d) { session->capture("auto", d); }), std::nullopt);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i) {
      advance(300ms);
      settle();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    const bool gaveUp = log.find("ptp: 物件 0x00000030 讀不到資訊（DeviceBusy），不再試") != std::string::npos;
    EXPECT_EQ(gaveUp, failures == 10) << failures;
    EXPECT_EQ(announcedNames().size(), failures == 10 ? 0u : 1u) << failures;
    session->close([] {});
    advance(300ms);
    bus->unplug(cam);
    settle();
  }
}

TEST_F(ICSessionPicturesTest, NamesAnnouncedTwiceWithinTwoMinutesAreAnnouncedOnce) {
  kvt::ptp::Scenario s = fuji();
  s.captures = {object(0x40, "dscf0040.jpg", 100, 0x10000001)};
  auto cam = plug(s);
  ASSERT_EQ(open(), std::nullopt);
  // The catalogue reports the picture first (an "ic:" item), then polling finds it again.
  ASSERT_EQ(runDone([&](kvt::Done d) { session->capture("auto", d); }), std::nullopt);
  // fuji() sends no capture events, so this ObjectAdded (0x4002) is what brings the picture into
  // the catalogue.
  cam->sendEvent(0x4002, {0x40});
  // Polling waits for the clock, so the catalogue's announcement comes first.
  ASSERT_TRUE(until([&] { return events("fileAdded").size() == 1; }));
  EXPECT_EQ(events("fileAdded")[0].member("file")->member("handle")->string()->rfind("ic:", 0), 0u);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) {
    advance(300ms);
    settle();
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(announcedNames().size(), 1u);
  // One announcement alone could also mean that polling missed the picture; the log line shows
  // that it was found and skipped.
  EXPECT_NE(log.find("已經回報過（ptp:0x00000040），略過"), std::string::npos) << log;
}

TEST_F(ICSessionPicturesTest, ANameIsRememberedForTwoMinutesIgnoringCase) {
  kvt::ptp::Scenario s = fuji();
  s.captures = {object(0x50, "dscf0050.raf", 100, 0x10000001), object(0x51, "DSCF0050.RAF", 100, 0x10000001),
                object(0x52, "DSCF0050.RAF", 100, 0x10000001)};
  for (auto& o : s.captures) o.format = 0x3000;  // undefined format: the name tells the type
  plug(s);
  ASSERT_EQ(open(), std::nullopt);
  auto shootAndPoll = [&] {
    ASSERT_EQ(runDone([&](kvt::Done d) { session->capture("auto", d); }), std::nullopt);
    for (int i = 0; i < 4; ++i) {
      advance(300ms);
      settle();
    }
  };
  testing::internal::CaptureStderr();
  shootAndPoll();  // announced at about t
  ASSERT_EQ(announcedNames().size(), 1u);
  EXPECT_EQ(*events("fileAdded")[0].member("file")->member("mime"), JSONValue("image/x-fuji-raf"));
  advance(60s);
  shootAndPoll();  // the same name in other case within two minutes: not announced
  EXPECT_EQ(announcedNames().size(), 1u);
  // Each call polls for 1.2 s of clock time, so the third find comes about 122.4 s after the first
  // but 61.2 s after the second. It is announced, so a suppressed name doesn't renew the two
  // minutes.
  advance(60s);
  shootAndPoll();  // two minutes after the first announcement: announced again
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(announcedNames(), (std::vector<std::string>{"dscf0050.raf", "DSCF0050.RAF"}));
}

TEST_F(ICSessionPicturesTest, PollingThatFindsNothingEndsFortyFiveSecondsAfterTheCapture) {
  auto cam = plug(fuji());
  ASSERT_EQ(open(), std::nullopt);
  ASSERT_EQ(runDone([&](kvt::Done d) { session->capture("auto", d); }), std::nullopt);
  auto rounds = [&] {
    int n = 0;
    for (uint16_t c : cam->commandCodes()) n += c == 0x1007;
    return n;
  };
  advance(44700ms);  // ticks while a round is in flight are skipped
  // A round still in flight would make the 45 s tick be skipped, and the count below would miss
  // its extra round.
  settle();
  const int before = rounds();
  advance(300ms);  // t = 45 s: still within the deadline
  settle();
  EXPECT_EQ(rounds(), before + 1);
  advance(300ms);  // the first tick after the deadline stops the timer
  settle();
  advance(3s);
  settle();
  EXPECT_EQ(rounds(), before + 1);
}

TEST_F(ICSessionPicturesTest, ACameraNameWithAPathStaysInTheFolder) {
  kvt::ptp::Scenario s;
  s.objects = {object(0x7, "../../outside.JPG", 100)};
  plug(s);
  ASSERT_EQ(open(), std::nullopt);
  const auto r = download("ic:1");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r.value().parent_path(), scratch);
  // This is where the camera's name would lead if it were joined to scratch as it stands.
  EXPECT_FALSE(fs::exists(scratch.parent_path().parent_path() / "outside.JPG"));
}
