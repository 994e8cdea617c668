// What the Canon and Fujifilm session fixtures share: the record of output lines, a fresh folder per
// test, and requests to a session answered while the fixture pumps its queues.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tether/platform/loop/MainQueue.hpp"
#include "tether/protocol/Backend.hpp"
#include "tether/protocol/JSONValue.hpp"
#include "tether/protocol/Output.hpp"

namespace kvtest {

struct Line {
  kvt::loop::TimePoint at;
  kvt::JSONObject json;
  std::string text;
};

// Every output line from now on goes to `lines`, with the virtual time it was written at.
inline void recordOutput(kvt::loop::MainQueue& main, std::mutex& linesMutex, std::vector<Line>& lines) {
  kvt::Output::shared().setSink([&main, &linesMutex, &lines](const std::string& line) {
    std::lock_guard<std::mutex> lock(linesMutex);
    auto json = kvt::decodeJSON(line);
    lines.push_back({main.now(), json && json->object() ? *json->object() : kvt::JSONObject{}, line});
  });
}

// The recorded lines whose "event" is `name` (or every line for an empty name).
inline std::vector<Line> eventsNamed(std::mutex& linesMutex, const std::vector<Line>& lines, const std::string& name) {
  std::lock_guard<std::mutex> lock(linesMutex);
  std::vector<Line> out;
  for (const Line& l : lines) {
    auto e = l.json.find("event");
    if (name.empty() || (e != l.json.end() && e->second.string() && *e->second.string() == name)) out.push_back(l);
  }
  return out;
}

// An empty folder named after the process and the running test.
inline std::filesystem::path freshTestRoot(const std::string& prefix) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() /
      (prefix + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  return root;
}

inline std::string textMember(const kvt::JSONObject& o, const std::string& key) {
  auto it = o.find(key);
  return it != o.end() && it->second.string() ? *it->second.string() : std::string();
}

inline std::string wholeFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `main`, letting the threads `settle` before each 10 ms step of virtual time, until `done`
// holds or `limit` of virtual time has passed.
inline bool pumpUntil(kvt::loop::MainQueue& main, const std::function<void()>& settle,
                      const std::function<bool()>& done, kvt::loop::Duration limit) {
  const auto until = main.now() + limit;
  for (;;) {
    settle();
    if (done()) return true;
    if (main.now() >= until) return false;
    main.advance(std::chrono::milliseconds(10));
  }
}

using Pump = std::function<bool(const std::function<bool()>&)>;

// Starts a request and pumps until its completion ran; "no answer" when it never does.
template <class R, class Start>
R awaitAnswer(const Pump& pump, Start&& start, R noAnswer) {
  std::optional<R> result;
  start([&](R r) { result = std::move(r); });
  EXPECT_TRUE(pump([&] { return result.has_value(); }));
  return result ? std::move(*result) : std::move(noAnswer);
}

// Opens camera `id`; a session that opened is kept in `session`. `onReply` runs right after the
// completion.
inline kvt::Result<kvt::SessionPtr> requestOpen(const Pump& pump, kvt::Driver& driver, const std::string& id,
                                               kvt::SessionPtr& session, const std::function<void()>& onReply = {}) {
  kvt::Result<kvt::SessionPtr> result = awaitAnswer<kvt::Result<kvt::SessionPtr>>(
      pump,
      [&](auto done) {
        driver.open(id, [done, &onReply](kvt::Result<kvt::SessionPtr> r) {
          done(std::move(r));
          if (onReply) onReply();
        });
      },
      kvt::Result<kvt::SessionPtr>(kvt::TetherError{"no answer"}));
  if (result.ok()) session = result.value();
  return result;
}

inline std::optional<kvt::TetherError> requestCapture(const Pump& pump, kvt::Session& session,
                                                     const std::string& mode) {
  return awaitAnswer<std::optional<kvt::TetherError>>(
      pump, [&](auto done) { session.capture(mode, done); }, kvt::TetherError{"no answer"});
}

inline kvt::Result<std::filesystem::path> requestDownload(const Pump& pump, kvt::Session& session,
                                                          const std::string& handle, const std::filesystem::path& dir,
                                                          const std::optional<std::string>& name) {
  return awaitAnswer<kvt::Result<std::filesystem::path>>(
      pump, [&](auto done) { session.download(handle, dir, name, done); },
      kvt::Result<std::filesystem::path>(kvt::TetherError{"no answer"}));
}

inline std::optional<kvt::TetherError> requestLiveView(const Pump& pump, kvt::Session& session, bool on,
                                                       const std::filesystem::path& dir) {
  return awaitAnswer<std::optional<kvt::TetherError>>(
      pump, [&](auto done) { session.liveView(on, dir, done); }, kvt::TetherError{"no answer"});
}

}  // namespace kvtest
