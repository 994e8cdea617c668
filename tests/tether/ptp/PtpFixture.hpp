// The PTP driver on the virtual main queue with simulated cameras on a simulated bus; every output
// line is collected.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tether/platform/loop/MainQueue.hpp"
#include "tether/platform/ptp/SimulatedDeviceBrowser.hpp"
#include "tether/protocol/JSONValue.hpp"
#include "tether/protocol/Output.hpp"
#include "tether/vendors/ptp/ICDriver.hpp"
#include "tether/vendors/ptp/ICSession.hpp"

namespace kvtest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline std::string scenarioPath(const char* name) {
  return std::string(KV_TEST_DATA_DIR) + "/../tether/ptp/scenarios/" + name;
}

// Two kinds of time meet here: the main queue runs on a virtual clock that tests move, while
// cameras answer from threads in real time. advance() moves the first; until() and settle() wait
// for the second.
struct PtpFixture : ::testing::Test {
  std::vector<std::string> lines;
  // Not owned: the browser is handed to the driver, so this is meant for use while the driver
  // lives.
  kvt::ptp::SimulatedDeviceBrowser* bus = nullptr;
  std::shared_ptr<kvt::ic::ICDriver> driver;
  std::shared_ptr<kvt::ic::ICSession> session;
  fs::path scratch = fs::temp_directory_path() / ("kvt-ptp-test-" + std::to_string(::getpid()));

  void SetUp() override {
    // Virtual time is switched on before the driver exists, so that work it schedules runs on that
    // clock from the start.
    kvt::loop::mainQueue().useVirtualTime();
    kvt::Output::shared().setSink([this](const std::string& l) { lines.push_back(l); });
    auto b = std::make_unique<kvt::ptp::SimulatedDeviceBrowser>(kvt::ic::mainQueuePost());
    // Taken before the move below, which leaves b empty.
    bus = b.get();
    driver = kvt::ic::ICDriver::create(std::move(b));
    fs::create_directories(scratch);
  }
  void TearDown() override {
    // Session and driver are released first, and posted work is drained while the sink still
    // points to a live fixture. The sink captures this, so it is removed before the fixture is
    // destroyed.
    session.reset();
    driver.reset();
    kvt::loop::mainQueue().drain();
    kvt::Output::shared().setSink({});
    kvt::loop::mainQueue().reset();
    fs::remove_all(scratch);
  }

  std::shared_ptr<kvt::ptp::SimulatedCamera> plug(kvt::ptp::Scenario s, const std::string& id = "cam-1") {
    auto cam = std::make_shared<kvt::ptp::SimulatedCamera>(std::move(s));
    bus->plug(cam, id);
    return cam;
  }
  std::shared_ptr<kvt::ptp::SimulatedCamera> plugFile(const char* name, const std::string& id = "cam-1") {
    return plug(kvt::ptp::loadScenario(scenarioPath(name)), id);
  }
  // A scenario file whose camera answers every `op` with `response` instead.
  std::shared_ptr<kvt::ptp::SimulatedCamera> plugRefusing(const char* name, uint16_t op, uint16_t response) {
    kvt::ptp::Scenario s = kvt::ptp::loadScenario(scenarioPath(name));
    kvt::ptp::ScenarioFault f;
    f.op = op;
    f.response = response;
    s.faults = {f};
    return plug(s);
  }
  // Waits (in real time) for the camera threads while running the main queue's posted work.
  bool until(const std::function<bool()>& done) { return kvt::loop::mainQueue().runUntil(done); }
  void advance(kvt::loop::Duration d) { kvt::loop::mainQueue().advance(d); }
  // Lets the device threads answer what is in flight, then runs what they posted.
  void settle() {
    // Twenty rounds of 2 ms give the threads at least 40 ms of real time; the virtual clock is not
    // advanced here.
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(2ms);
      kvt::loop::mainQueue().drain();
    }
  }

  std::optional<std::string> open(const std::string& id = "cam-1") {
    bool done = false;
    std::optional<std::string> error;
    // Listing comes first and its result is ignored; 1.5 s of virtual time then pass before open
    // asks for the camera by id.
    driver->list([](std::vector<kvt::CameraInfo>) {});
    advance(1500ms);
    driver->open(id, [&](kvt::Result<kvt::SessionPtr> r) {
      done = true;
      // On failure session keeps its earlier value, so a test has to look at the returned text
      // before using it.
      if (!r) error = r.error().message;
      else session = std::dynamic_pointer_cast<kvt::ic::ICSession>(r.value());
    });
    EXPECT_TRUE(until([&] { return done; }));
    return error;
  }

  std::vector<kvt::JSONValue> events(const std::string& name) const {
    std::vector<kvt::JSONValue> out;
    for (const auto& l : lines) {
      auto v = kvt::decodeJSON(l);
      // Lines that don't decode or lack an event member are passed over.
      if (v && v->member("event") && *v->member("event") == kvt::JSONValue(name)) out.push_back(*v);
    }
    return out;
  }
  size_t indexOf(const std::string& event) const {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find("\"event\":\"" + event + "\"") != std::string::npos) return i;
    // SIZE_MAX means not found, and it compares as later than a real position.
    return SIZE_MAX;
  }
  static kvt::ptp::Bytes readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return kvt::ptp::Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  // Runs a Done-style operation to its completion; the error text or nothing.
  template <class Start>
  std::optional<std::string> runDone(Start start) {
    bool done = false;
    std::optional<std::string> error;
    start([&](std::optional<kvt::TetherError> e) {
      done = true;
      if (e) error = e->message;
    });
    EXPECT_TRUE(until([&] { return done; }));
    return error;
  }
  kvt::Result<fs::path> download(const std::string& handle, std::optional<std::string> name = std::nullopt) {
    std::optional<kvt::Result<fs::path>> got;
    session->download(handle, scratch, name, [&](kvt::Result<fs::path> r) { got = r; });
    EXPECT_TRUE(until([&] { return got.has_value(); }));
    return got ? *got : kvt::Result<fs::path>(kvt::TetherError{"no reply"});
  }
};

}  // namespace kvtest
