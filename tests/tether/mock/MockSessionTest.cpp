/*
 * Tests the mock camera's driver and session inside the test process, without the host. The
 * fixture puts the shared main queue on virtual time and collects the output lines; open then
 * connects a session and clears the lines, so that a test sees only its own events. Most replies
 * arrive before the call returns, while captures and frames appear only when the queue is
 * advanced. The output and the queue are shared by the whole process, so each test must leave both
 * reset.
 */
#include "tether/vendors/mock/MockDriver.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../engine/TestData.hpp"
#include "JpegSupport.hpp"
#include "tether/protocol/PropertyLabels.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kvt::JSONValue;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct MockFixture : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("kvt-mock-" + std::to_string(::getpid()));
  std::vector<std::string> lines;
  std::shared_ptr<kvt::Session> session;

  void SetUp() override {
    fs::create_directories(dir);
    kvt::loop::mainQueue().useVirtualTime();
    kvt::Output::shared().setSink([this](const std::string& l) { lines.push_back(l); });
  }
  void TearDown() override {
    // The session goes first, while the sink and the queue can still serve it. The sink holds this
    // and must be gone before the fixture is, and work still queued is dropped before the folder
    // is deleted.
    session.reset();
    kvt::Output::shared().setSink({});
    kvt::loop::mainQueue().reset();
    fs::remove_all(dir);
  }
  // The driver lives only until this function returns, so the session has to work without it.
  // Advancing 200 ms completes the connection, and the "connected" line is then dropped.
  void open(const fs::path& sample) {
    kvt::mock::MockDriver driver("mock", sample);
    driver.open("mock-0", [&](kvt::Result<kvt::SessionPtr> r) {
      ASSERT_TRUE(r.ok());
      session = r.value();
    });
    kvt::loop::mainQueue().advance(200ms);
    ASSERT_TRUE(session);
    lines.clear();
  }
  // Returns the error, or nothing if the value was accepted. The callback writes to locals by
  // reference, which works because it runs before setProperty returns.
  std::optional<kvt::TetherError> set(uint16_t code, JSONValue v) {
    std::optional<kvt::TetherError> got;
    bool called = false;
    session->setProperty(code, v, [&](std::optional<kvt::TetherError> e) {
      called = true;
      got = e;
    });
    EXPECT_TRUE(called);  // the mock answers before returning
    return got;
  }
};

}  // namespace

TEST_F(MockFixture, OpenClearsTheLabelStateAndConnectsAfterAFifthOfASecond) {
  // Leaves label state behind as if from an earlier camera; opening must clear it.
  kvt::setShutterLabelState(true, {{80, "x"}});
  kvt::mock::MockDriver driver("mock", kvtest::testDataPath("negative-scan-street.jpg"));
  std::optional<std::string> failure;
  // An unknown id is refused at once, without the clock moving. An empty failure text would mean
  // that the open succeeded.
  driver.open("mock-1", [&](kvt::Result<kvt::SessionPtr> r) { failure = r.ok() ? "" : r.error().message; });
  EXPECT_EQ(failure, "找不到相機，請確認 USB 有接好");
  bool done = false;
  driver.open("mock-0", [&](kvt::Result<kvt::SessionPtr> r) {
    done = true;
    EXPECT_EQ(lines.size(), 1u);  // "connected" came first
  });
  kvt::loop::mainQueue().advance(199ms);
  EXPECT_FALSE(done);
  kvt::loop::mainQueue().advance(1ms);
  EXPECT_TRUE(done);
  EXPECT_FALSE(kvt::shutterInMicroseconds());
  EXPECT_TRUE(kvt::shutterLabelOverrides().empty());
  ASSERT_EQ(lines.size(), 1u);
  // The keys of a line are in alphabetical order, so "camera" comes before "event".
  EXPECT_EQ(lines[0].rfind(R"({"camera":{)", 0), 0u);
  EXPECT_NE(lines[0].find(R"("event":"connected"})"), std::string::npos);
}

TEST_F(MockFixture, CapturesAreAnnouncedAndDownloadedAsUniqueCopiesOfTheSample) {
  // The copy holds JPEG data under a .raf name. The announced name and type follow the extension,
  // not the contents.
  const fs::path sample = dir / "scan.raf";
  fs::copy_file(kvtest::testDataPath("negative-scan-street.jpg"), sample);
  open(sample);
  int replies = 0;
  // An error adds 100, so the total is 2 only if both captures succeed.
  session->capture("auto", [&](auto e) { replies += e ? 100 : 1; });
  session->capture("fuji", [&](auto e) { replies += e ? 100 : 1; });
  EXPECT_EQ(replies, 2);
  EXPECT_TRUE(lines.empty());
  // The announcements follow 300 ms after the captures; the replies came at once.
  kvt::loop::mainQueue().advance(300ms);
  const auto size = std::to_string(fs::file_size(sample));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"event":"fileAdded","file":{"handle":"mock:1","mime":"image/x-fuji-raf","name":"DSCF0001.RAF","size":)" + size + "}}");
  EXPECT_EQ(lines[1], R"({"event":"fileAdded","file":{"handle":"mock:2","mime":"image/x-fuji-raf","name":"DSCF0002.RAF","size":)" + size + "}}");

  const fs::path target = dir / "out" / "nested";
  std::vector<fs::path> paths;
  for (int i = 0; i < 2; ++i)
    session->download("mock:1", target, std::nullopt, [&](kvt::Result<fs::path> r) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      paths.push_back(r.value());
    });
  // The slash in the wanted name becomes an underscore, so "../escape.raf" stays inside the target
  // folder as ".._escape.raf".
  session->download("mock:2", target, std::string("../escape.raf"), [&](kvt::Result<fs::path> r) {
    ASSERT_TRUE(r.ok());
    paths.push_back(r.value());
  });
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], target / "DSCF0001.RAF");
  EXPECT_EQ(paths[1], target / "DSCF0001_2.RAF");
  EXPECT_EQ(paths[2], target / ".._escape.raf");
  for (const auto& p : paths) EXPECT_EQ(readFile(p), readFile(sample)) << p;
  EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 3);  // no work files left

  std::optional<std::string> err;
  // Only two captures were made, so this handle is unknown.
  session->download("mock:3", target, std::nullopt, [&](kvt::Result<fs::path> r) { err = r.ok() ? "" : r.error().message; });
  EXPECT_EQ(err, "相機上找不到這張");
}

TEST_F(MockFixture, AMissingSampleIsAnnouncedWithoutSizeAndFailsToDownload) {
  // The path has no extension and no file behind it. The capture is still announced, with a name
  // that ends in a dot and null for type and size.
  open(dir / "gone");
  session->capture("auto", [](auto) {});
  kvt::loop::mainQueue().advance(300ms);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"event":"fileAdded","file":{"handle":"mock:1","mime":null,"name":"DSCF0001.","size":null}})");
  std::optional<std::string> err;
  session->download("mock:1", dir, std::nullopt, [&](kvt::Result<fs::path> r) { err = r.ok() ? "" : r.error().message; });
  EXPECT_EQ(err, "No such file or directory");
}

TEST_F(MockFixture, SetChecksInOrderAndAnnouncesTheNumberAsGiven) {
  open(kvtest::testDataPath("negative-scan-street.jpg"));
  // The refusals run from an unknown code and a read-only property to a value that is no number
  // and a number that isn't allowed. Text counts as a number only in plain form: "200" passes, but
  // a leading blank, hexadecimal and an overflowing exponent don't. 1e300 is a number, so it fails
  // only as a choice.
  struct Case {
    uint16_t code;
    JSONValue value;
    const char* error;  // null: accepted
  } cases[] = {
      {0xF001, 1, "相機沒有這個屬性 0xf001"},
      {0x500E, 2, "這台相機不能改 exposureProgram"},
      {0x500F, 150, "iso 不接受 150"},
      {0x500F, true, "值要是數字"},
      {0x500F, " 200", "值要是數字"},
      {0x500F, "0x10", "值要是數字"},
      {0x500F, "1e999", "值要是數字"},
      {0x500F, 1e300, "iso 不接受 1e+300"},
      {0x5010, -333.9, nullptr},
      {0x500F, "200", nullptr},
      {0x500F, 200.7, nullptr},
  };
  for (const auto& c : cases) {
    lines.clear();
    auto e = set(c.code, c.value);
    if (c.error) {
      ASSERT_TRUE(e) << c.error;
      EXPECT_EQ(e->message, c.error);
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_FALSE(e) << e->message;
      EXPECT_EQ(lines.size(), 1u);
    }
  }
  // lines is cleared for each case, so this is the last one. The event repeats 200.7 as given,
  // while the stored value read below is cut to 200, just as -333.9 becomes -333.
  EXPECT_EQ(lines[0], R"({"code":"0x500f","event":"propertyChanged","value":200.7})");
  std::vector<kvt::PropertyDesc> props;
  // Three codes are asked for and two come back: an unknown code is left out without an error.
  session->properties({0x500F, 0x5010, 0xF001}, [&](auto r) { props = r.value(); });
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(*props[0].current.intValue(), 200);
  EXPECT_EQ(kvt::PropertyDesc::label(props[0].code, props[0].current), "ISO 200");
  EXPECT_EQ(*props[1].current.intValue(), -333);
}

TEST_F(MockFixture, TheDefaultListGivesTheTwelvePropertiesInItsOrder) {
  open(kvtest::testDataPath("negative-scan-street.jpg"));
  std::vector<kvt::PropertyDesc> props;
  // The last three of these fifteen codes are unknown to the mock, which leaves twelve in the
  // order asked.
  session->properties({0x500F, 0x5007, 0x500D, 0x5005, 0x5010, 0x500E, 0x5001, 0xD001, 0xD018, 0xD022, 0xD00A,
                       0xD007, 0xF001, 0xF002, 0xF003},
                      [&](auto r) { props = r.value(); });
  std::string names;
  for (const auto& p : props) names += p.name + " ";
  EXPECT_EQ(names,
            "iso aperture shutterSpeed whiteBalance exposureCompensation exposureProgram battery filmSimulation "
            "imageQuality rawCompression colorSpace dynamicRange ");
  // Index 3 is the white balance. 8006 has no name and is shown as its hexadecimal form 0x1f46,
  // while 32777 has one.
  const auto wb = *kvt::encodeJSON(props[3].json());
  EXPECT_NE(wb.find(R"({"label":"0x1f46","value":8006})"), std::string::npos) << wb;
  EXPECT_NE(wb.find(R"({"label":"自訂 2","value":32777})"), std::string::npos) << wb;
  EXPECT_EQ(*kvt::encodeJSON(props[6].json()),
            R"({"choices":[],"code":"0x5001","current":84,"dataType":"0x0002","label":"84%","name":"battery","range":null,"readOnly":true})");
}

TEST_F(MockFixture, LiveViewWritesARingOfDecodableFramesUntilItStops) {
  open(kvtest::testDataPath("negative-scan-street.jpg"));
  const fs::path lv = dir / "lv";
  session->liveView(true, lv, [](auto e) { EXPECT_FALSE(e); });
  // One frame every 100 ms makes five. The fifth goes to lv-1.jpg again, so four files remain.
  kvt::loop::mainQueue().advance(500ms);
  ASSERT_EQ(lines.size(), 5u);
  const char* files[] = {"lv-1.jpg", "lv-2.jpg", "lv-3.jpg", "lv-0.jpg", "lv-1.jpg"};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(lines[i], R"({"event":"frame","path":")" + (lv / files[i]).string() + R"(","seq":)" + std::to_string(i + 1) + "}");
  for (const char* f : {"lv-0.jpg", "lv-1.jpg", "lv-2.jpg", "lv-3.jpg"}) {
    kvtest::Decoded d;
    ASSERT_TRUE(kvtest::decodeJPEG(readFile(lv / f), d)) << f;
    EXPECT_EQ(d.width, 960);
    EXPECT_EQ(d.height, 640);
  }
  // Exactly the four ring files: writing a frame leaves no work file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(lv), fs::directory_iterator()), 4);

  // Off, then on again: the counter goes on.
  session->liveView(false, lv, [](auto) {});
  // Long enough for ten more frames, had the timer not stopped.
  kvt::loop::mainQueue().advance(1s);
  EXPECT_EQ(lines.size(), 5u);
  session->liveView(true, lv, [](auto) {});
  kvt::loop::mainQueue().advance(100ms);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[5].find(R"("seq":6)"), std::string::npos);

  bool closed = false;
  // Live view is still on here. Closing must stop it: six frames and "disconnected" make seven
  // lines, and the second that follows adds none.
  session->close([&] { closed = true; });
  EXPECT_TRUE(closed);
  EXPECT_EQ(lines.back(), R"({"event":"disconnected"})");
  kvt::loop::mainQueue().advance(1s);
  EXPECT_EQ(lines.size(), 7u);
}

TEST_F(MockFixture, ADroppedSessionStopsItsFramesAndAnnouncements) {
  open(kvtest::testDataPath("negative-scan-street.jpg"));
  session->liveView(true, dir / "lv", [](auto) {});
  session->capture("auto", [](auto) {});
  // Drops the last reference while a frame is due at 100 ms and an announcement at 300 ms. Neither
  // may appear, and without close there is no "disconnected" either.
  session.reset();
  kvt::loop::mainQueue().advance(1s);
  EXPECT_TRUE(lines.empty());
}
