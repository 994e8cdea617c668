// The Fujifilm driver against the fake SDK: start-up, listing, opening and the session set-up.
#include <unistd.h>

#include "FujiFixture.hpp"
#include "tether/protocol/PropertyLabels.hpp"

namespace kvtest {
namespace {

using FujiDriver = FujiFixture;

// The capture has to exist before makeDriver, because the version line is written to standard
// error while the driver starts.
TEST_F(FujiDriver, StartsTheSdkFromItsFolderOnTheMainThread) {
  StderrCapture err;
  // Moves the process elsewhere first, so that finding it in the SDK folder afterwards shows that
  // starting the driver changed the working directory.
  fs::current_path("/");
  makeDriver();
  EXPECT_TRUE(driver->inited());
  EXPECT_FALSE(driver->loadError());
  EXPECT_EQ(fs::current_path(), fs::path(fakeSdkFolder()));
  EXPECT_NE(err.text().find("fuji sdk: fake XSDK 1.0.0\n"), std::string::npos);
  EXPECT_EQ(sdk.trace({"XSDK_"}), (std::vector<std::string>{"XSDK_Init(library) -> 0", "XSDK_GetVersionString() -> 0"}));
  // Destroying the driver is what calls XSDK_Exit. It happens before the thread check below, so
  // that the exit call is checked too.
  driver.reset();
  EXPECT_EQ(sdk.trace({"XSDK_Exit"}), std::vector<std::string>{"XSDK_Exit() -> 0"});
  expectCallsOnTheirThreads();
}

// A failed start leaves a driver that exists but is not inited, with the same text in loadError
// and on standard error.
TEST_F(FujiDriver, AFailedStartIsReportedAndLogged) {
  StderrCapture err;
  sdk.command("fail XSDK_Init 0x1011");
  makeDriver();
  EXPECT_FALSE(driver->inited());
  ASSERT_TRUE(driver->loadError());
  EXPECT_EQ(*driver->loadError(), "XSDK_Init 失敗 SDK api=0x1000 err=0x1011（沒驅動）");
  EXPECT_NE(err.text().find("fuji sdk: XSDK_Init 失敗 SDK api=0x1000 err=0x1011（沒驅動）\n"), std::string::npos);
  driver.reset();
  // XSDK_Exit pairs only with a successful XSDK_Init, so destroying this driver must not call it.
  EXPECT_TRUE(sdk.trace({"XSDK_Exit"}).empty());
}

// The id uses the serial when there is one and otherwise the zero-based position among all
// cameras: X-H2 is second, so it becomes ENUM:1 even though it is the first without a serial.
TEST_F(FujiDriver, ListsCamerasBySerialOrPosition) {
  sdk.command("camera \"X-T5\" \"5CA01234\"\ncamera \"X-H2\" \"\"\ncamera \"GFX100S\" \"\"\n");
  const std::vector<kvt::CameraInfo> cameras = listCameras();
  ASSERT_EQ(cameras.size(), 3u);
  const std::pair<std::string, std::string> expected[] = {
      {"fuji:5CA01234", "X-T5"}, {"fuji:ENUM:1", "X-H2"}, {"fuji:ENUM:2", "GFX100S"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(cameras[i].id, expected[i].first);
    EXPECT_EQ(cameras[i].model, expected[i].second);
    EXPECT_EQ(cameras[i].driver, "fuji");
    EXPECT_EQ(cameras[i].vendor, "FUJIFILM");
    EXPECT_EQ(cameras[i].usbVendorId, 1227);
    EXPECT_FALSE(cameras[i].usbProductId);
    EXPECT_EQ(cameras[i].capabilities, (kvt::Capabilities{true, true, true, true}));
  }
  EXPECT_EQ(cameras[0].serial, "5CA01234");
  EXPECT_FALSE(cameras[1].serial);
  // The same driver has just listed three cameras, so an empty answer shows that a failed
  // detection does not fall back on the earlier list.
  sdk.command("fail XSDK_Append 0x2001");
  EXPECT_TRUE(listCameras().empty());
  expectCallsOnTheirThreads();
}

TEST_F(FujiDriver, OpensByAFreshDetection) {
  // Without serials the ids are positions: once the first camera goes, ENUM:1 names nothing.
  sdk.command("camera \"X-H2\" \"\"\ncamera \"X-S20\" \"\"\n");
  ASSERT_EQ(listCameras().size(), 2u);
  // Only one camera is left after this, so the highest position is ENUM:0 and the id from the
  // earlier listing no longer matches.
  sdk.command("unplug\ncamera \"X-S20\" \"\"\n");
  auto gone = openCamera("fuji:ENUM:1");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message, "找不到相機，請確認 USB 有接好");
  // The refusal comes from the detection itself; the SDK is never asked to open a position that is
  // not there.
  EXPECT_TRUE(sdk.trace({"XSDK_OpenEx"}).empty());
}

// X-H2 is put in front of the camera with the serial, which moves that one to position 1. The
// session keeps the serial as its id while the SDK is given ENUM:1.
TEST_F(FujiDriver, ACameraWithASerialIsOpenedAtItsCurrentPosition) {
  sdk.command(std::string("camera \"X-H2\" \"\"\n") + kOneCamera);
  auto r = openCamera("fuji:5CA01234");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()->info().id, "fuji:5CA01234");
  EXPECT_EQ(sdk.trace({"XSDK_OpenEx"}), std::vector<std::string>{"XSDK_OpenEx(\"ENUM:1\") -> 0"});
}

TEST_F(FujiDriver, OpenFailures) {
  struct Case {
    const char* fault;
    std::string error;
  };
  const Case cases[] = {
      {"fail XSDK_OpenEx 0x1006", "打不開相機（SDK api=0x1003 err=0x1006（相機忙））"},
      // Success without a handle is a failure too, with the handle-less error text.
      {"fail XSDK_OpenEx 0x1015 1 result 0", "打不開相機（SDK api=0x1003 err=0x1015（請把相機 USB 模式設成 USB 聯機拍攝））"},
  };
  sdk.command(kOneCamera);
  // Both cases share one driver, so the second also shows that a failed open does not keep the
  // driver from trying again.
  for (const Case& c : cases) {
    sdk.command(c.fault);
    auto r = openCamera();
    ASSERT_FALSE(r.ok()) << c.fault;
    EXPECT_EQ(r.error().message, c.error);
  }
  // Neither failure may announce a session, since "connected" is written only for a camera that
  // was really opened.
  EXPECT_TRUE(events("connected").empty());
}

// Follows one open from the SDK calls to the output: the set-up calls in order, the limited
// clearing of old pictures, the "connected" line ahead of the reply, and then polling for what was
// left.
TEST_F(FujiDriver, SetUpDrainsStalePicturesAndConnectsBeforeTheReply) {
  StderrCapture err;
  // The shutter label state is shared by the whole process. It is set here to the opposite of what
  // is expected below, so those checks can pass only if opening the session resets it.
  kvt::setShutterLabelState(false, {{7812, "x"}});
  std::string extra;
  // 25 pictures against a limit of 20 leave 5, which must be OLD21 to OLD25 because the oldest go
  // first.
  for (int i = 1; i <= 25; ++i) extra += "picture 7 OLD" + std::to_string(i) + ".JPG 100\n";
  openWith(extra);
  // The first twenty go; the other five arrive through polling as new files.
  const auto connected = events("connected");
  ASSERT_EQ(connected.size(), 1u);
  const kvt::JSONObject& c = connected[0].json;
  EXPECT_EQ(num(c, "staleObjects"), 20);
  EXPECT_EQ(num(c, "existingFiles"), 0);
  // The mode and the lens name come from the "value mode 3" and lens lines of kOneCamera.
  EXPECT_EQ(num(c, "sdkMode"), 3);
  EXPECT_EQ(str(c, "lens"), "XF33mmF1.4 R LM WR");
  EXPECT_EQ(c.at("camera"), session->info().json());
  EXPECT_EQ(sequence(), (std::vector<std::string>{"connected", "reply open"}));
  EXPECT_TRUE(kvt::shutterInMicroseconds());
  EXPECT_TRUE(kvt::shutterLabelOverrides().empty());
  // The trace keeps only calls with these prefixes, so it fixes their order relative to each
  // other, not that nothing runs between them.
  EXPECT_EQ(sdk.trace({"XSDK_OpenEx", "XSDK_GetDeviceInfo", "XSDK_GetLensInfo", "XSDK_SetPriorityMode",
                       "XSDK_SetMediaRecord"}),
            (std::vector<std::string>{"XSDK_OpenEx(\"ENUM:0\") -> 0", "XSDK_GetDeviceInfo() -> 0",
                                      "XSDK_GetLensInfo() -> 0", "XSDK_SetPriorityMode(2) -> 0",
                                      "XSDK_SetMediaRecord(4) -> 0"}));
  // Counted before virtual time moves on, so that deletions made later for the polled pictures
  // cannot add to the 20.
  EXPECT_EQ(sdk.trace({"XSDK_DeleteImage"}).size(), 20u);
  EXPECT_TRUE(fs::is_directory(spool));
  const std::string log = err.text();
  EXPECT_NE(log.find("fuji: X-T5 fw 2.10 USB\n"), std::string::npos);
  EXPECT_NE(log.find("fuji: 鏡頭 XF33mmF1.4 R LM WR MF=1 zoom=33\n"), std::string::npos);

  // Two seconds of virtual time, passed in 10 ms steps, give the polling room to fetch the
  // remaining five.
  wait(2s);
  std::vector<std::string> names;
  for (const auto& f : addedFiles()) names.push_back(str(f, "name"));
  EXPECT_EQ(names, (std::vector<std::string>{"OLD21.JPG", "OLD22.JPG", "OLD23.JPG", "OLD24.JPG", "OLD25.JPG"}));
  expectCallsOnTheirThreads();
}

// Neither fault is fatal: the open still succeeds, and the unread lens is reported as an empty
// name.
TEST_F(FujiDriver, APriorityThatCannotBeSetIsLoggedAndNotRestored) {
  StderrCapture err;
  sdk.command(kOneCamera);
  sdk.command("fail XSDK_SetPriorityMode 0x1005\nfail XSDK_GetLensInfo 0x1005\n");
  ASSERT_TRUE(openCamera().ok());
  EXPECT_NE(err.text().find("fuji: 切電腦優先失敗 SDK api=0x1007 err=0x1005（不支援）\n"), std::string::npos);
  EXPECT_EQ(str(events("connected")[0].json, "lens"), "");
  closeSession();
  // Restoring the priority on close would show up as a second call. The single entry is the failed
  // one from opening, so nothing was put back that had never been changed.
  EXPECT_EQ(sdk.trace({"XSDK_SetPriorityMode"}), std::vector<std::string>{"XSDK_SetPriorityMode(2) -> -1"});
}

}  // namespace
}  // namespace kvtest
