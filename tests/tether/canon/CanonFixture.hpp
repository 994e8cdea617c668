// A Canon driver and session against the fake SDK, on a virtual-time main queue of the test's own
// and an SDK queue of its own, with every output line and its virtual time recorded.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/SessionFixtureTools.hpp"
#include "FakeSdk.hpp"
#include "tether/platform/loop/MainQueue.hpp"
#include "tether/platform/loop/SerialQueue.hpp"
#include "tether/protocol/JSONValue.hpp"
#include "tether/protocol/Output.hpp"
#include "tether/vendors/canon/CanonSDKDriver.hpp"
#include "tether/vendors/canon/CanonSDKQueue.hpp"
#include "tether/vendors/canon/CanonSession.hpp"

namespace kvtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A camera with everything the session reads at open.
inline const char* kOneCamera = R"(
camera usb:001 "Canon EOS R6"
text 0x02 "Canon EOS R6 Mark II"
text 0x15 "012345678901"
text 0x40D "RF24-105mm F4 L IS USM"
prop 0x0B 1
prop 0x08 84
prop 0x500 0x1
prop 0x501 0
)";

class CanonFixture : public ::testing::Test {
 public:
  void SetUp() override {
    main.useVirtualTime();
    start = main.now();
    recordOutput(main, linesMutex, lines);
    root = freshTestRoot("kvt-canon-");
    spool = root / "canon-spool";
    q.async([this] { queueThread = pthread_self(); });
  }

  void TearDown() override {
    if (session && !closedByTest) closeSession();
    idle();
    driver.reset();
    kvt::Output::shared().setSink({});
    sdk.waitEvents();
    EXPECT_EQ(sdk.violations(), "");
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Runs the main queue, advancing virtual time in 10 ms steps whenever the SDK queue has nothing
  // left to do right now (it is idle or asleep), until `done` holds or `limit` of virtual time.
  bool pump(const std::function<bool()>& done, kvt::loop::Duration limit = 30s) {
    return pumpUntil(main, [this] { settle(); }, done, limit);
  }
  // Lets every thread finish what it can do without time passing.
  void settle() {
    for (int round = 0; round < 3; ++round) {
      sdk.waitEvents();
      auto marker = std::make_shared<std::atomic<bool>>(false);
      q.async([marker] { *marker = true; });
      const auto deadline = std::chrono::steady_clock::now() + 2s;
      while (!*marker && kvt::canon::tasksAsleep() == 0 && std::chrono::steady_clock::now() < deadline) {
        main.drain();
        std::this_thread::sleep_for(100us);
      }
      main.drain();
    }
  }
  // Time passes until the SDK queue and the camera have nothing more to do.
  void idle() { pump([] { return false; }, 2s); }

  // The fake camera of kOneCamera plus `extra` scenario lines, opened.
  void openWith(const std::string& extra) {
    sdk.scenario(std::string(kOneCamera) + extra);
    ASSERT_TRUE(openCamera().ok());
  }
  static std::string readFile(const fs::path& p) { return wholeFile(p); }

  void makeDriver() { driver = std::make_shared<kvt::canon::CanonSDKDriver>(fakeSdkFolder(), spool, main, &q); }

  kvt::Result<kvt::SessionPtr> openCamera(const std::string& id = "canon:usb:001") {
    if (!driver) makeDriver();
    return requestOpen(pumper(), *driver, id, session);
  }
  kvt::canon::CanonSession& canon() { return dynamic_cast<kvt::canon::CanonSession&>(*session); }

  Pump pumper() {
    return [this](const std::function<bool()>& done) { return pump(done); };
  }
  std::optional<kvt::TetherError> capture(const std::string& mode = "auto") {
    return requestCapture(pumper(), *session, mode);
  }
  kvt::Result<fs::path> download(const std::string& handle, const fs::path& dir,
                                 const std::optional<std::string>& name = std::nullopt) {
    return requestDownload(pumper(), *session, handle, dir, name);
  }
  std::optional<kvt::TetherError> liveView(bool on, const fs::path& dir) {
    return requestLiveView(pumper(), *session, on, dir);
  }
  void closeSession() {
    bool done = false;
    session->close([&] { done = true; });
    EXPECT_TRUE(pump([&] { return done; }));
    closedByTest = true;
  }

  // Output lines so far whose "event" is `name` (or every line for an empty name).
  std::vector<Line> events(const std::string& name = "") { return eventsNamed(linesMutex, lines, name); }
  size_t eventCount(const std::string& name) { return events(name).size(); }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(linesMutex);
    std::vector<std::string> out;
    for (const Line& l : lines) out.push_back(l.text);
    return out;
  }
  static std::string str(const kvt::JSONObject& o, const std::string& key) { return textMember(o, key); }
  double seconds(kvt::loop::TimePoint t) const { return std::chrono::duration<double>(t - start).count(); }

  // Every call the tether made ran on the SDK queue, but for the ones the design puts elsewhere:
  // loading and initialising on the main thread, handler installation on the main thread while the
  // queue waits, and giving back unwanted pictures on the camera's event thread.
  void expectCallsOnTheirThreads() {
    const unsigned long long mainThread = pthread_self();
    for (const LoggedCall& c : sdk.calls()) {
      const bool onMain = c.call.rfind("EdsInitializeSDK", 0) == 0 || c.call.rfind("EdsTerminateSDK", 0) == 0 ||
                          c.call.find("EventHandler(") != std::string::npos;
      if (onMain) {
        EXPECT_EQ(c.thread, mainThread) << c.call;
      } else if (c.threadName == "fakeeds-events") {
        EXPECT_EQ(c.call.rfind("EdsRelease(item#", 0), 0u) << c.call;
      } else {
        EXPECT_EQ(c.thread, static_cast<unsigned long long>(queueThread)) << c.call;
      }
    }
  }

  FakeSdk sdk;
  kvt::loop::MainQueue main;
  kvt::loop::SerialQueue q{"korvalinde.canon-sdk", main};
  pthread_t queueThread{};
  kvt::loop::TimePoint start{};
  fs::path root, spool;
  std::shared_ptr<kvt::canon::CanonSDKDriver> driver;
  kvt::SessionPtr session;
  bool closedByTest = false;
  std::mutex linesMutex;
  std::vector<Line> lines;
};

}  // namespace kvtest
