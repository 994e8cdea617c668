/*
 * Runs the Canon driver against the fake SDK, from initialising through listing cameras to opening
 * one. A scenario text sets up the fake cameras and the calls that fail; the driver is then made,
 * asked, and judged by its answer, its output lines, its log on stderr and the trace of SDK calls.
 * Answers arrive through callbacks, so the main queue has to be pumped before a result can be
 * looked at. Several tests also count live SDK references, because a listing or a failed open must
 * leave none behind.
 */
#include <gtest/gtest.h>

#include "CanonFixture.hpp"
#include "tether/protocol/PropertyLabels.hpp"

using namespace kvtest;
using kvt::CameraInfo;

namespace {

// Pumps until the callback has run. Without an answer in pump's time limit the expectation fails
// and an empty list is returned, so the caller goes on.
std::vector<CameraInfo> listCameras(CanonFixture& f) {
  std::optional<std::vector<CameraInfo>> got;
  f.driver->list([&](std::vector<CameraInfo> c) { got = std::move(c); });
  EXPECT_TRUE(f.pump([&] { return got.has_value(); }));
  return got.value_or(std::vector<CameraInfo>{});
}

}  // namespace

class CanonDriver : public CanonFixture {};

TEST_F(CanonDriver, ListsCamerasInOrderWithTheirIds) {
  sdk.scenario("camera usb:001 \"Canon EOS R6\"\ncamera usb:002 \"\"\n");
  makeDriver();
  ASSERT_TRUE(driver->inited());
  const auto cameras = listCameras(*this);
  ASSERT_EQ(cameras.size(), 2u);
  EXPECT_EQ(cameras[0].id, "canon:usb:001");
  EXPECT_EQ(cameras[0].model, "Canon EOS R6");
  EXPECT_EQ(cameras[1].model, "Canon");  // an empty description
  for (const CameraInfo& c : cameras) {
    EXPECT_EQ(c.driver, "canon");
    EXPECT_EQ(c.vendor, "Canon");
    EXPECT_EQ(c.usbVendorId, 1193);
    EXPECT_EQ(c.serial, std::nullopt);
    EXPECT_EQ(c.usbProductId, std::nullopt);
    EXPECT_EQ(c.capabilities, (kvt::Capabilities{true, true, true, true}));
  }
  EXPECT_EQ(sdk.liveRefs(), 0);
  expectCallsOnTheirThreads();
}

TEST_F(CanonDriver, NoCameraListsNothingAndOpensNothing) {
  sdk.scenario("");
  makeDriver();
  EXPECT_TRUE(listCameras(*this).empty());
  auto r = openCamera("canon:usb:001");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "找不到相機，請確認 USB 有接好");
  // A camera is there, but the list call itself fails: the answer is an empty list, just as with
  // no camera.
  sdk.scenario("fail EdsGetCameraList 0x2\ncamera usb:001 x\n");
  EXPECT_TRUE(listCameras(*this).empty());
}

TEST_F(CanonDriver, AFailedInitialisationLeavesALoadError) {
  sdk.scenario("fail EdsInitializeSDK 0x2\n");
  makeDriver();
  EXPECT_FALSE(driver->inited());
  EXPECT_EQ(driver->loadError(), "EdsInitializeSDK 失敗 EDSDK 0x0002（SDK 內部錯誤）");
}

TEST_F(CanonDriver, OpenSetsUpTheCameraAndSaysConnectedBeforeAnswering) {
  sdk.scenario(kOneCamera);
  // The label state is read through free functions, not the session, so it is cleared first; the
  // checks after opening then show what opening itself set.
  kvt::setShutterLabelState(false, {});
  testing::internal::CaptureStderr();
  auto r = openCamera();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_NE(log.find("canon: Canon EOS R6 Mark II 機身 012345678901 鏡頭 RF24-105mm F4 L IS USM\n"), std::string::npos);

  // The reply's camera is the listed one; the event's carries the body's own texts.
  const CameraInfo info = session->info();
  EXPECT_EQ(info.model, "Canon EOS R6");
  EXPECT_EQ(info.serial, std::nullopt);
  const auto connected = events("connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].text,
            R"({"camera":{"capabilities":{"capture":true,"download":true,"liveView":true,"properties":true},)"
            R"("driver":"canon","id":"canon:usb:001","model":"Canon EOS R6 Mark II","serial":"012345678901",)"
            R"("usbProductId":null,"usbVendorId":1193,"vendor":"Canon"},"event":"connected","existingFiles":0,)"
            R"("lens":"RF24-105mm F4 L IS USM","staleObjects":0})");
  EXPECT_EQ(canon().lens(), "RF24-105mm F4 L IS USM");
  // kOneCamera starts this property at 1, so a 2 can only come from opening.
  EXPECT_EQ(sdk.prop("usb:001", 0x0B), 2u);  // pictures go to the computer
  EXPECT_TRUE(fs::is_directory(spool));
  EXPECT_TRUE(kvt::shutterInMicroseconds());
  // 1/640 s is 1562.5 microseconds, rounded to 1563. Calculating back from 1563 gives about
  // 1/639.8, which is why the label comes from a table.
  EXPECT_EQ(kvt::shutterLabelOverrides().at(1563), "1/640");

  // The order counts as well as the calls: handlers go in before the session opens, the save
  // target and capacity are set after it, and the body's texts are read last. The "EdsSet" prefix
  // covers handlers, properties and capacity alike.
  EXPECT_EQ(sdk.trace({"EdsSet", "EdsOpen", "EdsGetPropertyData"}),
            (std::vector<std::string>{
                "EdsSetObjectEventHandler(camera#,0x200,handler) -> 0x0",
                "EdsSetPropertyEventHandler(camera#,0x100,handler) -> 0x0",
                "EdsSetCameraStateEventHandler(camera#,0x300,handler) -> 0x0",
                "EdsOpenSession(camera#) -> 0x0",
                "EdsSetPropertyData(camera#,0xb,0,4,0x2) -> 0x0",
                "EdsSetCapacity(camera#,2147483647,4096,1) -> 0x0",
                "EdsGetPropertyData(camera#,0x40d,0,256) = \"RF24-105mm F4 L IS USM\" -> 0x0",
                "EdsGetPropertyData(camera#,0x15,0,256) = \"012345678901\" -> 0x0",
                "EdsGetPropertyData(camera#,0x2,0,256) = \"Canon EOS R6 Mark II\" -> 0x0",
            }));
  expectCallsOnTheirThreads();
}

TEST_F(CanonDriver, OpenFailures) {
  const struct {
    const char* name;
    std::string scenario;
    std::string want;
  } cases[] = {
      {"held by another program", std::string(kOneCamera) + "fail EdsOpenSession 0x81\n",
       "相機忙，請關掉 EOS Utility 等其他聯機軟體再試"},
      {"other failure", std::string(kOneCamera) + "fail EdsOpenSession 0x7\n", "打不開相機（EDSDK 0x0007（參數不對））"},
  };
  // The driver made in the first round is kept for the second; only the scenario changes.
  for (const auto& c : cases) {
    sdk.scenario(c.scenario);
    auto r = openCamera();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
    // The handlers are removed again and the camera given back.
    const auto handlers = sdk.trace({"EdsSet"});
    // Three handlers installed and the same three set back to null; index 5 is the last removal.
    ASSERT_EQ(handlers.size(), 6u) << c.name;
    EXPECT_EQ(handlers[5], "EdsSetCameraStateEventHandler(camera#,0x300,null) -> 0x0");
    EXPECT_EQ(sdk.liveRefs(), 0) << c.name;
    EXPECT_EQ(eventCount("connected"), 0u) << c.name;
  }
}

TEST_F(CanonDriver, TheFirstOfTwoCamerasOnOnePortIsOpened) {
  sdk.scenario("camera usb:7 \"first\"\ncamera usb:7 \"second\"\n");
  // Both cameras share the id canon:usb:7, so the id alone cannot tell them apart and the listing
  // order decides.
  auto r = openCamera("canon:usb:7");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(session->info().model, "first");
  // The listing's other camera reference is given back at once; only the open one is held.
  EXPECT_EQ(sdk.liveRefs(), 1);
}

TEST_F(CanonDriver, SetUpFailuresAreOnlyLogged) {
  // Three steps of opening fail here: a handler, the capacity and the lens name. The open must
  // still succeed; the unreadable lens becomes an empty text in the connected event.
  sdk.scenario(std::string(kOneCamera) + "fail EdsSetObjectEventHandler 0x7\nfail EdsSetCapacity 0x81\n"
                                         "fail EdsGetPropertyData/0x40d 0x50\n");
  testing::internal::CaptureStderr();
  auto r = openCamera();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  EXPECT_NE(log.find("canon: 掛事件失敗 EDSDK 0x0007（參數不對）\n"), std::string::npos);
  EXPECT_NE(log.find("canon: 設定存到電腦失敗 EDSDK 0x0081（相機忙）\n"), std::string::npos);
  EXPECT_EQ(str(events("connected").at(0).json, "lens"), "");
}
