// The libusb pipe and browser against a camera emulated at the USB device-file interface.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "PostQueue.hpp"
#include "UmockdevCamera.hpp"
#include "tether/platform/ptp/Container.hpp"
#include "tether/platform/ptp/DeviceBrowser.hpp"

using namespace kvt::ptp;
namespace fs = std::filesystem;

namespace {

struct Found : DeviceBrowserDelegate {
  std::vector<std::shared_ptr<CameraDevice>> added, removed;
  void browserDidAddDevice(const std::shared_ptr<CameraDevice>& d) override { added.push_back(d); }
  void browserDidRemoveDevice(const std::shared_ptr<CameraDevice>& d) override { removed.push_back(d); }
};

// Removed items are not handled, so `files` only grows here.
struct Recorder : CameraDeviceDelegate {
  // Empty until the callback comes; then the inner optional holds the error, if there was one.
  std::optional<std::optional<std::string>> opened;
  bool ready = false, removed = false;
  std::vector<CameraFilePtr> files;
  std::vector<Bytes> events;
  void deviceDidOpenSession(const std::optional<std::string>& e) override { opened = e; }
  void deviceDidBecomeReady() override { ready = true; }
  void deviceWasRemoved() override { removed = true; }
  void deviceDidAddItems(const std::vector<CameraFilePtr>& v) override {
    files.insert(files.end(), v.begin(), v.end());
  }
  void deviceDidReceivePTPEvent(const Bytes& c) override { events.push_back(c); }
};

// The link names the running binary itself, whatever the working directory or the way it was
// started.
std::string selfPath() { return fs::read_symlink("/proc/self/exe").string(); }

bool haveWrapper() { return std::system("command -v umockdev-wrapper >/dev/null 2>&1") == 0; }

}  // namespace

// Outside the emulated environment, a test runs again in a child under umockdev-wrapper; true
// when this is the child, which does the work.
bool underWrapper(const char* test) {
  // This check has to come first: it is what stops the child from starting a child of its own.
  if (kvtest::UmockdevCamera::inMockEnvironment()) return true;
  if (!haveWrapper()) {
    // A missing wrapper fails the test instead of skipping it.
    ADD_FAILURE() << "umockdev-wrapper is not installed (Debian umockdev)";
    return false;
  }
  // The filter limits the child to one test, so `test` must be the full Suite.Name. Standard error
  // is merged in because popen reads standard output alone.
  const std::string cmd = "umockdev-wrapper '" + selfPath() + "' --gtest_filter=" + test + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot start " << cmd;
    return false;
  }
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  // The child's output is shown only when it failed. The parent returns false either way, since
  // the work has been done in the child.
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  return false;
}

TEST(LibusbPipe, AgainstAnEmulatedCamera) {
  if (!underWrapper("LibusbPipe.AgainstAnEmulatedCamera")) return;
  Scenario s;
  s.vendorId = 0x04B0;
  s.productId = 0x0437;
  s.manufacturer = "Nikon";
  s.model = "Z 6";
  s.serial = "6001234";
  s.packetSize = 512;
  // Object 1 has 512 * 8 - 12 = 4084 bytes, which with the 12-byte container header fills exactly
  // eight packets. Object 2 ends inside a packet, and object 3 is 5 bytes over 6 MiB.
  for (uint32_t h = 1; h <= 3; ++h) {
    ScenarioObject o;
    o.handle = h;
    o.name = "DSC_000" + std::to_string(h) + ".JPG";
    // Sizes around the packet boundary and across several transfers.
    o.data = makeFillerBytes(h == 1 ? 512 * 8 - 12 : h == 2 ? 777 : (6u << 20) + 5, h);
    s.objects.push_back(o);
  }
  // Applies to handle 2 alone. Its first 0x1008 passes while the catalogue is read, the second
  // stalls, and the third passes again because `times` is used up.
  ScenarioFault stall;
  stall.op = 0x1008;
  stall.param = 2;
  stall.stall = true;
  stall.times = 1;
  stall.skip = 1;  // the catalogue's ObjectInfo passes; the next one stalls
  s.faults.push_back(stall);
  // The new picture borrows the second object's data and format; its name is what identifies it
  // below.
  s.captures.push_back(s.objects[1]);
  s.captures.back().handle = 0;
  s.captures.back().name = "DSC_0004.JPG";
  // The scenario is copied, not moved, because the downloads are compared with `s` further down.
  auto sim = std::make_shared<SimulatedCamera>(s);
  std::string why;
  auto emulated = kvtest::UmockdevCamera::create(sim, &why);
  ASSERT_TRUE(emulated) << why;

  PostQueue q;
  auto found = std::make_shared<Found>();
  auto browser = makeUsbDeviceBrowser(q.post());
  // The delegate is set before the start so that the first device found is not missed.
  browser->setDelegate(found);
  browser->start();
  ASSERT_TRUE(q.runUntil([&] { return !found->added.empty(); })) << "libusb found no camera";
  auto dev = found->added[0];
  EXPECT_EQ(dev->description().usbVendorId, 0x04B0);
  EXPECT_EQ(dev->description().usbProductId, 0x0437);
  EXPECT_EQ(dev->description().name, std::optional<std::string>("Z 6"));
  EXPECT_EQ(dev->description().serial, std::optional<std::string>("6001234"));
  // Listing opens no session: the interface stays free for others.
  EXPECT_TRUE(sim->commands().empty());

  auto rec = std::make_shared<Recorder>();
  dev->setDelegate(rec);
  dev->requestOpenSession();
  ASSERT_TRUE(q.runUntil([&] { return rec->ready; }));
  ASSERT_TRUE(rec->opened && !*rec->opened);
  ASSERT_EQ(rec->files.size(), 3u);

  // The folder is not created here, so the download has to make it.
  fs::path dir = fs::temp_directory_path() / ("kvt-umockdev-" + std::to_string(::getpid()));
  for (size_t i = 0; i < 3; ++i) {
    std::optional<DownloadResult> got;
    dev->requestDownloadFile(rec->files[i], {dir.string(), std::nullopt, false},
                             [&](DownloadResult r) { got = r; });
    ASSERT_TRUE(q.runUntil([&] { return got.has_value(); }));
    ASSERT_FALSE(got->error) << *got->error;
    // Opened under the name the download reports, which need not be the one on the camera.
    std::ifstream f(dir / got->savedFilename, std::ios::binary);
    const Bytes written((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, *s.objects[i].data) << rec->files[i]->name;
  }
  fs::remove_all(dir);

  // A stalled endpoint fails its command; the halt is cleared and the next command works.
  auto rawInfo = [&](uint32_t handle) {
    // The response code and the error; the code is 0 when no response could be parsed.
    std::optional<std::pair<uint16_t, std::optional<std::string>>> r;
    dev->requestSendPTPCommand(commandContainer(0x1008, {handle}), std::nullopt,
                               [&](Bytes, Bytes resp, std::optional<std::string> e) {
                                 const auto h = parsePTPResponse(resp);
                                 // The code is taken out before posting, as `h` is gone by the
                                 // time the queued task runs.
                                 q.post()([&, code = h ? h->code : 0, e] { r.emplace(code, e); });
                               });
    EXPECT_TRUE(q.runUntil([&] { return r.has_value(); }));
    return r.value_or(std::make_pair(uint16_t(0), std::optional<std::string>("no answer")));
  };
  // This is the second 0x1008 for handle 2, the one set to stall; the same request right after it
  // must succeed.
  EXPECT_TRUE(rawInfo(2).second);
  EXPECT_EQ(rawInfo(2), std::make_pair(uint16_t(0x2001), std::optional<std::string>()));

  // The interrupt endpoint: a capture's ObjectAdded event grows the catalogue.
  bool took = false;
  dev->requestSendPTPCommand(commandContainer(0x100E, {0, 0}), std::nullopt,
                             [&](Bytes, Bytes resp, std::optional<std::string> e) {
                               // The error is tested first, so the response is parsed only for a
                               // command that succeeded.
                               q.post()([&, resp, e] { took = !e && parsePTPResponse(resp)->code == 0x2001; });
                             });
  // The reply and the event travel on different endpoints, so both are awaited without relying on
  // their order.
  ASSERT_TRUE(q.runUntil([&] { return took && rec->files.size() == 4; }));
  EXPECT_EQ(rec->files[3]->name, "DSC_0004.JPG");
  EXPECT_FALSE(rec->events.empty());

  emulated->unplug();
  // Unplugging has to reach both delegates, the device's and the browser's.
  ASSERT_TRUE(q.runUntil([&] { return rec->removed && !found->removed.empty(); }));
  // The browser must report the same object it added, so that a holder can match the two.
  EXPECT_EQ(found->removed[0], dev);
}

TEST(LibusbPipe, ABusyDeviceGivesAClearErrorAtOnce) {
  if (!underWrapper("LibusbPipe.ABusyDeviceGivesAClearErrorAtOnce")) return;
  auto sim = std::make_shared<SimulatedCamera>(Scenario{});
  std::string why;
  auto emulated = kvtest::UmockdevCamera::create(sim, &why);
  ASSERT_TRUE(emulated) << why;
  // Set before the browser starts. The camera must still be listed, because listing claims
  // nothing; the refusal shows when the session is opened.
  emulated->refuseClaims(EBUSY);
  PostQueue q;
  auto found = std::make_shared<Found>();
  auto browser = makeUsbDeviceBrowser(q.post());
  browser->setDelegate(found);
  browser->start();
  ASSERT_TRUE(q.runUntil([&] { return !found->added.empty(); }));
  auto rec = std::make_shared<Recorder>();
  found->added[0]->setDelegate(rec);
  found->added[0]->requestOpenSession();
  // The explicit limit of two seconds is what checks "at once": an open that kept retrying for
  // longer would fail here.
  ASSERT_TRUE(q.runUntil([&] { return rec->opened.has_value(); }, std::chrono::milliseconds(2000)));
  // EBUSY has to come out as this readable message, the same text that CameraDeviceTest.cpp passes
  // through from its pipe factory.
  EXPECT_EQ(*rec->opened, std::optional<std::string>("相機正被別的程式使用，請先關掉那個程式"));
  // The claim failed, so not one command may have reached the camera.
  EXPECT_TRUE(sim->commands().empty());
}
