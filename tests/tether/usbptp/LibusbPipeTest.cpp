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

struct Recorder : CameraDeviceDelegate {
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

std::string selfPath() { return fs::read_symlink("/proc/self/exe").string(); }

bool haveWrapper() { return std::system("command -v umockdev-wrapper >/dev/null 2>&1") == 0; }

}  // namespace

// Outside the emulated environment, the same test runs again in a child under umockdev-wrapper.
TEST(LibusbPipe, AgainstAnEmulatedCamera) {
  if (!kvtest::UmockdevCamera::inMockEnvironment()) {
    if (!haveWrapper()) GTEST_SKIP() << "umockdev-wrapper is not installed";
    const std::string cmd = "umockdev-wrapper '" + selfPath() +
                            "' --gtest_filter=LibusbPipe.AgainstAnEmulatedCamera 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = ::pclose(p);
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    return;
  }

  Scenario s;
  s.vendorId = 0x04B0;
  s.productId = 0x0437;
  s.manufacturer = "Nikon";
  s.model = "Z 6";
  s.serial = "6001234";
  s.packetSize = 512;
  for (uint32_t h = 1; h <= 3; ++h) {
    ScenarioObject o;
    o.handle = h;
    o.name = "DSC_000" + std::to_string(h) + ".JPG";
    // Sizes around the packet boundary and across several transfers.
    o.data = makeFillerBytes(h == 1 ? 512 * 8 - 12 : h == 2 ? 777 : (6u << 20) + 5, h);
    s.objects.push_back(o);
  }
  s.captures.push_back(s.objects[1]);
  s.captures.back().handle = 0;
  s.captures.back().name = "DSC_0004.JPG";
  auto sim = std::make_shared<SimulatedCamera>(s);
  std::string why;
  auto emulated = kvtest::UmockdevCamera::create(sim, &why);
  ASSERT_TRUE(emulated) << why;

  PostQueue q;
  auto found = std::make_shared<Found>();
  auto browser = makeUsbDeviceBrowser(q.post());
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

  fs::path dir = fs::temp_directory_path() / ("kvt-umockdev-" + std::to_string(::getpid()));
  for (size_t i = 0; i < 3; ++i) {
    std::optional<DownloadResult> got;
    dev->requestDownloadFile(rec->files[i], {dir.string(), std::nullopt, false},
                             [&](DownloadResult r) { got = r; });
    ASSERT_TRUE(q.runUntil([&] { return got.has_value(); }));
    ASSERT_FALSE(got->error) << *got->error;
    std::ifstream f(dir / got->savedFilename, std::ios::binary);
    const Bytes written((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, *s.objects[i].data) << rec->files[i]->name;
  }
  fs::remove_all(dir);

  // A data-out phase and the interrupt endpoint: a capture's ObjectAdded event grows the catalogue.
  bool took = false;
  dev->requestSendPTPCommand(commandContainer(0x100E, {0, 0}), std::nullopt,
                             [&](Bytes, Bytes resp, std::optional<std::string> e) {
                               q.post()([&, resp, e] { took = !e && parsePTPResponse(resp)->code == 0x2001; });
                             });
  ASSERT_TRUE(q.runUntil([&] { return took && rec->files.size() == 4; }));
  EXPECT_EQ(rec->files[3]->name, "DSC_0004.JPG");
  EXPECT_FALSE(rec->events.empty());

  emulated->unplug();
  ASSERT_TRUE(q.runUntil([&] { return rec->removed && !found->removed.empty(); }));
  EXPECT_EQ(found->removed[0], dev);
}
