// Whole sessions of the tether program against the fake SDK, as the front end drives them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "FakeSdk.hpp"
#include "../host/TetherProcess.hpp"
#include "tether/protocol/JSONValue.hpp"

namespace fs = std::filesystem;
using namespace kvtest;

namespace {

// A folder of the test's own with "tmp" for the program's TMPDIR.
struct Folder : Scratch {
  // Takes the name of the running test, so two tests never share a folder. Build it inside a test
  // body, because googletest has no current test elsewhere and the pointer would be null.
  Folder() : Scratch(std::string("kvt-canon-script-") + ::testing::UnitTest::GetInstance()->current_test_info()->name()) {
    fs::create_directories(dir / "tmp");
  }
  // The unnamed stream is closed at the end of its statement, so the text is in the file before
  // the path is handed on to a program that reads it.
  fs::path write(const std::string& name, const std::string& text) const {
    std::ofstream(dir / name) << text;
    return dir / name;
  }
};

// The fake SDK reads its scenario and call log from the environment the program inherits.
struct FakeEnvironment {
  // Must be built before the TetherProcess, which gets its environment at its start. An empty log
  // path leaves the log variable unset. setenv copies the text, so a temporary path may be passed.
  FakeEnvironment(const fs::path& scenario, const fs::path& log = {}) {
    ::setenv("KV_FAKE_EDSDK_SCENARIO", scenario.c_str(), 1);
    if (!log.empty()) ::setenv("KV_FAKE_EDSDK_LOG", log.c_str(), 1);
  }
  // Clears both names, also when no log was asked for, so that a later test in this process does
  // not hand on an old scenario. Unsetting an absent name does nothing.
  ~FakeEnvironment() {
    ::unsetenv("KV_FAKE_EDSDK_SCENARIO");
    ::unsetenv("KV_FAKE_EDSDK_LOG");
  }
};

// Splits each line at its first two tabs; the third field is the rest of the line. A file that
// cannot be opened gives an empty list, which the caller has to check, and a line that does not
// begin with a number makes stoull throw.
std::vector<LoggedCall> readCallLog(const fs::path& path) {
  std::ifstream in(path);
  std::vector<LoggedCall> calls;
  for (std::string line; std::getline(in, line);) {
    const size_t a = line.find('\t'), b = line.find('\t', a + 1);
    calls.push_back({std::stoull(line.substr(0, a)), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return calls;
}

// Gives -1 when a signal ended the program, so a crash can never pass for the expected status 0.
int exitStatus(TetherProcess& t) {
  const int status = t.wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A line that is not a JSON object gives an empty object. Looking a key up with find then just
// misses, while at() throws.
kvt::JSONObject parse(const std::string& line) {
  auto v = kvt::decodeJSON(line);
  return v && v->object() ? *v->object() : kvt::JSONObject{};
}

// Encodes the value again, so a string comes back with its quotes: the event name compares equal
// to "connected" quotes included. A missing key gives no characters at all, which differs from an
// empty JSON string, whose two quotes remain.
std::string member(const std::string& line, const std::string& key) {
  auto o = parse(line);
  auto it = o.find(key);
  return it == o.end() ? "" : *kvt::encodeJSON(it->second);
}

// A prop line holds the code, the current raw value and the raw choices: 0x402 at 0x48 with
// 0x00,0x48,0x58 is answered below as ISO 100 with the choices Auto, 100 and 400. Each capture
// takes the next picture, and the fail line refuses the first two shutter presses with 0x81.
const char* kScenario = R"(
camera usb:001 "Canon EOS R6"
text 0x02 "Canon EOS R6"
text 0x15 "0123456789"
text 0x40D "RF50mm F1.8 STM"
prop 0x08 84
prop 0x402 0x48 0x00,0x48,0x58
prop 0x406 0x70 0x0C,0x68,0x70
prop 0x500 0x1
picture IMG_0001.CR3 4096
picture IMG_0002.JPG 1024
fail EdsSendCommand/0x4/0x3 0x81 2
)";

}  // namespace

// One process is taken through every step, so each step builds on the state the earlier ones left.
// Replies are compared as whole text, which also fixes the alphabetical order of the keys.
TEST(CanonScriptedSession, AWholeSessionGetsEveryReplyEventAndFile) {
  Folder s;
  const fs::path callLog = s.dir / "calls.log";
  FakeEnvironment env(s.write("scenario.txt", kScenario), callLog);
  TetherProcess t({"--canon-sdk", fakeSdkFolder()}, s.dir / "tmp");
  // Kept now because the path is needed again after the program has ended, to see that the folder
  // is gone.
  const fs::path tempRoot = t.tempRoot(s.dir / "tmp");

  t.writeLine(R"({"id":1,"cmd":"ping"})");
  EXPECT_EQ(t.readLine().value_or(""), R"({"id":1,"ok":true,"result":{"drivers":["canon","ptp"],"version":"0.2.0"}})");

  t.writeLine(R"({"id":2,"cmd":"open","params":{"id":"canon:usb:001"}})");
  // Collects lines up to and including the one that matches. Exactly two means that the connected
  // event comes before the reply to open, with nothing else between.
  auto lines = t.readUntil(R"("id":2)");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(member(lines[0], "event"), R"("connected")");
  EXPECT_EQ(member(lines[0], "lens"), R"("RF50mm F1.8 STM")");
  EXPECT_EQ(member(lines[0], "camera"), R"({"capabilities":{"capture":true,"download":true,"liveView":true,"properties":true},"driver":"canon","id":"canon:usb:001","model":"Canon EOS R6","serial":"0123456789","usbProductId":null,"usbVendorId":1193,"vendor":"Canon"})");
  // The camera in the reply has a null serial, while the event just before it carries the number
  // from the scenario.
  EXPECT_EQ(lines[1], R"({"id":2,"ok":true,"result":{"camera":{"capabilities":{"capture":true,"download":true,"liveView":true,"properties":true},"driver":"canon","id":"canon:usb:001","model":"Canon EOS R6","serial":null,"usbProductId":null,"usbVendorId":1193,"vendor":"Canon"}}})");

  t.writeLine(R"({"id":3,"cmd":"props","params":{"codes":["iso","shutterSpeed","battery"]}})");
  lines = t.readUntil(R"("id":3)");
  ASSERT_EQ(lines.size(), 1u);
  // Raw values are translated on the way out. Shutter times are in microseconds: 1/125 s is
  // 1000000 / 125 = 8000 and 1/60 s rounds to 16667, while Bulb takes the largest 32-bit value.
  // Battery has no choices in the scenario and is answered as read-only.
  EXPECT_EQ(lines[0],
            R"({"id":3,"ok":true,"result":{"props":[)"
            R"({"choices":[{"label":"Auto","value":65535},{"label":"ISO 100","value":100},{"label":"ISO 400","value":400}],"code":"0x500f","current":100,"dataType":"0x0005","label":"ISO 100","name":"iso","range":null,"readOnly":false},)"
            R"({"choices":[{"label":"Bulb","value":4294967295},{"label":"1/60","value":16667},{"label":"1/125","value":8000}],"code":"0x500d","current":8000,"dataType":"0x0006","label":"1/125","name":"shutterSpeed","range":null,"readOnly":false},)"
            R"({"choices":[],"code":"0x5001","current":84,"dataType":"0x0002","label":"84%","name":"battery","range":null,"readOnly":true}]}})");

  t.writeLine(R"({"id":4,"cmd":"set","params":{"code":"iso","value":"400"}})");
  lines = t.readUntil(R"("id":4)");
  // The event comes before the reply and carries the new value as the text that was set, not the
  // raw SDK value.
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"code":"0x500f","event":"propertyChanged","value":"400"})",
                                             R"({"id":4,"ok":true,"result":{}})"}));

  // The camera is busy twice; the picture then arrives and is announced after the reply.
  t.writeLine(R"({"id":5,"cmd":"capture"})");
  EXPECT_EQ(t.readLine().value_or(""), R"({"id":5,"ok":true,"result":{}})");
  const std::string added = t.readLine().value_or("");
  EXPECT_EQ(member(added, "event"), R"("fileAdded")");
  // Copied, because the object that parse returns is gone at the end of this statement.
  const auto file = *parse(added).at("file").object();
  const std::string handle = *file.at("handle").string();
  EXPECT_TRUE(std::regex_match(handle, std::regex("canon:" + (tempRoot / "canon-spool").string() + "/[0-9]+-IMG_0001\\.CR3")))
      << handle;
  EXPECT_EQ(member(added, "file"), R"({"handle":")" + handle + R"(","mime":"image/x-canon-cr3","name":"IMG_0001.CR3","size":4096})");

  const fs::path out = s.dir / "scans";
  t.writeLine(R"({"id":6,"cmd":"download","params":{"handle":")" + handle + R"(","dir":")" + out.string() + R"("}})");
  // The test never creates the folder "scans", so the download has to. The file gets the camera's
  // name without the digits that the spool puts in front.
  EXPECT_EQ(t.readLine().value_or(""), R"({"id":6,"ok":true,"result":{"path":")" + (out / "IMG_0001.CR3").string() + R"("}})");
  EXPECT_EQ(fs::file_size(out / "IMG_0001.CR3"), 4096u);

  t.writeLine(R"({"id":7,"cmd":"capture","params":{"mode":"nonaf"}})");
  EXPECT_EQ(t.readLine().value_or(""), R"({"id":7,"ok":true,"result":{}})");
  const std::string second = *parse(t.readLine().value_or(""))["file"].object()->at("handle").string();
  t.writeLine(R"({"id":8,"cmd":"discard","params":{"handle":")" + second + R"("}})");
  EXPECT_EQ(t.readLine().value_or(""), R"({"id":8,"ok":true,"result":{}})");
  // The first six characters of a handle are "canon:"; the rest is the path of the spooled file,
  // which discard must have removed.
  EXPECT_FALSE(fs::exists(second.substr(6)));

  t.writeLine(R"({"id":9,"cmd":"focus","params":{"by":1}})");
  // Focus needs a running live view; with it on, the same command succeeds further down.
  EXPECT_EQ(t.readLine().value_or(""), R"({"error":"要先開 Live View 才能對焦","id":9,"ok":false})");
  t.writeLine(R"({"id":10,"cmd":"liveview","params":{"on":true}})");
  lines = t.readUntil(R"("id":10)");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"id":10,"ok":true,"result":{"dir":")" + (tempRoot / "liveview").string() + R"("}})");
  // From here on frames can come between any two replies, so lines are read up to a match and only
  // the last ones are compared. Waiting for the third frame shows that they keep coming.
  lines = t.readUntil(R"("seq":3)");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"event":"frame","path":")" + (tempRoot / "liveview" / "lv-3.jpg").string() + R"(","seq":3})");
  t.writeLine(R"({"id":11,"cmd":"focus","params":{"by":-2}})");
  lines = t.readUntil(R"("id":11)");
  // The move by -2 is answered with depth 2 and pos 0, not with a negative position.
  EXPECT_EQ(lines.back(),
            R"({"id":11,"ok":true,"result":{"depth":2,"lens":"RF50mm F1.8 STM","minStep":1,"pos":0,"relativeOnly":true}})");

  t.writeLine(R"({"id":12,"cmd":"close"})");
  lines = t.readUntil(R"("id":12)");
  ASSERT_GE(lines.size(), 2u);
  // Counted from the end, since frames may still precede the event. The disconnected event must
  // come directly before the reply to close.
  EXPECT_EQ(lines[lines.size() - 2], R"({"event":"disconnected"})");
  EXPECT_EQ(lines.back(), R"({"id":12,"ok":true,"result":{}})");
  t.closeInput();
  EXPECT_TRUE(t.readAll().empty());
  const std::string log = t.readAllStderr();
  EXPECT_EQ(exitStatus(t), 0);
  EXPECT_FALSE(fs::exists(tempRoot));
  EXPECT_NE(log.find("canon sdk: 載入 " + fakeSdkFolder() + "\n"), std::string::npos);

  // The call log: the shutter pressed three times for the first capture, and every call on the
  // SDK's serial thread but those the design places on the main and the camera's event thread.
  const auto calls = readCallLog(callLog);
  ASSERT_FALSE(calls.empty());
  size_t presses = 0;
  for (const LoggedCall& c : calls) {
    // Two refused presses and one accepted make three. The second capture ran with "nonaf" and
    // sends no command with this parameter, so it does not add to the count.
    if (c.call.find("EdsSendCommand(camera#") == 0 && c.call.find(",0x4,0x3)") != std::string::npos) ++presses;
    // Both expected thread names are 15 characters, the longest that Linux keeps; the main thread
    // carries the program's name, korvalinde-tether, cut to that length.
    const bool mainThread = c.call.rfind("EdsInitializeSDK", 0) == 0 || c.call.find("EventHandler(") != std::string::npos;
    if (mainThread) EXPECT_EQ(c.threadName, "korvalinde-teth") << c.call;
    else EXPECT_EQ(c.threadName, "korvalinde.cano") << c.call;
  }
  EXPECT_EQ(presses, 3u);
}

// The same download both fails with a lost connection and unplugs the camera, so the loss is
// noticed in two ways. One disconnected event may come out of it, and the program must go on
// serving requests.
TEST(CanonScriptedSession, ALostCameraIsReportedOnceAndClosesQuietly) {
  Folder s;
  FakeEnvironment env(s.write("scenario.txt", R"(
camera usb:9 "Canon EOS RP"
picture IMG_0100.CR3 100
fail EdsDownload 0xc1
on EdsDownload unplug
)"));
  TetherProcess t({"--canon-sdk", fakeSdkFolder()}, s.dir / "tmp");
  t.writeLine(R"({"id":1,"cmd":"open","params":{"id":"canon:usb:9"}})");
  t.readUntil(R"("id":1)");
  t.writeLine(R"({"id":2,"cmd":"capture"})");
  auto lines = t.readUntil(R"("reason":"lost")");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"id":2,"ok":true,"result":{}})");
  EXPECT_EQ(lines[1], R"({"event":"fileError","message":"照片從相機傳不過來（EDSDK 0x00c1（連線中斷））","name":"IMG_0100.CR3"})");
  EXPECT_EQ(lines[2], R"({"event":"disconnected","reason":"lost"})");
  t.writeLine(R"({"id":3,"cmd":"capture"})");
  EXPECT_EQ(t.readLine().value_or(""), R"({"error":"快門沒按下去（EDSDK 0x2003（還沒開連線））","id":3,"ok":false})");
  t.writeLine(R"({"id":4,"cmd":"close"})");
  // The very next line has to be this reply, so a second disconnected event on closing would fail
  // here.
  EXPECT_EQ(t.readLine().value_or(""), R"({"id":4,"ok":true,"result":{}})");
  t.writeLine(R"({"id":5,"cmd":"list"})");
  EXPECT_EQ(t.readLine().value_or(""), R"({"id":5,"ok":true,"result":{"cameras":[]}})");
  t.closeInput();
  EXPECT_TRUE(t.readAll().empty());
  const std::string log = t.readAllStderr();
  EXPECT_EQ(exitStatus(t), 0);
  // The broken download and the camera's shut-down event race to report the loss; one of them wins.
  EXPECT_TRUE(log.find("canon: 連線中斷，當成斷線\n") != std::string::npos ||
              log.find("canon: 相機關機或線被拔掉，當成斷線\n") != std::string::npos)
      << log;
}

// A bad SDK folder must not stop the program: it answers with the ptp driver alone and ends with
// status 0. Each case starts a process of its own.
TEST(CanonScriptedSession, SDKFoldersThatDoNotLoad) {
  Folder s;
  const struct {
    const char* name;
    std::string folder;
    std::string wantLine;  // empty: no line at all
  } cases[] = {
      {"file that is no library", fakeSdkFolder("broken"), "canon sdk: EDSDK.framework 載入失敗\n"},
      {"names missing", fakeSdkFolder("lacking"), "canon sdk: EDSDK.framework 缺少 EdsOpenSession\n"},
      {"no SDK in the folder", s.dir.string(), ""},
  };
  for (const auto& c : cases) {
    TetherProcess t({"--canon-sdk", c.folder}, s.dir / "tmp");
    t.writeLine(R"({"id":1,"cmd":"ping"})");
    EXPECT_EQ(t.readLine().value_or(""), R"({"id":1,"ok":true,"result":{"drivers":["ptp"],"version":"0.2.0"}})") << c.name;
    t.closeInput();
    const std::string log = t.readAllStderr();
    EXPECT_EQ(exitStatus(t), 0) << c.name;
    if (c.wantLine.empty()) {
      EXPECT_EQ(log.find("canon sdk: "), std::string::npos) << c.name;
    } else {
      // Once from the driver, once from the entry point that drops it.
      EXPECT_EQ(log, c.wantLine + c.wantLine) << c.name;
    }
  }
}

TEST(CanonScriptedSession, TheEnvironmentNamesTheFolderWhenTheOptionIsAbsent) {
  Folder s;
  // "--canon-sdk" as the last argument has no value: KV_CANON_SDK names the folder.
  const std::string cmd = "echo '{\"id\":1,\"cmd\":\"ping\"}' | TMPDIR='" + (s.dir / "tmp").string() +
                          "' KV_CANON_SDK='" + fakeSdkFolder("bare") + "' '" + KV_TEST_BINARY_DIR +
                          "/korvalinde-tether' --canon-sdk 2>/dev/null";
  // The variables are set for this one command only. echo ends the input after its line, which
  // lets the program finish, and the shell passes on the status of the last command in the pipe,
  // so pclose reports the program's own.
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {0};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  EXPECT_STREQ(line, "{\"id\":1,\"ok\":true,\"result\":{\"drivers\":[\"canon\",\"ptp\"],\"version\":\"0.2.0\"}}\n");
  EXPECT_EQ(::pclose(p), 0);
}
