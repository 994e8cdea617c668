// The real korvalinde-tether beside a camera emulated at the USB device file (the command the
// README gives), and the same program with no USB at all.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "../support/ChildProcess.hpp"
#include "tether/platform/ptp/Scenario.hpp"
#include "tether/protocol/JSONValue.hpp"

namespace fs = std::filesystem;
using kvt::JSONValue;

namespace {

const std::string kBuild = KV_TEST_BINARY_DIR;
// The test data directory lies two levels below the source root, which is where the script and the
// scenarios are found.
const std::string kSource = std::string(KV_TEST_DATA_DIR) + "/../..";

// The program under test, with every standard-output line it read kept in `lines`.
class Child : public kvtest::ChildProcess {
 public:
  Child(std::vector<std::string> argv, const fs::path& tmp)
      : ChildProcess(std::move(argv),
                     kvtest::ChildEnvironment{{{"TMPDIR", tmp.string()}, {"KV_BUILD_DIR", kBuild}}, {}, true}) {}
  void send(const std::string& line) { writeLine(line); }
  // The next line of standard output; nothing after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    std::optional<std::string> l = readLine(limit);
    if (l) lines.push_back(*l);
    return l;
  }
  // Lines up to and including the reply of `id`.
  std::optional<JSONValue> reply(int id) {
    // Events and other replies met on the way are passed over here but stay in lines. The 10 s
    // limit applies to one line, not to the whole wait, and running out of lines gives nothing.
    while (auto l = line()) {
      auto v = kvt::decodeJSON(*l);
      if (v && v->member("id") && *v->member("id") == JSONValue(id)) return v;
    }
    return std::nullopt;
  }
  std::string stderrText() { return stderrSoFar(); }
  std::vector<std::string> lines;
};

// The call to system() returns 0 if the shell finds the wrapper. Both built programs are needed as
// well; without them the camera test is skipped, not failed.
bool haveEmulation() {
  return std::system("command -v umockdev-wrapper >/dev/null 2>&1") == 0 &&
         fs::exists(kBuild + "/tests/test_tether_usbptp") && fs::exists(kBuild + "/korvalinde-tether");
}

// The process id keeps parallel runs apart. Declared before the Child in a test, it is destroyed
// after it, so the folder outlives that object.
struct Scratch {
  fs::path dir = fs::temp_directory_path() / ("kvt-ptp-program-" + std::to_string(::getpid()));
  Scratch() { fs::create_directories(dir); }
  ~Scratch() { fs::remove_all(dir); }
};

kvt::ptp::Bytes readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return kvt::ptp::Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(ProgramBesideCamera, NoUsbListsNothingAndSaysNothing) {
  if (!fs::exists(kBuild + "/korvalinde-tether")) GTEST_SKIP() << "korvalinde-tether is not built";
  Scratch s;
  Child c({kBuild + "/korvalinde-tether"}, s.dir);
  c.send(R"({"id":1,"cmd":"list"})");
  const auto r = c.reply(1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->member("result"), JSONValue(kvt::JSONObject{{"cameras", kvt::JSONArray{}}}));
  // No close command is sent here: the end of its input is what makes the program exit, so wait()
  // must come after this.
  c.closeInput();
  EXPECT_EQ(WEXITSTATUS(c.wait()), 0);
  EXPECT_EQ(c.stderrText(), "");
}

TEST(ProgramBesideCamera, AWholeSessionScriptedThroughTheCommand) {
  if (!haveEmulation()) GTEST_SKIP() << "umockdev-wrapper or the programs are missing";
  Scratch s;
  const std::string scenario = kSource + "/tests/tether/ptp/scenarios/nikon-card.json";
  const fs::path log = s.dir / "commands.txt";
  Child c({kSource + "/scripts/run-with-camera.sh", scenario, "--log", log.string(), "--",
           kBuild + "/korvalinde-tether"},
          s.dir);
  c.send(R"({"id":1,"cmd":"list"})");
  const auto listed = c.reply(1);
  ASSERT_TRUE(listed) << c.stderrText();
  ASSERT_TRUE(listed->member("result")) << c.stderrText();
  // Kept as a copy so that the reference taken from it below stays valid.
  const JSONValue camerasValue = *listed->member("result")->member("cameras");
  const auto& cameras = *camerasValue.array();
  ASSERT_EQ(cameras.size(), 1u);
  const std::string id = *cameras[0].member("id")->string();
  EXPECT_EQ(*cameras[0].member("model"), JSONValue("Z 6"));

  c.send(R"({"id":2,"cmd":"open","params":{"id":")" + id + R"("}})");
  const auto opened = c.reply(2);
  ASSERT_TRUE(opened && *opened->member("ok") == JSONValue(true));
  bool connectedFirst = false;
  // The call reply(2) stopped at the answer to open, so lines holds nothing that came after it:
  // finding the event here proves that it came first.
  for (const auto& l : c.lines) connectedFirst |= l.find("\"event\":\"connected\"") != std::string::npos &&
                                                  l.find("\"existingFiles\":12") != std::string::npos;
  EXPECT_TRUE(connectedFirst);

  const fs::path dir = s.dir / "pictures";
  // The scenario is loaded a second time in this process to get the expected bytes; ic:2 is
  // objects[1].
  const auto sc = kvt::ptp::loadScenario(scenario);
  c.send(R"({"id":3,"cmd":"download","params":{"handle":"ic:2","dir":")" + dir.string() + R"("}})");
  const auto got = c.reply(3);
  ASSERT_TRUE(got && got->member("result"));
  const std::string path = *got->member("result")->member("path")->string();
  EXPECT_EQ(path, (dir / "DSC_0002.NEF").string());
  EXPECT_EQ(readFile(path), *sc.objects[1].data);

  c.send(R"({"id":4,"cmd":"ptp","params":{"code":"0x9999","params":[1,2]}})");
  const auto raw = c.reply(4);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw->member("result")->member("rc"), JSONValue("OK"));
  EXPECT_EQ(*raw->member("result")->member("bytes"), JSONValue(300));
  // At two digits per byte, 512 digits are 256 bytes, so hex holds part of the data while bytes
  // gives the full size of 300.
  EXPECT_EQ(raw->member("result")->member("hex")->string()->size(), 512u);
  // The event the camera sends after 0x9999 comes up the interrupt endpoint.
  std::optional<JSONValue> events;
  // The event arrives in its own time, so the list is asked for up to 50 times with 20 ms between.
  // The id can be reused because reply() has consumed the answer before the next request goes out.
  for (int i = 0; i < 50 && !events; ++i) {
    c.send(R"({"id":5,"cmd":"events"})");
    auto e = c.reply(5);
    if (e && !e->member("result")->member("ptp")->array()->empty()) events = e;
    else ::usleep(20000);
  }
  ASSERT_TRUE(events);
  EXPECT_EQ(*events->member("result")->member("ptp"), JSONValue(kvt::JSONArray{"0xc102"}));

  c.send(R"({"id":6,"cmd":"close"})");
  ASSERT_TRUE(c.reply(6));
  c.closeInput();
  EXPECT_EQ(WEXITSTATUS(c.wait()), 0);
  // The camera's log: the session opened, the catalogue, our commands, the session closed.
  std::ifstream f(log);
  // The log is read after wait(), when the command has ended.
  std::vector<std::string> cmds;
  for (std::string l; std::getline(f, l);) cmds.push_back(l);
  ASSERT_FALSE(cmds.empty());
  // 0x1002 is OpenSession, with session id 1, and 0x1003 is CloseSession. Our own commands are
  // searched for between them without a fixed position, since the catalogue's commands are logged
  // too.
  EXPECT_EQ(cmds.front(), "0x1002 0x00000001");
  EXPECT_EQ(cmds.back(), "0x1003");
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "0x1009 0x00000012"), cmds.end());
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "0x9999 0x00000001 0x00000002"), cmds.end());
}
