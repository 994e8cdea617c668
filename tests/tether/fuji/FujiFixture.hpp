// A Fujifilm driver and session against the fake SDK, on a virtual-time main queue of the test's own
// and an SDK queue of its own, with every output line and its virtual time recorded, and standard
// error captured.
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
#include "tether/vendors/fuji/FujiSDKDriver.hpp"
#include "tether/vendors/fuji/FujiSession.hpp"

namespace kvtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A camera with everything the session reads at open and a full set of settings.
inline const char* kOneCamera = R"(
camera "X-T5" "5CA01234"
device "X-T5" "2.10" "USB"
lens "XF33mmF1.4 R LM WR" 1 33
value mode 3
value priority 1
value wb 2
choices wb 2,4,0x8006,6
value aperture 280
choices aperture 140,200,280,400
value zoom 33
value shutter 7812
choices shutter 3906,7812,15625
value ae 3
choices ae 1,3,4,6
value iso 400
choices iso 200,400,800
value bias 0
choices bias -30,0,10,30
value 0x2130 4
choices 0x2185 1,2,4
value 0x2151 1
choices 0x218F 1,2,3
value 0x2208 300
focuscaps 100 900 80 920 12 2
value 0x2202 0x8001
choices 0x4055 4,0,0,0,0,0,0,0
)";

// Standard error of the test process, collected while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    std::fflush(stderr);
    std::string s;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
    return s;
  }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
    std::fclose(file_);
  }

 private:
  int saved_ = -1;
  FILE* file_ = nullptr;
};

class FujiFixture : public ::testing::Test {
 public:
  void SetUp() override {
    main.useVirtualTime();
    start = main.now();
    recordOutput(main, linesMutex, lines);
    root = freshTestRoot("kvt-fuji-");
    spool = root / "fuji-spool";
    q.sync([this] { queueThread = pthread_self(); });
  }

  void TearDown() override {
    if (session && !closedByTest) closeSession();
    settle();
    session.reset();
    driver.reset();
    main.reset();
    kvt::Output::shared().setSink({});
    EXPECT_EQ(sdk.violations(), "");
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Lets both threads finish what they can do without time passing.
  void settle() {
    for (int round = 0; round < 4; ++round) {
      q.sync([] {});
      main.drain();
    }
  }
  // Runs the main queue, advancing virtual time in 10 ms steps, until `done` holds or `limit`.
  bool pump(const std::function<bool()>& done, kvt::loop::Duration limit = 30s) {
    return pumpUntil(main, [this] { settle(); }, done, limit);
  }
  // Virtual time passes in 10 ms steps.
  void wait(kvt::loop::Duration d) { pump([] { return false; }, d); }

  void makeDriver() { driver = std::make_shared<kvt::fuji::FujiSDKDriver>(fakeSdkFolder(), spool, main, &q); }

  std::vector<kvt::CameraInfo> listCameras() {
    if (!driver) makeDriver();
    std::optional<std::vector<kvt::CameraInfo>> got;
    driver->list([&](std::vector<kvt::CameraInfo> c) { got = std::move(c); });
    EXPECT_TRUE(pump([&] { return got.has_value(); }));
    return got.value_or(std::vector<kvt::CameraInfo>{});
  }
  kvt::Result<kvt::SessionPtr> openCamera(const std::string& id = "fuji:5CA01234") {
    if (!driver) makeDriver();
    return requestOpen(pumper(), *driver, id, session,
                       [this] { lines.push_back({main.now(), {{"reply", "open"}}, "open reply"}); });
  }
  // kOneCamera plus `extra` statements, opened.
  void openWith(const std::string& extra = "") {
    sdk.command(std::string(kOneCamera) + extra);
    ASSERT_TRUE(openCamera().ok());
  }
  kvt::fuji::FujiSession& fuji() { return dynamic_cast<kvt::fuji::FujiSession&>(*session); }
  double pollInterval() {
    double v = 0;
    q.sync([&] { v = fuji().pollInterval(); });
    return v;
  }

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
  kvt::Result<std::vector<kvt::PropertyDesc>> props(const std::vector<uint16_t>& codes) {
    std::optional<kvt::Result<std::vector<kvt::PropertyDesc>>> result;
    session->properties(codes, [&](kvt::Result<std::vector<kvt::PropertyDesc>> r) { result = std::move(r); });
    EXPECT_TRUE(pump([&] { return result.has_value(); }));
    return result ? *result : kvt::Result<std::vector<kvt::PropertyDesc>>(kvt::TetherError{"no answer"});
  }
  std::optional<kvt::TetherError> set(uint16_t code, const kvt::JSONValue& value) {
    std::optional<std::optional<kvt::TetherError>> result;
    session->setProperty(code, value, [&](std::optional<kvt::TetherError> e) { result = e; });
    EXPECT_TRUE(pump([&] { return result.has_value(); }));
    return result ? *result : kvt::TetherError{"no answer"};
  }
  kvt::Result<kvt::JSONObject> focus(std::optional<int64_t> pos, std::optional<int64_t> by) {
    std::optional<kvt::Result<kvt::JSONObject>> result;
    dynamic_cast<kvt::FocusControl&>(*session).focus(pos, by, [&](kvt::Result<kvt::JSONObject> r) { result = r; });
    EXPECT_TRUE(pump([&] { return result.has_value(); }));
    return result ? *result : kvt::Result<kvt::JSONObject>(kvt::TetherError{"no answer"});
  }
  void closeSession() {
    bool done = false;
    session->close([&] {
      done = true;
      lines.push_back({main.now(), {{"reply", "close"}}, "close reply"});
    });
    EXPECT_TRUE(pump([&] { return done; }));
    closedByTest = true;
  }

  // Output lines so far whose "event" is `name` (or every line for an empty name).
  std::vector<Line> events(const std::string& name = "") { return eventsNamed(linesMutex, lines, name); }
  // The event names and test-side replies in order.
  std::vector<std::string> sequence() {
    std::lock_guard<std::mutex> lock(linesMutex);
    std::vector<std::string> out;
    for (const Line& l : lines) {
      if (auto e = l.json.find("event"); e != l.json.end()) out.push_back(*e->second.string());
      else if (auto r = l.json.find("reply"); r != l.json.end()) out.push_back("reply " + *r->second.string());
    }
    return out;
  }
  static std::string str(const kvt::JSONObject& o, const std::string& key) { return textMember(o, key); }
  static double num(const kvt::JSONObject& o, const std::string& key) {
    auto it = o.find(key);
    return it != o.end() && it->second.number() ? *it->second.number() : -1e300;
  }
  // The "fileAdded" files in order.
  std::vector<kvt::JSONObject> addedFiles() {
    std::vector<kvt::JSONObject> out;
    for (const Line& l : events("fileAdded")) out.push_back(*l.json.at("file").object());
    return out;
  }
  double seconds(kvt::loop::TimePoint t) const { return std::chrono::duration<double>(t - start).count(); }
  static std::string readFile(const fs::path& p) { return wholeFile(p); }
  // What the fake fills a picture with: its name repeated.
  static std::string pictureBytes(const std::string& name, size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = name[i % name.size()];
    return out;
  }

  // Every SDK call ran on the SDK queue, but for loading, starting and ending the SDK on the main
  // thread.
  void expectCallsOnTheirThreads() {
    const unsigned long long mainThread = pthread_self();
    for (const LoggedCall& c : sdk.calls()) {
      const bool onMain = c.call.rfind("XSDK_Init", 0) == 0 || c.call.rfind("XSDK_Exit", 0) == 0 ||
                          c.call.rfind("XSDK_GetVersionString", 0) == 0;
      EXPECT_EQ(c.thread, onMain ? mainThread : static_cast<unsigned long long>(queueThread)) << c.call;
    }
  }

  FakeSdk sdk;
  kvt::loop::MainQueue main;
  kvt::loop::SerialQueue q{"korvalinde.fuji-sdk", main};
  pthread_t queueThread{};
  kvt::loop::TimePoint start{};
  fs::path root, spool;
  std::shared_ptr<kvt::fuji::FujiSDKDriver> driver;
  kvt::SessionPtr session;
  bool closedByTest = false;
  std::mutex linesMutex;
  std::vector<Line> lines;
};

}  // namespace kvtest
