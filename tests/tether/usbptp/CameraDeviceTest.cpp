/*
 * Drives CameraDevice against a camera simulated in the same process, from opening and cataloguing
 * to raw commands, downloads, unplugging and a refused open. A Rig joins the camera, the device, a
 * Recorder as delegate and a PostQueue whose post function the device is given. Tests start a
 * request, call runUntil until the Recorder or a local result shows the outcome, and then compare
 * it with the scenario or the camera's command log. The session has to be ready before files are
 * picked from the Recorder.
 */
#include "tether/platform/ptp/CameraDevice.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "PostQueue.hpp"
#include "tether/platform/ptp/Container.hpp"
#include "tether/platform/ptp/SimulatedDeviceBrowser.hpp"

using namespace kvt::ptp;
namespace fs = std::filesystem;

namespace {

struct Recorder : CameraDeviceDelegate {
  // The outer optional tells whether the callback came, the inner one holds its error: engaged but
  // empty inside means opened without an error.
  std::optional<std::optional<std::string>> opened;
  bool ready = false, removed = false, closed = false;
  // Additions go to the end and removals close the gap, so an index is good only until the next
  // removal.
  std::vector<CameraFilePtr> files;
  std::vector<Bytes> events;
  // Shows a repeated ready callback, which the flag alone would hide.
  int readyCount = 0;
  void deviceDidOpenSession(const std::optional<std::string>& e) override { opened = e; }
  void deviceDidBecomeReady() override {
    ready = true;
    ++readyCount;
  }
  void deviceDidCloseSession(const std::optional<std::string>&) override { closed = true; }
  void deviceWasRemoved() override { removed = true; }
  void deviceDidAddItems(const std::vector<CameraFilePtr>& v) override {
    files.insert(files.end(), v.begin(), v.end());
  }
  void deviceDidRemoveItems(const std::vector<CameraFilePtr>& v) override {
    for (const auto& f : v) std::erase(files, f);
  }
  void deviceDidReceivePTPEvent(const Bytes& c) override { events.push_back(c); }
};

ScenarioObject obj(uint32_t handle, const char* name, size_t size, uint16_t format = 0x3801) {
  ScenarioObject o;
  o.handle = handle;
  o.name = name;
  o.format = format;
  o.data = makeFillerBytes(size, handle);
  return o;
}

// Members are destroyed in reverse order, so the queue outlives the device that holds its post
// function. Building a Rig opens no session.
struct Rig {
  PostQueue q;
  std::shared_ptr<SimulatedCamera> cam;
  std::shared_ptr<CameraDevice> dev;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  explicit Rig(Scenario s) : cam(std::make_shared<SimulatedCamera>(std::move(s))) {
    // The factory holds its own reference to the camera, so each pipe it makes talks to the same
    // one. It leaves the error string alone because it does not refuse.
    dev = std::make_shared<CameraDevice>(describe(*cam, "sim-1"),
                                         [c = cam](std::string*) { return std::make_unique<SimulatedPipe>(c); },
                                         q.post());
    dev->setDelegate(rec);
  }
  // A failed ASSERT leaves only this helper; the calling test goes on with the failure recorded.
  void openReady() {
    dev->requestOpenSession();
    ASSERT_TRUE(q.runUntil([&] { return rec->ready; }));
  }
  struct Raw {
    Bytes data, response;
    std::optional<std::string> error;
    bool done = false;
  };
  // Sends one command and waits for its completion. For `out`, nullopt means no data phase, while
  // empty Bytes means a data phase of zero length. The record is shared so that it still exists if
  // a completion comes after the wait has given up.
  Raw raw(uint16_t code, std::vector<uint32_t> params, std::optional<Bytes> out = std::nullopt) {
    auto r = std::make_shared<Raw>();
    dev->requestSendPTPCommand(commandContainer(code, params), out, [this, r](Bytes d, Bytes resp, std::optional<std::string> e) {
      // The result is handed over through the queue, and `done` is set last, so the waiting
      // condition sees a full record.
      q.post()([r, d = std::move(d), resp = std::move(resp), e] {
        r->data = d;
        r->response = resp;
        r->error = e;
        r->done = true;
      });
    });
    // EXPECT, since ASSERT cannot be used in a function that returns a value; after a timeout the
    // caller gets an empty record.
    EXPECT_TRUE(q.runUntil([&] { return r->done; }));
    return *r;
  }
};

// The process id keeps concurrent runs apart. Tests declare it before the Rig, so the folder is
// removed after the device is gone.
struct Scratch {
  fs::path dir = fs::temp_directory_path() / ("kvt-usbptp-" + std::to_string(::getpid()));
  Scratch() { fs::create_directories(dir); }
  ~Scratch() { fs::remove_all(dir); }
};

}  // namespace

TEST(PtpCameraDevice, CatalogueIsCompleteWhenReadyAndFollowsEvents) {
  Scenario s;
  s.objects = {obj(1, "DSC_0001.JPG", 1000), obj(2, "DSC_0002.NEF", 3000, 0x3000),
               obj(3, "DCIM", 0, 0x3001)};
  s.captures = {obj(0, "DSC_0003.JPG", 500)};
  Rig rig(std::move(s));
  rig.openReady();
  ASSERT_TRUE(rig.rec->opened);
  EXPECT_FALSE(*rig.rec->opened);
  ASSERT_EQ(rig.rec->files.size(), 2u);  // the folder is no file
  EXPECT_EQ(rig.rec->files[0]->name, "DSC_0001.JPG");
  EXPECT_EQ(rig.rec->files[0]->uti, "public.jpeg");
  EXPECT_EQ(rig.rec->files[1]->uti, "public.camera-raw-image");
  EXPECT_NE(rig.rec->files[0]->number, rig.rec->files[1]->number);
  // One open, one device info, one handle list, then one 0x1008 for each of the three objects: the
  // folder is asked about too, and is left out only afterwards.
  EXPECT_EQ(rig.cam->commandCodes(),
            (std::vector<uint16_t>{0x1002, 0x1001, 0x1007, 0x1008, 0x1008, 0x1008}));

  rig.dev->requestTakePicture();
  ASSERT_TRUE(rig.q.runUntil([&] { return rig.rec->files.size() == 3; }));
  EXPECT_EQ(rig.rec->files[2]->name, "DSC_0003.JPG");
  EXPECT_TRUE(rig.q.runUntil([&] { return rig.rec->events.size() == 2; }));
  // The code sits at byte 6 of a container, after four bytes of length and two of type.
  EXPECT_EQ(getU16(rig.rec->events[0].data() + 6), 0x4002);
  // A catalogue that grows later must not report ready again.
  EXPECT_EQ(rig.rec->readyCount, 1);

  // Removing handle 1 takes the list from three to two, and the former second file moves to index
  // 0.
  rig.cam->sendEvent(0x4003, {1});
  ASSERT_TRUE(rig.q.runUntil([&] { return rig.rec->files.size() == 2; }));
  EXPECT_EQ(rig.rec->files[0]->name, "DSC_0002.NEF");
}

TEST(PtpCameraDevice, RawCommandsWithEmptyAbsentAndLargeDataPhases) {
  Scenario s;
  // Marks 0x9001 as an operation that takes data from the host; 0x9003 is left out, so it must be
  // sent without a data phase.
  s.dataOutOps = {0x9001};
  ScenarioReply echo;
  echo.op = 0x9001;
  s.replies.push_back(echo);
  ScenarioReply plain;
  plain.op = 0x9003;
  s.replies.push_back(plain);
  ScenarioReply big;
  big.op = 0x9002;
  big.data = *makeFillerBytes(3u << 20, 9);
  s.replies.push_back(big);
  Rig rig(std::move(s));
  rig.openReady();

  const auto none = rig.raw(0x9003, {1, 2});
  EXPECT_FALSE(none.error);
  const auto empty = rig.raw(0x9001, {}, Bytes{});
  const auto large = rig.raw(0x9001, {}, *makeFillerBytes(2u << 20, 1));
  const auto in = rig.raw(0x9002, {});
  EXPECT_EQ(in.data, *rig.cam->scenario().replies[2].data);
  const auto head = parsePTPResponse(in.response);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->code, 0x2001);

  const auto log = rig.cam->commands();
  // Opening the session has logged commands of its own, so the four raw ones are taken from the
  // end of the log.
  ASSERT_GE(log.size(), 4u);
  const auto* l = &log[log.size() - 4];
  EXPECT_EQ(l[0].params, (std::vector<uint32_t>{1, 2}));
  EXPECT_FALSE(l[0].dataOut);  // no data phase: the camera answered without waiting for one
  // Present but zero: the empty data phase did take place, unlike the absent one above.
  ASSERT_TRUE(l[1].dataOut);
  EXPECT_EQ(*l[1].dataOut, 0u);
  EXPECT_EQ(*l[2].dataOut, 2u << 20);
  // Our own transaction ids, one after the other.
  for (int i = 1; i < 4; ++i) EXPECT_EQ(l[i].transaction, l[i - 1].transaction + 1);
  EXPECT_EQ(head->transaction, l[3].transaction);
}

TEST(PtpCameraDevice, DownloadsUnderAFreeNameWholeAndSynced) {
  Scratch scratch;
  Scenario s;
  s.objects = {obj(1, "DSC_0001.JPG", 70000)};
  Rig rig(std::move(s));
  rig.openReady();
  // Takes the camera's file name beforehand. The download must then add _2 before the extension
  // and leave this text as it was.
  std::ofstream(scratch.dir / "DSC_0001.JPG") << "earlier";
  std::optional<DownloadResult> got;
  rig.dev->requestDownloadFile(rig.rec->files[0], {scratch.dir.string(), std::nullopt, false},
                               [&](DownloadResult r) { got = r; });
  ASSERT_TRUE(rig.q.runUntil([&] { return got.has_value(); }));
  ASSERT_FALSE(got->error);
  EXPECT_EQ(got->savedFilename, "DSC_0001_2.JPG");
  std::ifstream f(scratch.dir / "DSC_0001_2.JPG", std::ios::binary);
  // The extra parentheses keep this from being read as a function declaration.
  const Bytes written((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, *rig.cam->scenario().objects[0].data);
  std::ifstream e(scratch.dir / "DSC_0001.JPG");
  std::string earlier;
  e >> earlier;
  EXPECT_EQ(earlier, "earlier");
  // Nothing but the two pictures: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.dir), fs::directory_iterator()), 2);
}

TEST(PtpCameraDevice, UnplugMidDownloadFailsTheWholeQueue) {
  Scratch scratch;
  Scenario s;
  s.objects = {obj(1, "BIG.NEF", 8u << 20, 0x3000)};
  // The cable goes after 1 MiB of the 8 MiB file, so the download is under way while the three
  // commands below are queued.
  ScenarioFault f;
  f.op = 0x1009;
  f.unplugAfter = 1u << 20;
  s.faults.push_back(f);
  Rig rig(std::move(s));
  rig.openReady();
  std::optional<DownloadResult> got;
  rig.dev->requestDownloadFile(rig.rec->files[0], {scratch.dir.string(), std::nullopt, false},
                               [&](DownloadResult r) { got = r; });
  int failed = 0;
  for (int i = 0; i < 3; ++i)
    rig.dev->requestSendPTPCommand(commandContainer(0x1001, {}), std::nullopt,
                                   [&](Bytes, Bytes, std::optional<std::string> e) {
                                     rig.q.post()([&, e] { failed += e ? 1 : 0; });
                                   });
  // Waits for the download, the three commands and the removal together, so the test does not
  // depend on which is reported first. A command that succeeded would keep the count below three
  // and fail the wait.
  ASSERT_TRUE(rig.q.runUntil([&] { return got && failed == 3 && rig.rec->removed; }));
  EXPECT_TRUE(got->error);
  // The part already received must not stay behind, under any name.
  EXPECT_TRUE(fs::is_empty(scratch.dir));
  // Later requests fail at once.
  const auto after = rig.raw(0x1001, {});
  EXPECT_TRUE(after.error);
}

TEST(PtpCameraDevice, RefusedOrBusyOpenGivesItsErrorAndNoHang) {
  PostQueue q;
  auto rec = std::make_shared<Recorder>();
  // No Rig here, because the pipe factory itself has to fail: it writes its message and returns
  // null, and the device must pass that text on unchanged as the open error.
  auto dev = std::make_shared<CameraDevice>(
      DeviceDescription{}, [](std::string* e) -> std::unique_ptr<PacketPipe> {
        *e = "相機正被別的程式使用，請先關掉那個程式";
        return nullptr;
      },
      q.post());
  dev->setDelegate(rec);
  dev->requestOpenSession();
  ASSERT_TRUE(q.runUntil([&] { return rec->opened.has_value(); }));
  EXPECT_EQ(*rec->opened, std::optional<std::string>("相機正被別的程式使用，請先關掉那個程式"));
  EXPECT_FALSE(rec->ready);
}
