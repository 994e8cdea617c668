// An in-process host on the virtual main queue whose output lines are collected.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "FakeBackends.hpp"
#include "tether/host/Host.hpp"

namespace kvtest {

struct HostFixture : ::testing::Test {
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::vector<std::string> lines;
  std::vector<int> exits;
  std::unique_ptr<kvt::host::Host> host;
  std::filesystem::path tempRoot = "/tmp/kvt-host-test-root";

  void SetUp() override {
    kvt::loop::mainQueue().useVirtualTime();
    kvt::Output::shared().setSink([this](const std::string& l) { lines.push_back(l); });
  }
  void TearDown() override {
    kvt::Output::shared().setSink({});
    kvt::loop::mainQueue().reset();
  }
  void start(std::vector<kvt::DriverPtr> drivers) {
    host = std::make_unique<kvt::host::Host>(std::move(drivers), tempRoot, [this](int s) { exits.push_back(s); });
  }
  // A host with one driver of one camera, opened as a session of type S; the calls so far are cleared.
  template <class S>
  void startWithOpenSession(const std::string& id, const std::string& driver) {
    start({std::make_shared<FakeDriver>(driver, std::vector<kvt::CameraInfo>{camera(id, driver)}, 0ms, calls,
                                        [this](const kvt::CameraInfo& c) { return std::make_shared<S>(c, calls); })});
    send(R"({"id":1,"cmd":"open","params":{"id":")" + id + R"("}})");
    EXPECT_TRUE(host->currentSession());
    calls->log.clear();
  }
  // Handles one request line; returns the lines written while it ran (not later ones).
  std::vector<std::string> send(const std::string& line) {
    auto r = kvt::decodeRequest(line);
    EXPECT_TRUE(r) << line;
    const size_t before = lines.size();
    if (r) host->handleRequest(*r);
    kvt::loop::mainQueue().drain();
    return std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end());
  }
  std::string sendOne(const std::string& line) {
    auto out = send(line);
    return out.size() == 1 ? out[0] : "<" + std::to_string(out.size()) + " lines>";
  }
  void advance(kvt::loop::Duration d) { kvt::loop::mainQueue().advance(d); }
};

}  // namespace kvtest
