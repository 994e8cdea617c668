// Requests that would need more memory than the engine is given: under an address-space limit each
// gets an error reply (or a result within the limit) and the engine answers the next request.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/engine/ScratchFolder.hpp"
#include "tests/engine/wrapper/EngineProcess.hpp"

namespace fs = std::filesystem;
using J = nlohmann::json;

namespace {

// A PNG header claiming w × h, its one data chunk empty.
std::string pngClaiming(uint32_t w, uint32_t h) {
  // The literals hold NUL bytes, so each is given its length (16, 9 and 24); without it the string
  // would stop at the first NUL. A length must be changed together with its literal.
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  // PNG stores its numbers with the high byte first: 100000 is 0x000186A0 and is written as 00 01
  // 86 A0.
  for (uint32_t v : {w, h})
    for (int i = 3; i >= 0; --i) b += char((v >> (8 * i)) & 255);
  b += std::string("\x08\x02\x00\x00\x00\0\0\0\0", 9);  // a wrong CRC: the reader must not care first
  b += std::string("\0\0\0\0IDAT\0\0\0\0\0\0\0\0IEND\xae\x42\x60\x82", 24);
  return b;
}

}  // namespace

TEST(ResourceBounds, OversizedRequestsAreRefusedWithinAMemoryLimit) {
  if (!kv::test::addressSpaceLimitsWork()) GTEST_SKIP() << "sanitizer build";
  kvtest::ScratchFolder s;
  // The file is 57 bytes long but claims 10,000,000,000 pixels, so even one byte for each would
  // far exceed the limit set below. The temporary stream is closed at the end of this statement,
  // before the engine opens the file.
  std::ofstream(s / "huge.png", std::ios::binary) << pngClaiming(100000, 100000);
  // First the defaults and a picture, to build the requests from.
  const auto first = kv::test::runEngine(
      J({{"id", 1}, {"cmd", "synth"}, {"params", {{"path", s / "chart.tif"}}}}).dump() + "\n" +
          J({{"id", 2}, {"cmd", "defaults"}}).dump() + "\n",
      s.dir);
  const auto firstLines = first.lines();
  ASSERT_EQ(firstLines.size(), 2u) << first.err;
  const J d = J::parse(firstLines[1])["result"];
  // Handle 1 is the chart's, although its load comes second below: the refused load before it must
  // not use up a handle.
  const J settings = {{"handle", 1}, {"filmBase", d["filmBase"]}, {"conversion", d["conversion"]}, {"edits", d["edits"]}};

  struct Step {
    const char* name;
    J request;
    bool ok;
  };
  J render = settings, exportAll = settings, upscale = settings;
  // These sizes could not be allocated as asked, yet the steps expect success, so the output has
  // to be bounded by the picture. The crop runs from -1e9 to 1e9 both ways and so takes in the
  // whole picture.
  render["path"] = s / "r.png", render["maxDimension"] = 1e12;
  exportAll["path"] = s / "x.tif", exportAll["cropRegion"] = {{"x", -1e9}, {"y", -1e9}, {"w", 2e9}, {"h", 2e9}};
  upscale["path"] = s / "u.jpg", upscale["finish"] = {{"longEdge", 1000000}};
  const Step steps[] = {
      {"a header claiming 100000 × 100000 pixels", {{"cmd", "load"}, {"params", {{"path", s / "huge.png"}}}}, false},
      {"the picture", {{"cmd", "load"}, {"params", {{"path", s / "chart.tif"}, {"previewMaxDimension", 300}}}}, true},
      {"a render a trillion pixels on the long side", {{"cmd", "render"}, {"params", render}}, true},
      {"an export of a crop far outside the picture", {{"cmd", "export"}, {"params", exportAll}}, true},
      {"an export finished to a million pixels on the long side (never enlarged)", {{"cmd", "export"}, {"params", upscale}}, true},
  };
  std::string input;
  // The steps get the ids 10 to 14, clear of the 99 and 100 used below and of the 0 that marks an
  // unreadable line.
  int id = 10;
  for (const Step& step : steps) {
    J r = step.request;
    r["id"] = id++;
    input += r.dump() + "\n";
  }
  // 20 MiB of padding makes this line too long to be accepted, so its reply is looked up under id
  // 0 and not 99.
  input += std::string("{\"id\":99,\"cmd\":\"ping\",\"junk\":\"") + std::string(20 << 20, 'x') + "\"}\n";
  input += "{\"id\":100,\"cmd\":\"ping\"}\n";
  const auto run = kv::test::runEngine(input, s.dir, 1500000);  // 1.5 GiB
  EXPECT_EQ(run.status, 0) << run.err;
  std::map<int64_t, J> replies;
  for (const std::string& line : run.lines()) {
    const J j = J::parse(line);
    // Output lines without an "ok" are not replies and are passed over.
    if (j.contains("ok")) replies[j["id"]] = j;
  }
  id = 10;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Checked before the lookup, because operator[] on the map would quietly add a null reply for
    // a missing id.
    ASSERT_TRUE(replies.count(id)) << run.out;
    const J& r = replies[id++];
    if (step.ok) {
      EXPECT_TRUE(r["ok"]) << r;
    } else {
      EXPECT_FALSE(r["ok"]) << r;
      EXPECT_TRUE(r["error"].is_string()) << r;
    }
  }
  ASSERT_TRUE(replies.count(0)) << "the over-long line's reply";
  EXPECT_FALSE(replies[0]["ok"]);
  ASSERT_TRUE(replies.count(100));
  EXPECT_TRUE(replies[100]["ok"]);
}
