// Times a GetObject of a large picture through the camera device and the simulated camera's
// packet pipe (framing, transaction queue, buffer handling), then writing it to disk as a download.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "tether/platform/ptp/CameraDevice.hpp"
#include "tether/platform/ptp/Container.hpp"
#include "tether/platform/ptp/SimulatedDeviceBrowser.hpp"
#include "tether/platform/loop/MainQueue.hpp"
#include "tether/protocol/Output.hpp"
#include "tether/vendors/ptp/ICSession.hpp"

using namespace kvt::ptp;

namespace {

// The three globals form a small event loop. post() appends a closure under m, and runUntil()
// takes closures off the front and runs them on the calling thread, in the order they were posted.
std::mutex m;
std::condition_variable cv;
std::deque<std::function<void()>> queue;

void post(std::function<void()> f) {
  std::lock_guard<std::mutex> l(m);
  queue.push_back(std::move(f));
  cv.notify_all();
}

// `done` is read without the lock, so it has to be changed by a closure that runs in this loop. A
// flag raised elsewhere with nothing posted would leave the loop asleep in the wait. If `done` is
// already true on entry, nothing runs and queued closures stay for the next call.
void runUntil(const bool& done) {
  while (!done) {
    std::function<void()> f;
    {
      std::unique_lock<std::mutex> l(m);
      cv.wait(l, [] { return !queue.empty(); });
      f = std::move(queue.front());
      queue.pop_front();
    }
    // Runs after the lock is released, because a closure may call post(), which locks the same
    // non-recursive mutex.
    f();
  }
}

struct Ready : CameraDeviceDelegate {
  bool ready = false;
  std::vector<CameraFilePtr> files;
  void deviceDidBecomeReady() override { ready = true; }
  // Replaces the list rather than extending it, so `files` holds the latest batch.
  void deviceDidAddItems(const std::vector<CameraFilePtr>& v) override { files = v; }
};

double seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = argc > 1 ? size_t(std::atoi(argv[1])) : 200;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  Scenario s;
  ScenarioObject o;
  o.handle = 1;
  o.name = "BIG.RAF";
  o.format = 0xB103;
  // The size is in binary megabytes while the rates divide by 1e6: the default 200 gives
  // 209,715,200 bytes, so a run of one second prints 210 MB/s.
  o.data = makeFillerBytes(mb << 20, 1);
  s.objects.push_back(o);
  auto cam = std::make_shared<SimulatedCamera>(std::move(s));
  auto dev = std::make_shared<CameraDevice>(
      describe(*cam, "bench"), [cam](std::string*) { return std::make_unique<SimulatedPipe>(cam); }, post);
  auto d = std::make_shared<Ready>();
  dev->setDelegate(d);
  dev->requestOpenSession();
  runUntil(d->ready);

  std::printf("GetObject of %zu MB through the simulated pipe (packet 512 B)\n", mb);
  for (int i = 0; i < runs; ++i) {
    bool done = false;
    size_t got = 0;
    const auto t0 = std::chrono::steady_clock::now();
    // The parameter 1 is the handle given to the scenario's object above.
    dev->requestSendPTPCommand(commandContainer(0x1009, {1}), std::nullopt,
                               [&](Bytes data, Bytes, std::optional<std::string>) {
                                 got = data.size();
                                 // Raises the flag through the queue, so it changes on the
                                 // draining thread and the push wakes the wait. Capturing locals
                                 // by reference holds up because runUntil keeps this iteration
                                 // alive until that closure has run.
                                 post([&] { done = true; });
                               });
    runUntil(done);
    const double t = seconds(t0);
    std::printf("  raw GetObject  %7.3f s  %8.0f MB/s  (%zu bytes)\n", t, double(got) / 1e6 / t, got);
  }
  const auto dir = std::filesystem::temp_directory_path() / ("kvt-ptp-bench-" + std::to_string(::getpid()));
  for (int i = 0; i < runs; ++i) {
    bool done = false;
    const auto t0 = std::chrono::steady_clock::now();
    dev->requestDownloadFile(d->files[0], {dir.string(), "run" + std::to_string(i) + ".RAF", false},
                             [&](DownloadResult) { done = true; });
    runUntil(done);
    const double t = seconds(t0);
    std::printf("  download+sync  %7.3f s  %8.0f MB/s\n", t, double(mb << 20) / 1e6 / t);
  }

  // The whole session road: "download" of a "ptp:" handle (ObjectInfo, GetObject, the write and
  // sync off the main thread, the storage check), on the main queue.
  kvt::loop::mainQueue().useVirtualTime();
  kvt::Output::shared().setSink([](const std::string&) {});
  auto session = kvt::ic::ICSession::create(dev, kvt::CameraInfo{});
  // From here the session receives the device's events instead of `d`. The device itself is the
  // one opened above.
  dev->setDelegate(session);
  for (int i = 0; i < runs; ++i) {
    bool done = false;
    const auto t0 = std::chrono::steady_clock::now();
    // The handle in the string is again object 1, so all three parts of the bench move the same
    // bytes.
    session->download("ptp:0x00000001", dir / "session", "run" + std::to_string(i) + ".RAF",
                      [&](kvt::Result<std::filesystem::path> r) {
                        if (!r) std::printf("  failed: %s\n", r.error().message.c_str());
                        done = true;
                      });
    kvt::loop::mainQueue().runUntil([&] { return done; }, std::chrono::milliseconds(60000));
    const double t = seconds(t0);
    std::printf("  session ptp:   %7.3f s  %8.0f MB/s\n", t, double(mb << 20) / 1e6 / t);
  }
  // Clears the direct downloads and the "session" subfolder together. The process id in the name
  // keeps parallel runs apart.
  std::filesystem::remove_all(dir);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Linux reports ru_maxrss in kilobytes, hence one division for megabytes.
  std::printf("peak memory %ld MB\n", ru.ru_maxrss / 1024);
  return 0;
}
