/*
 * Sends request lines to an in-process host and compares the reply lines as exact text, so key
 * order and message wording count as well. Where a session is open, the shared call log is
 * compared too, which shows what values reached the session and which requests were turned down
 * before it. The fake backends answer within the call, and the fixture drains the main queue after
 * each request, so a reply is there when sendOne returns.
 */
#include "HostFixture.hpp"

using namespace kvtest;

namespace {

struct ReplyCase {
  const char* request;
  const char* reply;
};

// Sends the cases in order on the same host, so an earlier request can affect a later one. A
// request that writes more or fewer lines than one fails here, since sendOne then returns a line
// count in place of the reply.
void expectReplies(HostFixture& f, std::initializer_list<ReplyCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(f.sendOne(c.request), c.reply) << c.request;
}

}  // namespace

// The driver has no cameras and nothing is opened. Besides the missing session, this fixes which
// check answers first: discard without a handle asks for the handle, while discard with "mock:1"
// gets the refusal for the fake camera. Command names are case-sensitive, so "Ping" is unknown.
TEST_F(HostFixture, PingAndEveryStateAndParameterErrorWithoutASession) {
  start({std::make_shared<FakeDriver>("ptp", std::vector<kvt::CameraInfo>{}, 0ms, calls)});
  expectReplies(*this, {
      {R"({"id":1,"cmd":"ping"})", R"({"id":1,"ok":true,"result":{"drivers":["ptp"],"version":"0.2.0"}})"},
      {R"({"id":2,"cmd":"capture"})", R"({"error":"還沒開啟相機","id":2,"ok":false})"},
      {R"({"id":3,"cmd":"download","params":{"handle":"x","dir":"/tmp"}})", R"({"error":"還沒開啟相機","id":3,"ok":false})"},
      {R"({"id":4,"cmd":"props"})", R"({"error":"還沒開啟相機","id":4,"ok":false})"},
      {R"({"id":5,"cmd":"set","params":{"code":"iso","value":1}})", R"({"error":"還沒開啟相機","id":5,"ok":false})"},
      {R"({"id":6,"cmd":"liveview"})", R"({"error":"還沒開啟相機","id":6,"ok":false})"},
      {R"({"id":7,"cmd":"focus","params":{"pos":1}})", R"({"error":"這台相機不能用電腦對焦","id":7,"ok":false})"},
      {R"({"id":8,"cmd":"ptp","params":{"code":"0x1001"}})", R"({"error":"只有真相機能送 PTP","id":8,"ok":false})"},
      {R"({"id":9,"cmd":"discard","params":{"handle":"mock:1"}})", R"({"error":"假相機沒有東西可丟","id":9,"ok":false})"},
      {R"({"id":10,"cmd":"discard"})", R"({"error":"要給 handle","id":10,"ok":false})"},
      {R"({"id":11,"cmd":"close"})", R"({"id":11,"ok":true,"result":{}})"},
      {R"({"id":12,"cmd":"events"})", R"({"id":12,"ok":true,"result":{"ptp":[]}})"},
      {R"({"id":13,"cmd":"open"})", R"({"error":"要給 id","id":13,"ok":false})"},
      {R"({"id":14,"cmd":"open","params":{"id":5}})", R"({"error":"要給 id","id":14,"ok":false})"},
      {R"({"id":15,"cmd":"Ping"})", R"({"error":"不認得的命令 Ping","id":15,"ok":false})"},
  });
}

// Requests 2 to 6 are refused for their parameters. A null value counts as given, so request 7
// passes. Wrong types in optional parameters don't cause an error: the text "false" leaves live
// view on, mode 7 becomes "auto" and an empty name counts as none.
TEST_F(HostFixture, SessionCommandsCheckTheirParametersInOrder) {
  auto cam = camera("cam-1", "fake");
  start({std::make_shared<FakeDriver>("fake", std::vector<kvt::CameraInfo>{cam}, 0ms, calls)});
  ASSERT_EQ(send(R"({"id":1,"cmd":"open","params":{"id":"cam-1"}})").size(), 2u);  // connected, reply
  // Opening the session was logged too; the list compared below starts after it.
  calls->log.clear();
  expectReplies(*this, {
      {R"({"id":2,"cmd":"download","params":{"handle":"h"}})", R"({"error":"要給 handle 與 dir","id":2,"ok":false})"},
      {R"({"id":3,"cmd":"download","params":{"handle":1,"dir":"/d"}})", R"({"error":"要給 handle 與 dir","id":3,"ok":false})"},
      {R"({"id":4,"cmd":"set","params":{"code":20495,"value":1}})", R"({"error":"要給 code 與 value","id":4,"ok":false})"},
      {R"({"id":5,"cmd":"set","params":{"code":"xyz","value":1}})", R"({"error":"要給 code 與 value","id":5,"ok":false})"},
      {R"({"id":6,"cmd":"set","params":{"code":"iso"}})", R"({"error":"要給 code 與 value","id":6,"ok":false})"},
      {R"({"id":7,"cmd":"set","params":{"code":"iso","value":null}})", R"({"id":7,"ok":true,"result":{}})"},
      {R"({"id":8,"cmd":"props","params":{"codes":["iso","0x5007",20493,"xyz"]}})", R"({"id":8,"ok":true,"result":{"props":[]}})"},
      {R"({"id":9,"cmd":"props","params":{"codes":[]}})", R"({"id":9,"ok":true,"result":{"props":[]}})"},
      {R"({"id":10,"cmd":"props","params":{"codes":"iso"}})", R"({"id":10,"ok":true,"result":{"props":[]}})"},
      {R"({"id":11,"cmd":"liveview","params":{"on":"false"}})", R"({"id":11,"ok":true,"result":{"dir":"/tmp/kvt-host-test-root/liveview"}})"},
      {R"({"id":12,"cmd":"liveview","params":{"on":false,"dir":"/tmp/lv"}})", R"({"id":12,"ok":true,"result":{"dir":"/tmp/lv"}})"},
      {R"({"id":13,"cmd":"capture","params":{"mode":7}})", R"({"id":13,"ok":true,"result":{}})"},
      {R"({"id":14,"cmd":"capture","params":{"mode":"nonaf"}})", R"({"id":14,"ok":true,"result":{}})"},
      {R"({"id":15,"cmd":"download","params":{"handle":"h","dir":"/d","name":""}})", R"({"id":15,"ok":true,"result":{"path":"/d/x"}})"},
      {R"({"id":16,"cmd":"discard","params":{"handle":"h"}})", R"({"error":"假相機沒有東西可丟","id":16,"ok":false})"},
      {R"({"id":17,"cmd":"focus"})", R"({"error":"這台相機不能用電腦對焦","id":17,"ok":false})"},
  });
  // The nine entries belong to requests 7 to 15. In request 8 "iso" becomes 0x500f, while the bare
  // number 20493 and "xyz" are dropped. An empty code list is passed on empty, but codes that are
  // not a list give the full default set.
  EXPECT_EQ(calls->log, (std::vector<std::string>{
                            "set 0x500f null",
                            "props 0x500f 0x5007",
                            "props",
                            "props 0x500f 0x5007 0x500d 0x5005 0x5010 0x500e 0x5001 0xd001 0xd018 0xd022 0xd00a 0xd007 0xf001 0xf002 0xf003",
                            "liveview on /tmp/kvt-host-test-root/liveview",
                            "liveview off /tmp/lv",
                            "capture auto",
                            "capture nonaf",
                            "download h /d <none>",
                        }));
}

// -2.9 is cut towards zero to -2, and the text "x" counts as no step, logged as "-". The 5 in the
// reply is the fake session's fixed answer. 1e300 fits no 64-bit integer and is refused before the
// session is called, so the log holds a single entry.
TEST_F(HostFixture, FocusTruncatesAndRefusesWhatHasNoInteger) {
  startWithOpenSession<FakeFocusSession>("cam-1", "fake");
  expectReplies(*this, {
      {R"({"id":2,"cmd":"focus","params":{"pos":-2.9,"by":"x"}})", R"({"id":2,"ok":true,"result":{"pos":5}})"},
      {R"({"id":3,"cmd":"focus","params":{"by":1e300}})", R"({"error":"對焦值超出範圍","id":3,"ok":false})"},
  });
  EXPECT_EQ(calls->log, (std::vector<std::string>{"focus -2 -"}));
}

// Covers the way in (code, parameters and data as hex text) and the way out (reply code, byte
// count, hex). The code is read as hexadecimal with or without "0x".
TEST_F(HostFixture, PtpParametersDataAndReply) {
  startWithOpenSession<FakePTPSession>("cam-1", "ptp");
  // The fake reply has 300 bytes; "bytes" reports them all, but the hex text ends after the first
  // 256.
  std::string abHex;
  for (int i = 0; i < 256; ++i) abHex += "ab";
  EXPECT_EQ(sendOne(R"({"id":2,"cmd":"ptp","params":{"code":"1001","params":[1,"x",2.9],"data":"0a0"}})"),
            R"({"id":2,"ok":true,"result":{"bytes":300,"hex":")" + abHex + R"(","rc":"OK","transaction":9}})");
  send(R"({"id":3,"cmd":"ptp","params":{"code":"0x9201","data":"zz"}})");
  send(R"({"id":4,"cmd":"ptp","params":{"code":"0x9201","data":""}})");
  // 4294967296 is 2^32, one more than a 32-bit PTP parameter can hold. In the next request 0x10000
  // is likewise one past the 16-bit codes.
  EXPECT_EQ(sendOne(R"({"id":5,"cmd":"ptp","params":{"code":"0x9201","params":[4294967296]}})"),
            R"({"error":"PTP 參數超出範圍","id":5,"ok":false})");
  EXPECT_EQ(sendOne(R"({"id":6,"cmd":"ptp","params":{"code":"0x10000"}})"), R"({"error":"要給 code","id":6,"ok":false})");
  EXPECT_EQ(sendOne(R"({"id":7,"cmd":"events"})"), R"({"id":7,"ok":true,"result":{"ptp":["0x4002","0xc008"]}})");
  EXPECT_EQ(sendOne(R"({"id":8,"cmd":"discard","params":{"handle":"ptp:5"}})"), R"({"id":8,"ok":true,"result":{}})");
  // The first command is 20 bytes long: a 12-byte header plus two 4-byte parameters, as "x" is
  // dropped and 2.9 becomes 2. Numbers are little-endian, so 0x1001 shows as "1 16". The data
  // "0a0" gives the bytes 10 and 0, the odd last digit being a byte of its own. Unreadable data
  // "zz" is sent as no data, while "" is sent as data of length zero.
  EXPECT_EQ(calls->log, (std::vector<std::string>{
                            "ptp 20 0 0 0 1 0 1 16 0 0 0 0 1 0 0 0 2 0 0 0 data 10 0",
                            "ptp 12 0 0 0 1 0 1 146 0 0 0 0 nodata",
                            "ptp 12 0 0 0 1 0 1 146 0 0 0 0 data",
                            "discard ptp:5",
                        }));
}

TEST_F(HostFixture, DiscardDeletesOnlyFilesDirectlyInTheSpoolFolder) {
  namespace fs = std::filesystem;
  // Must be set before the session is started, because the host gets tempRoot when it is built.
  // The process id keeps test processes running side by side out of each other's folders.
  tempRoot = fs::temp_directory_path() / ("kvt-host-discard-" + std::to_string(::getpid()));
  const fs::path spool = tempRoot / "fuji-spool";
  fs::create_directories(spool / "sub");
  auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };
  touch(spool / "1-DSCF0001.RAF");
  touch(spool / "sub" / "inner.RAF");
  touch(tempRoot / "outside.RAF");
  startWithOpenSession<FakeSpoolSession>("fuji-1", "fuji");
  const std::string refused = "只能丟相機上的物件";
  // The refused handles each break one rule: a path that starts in the spool folder but climbs out
  // through "..", a file one folder too deep, the folder itself, another driver's prefix, and a
  // relative path.
  struct Case {
    std::string handle;
    bool ok;
  } cases[] = {
      {"fuji:" + (spool / "1-DSCF0001.RAF").string(), true},
      {"fuji:" + (spool / "missing.RAF").string(), true},  // a missing file is not reported
      {"fuji:" + (spool / "sub" / ".." / ".." / "outside.RAF").string(), false},
      {"fuji:" + (spool / "sub" / "inner.RAF").string(), false},
      {"fuji:" + spool.string(), false},
      {"canon:" + (spool / "x").string(), false},
      {"fuji:relative/x", false},
  };
  int id = 2;
  for (const auto& c : cases) {
    const std::string req = R"({"id":)" + std::to_string(id) + R"(,"cmd":"discard","params":{"handle":")" + c.handle + "\"}}";
    const std::string want = c.ok ? R"({"id":)" + std::to_string(id) + R"(,"ok":true,"result":{}})"
                                  : R"({"error":")" + refused + R"(","id":)" + std::to_string(id) + R"(,"ok":false})";
    EXPECT_EQ(sendOne(req), want) << c.handle;
    ++id;
  }
  // The replies alone don't prove what happened on disk: the accepted file must be gone and the
  // refused ones still there.
  EXPECT_FALSE(fs::exists(spool / "1-DSCF0001.RAF"));
  EXPECT_TRUE(fs::exists(spool / "sub" / "inner.RAF"));
  EXPECT_TRUE(fs::exists(tempRoot / "outside.RAF"));
  fs::remove_all(tempRoot);
}
