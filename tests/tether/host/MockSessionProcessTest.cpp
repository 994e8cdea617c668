// A whole tether session against the mock camera, through the real program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../engine/TestData.hpp"
#include "../mock/JpegSupport.hpp"
#include "TetherProcess.hpp"
#include "tether/protocol/JSONValue.hpp"

namespace fs = std::filesystem;
using kvtest::TetherProcess;

namespace {

// Binary mode keeps the bytes unchanged for comparison. A file that can't be opened gives an empty
// string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Bad JSON marks the test as failed but still returns a default value, so the caller can carry on.
kvt::JSONValue parse(const std::string& line) {
  auto v = kvt::decodeJSON(line);
  EXPECT_TRUE(v) << line;
  return v.value_or(kvt::JSONValue());
}

// "reply N" or "event NAME" of a line.
std::string kindOf(const std::string& line) {
  const auto v = parse(line);
  if (auto e = v.member("event")) return "event " + *e->string();
  if (auto id = v.member("id")) return "reply " + std::to_string(static_cast<int>(*id->number()));
  return "?";
}


}  // namespace

// Each line read before the input is closed also leaves its kind in kinds, in arrival order. The
// comparison at the end therefore covers the order of the whole session, not just single replies.
TEST(MockSessionThroughTheProgram, EveryReplyAndEventInOrderWithTheFilesOnDisk) {
  kvtest::Scratch s("kvt-mock-session");
  const std::string sample = kvtest::testDataPath("negative-scan-street.jpg");
  ASSERT_TRUE(kvtest::testDataExists(sample));
  TetherProcess p({"--mock", sample}, s.dir);
  std::vector<std::string> kinds;
  // Sends one request and reads up to the line that contains until, which is then got.back().
  // Events that arrive ahead of the reply are in got too, and are recorded with it.
  auto exchange = [&](const std::string& request, const std::string& until) {
    p.writeLine(request);
    auto got = p.readUntil(until);
    for (const auto& l : got) kinds.push_back(kindOf(l));
    return got;
  };

  auto got = exchange(R"({"id":1,"cmd":"list"})", R"("id":1)");
  EXPECT_NE(got.back().find(R"("cameras":[{)"), std::string::npos);

  got = exchange(R"({"id":2,"cmd":"open","params":{"id":"mock-0"}})", R"("id":2)");
  EXPECT_EQ(parse(got.back()).member("result")->member("camera")->member("id")->string()[0], "mock-0");

  exchange(R"({"id":3,"cmd":"capture"})", R"("id":3)");
  // The reply to capture comes before its fileAdded event, so the event is read separately and its
  // kind is added by hand.
  got = p.readUntil("fileAdded");
  for (const auto& l : got) kinds.push_back(kindOf(l));
  EXPECT_EQ(got.back(), R"({"event":"fileAdded","file":{"handle":"mock:1","mime":null,"name":"DSCF0001.JPG","size":)" +
                            std::to_string(fs::file_size(sample)) + "}}");

  const fs::path pictures = s.dir / "pictures";
  std::vector<fs::path> downloaded;
  // Downloads the same handle twice into one folder. The second copy must get the suffix _2
  // instead of replacing the first.
  for (int id : {4, 5}) {
    got = exchange(R"({"id":)" + std::to_string(id) + R"(,"cmd":"download","params":{"handle":"mock:1","dir":")" +
                       pictures.string() + R"("}})",
                   R"("id":)" + std::to_string(id));
    downloaded.emplace_back(*parse(got.back()).member("result")->member("path")->string());
  }
  EXPECT_EQ(downloaded, (std::vector<fs::path>{pictures / "DSCF0001.JPG", pictures / "DSCF0001_2.JPG"}));
  for (const auto& f : downloaded) EXPECT_EQ(readFile(f), readFile(sample)) << f;

  got = exchange(R"({"id":6,"cmd":"props"})", R"("id":6)");
  EXPECT_EQ(parse(got.back()).member("result")->member("props")->array()->size(), 12u);

  got = exchange(R"({"id":7,"cmd":"set","params":{"code":"iso","value":200}})", R"("id":7)");
  // The request names the property "iso", while the event gives its code 0x500f and comes before
  // the reply.
  EXPECT_EQ(got, (std::vector<std::string>{R"({"code":"0x500f","event":"propertyChanged","value":200})",
                                           R"({"id":7,"ok":true,"result":{}})"}));
  got = exchange(R"({"id":8,"cmd":"props","params":{"codes":["iso"]}})", R"("id":8)");
  const auto iso = (*parse(got.back()).member("result")->member("props")->array())[0];
  EXPECT_EQ(*iso.member("current")->number(), 200);
  EXPECT_EQ(*iso.member("label")->string(), "ISO 200");

  const fs::path lv = s.dir / "lv";
  exchange(R"({"id":9,"cmd":"liveview","params":{"on":true,"dir":")" + lv.string() + R"("}})", R"("id":9)");
  std::vector<std::string> frames;
  // No request is open here, so each line read is a frame event and has a path.
  while (frames.size() < 4) {
    auto l = p.readLine();
    ASSERT_TRUE(l);
    kinds.push_back(kindOf(*l));
    frames.push_back(*parse(*l).member("path")->string());
  }
  // The file number is the frame's sequence number modulo four: frames 1, 2, 3 and 4 go to lv-1,
  // lv-2, lv-3 and lv-0.
  EXPECT_EQ(frames, (std::vector<std::string>{(lv / "lv-1.jpg").string(), (lv / "lv-2.jpg").string(),
                                              (lv / "lv-3.jpg").string(), (lv / "lv-0.jpg").string()}));
  exchange(R"({"id":10,"cmd":"liveview","params":{"on":false}})", R"("id":10)");
  // The files are read only after live view is off, so no new frame can replace one during the
  // check.
  for (const auto& f : frames) {
    kvtest::Decoded d;
    ASSERT_TRUE(kvtest::decodeJPEG(readFile(f), d)) << f;
    EXPECT_EQ(d.width, 960);
    EXPECT_EQ(d.height, 640);
  }

  got = exchange(R"({"id":11,"cmd":"close"})", R"("id":11)");
  EXPECT_EQ(got.back(), R"({"id":11,"ok":true,"result":{}})");
  p.closeInput();
  // The session was closed by request 11, so the end of input must not write a second
  // "disconnected".
  EXPECT_TRUE(p.readAll().empty());
  const int st = p.wait();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // Checked after wait, because the program removes its folder on the way out.
  EXPECT_FALSE(fs::exists(p.tempRoot(s.dir)));

  // Frames may come between the replies of live view; drop them to compare the order of the rest.
  std::vector<std::string> order;
  for (const auto& k : kinds)
    if (k != "event frame") order.push_back(k);
  // An event caused by a request comes before its reply, as with "connected" before reply 2. The
  // exception is fileAdded, which follows reply 3.
  EXPECT_EQ(order, (std::vector<std::string>{"reply 1", "event connected", "reply 2", "reply 3", "event fileAdded",
                                             "reply 4", "reply 5", "reply 6", "event propertyChanged", "reply 7",
                                             "reply 8", "reply 9", "reply 10", "event disconnected", "reply 11"}));
}
