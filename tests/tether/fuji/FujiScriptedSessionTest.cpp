// Whole sessions through the real program against the fake SDK, scripted as a front end would
// script them: the shell scenario of the README, and SDK folders that do not load.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "../host/TetherProcess.hpp"
#include "FakeSdk.hpp"
#include "tether/protocol/JSONValue.hpp"

namespace kvtest {
namespace {

namespace fs = std::filesystem;

// Runs the program as a child process on a fake SDK folder, writes JSON request lines to it and
// checks the lines that come back. The first test is one session in which each step builds on the
// state left by earlier ones; after the exit it reads the SDK call log to check threads and
// closing order. The second test starts a process per SDK folder that cannot load and expects an
// answer without the driver, with the reason on stderr.
std::string scenarioFile(const std::string& name) {
  return std::string(KV_TEST_DATA_DIR) + "/../tether/fuji/scenarios/" + name;
}

// A line that does not decode to an object gives an empty object, which eventOf turns into "?".
kvt::JSONObject parse(const std::string& line) {
  auto v = kvt::decodeJSON(line);
  return v && v->object() ? *v->object() : kvt::JSONObject{};
}

// An event name wins over an id; a line with only "id":3 gives "reply 3". The values are
// dereferenced unchecked, so "event" must be a string and "id" a number.
std::string eventOf(const std::string& line) {
  const kvt::JSONObject o = parse(line);
  auto e = o.find("event");
  if (e != o.end()) return *e->second.string();
  auto id = o.find("id");
  return id != o.end() ? "reply " + std::to_string(int(*id->second.number())) : "?";
}

TEST(FujiScriptedSession, TheReadmeScenarioThroughTheProgram) {
  Scratch scratch("kvt-fuji-script");
  const fs::path log = scratch.dir / "calls.log";
  ::setenv("KV_FAKE_XSDK_SCENARIO", scenarioFile("one-camera.txt").c_str(), 1);
  ::setenv("KV_FAKE_XSDK_LOG", log.c_str(), 1);
  // The child takes its environment at the start, so both variables must be set before this line;
  // they are unset right after it to keep them from processes started later.
  TetherProcess p({"--fuji-sdk", fakeSdkFolder()}, scratch.dir);
  ::unsetenv("KV_FAKE_XSDK_SCENARIO");
  ::unsetenv("KV_FAKE_XSDK_LOG");
  const fs::path tempRoot = p.tempRoot(scratch.dir);

  std::vector<std::string> seen;
  // Sends one request and reads up to its reply, as a front end that waits for each reply.
  auto ask = [&](const std::string& line) {
    // The trailing comma keeps id 1 from matching the reply to id 10 or 12.
    const std::string id = "\"id\":" + std::to_string(int(*parse(line).at("id").number())) + ",";
    p.writeLine(line);
    std::vector<std::string> got = p.readUntil(id);
    // Events that arrive ahead of the reply are kept too, so seen[seen.size() - 2] is the line
    // just before the latest reply.
    seen.insert(seen.end(), got.begin(), got.end());
    return parse(got.empty() ? "" : got.back());
  };

  // Fujifilm comes first in the drivers.
  const kvt::JSONValue drivers = ask(R"({"id":1,"cmd":"ping"})").at("result").object()->at("drivers");
  ASSERT_TRUE(drivers.array() && !drivers.array()->empty());
  EXPECT_EQ(drivers.array()->front(), kvt::JSONValue("fuji"));
  ask(R"({"id":3,"cmd":"open","params":{"id":"fuji:5CA01234"}})");
  // By now seen holds the ping reply at 0, the connection event at 1 and the reply to the open at
  // 2.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(eventOf(seen[1]), "connected");
  EXPECT_EQ(parse(seen[1]).at("staleObjects"), kvt::JSONValue(2));
  EXPECT_EQ(eventOf(seen[2]), "reply 3");
  EXPECT_EQ(ask(R"({"id":4,"cmd":"props"})").at("result").object()->at("props").array()->size(), 12u);
  ask(R"({"id":5,"cmd":"set","params":{"code":"exposureCompensation","value":-667}})");
  EXPECT_EQ(eventOf(seen[seen.size() - 2]), "propertyChanged");
  ask(R"({"id":9,"cmd":"capture"})");
  ask(R"({"id":10,"cmd":"capture"})");
  // The pictures come through polling; the second one after two failed reads.
  std::vector<kvt::JSONObject> files;
  // A picture may already have been announced while a capture reply was awaited. Those lines are
  // in seen, so they are collected first; waiting for two new ones could block.
  for (const std::string& l : seen)
    if (eventOf(l) == "fileAdded") files.push_back(*parse(l).at("file").object());
  while (files.size() < 2) {
    auto l = p.readLine();
    ASSERT_TRUE(l);
    seen.push_back(*l);
    if (eventOf(*l) == "fileAdded") files.push_back(*parse(*l).at("file").object());
  }
  EXPECT_EQ(*files[0].at("name").string(), "DSCF0002.RAF");
  EXPECT_EQ(*files[1].at("name").string(), "DSCF0003.JPG");
  const std::string handle = *files[0].at("handle").string();
  EXPECT_EQ(handle.rfind("fuji:" + (tempRoot / "fuji-spool").string() + "/", 0), 0u) << handle;

  const fs::path out = scratch.dir / "pictures";
  // The handle and folder go into the JSON text unescaped, so neither may hold a quote or a
  // backslash.
  const kvt::JSONObject downloaded =
      ask(R"({"id":12,"cmd":"download","params":{"handle":")" + handle + R"(","dir":")" + out.string() + R"("}})");
  ASSERT_TRUE(downloaded.at("result").object()) << seen.back();
  EXPECT_EQ(downloaded.at("result").object()->at("path"), kvt::JSONValue((out / "DSCF0002.RAF").string()));
  EXPECT_EQ(fs::file_size(out / "DSCF0002.RAF"), 16384u);
  ask(R"({"id":13,"cmd":"discard","params":{"handle":")" + *files[1].at("handle").string() + R"("}})");
  // A handle is "fuji:" and the path of the spooled file; dropping the 5 characters of the prefix
  // leaves the path.
  EXPECT_FALSE(fs::exists(files[1].at("handle").string()->substr(5)));

  const fs::path lv = scratch.dir / "lv";
  ask(R"({"id":14,"cmd":"liveview","params":{"on":true,"dir":")" + lv.string() + R"("}})");
  // These lines are counted but not added to seen; the check after the close looks only at lines
  // its own request brought in.
  for (int frames = 0; frames < 3;) {
    auto l = p.readLine();
    ASSERT_TRUE(l);
    if (eventOf(*l) == "frame") ++frames;
  }
  EXPECT_TRUE(fs::exists(lv / "lv-1.jpg"));
  ask(R"({"id":16,"cmd":"close"})");
  EXPECT_EQ(eventOf(seen[seen.size() - 2]), "disconnected");
  p.closeInput();
  // Reading to the end also proves that nothing follows the reply to the close.
  EXPECT_TRUE(p.readAll().empty());
  const int status = p.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(tempRoot));

  // Every call on the SDK's queue but start-up; the priority given back before the handle closes.
  std::ifstream in(log);
  std::string line, mainThread;
  std::vector<std::string> closing;
  // A log line is thread id, thread name and call, split by tabs; the last getline has no
  // separator and takes the rest.
  while (std::getline(in, line)) {
    std::stringstream fields(line);
    std::string tid, name, call;
    std::getline(fields, tid, '\t');
    std::getline(fields, name, '\t');
    std::getline(fields, call);
    if (call.rfind("XSDK_Init", 0) == 0) mainThread = tid;
    const bool startUp = call.rfind("XSDK_Init", 0) == 0 || call.rfind("XSDK_GetVersionString", 0) == 0;
    if (startUp) EXPECT_EQ(tid, mainThread) << call;
    else EXPECT_EQ(name, "korvalinde.fuji") << call;
    // The fake numbers its handles from 0x1000, so cam0x1000 is the first camera opened; 0x3302
    // switches its live view off.
    if (call.rfind("XSDK_SetPriorityMode", 0) == 0 || call.rfind("XSDK_Close", 0) == 0 ||
        call.rfind("XSDK_SetProp(cam0x1000,0x3302", 0) == 0)
      closing.push_back(call.substr(0, call.find('(')));
  }
  EXPECT_EQ(closing, (std::vector<std::string>{"XSDK_SetPriorityMode", "XSDK_SetProp", "XSDK_SetPriorityMode",
                                               "XSDK_Close"}));
}

TEST(FujiScriptedSession, SdkFoldersThatDoNotLoad) {
  struct Case {
    std::string folder, logged;
  };
  const Case cases[] = {
      {fakeSdkFolder("lacking"), "fuji sdk: XAPI.bundle 缺少 XSDK_GetReleaseStatus\n"},
      {fakeSdkFolder("broken"), "fuji sdk: 載不進 " + fakeSdkFolder("broken") + "/XAPI.bundle\n"},
  };
  for (const Case& c : cases) {
    Scratch scratch("kvt-fuji-noload");
    TetherProcess p({"--fuji-sdk", c.folder}, scratch.dir);
    p.writeLine(R"({"id":1,"cmd":"ping"})");
    const auto reply = p.readLine();
    ASSERT_TRUE(reply);
    const kvt::JSONObject doc = parse(*reply);  // kept: the array below lives inside it
    const kvt::JSONArray* drivers = doc.at("result").object()->at("drivers").array();
    ASSERT_TRUE(drivers);
    EXPECT_EQ(std::count(drivers->begin(), drivers->end(), kvt::JSONValue("fuji")), 0) << *reply;
    p.closeInput();
    p.readAll();
    EXPECT_NE(p.readAllStderr().find(c.logged), std::string::npos) << c.folder;
    p.wait();
  }
}

}  // namespace
}  // namespace kvtest
