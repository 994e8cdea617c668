/*
 * Runs the engine as a process of its own, feeds it request lines and compares what it prints,
 * character by character, with expected JSON. A fixture gives each test a fresh temporary folder
 * and hands it to the engine with the input; one test fills that folder first to see what startup
 * clears away. The expected ping and defaults replies are built at the top, and pieces of the
 * defaults text are cut out again to make requests. The last test starts the engine through a
 * shell instead, because it needs a reader that leaves early.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "EngineProcess.hpp"
#include "engine/wrapper/UpstreamCommit.hpp"

namespace fs = std::filesystem;
using namespace kv;

namespace {

class EngineHost : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the chosen name over the X's in place. If that fails,
    // the assertion keeps the test body from running.
    char tmpl[] = "/tmp/kv-host-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  test::EngineRun run(const std::string& input) { return test::runEngine(input, dir_); }
  fs::path dir_;
};

// The commit is read from a file at run time, so a new one needs no edit here, while the version
// numbers are fixed text and must change along with the engine's. Keys stand in alphabetical
// order, because whole lines are compared.
std::string pingReply(int id) {
  const std::string c = readCommitFile(KV_UPSTREAM_COMMIT_FILE);
  return "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"result\":{\"interactiveCache\":{\"engine\":\"0.1.0\","
         "\"formatVersion\":2,\"morvetch\":[\"" + c + "\",\"" + c + "+camraw2\"]},\"morvetchCommit\":\"" + c +
         "\",\"version\":\"0.2.0\"}}";
}

// The adjacent literals join into one line without breaks. Two tests cut records out of it by
// searching for neighbouring keys, so edits must stay directly before filmBase, and filmBase
// directly before positiveAnalysis.
const char* kDefaultsResult =
    R"({"conversion":{"borderBuffer":15,"colorModel":"科学中性","dmaxBlueOffset":0,"dmaxGlobalOffset":0,)"
    R"("dmaxGreenOffset":0,"dmaxRedOffset":0,"filmProfile":"通用彩色负片","lensCorrection":true,)"
    R"("negativeType":"彩色负片","positiveCorrectionEnabled":true,"positiveCorrectionStrength":100,)"
    R"("preSaturation":3,"printFilmLook":"无（保持当前色彩）","printFilmLookStrength":70,)"
    R"("scanIllumination":"自动识别","sprocketCleanup":40,"toneProfile":"柔和高光","whiteSprocketHoles":true},)"
    R"("edits":{"blacks":0,"blueBalance":0,"brightness":0,"contrast":0,"greenBalance":0,)"
    R"("highlightColor":{"colorX":0,"colorY":0,"luminance":0,"temperature":0,"tint":0},"highlights":0,)"
    R"("hslMixer":{"aqua":{"hue":0,"luminance":0,"saturation":0},"blue":{"hue":0,"luminance":0,"saturation":0},)"
    R"("green":{"hue":0,"luminance":0,"saturation":0},"magenta":{"hue":0,"luminance":0,"saturation":0},)"
    R"("orange":{"hue":0,"luminance":0,"saturation":0},"purple":{"hue":0,"luminance":0,"saturation":0},)"
    R"("red":{"hue":0,"luminance":0,"saturation":0},"yellow":{"hue":0,"luminance":0,"saturation":0}},)"
    R"("midtoneColor":{"colorX":0,"colorY":0,"luminance":0,"temperature":0,"tint":0},)"
    R"("processingCorrectionEnabled":false,"processingCorrectionStrength":0,"redBalance":0,"saturation":0,)"
    R"("shadowColor":{"colorX":0,"colorY":0,"luminance":0,"temperature":0,"tint":0},"shadows":0,"sharpening":0,)"
    R"("temperature":0,"tint":0,"whites":0},)"
    R"("filmBase":{"blackDensity":0,"blackDensityBlue":0,"blackDensityGreen":0,"blackDensityRed":0,"blue":1,)"
    R"("detectedProfile":"通用彩色负片","frontierBlackDensityBlue":0,"frontierBlackDensityGreen":0,)"
    R"("frontierBlackDensityRed":0,"frontierWhiteDensityBlue":1.8,"frontierWhiteDensityGreen":1.8,)"
    R"("frontierWhiteDensityRed":1.8,"green":1,"processingHighlightBlue":0,"processingHighlightGreen":0,)"
    R"("processingHighlightRed":0,"processingMidBlue":0,"processingMidGreen":0,"processingMidRed":0,)"
    R"("processingMidtoneBlue":0.5,"processingMidtoneGreen":0.5,"processingMidtoneRed":0.5,)"
    R"("processingShadowBlue":0,"processingShadowGreen":0,"processingShadowRed":0,"red":1,"whiteDensity":1.8,)"
    R"("whiteDensityBlue":1.8,"whiteDensityGreen":1.8,"whiteDensityRed":1.8},)"
    R"("positiveAnalysis":{"base":[0,0,0],"baseSource":"darkest","clipped":false,"lift":1,"light":[1,1,1],)"
    R"("lightSource":"asShot","white":1,"whiteSource":"frame"}})";

}  // namespace

TEST_F(EngineHost, FramingAndHeadFailures) {
  // Nine input lines give seven replies, as the two blank ones are passed over. A carriage return
  // or a no-break space around a request is tolerated, and the last request counts although no
  // newline ends it.
  const std::string input = std::string("\n") +
                            " \t \n"
                            "{\"id\":1,\"cmd\":\"ping\"}\r\n"
                            "\xC2\xA0{\"id\":2,\"cmd\":\"Ping\"}\t\n"
                            "{\"id\":\"3\",\"cmd\":\"ping\"}\n"
                            "{\"id\":4}\n"
                            "not json\n"
                            "{\"id\":7,\"cmd\":\"x\xff\"}\n"
                            "{\"id\":-8,\"cmd\":\"defaults\",\"extra\":{\"a\":1}}";
  const auto r = run(input);
  // Failed requests don't change the exit status.
  EXPECT_EQ(r.status, 0);
  // A request whose id or cmd can't be decoded is answered with id 0, even where the id was
  // readable, as in the line with id 4. An unknown command keeps its id. The stray byte FF comes
  // back as U+FFFD, so the reply stays valid UTF-8.
  const std::vector<std::string> want = {
      pingReply(1),
      R"({"error":"unknown cmd: Ping","id":2,"ok":false})",
      R"({"error":"bad request: typeMismatch at id: Expected to decode Int but found a string instead.","id":0,"ok":false})",
      R"({"error":"bad request: keyNotFound at cmd: No value associated with key \"cmd\".","id":0,"ok":false})",
      R"({"error":"bad request: dataCorrupted: The given data was not valid JSON.","id":0,"ok":false})",
      "{\"error\":\"unknown cmd: x\xEF\xBF\xBD\",\"id\":7,\"ok\":false}",
      std::string("{\"id\":-8,\"ok\":true,\"result\":") + kDefaultsResult + "}",
  };
  EXPECT_EQ(r.lines(), want);
  EXPECT_EQ(r.out.back(), '\n');
}

TEST_F(EngineHost, ParamsAreRequiredAndDecodedStrictly) {
  // The id is echoed in these errors, because the head decodes and the fault lies in params. An
  // empty object is accepted, while a missing one and null give different errors. An unknown key
  // such as future is ignored, and 1.5 is refused rather than rounded.
  const auto r = run(
      "{\"id\":5,\"cmd\":\"cameraProfiles\"}\n"
      "{\"id\":5,\"cmd\":\"cameraProfiles\",\"params\":{}}\n"
      "{\"id\":6,\"cmd\":\"unload\",\"params\":null}\n"
      "{\"id\":6,\"cmd\":\"unload\",\"params\":{\"handle\":1,\"future\":true}}\n"
      "{\"id\":6,\"cmd\":\"unload\",\"params\":{\"handle\":1.5}}\n");
  const std::vector<std::string> want = {
      R"({"error":"keyNotFound at params: No value associated with key \"params\".","id":5,"ok":false})",
      R"({"id":5,"ok":true,"result":{"profiles":[]}})",
      R"({"error":"valueNotFound at params: Expected a value for key \"params\" but found null instead.","id":6,"ok":false})",
      R"({"error":"unknown handle 1","id":6,"ok":false})",
      R"({"error":"dataCorrupted at params.handle: Parsed JSON number <1.5> does not fit in Int.","id":6,"ok":false})",
  };
  EXPECT_EQ(r.lines(), want);
}

// Each command gets one request that decodes and one that doesn't. The good one need not succeed:
// an error such as unknown handle 1 arises after decoding, so it proves the routing as well as a
// result does. No picture gets loaded, so handle 1 doesn't exist.
TEST_F(EngineHost, EveryCommandIsRoutedAndDecodesItsParams) {
  const std::string conv = R"({"negativeType":"彩色负片","filmProfile":"通用彩色负片","colorModel":"科学中性",
    "toneProfile":"柔和高光","borderBuffer":15,"preSaturation":3,"lensCorrection":true,"whiteSprocketHoles":true,
    "sprocketCleanup":40,"dmaxGlobalOffset":0,"dmaxRedOffset":0,"dmaxGreenOffset":0,"dmaxBlueOffset":0,
    "printFilmLook":"无（保持当前色彩）","printFilmLookStrength":70,"positiveCorrectionEnabled":true,
    "positiveCorrectionStrength":100})";
  std::string edits;
  {
    // The defaults reply's edit record is a complete request record.
    const std::string d = kDefaultsResult;
    // Skips the 8 characters of the key with its quotes and colon and stops before the comma ahead
    // of filmBase, which leaves the bare object.
    const auto a = d.find("\"edits\":") + 8, b = d.find(",\"filmBase\":");
    edits = d.substr(a, b - a);
  }
  // Requests are separated by newlines, so the breaks inside conv would split one request into
  // several.
  auto oneLine = [](std::string s) {
    std::erase(s, '\n');
    return s;
  };
  const std::string render = oneLine(R"({"handle":1,"path":"/x/y.png","conversion":)" + conv + R"(,"edits":)" + edits + "}");
  // An empty goodError means that goodResult is expected. badError is written with plain quotes
  // and escaped later, while goodError is inserted as it stands and must already be valid inside a
  // JSON string.
  struct Case {
    std::string cmd, good, bad, badError;
    std::string goodError = {}, goodResult = {};  // the reply to `good`: an error text, or else a result
  };
  // Lies in the test's own folder, because synth succeeds and writes the file.
  const std::string synthPath = (dir_ / "s.tif").string();
  // Errors must name the full path to the fault, nested fields and array index included, as in
  // params.rgb[1]. The neutral reply is compared as text, so a change in the last digit fails. The
  // two commands that reuse the last analysis expect none, so no earlier row may complete one.
  const std::vector<Case> cases = {
      {"load", R"({"path":"/a.tif","rotate":90})", R"({"path":"/a.tif","rotate":"90"})",
       "typeMismatch at params.rotate: Expected to decode Int but found a string instead.", "找不到原檔：/a.tif"},
      {"unload", R"({"handle":1})", R"({})", "keyNotFound at params.handle: No value associated with key \"handle\".",
       "unknown handle 1"},
      {"analyze", R"({"handle":1,"filmBaseOverride":null})", R"({"handle":1,"photoRegion":{"x":0,"y":0,"w":1}})",
       "keyNotFound at params.photoRegion.h: No value associated with key \"h\".", "unknown handle 1"},
      {"render", render, R"({"handle":1,"path":"/x"})",
       "keyNotFound at params.conversion: No value associated with key \"conversion\".", "unknown handle 1"},
      {"export", render, R"({"handle":1,"path":"/x"})",
       "keyNotFound at params.conversion: No value associated with key \"conversion\".", "unknown handle 1"},
      {"neutral", R"({"rgb":[0.5,0.4,0.3]})", R"({"rgb":[0.5,"a"]})",
       "typeMismatch at params.rgb[1]: Expected to decode Double but found a string instead.", "",
       R"({"temperature":-184.24139854155158,"tint":23.27735109787049})"},
      {"exif", R"({"path":"/a.jpg"})", R"({"path":3})",
       "typeMismatch at params.path: Expected to decode String but found a number instead.", "", "{}"},
      {"healSource", R"({"handle":1,"stroke":{"size":0.01,"points":[[0.5,0.5]]}})", R"({"handle":1})",
       "keyNotFound at params.stroke: No value associated with key \"stroke\".", "unknown handle 1"},
      {"synth", R"({"path":")" + synthPath + R"("})", R"({"path":null})",
       "valueNotFound at params.path: Expected a value for key \"path\" but found null instead.", "",
       R"({"filmBaseRegion":{"h":1,"w":0.1,"x":0,"y":0},"height":800,"note":"Dmin (0.19, 0.104, 0.051); 21-step neutral wedge 0…2.0 D in the upper two thirds; six colour patches below.","path":")" +
           synthPath + R"(","photoRegion":{"h":1,"w":0.9,"x":0.1,"y":0},"width":1200})"},
      {"cameraProfiles", R"({"folders":["/p"]})", R"({"folders":"/p"})",
       "typeMismatch at params.folders: Expected to decode Array but found a string instead.", "",
       R"({"profiles":[]})"},
      {"__adjust_file", R"({"src":"/a.tif","path":"/b.jpg","finish":{"bitDepth":8}})",
       R"({"src":"/a.tif","path":"/b.jpg","finish":{"watermark":{}}})",
       "keyNotFound at params.finish.watermark.text: No value associated with key \"text\".",
       "cannot read /a.tif"},
      {"__render_with_last_analysis", R"({"handle":1,"path":"/p.png"})", R"({"handle":1})",
       "keyNotFound at params.path: No value associated with key \"path\".", "no previous analysis"},
      {"__export_with_last_analysis", R"({"handle":1,"path":"/p.tif"})", R"({"path":"/p.tif"})",
       "keyNotFound at params.handle: No value associated with key \"handle\".", "no previous analysis"},
  };
  std::string input;
  std::vector<std::string> want;
  // Each case takes two ids, the even one for good and the next for bad: the first has 100 and
  // 101, the second 102 and 103.
  int id = 100;
  for (const auto& c : cases) {
    input += "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + c.cmd + "\",\"params\":" + c.good + "}\n";
    if (!c.goodError.empty())
      want.push_back("{\"error\":\"" + c.goodError + "\",\"id\":" + std::to_string(id) + ",\"ok\":false}");
    else
      want.push_back("{\"id\":" + std::to_string(id) + ",\"ok\":true,\"result\":" + c.goodResult + "}");
    ++id;
    input += "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + c.cmd + "\",\"params\":" + c.bad + "}\n";
    std::string escaped;
    // Escapes quotation marks and nothing else, so badError can't hold a backslash or control
    // character.
    for (char ch : c.badError) escaped += ch == '"' ? std::string("\\\"") : std::string(1, ch);
    want.push_back("{\"error\":\"" + escaped + "\",\"id\":" + std::to_string(id) + ",\"ok\":false}");
    ++id;
  }
  // One process gets all the requests, so a failed one must not disturb those after it, and
  // replies must keep the order.
  const auto r = run(input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines(), want);
}

TEST_F(EngineHost, CameraWhiteThatDoesNotReadIsDropped) {
  // The defaults reply's film base with a camera white that is text: the analysis still runs.
  const std::string d = kDefaultsResult;
  const auto a = d.find("\"filmBase\":") + 11, b = d.find(",\"positiveAnalysis\":");
  std::string base = d.substr(a, b - a);
  // Index 1 is just inside the opening brace, so the new member comes first and its comma
  // separates it from the old ones.
  base.insert(1, "\"cameraWhite\":\"warm\",");
  const auto r = run("{\"id\":9,\"cmd\":\"analyze\",\"params\":{\"handle\":1,\"filmBaseOverride\":" + base + "}}\n");
  // The complaint about the handle shows that decoding got through; a rejected camera white would
  // be reported as a decoding error instead.
  EXPECT_EQ(r.out, "{\"error\":\"unknown handle 1\",\"id\":9,\"ok\":false}\n");
}

TEST_F(EngineHost, StartupSweepsRemoveOnlyWhatEndedProcessesLeft) {
  // A child that exits at once supplies the id of an ended process. _exit skips the exit handlers
  // inherited from the test program, and waitpid is needed because an unreaped child still counts
  // as existing.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  // The test's own id stands for a process that is still running.
  const std::string dead = std::to_string(child), alive = std::to_string(getpid());
  for (const char* root : {"korvalinde-export", "korvalinde-camraw"}) {
    // The inner folder means that a recursive delete is needed. The tmp folder made below is not
    // named after a process and has to survive.
    fs::create_directories(dir_ / root / dead / "sub");
    fs::create_directories(dir_ / root / alive);
    fs::create_directories(dir_ / root / "tmp");
    chmod((dir_ / root).c_str(), 0700);
  }
  const auto now = fs::file_time_type::clock::now();
  const auto touch = [&](const char* name, std::chrono::hours age) {
    // The stream closes within this statement, before the time is set; a later write would move
    // the time back to now.
    std::ofstream(dir_ / name) << "x";
    fs::last_write_time(dir_ / name, now - age);
  };
  // One file qualifies for removal, and the other three each miss by one point: age, extension or
  // prefix. The age limit must lie between 12 and 48 hours for this to pass.
  touch("korvalinde-export-old.tif", std::chrono::hours(48));
  touch("korvalinde-export-new.tif", std::chrono::hours(12));
  touch("korvalinde-export-old.tiff", std::chrono::hours(48));
  touch("other-old.tif", std::chrono::hours(48));

  // Empty input is enough, since the sweeps don't wait for a request.
  const auto r = run("");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  for (const char* root : {"korvalinde-export", "korvalinde-camraw"}) {
    EXPECT_FALSE(fs::exists(dir_ / root / dead)) << root;
    EXPECT_TRUE(fs::exists(dir_ / root / alive)) << root;
    EXPECT_TRUE(fs::exists(dir_ / root / "tmp")) << root;
  }
  EXPECT_FALSE(fs::exists(dir_ / "korvalinde-export-old.tif"));
  EXPECT_TRUE(fs::exists(dir_ / "korvalinde-export-new.tif"));
  EXPECT_TRUE(fs::exists(dir_ / "korvalinde-export-old.tiff"));
  EXPECT_TRUE(fs::exists(dir_ / "other-old.tif"));
}

TEST_F(EngineHost, ClosedOutputEndsQuietly) {
  std::string input;
  // The defaults result is well over 1,000 characters, so the replies come to more than 20 MB, far
  // beyond what a pipe buffers: the engine is still writing when head leaves after 100 bytes.
  for (int i = 0; i < 20000; ++i) input += "{\"id\":" + std::to_string(i) + ",\"cmd\":\"defaults\"}\n";
  std::ofstream(dir_ / "many.in") << input;
  // PIPESTATUS needs bash and gives the engine's own status, where the pipeline's would be that of
  // head. The single quotes keep the outer shell from expanding it. An engine killed by SIGPIPE
  // would show as 141.
  const std::string cmd = "bash -c '" + test::engineBinary().string() + " <" + (dir_ / "many.in").string() + " 2>" +
                          (dir_ / "err").string() + " | head -c 100 >/dev/null; echo ${PIPESTATUS[0]} >" +
                          (dir_ / "status").string() + "'";
  // This is the status of the final echo; the engine's own is read from the file below.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(test::readFile(dir_ / "status"), "0\n");
  EXPECT_EQ(test::readFile(dir_ / "err"), "");
}
