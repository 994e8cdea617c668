// What one request line may be and cost: one JSON value and nothing after it, numbers beyond
// the double range refused only where a parameter reads them, paths without NUL, and a bound on
// the size and memory of a line that leaves the engine answering.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "EngineProcess.hpp"
#include "engine/wrapper/RequestLine.hpp"
#include "engine/wrapper/UpstreamCommit.hpp"
#include "tests/engine/ScratchFolder.hpp"
#include "tests/engine/wrapper/EngineSession.hpp"

namespace fs = std::filesystem;
using namespace kv;

namespace {

// Each case's own scratch folder, which is the engine's TMPDIR too.
class RequestLines : public testing::Test {
 protected:
  kvtest::ScratchFolder scratch_;
  // Refers into scratch_, so it must stay declared after it: members are initialised in
  // declaration order.
  const fs::path& dir_ = scratch_.dir;
};

// The start of a ping's reply, cut just inside the result object so that a test need not pin what
// a ping reports. pingPrefix(6) gives {"id":6,"ok":true,"result":{ and relies on the reply's keys
// coming in that order.
std::string pingPrefix(int id) { return "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"result\":{"; }

}  // namespace

TEST_F(RequestLines, OneValuePerLineAndNumbersRefusedOnlyWhereRead) {
  // Built by count, because a string made from the literal "\0" would be empty.
  const std::string nul(1, '\0');
  // The path as it reads up to the NUL in the synth case. Code that handed the whole string to a C
  // file call would create exactly this file, which the last check looks for.
  const std::string tif = (dir_ / "a.tif").string();
  struct Case {
    const char* name;
    std::string line;
    std::string want;  // the whole reply, or a prefix ending in "{" for a ping
  };
  // A line that does not parse is answered under id 0, even where an id could be made out in it. A
  // line that parses but holds a bad parameter is answered under its own id, and the error names
  // the parameter's place, such as params.rgb[1].
  const Case cases[] = {
      {"two requests joined by a NUL", "{\"id\":1,\"cmd\":\"ping\"}" + nul + "{\"id\":2,\"cmd\":\"ping\"}",
       R"({"error":"bad request: dataCorrupted: The given data was not valid JSON.","id":0,"ok":false})"},
      {"garbage after a NUL", "{\"id\":3,\"cmd\":\"ping\"}" + nul + " garbage",
       R"({"error":"bad request: dataCorrupted: The given data was not valid JSON.","id":0,"ok":false})"},
      {"a second value after the first", R"({"id":4,"cmd":"ping"} {"id":5,"cmd":"ping"})",
       R"({"error":"bad request: dataCorrupted: The given data was not valid JSON.","id":0,"ok":false})"},
      {"huge number under an unknown key", R"({"id":6,"cmd":"ping","future":1e400})", pingPrefix(6)},
      {"huge number deep in unknown params", R"({"id":7,"cmd":"cameraProfiles","params":{"x":[[-1e999]]}})",
       R"({"id":7,"ok":true,"result":{"profiles":[]}})"},
      {"huge number for a known parameter",
       R"({"id":8,"cmd":"neutral","params":{"rgb":[0.2,1e400,0.2]}})",
       R"({"error":"dataCorrupted at params.rgb[1]: Parsed JSON number <inf> does not fit in Double.","id":8,"ok":false})"},
      {"huge integer for a handle", R"({"id":9,"cmd":"unload","params":{"handle":123456789012345678901234567890}})",
       R"({"error":"dataCorrupted at params.handle: Parsed JSON number <1.2345678901234568e+29> does not fit in Int.","id":9,"ok":false})"},
      {"a path holding U+0000", "{\"id\":10,\"cmd\":\"synth\",\"params\":{\"path\":\"" + tif + "\\u0000.png\"}}",
       R"({"error":"dataCorrupted at params.path: A file path cannot hold the character U+0000.","id":10,"ok":false})"},
      {"a path list holding U+0000", R"({"id":11,"cmd":"cameraProfiles","params":{"folders":["/a\u0000b"]}})",
       R"({"error":"dataCorrupted at params.folders[0]: A file path cannot hold the character U+0000.","id":11,"ok":false})"},
      {"an error text keeps what follows a NUL", R"({"id":12,"cmd":"a\u0000b"})",
       R"({"error":"unknown cmd: a\u0000b","id":12,"ok":false})"},
      {"escapes and surrogate pairs", R"({"id":13,"cmd":"\u00e9\ud83d\ude00\/"})",
       "{\"error\":\"unknown cmd: \xC3\xA9\xF0\x9F\x98\x80/\",\"id\":13,\"ok\":false}"},
      {"nesting beyond the bound", "{\"id\":15,\"cmd\":\"ping\",\"x\":" + std::string(600, '[') + std::string(600, ']') + "}",
       R"({"error":"bad request: dataCorrupted: The given data was not valid JSON.","id":0,"ok":false})"},
      {"a lone surrogate", R"({"id":14,"cmd":"\ud83d"})",
       R"({"error":"bad request: dataCorrupted: The given data was not valid JSON.","id":0,"ok":false})"},
  };
  std::string input;
  // All the lines go to one engine process, so each case also shows that the refusals before it
  // did no lasting harm. Replies are matched to cases by position, hence the fatal check on their
  // number before the loop.
  for (const Case& c : cases) input += c.line + "\n";
  const auto r = test::runEngine(input, dir_);
  const auto lines = r.lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The last character of want picks the comparison: a ping prefix ends in an opening brace, a
    // whole reply in a closing one. rfind with position 0 can match only at the start of the line,
    // so it works as a "starts with" test.
    if (cases[i].want.back() == '{') EXPECT_EQ(lines[i].rfind(cases[i].want, 0), 0u) << lines[i];
    else EXPECT_EQ(lines[i], cases[i].want);
  }
  // The synth that named a.tif with a NUL after it wrote nothing.
  EXPECT_FALSE(fs::exists(tif));
}

TEST_F(RequestLines, ALineOverTheBoundIsReadAwayAndAnswered) {
  // The padding alone is as long as the bound, so with the JSON around it the line is over the
  // bound whatever the constant's value.
  std::string input = "{\"id\":1,\"cmd\":\"ping\",\"pad\":\"" + std::string(kMaxRequestLineBytes, 'x') + "\"}\n";
  input += "{\"id\":2,\"cmd\":\"ping\"}\n";
  const auto r = test::runEngine(input, dir_);
  const auto lines = r.lines();
  // Exactly two replies: the rest of the long line has to be dropped up to its line feed. If it
  // were taken for a further request there would be a third reply.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"error\":\"bad request: dataCorrupted: The request line is longer than " +
                          std::to_string(kMaxRequestLineBytes) + " bytes.\",\"id\":0,\"ok\":false}");
  EXPECT_EQ(lines[1].rfind(pingPrefix(2), 0), 0u);
}

TEST_F(RequestLines, RunningOutOfMemoryAnswersTheRequestAndGoesOn) {
  // Address sanitizers reserve huge ranges of address space for themselves, so a build with one
  // could not run under ulimit -v.
  if (!test::addressSpaceLimitsWork()) GTEST_SKIP() << "sanitizer build";
  // A line within the bound whose parsed form (an object per three bytes) does not fit the
  // address space the engine is given.
  std::string junk;
  // 12 << 20 is 12,582,912 bytes, which at three bytes for each "{}," makes 4,194,304 objects.
  junk.reserve(12 << 20);
  while (junk.size() < (12u << 20)) junk += "{},";
  // Ends the list without a trailing comma, so the line is valid JSON and cannot be refused for
  // its syntax instead of its size.
  junk += "{}";
  const std::string input = "{\"id\":1,\"cmd\":\"ping\",\"junk\":[" + junk + "]}\n{\"id\":2,\"cmd\":\"ping\"}\n";
  const auto in = dir_ / "big.in", out = dir_ / "big.out";
  std::ofstream(in, std::ios::binary) << input;
  // ulimit -v counts in KiB and binds the inner shell and the engine it starts, not the test
  // process. 200000 KiB is 204,800,000 bytes, less than 49 for each parsed object even before the
  // engine's own needs. The command is quoted a second time below, as the single argument of sh
  // -c.
  const std::string cmd = "ulimit -v 200000; " + test::quoted(test::engineBinary().string()) + " <" +
                          test::quoted(in.string()) + " >" + test::quoted(out.string()) + " 2>/dev/null";
  const int rc = std::system(("sh -c " + test::quoted(cmd)).c_str());
  // Running out of memory must not end the process: it has to reach the end of its input and exit
  // with 0.
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << rc;
  std::istringstream replies(test::readFile(out));
  std::vector<std::string> lines;
  for (std::string l; std::getline(replies, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"error":"bad request: out of memory","id":0,"ok":false})");
  EXPECT_EQ(lines[1].rfind(pingPrefix(2), 0), 0u);
}

// Drives readRequestLine directly, with a bound of 4 bytes, and checks each result in turn up to
// the end of the input.
TEST(RequestLine, LineEndsAndTheBound) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::pair<LineRead, std::string>> want;
  };
  // A CR is dropped only right before a line feed, and a last line without a line feed still
  // counts. With the bound at 4, "abcd" passes, "abcde" is too long, and the read after it starts
  // cleanly at "x".
  const Case cases[] = {
      {"line feed and CR LF", "a\nb\r\nc", {{LineRead::line, "a"}, {LineRead::line, "b"}, {LineRead::line, "c"}}},
      {"a lone CR stays", "a\rb\n\r", {{LineRead::line, "a\rb"}, {LineRead::line, "\r"}}},
      {"empty lines", "\n\n", {{LineRead::line, ""}, {LineRead::line, ""}}},
      {"exactly the bound", "abcd\nabcde\nx", {{LineRead::line, "abcd"}, {LineRead::tooLong, ""}, {LineRead::line, "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.input);
    // Shared by all reads of a case, so text left over from an earlier line would show up in the
    // next comparison.
    std::string line;
    for (const auto& [kind, text] : c.want) {
      EXPECT_EQ(readRequestLine(in, line, 4), kind);
      // What the string holds after a line that was too long is left open.
      if (kind == LineRead::line) {
        EXPECT_EQ(line, text);
      }
    }
    // "\n\n" is two empty lines and then the end, not three lines.
    EXPECT_EQ(readRequestLine(in, line, 4), LineRead::end);
  }
}
