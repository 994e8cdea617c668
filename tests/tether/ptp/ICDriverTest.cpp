/*
 * Tests how cameras are discovered: when browsing begins, when a list is answered, which found and
 * lost events go out, and how a device description becomes a CameraInfo. Simulated cameras are
 * plugged into a bus, and the tests move time with advance() and drain the main queue to let
 * pending callbacks run. Browsing begins with the first list or open, so cameras plugged in
 * earlier stay unannounced until then.
 */
#include "PtpFixture.hpp"

using namespace kvtest;
using kvt::CameraInfo;

namespace {

kvt::ptp::Scenario body(uint16_t vendor, const char* model) {
  kvt::ptp::Scenario s;
  s.vendorId = vendor;
  s.productId = 0x0101;
  s.model = model;
  return s;
}

}  // namespace

struct ICDriverTest : PtpFixture {};

TEST_F(ICDriverTest, FirstListWaitsForBrowsingLaterListsAnswerAtOnce) {
  plug(body(0x04B0, "Z 6"));
  std::optional<std::vector<CameraInfo>> first;
  driver->list([&](std::vector<CameraInfo> c) { first = c; });
  kvt::loop::mainQueue().drain();
  EXPECT_TRUE(events("cameraFound").size() == 1);  // browsing began with the list
  // The first answer is due at exactly 1500 ms, which gives cameras time to turn up; one
  // millisecond earlier there must be none.
  advance(1499ms);
  EXPECT_FALSE(first);
  advance(1ms);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  const CameraInfo& c = (*first)[0];
  EXPECT_EQ(c.id, "cam-1");
  EXPECT_EQ(c.driver, "ptp");
  EXPECT_EQ(c.vendor, "Nikon");
  EXPECT_EQ(c.model, "Z 6");
  EXPECT_EQ(c.usbVendorId, 0x04B0);
  EXPECT_TRUE(c.capabilities.capture && c.capabilities.liveView && c.capabilities.properties &&
              c.capabilities.download);

  advance(2s);
  std::optional<std::vector<CameraInfo>> second;
  driver->list([&](std::vector<CameraInfo> c) { second = c; });
  // Draining without advancing the clock is enough here, because the waiting time applies to the
  // first list alone.
  kvt::loop::mainQueue().drain();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 1u);
}

TEST_F(ICDriverTest, CameraInfoFields) {
  struct Case { const char* name; uint16_t vendor; std::optional<std::string> model; std::string uuid;
                std::string wantId; std::string wantVendor; std::string wantModel; };
  // The id falls back from uuid to name to "camera". A vendor number that is not known gives an
  // empty vendor text but is still passed on as usbVendorId.
  const Case cases[] = {
      {"Fujifilm", 1227, "X-T5", "u1", "u1", "FUJIFILM", "X-T5"},
      {"Sony", 1356, "ILCE", "u2", "u2", "Sony", "ILCE"},
      {"unknown maker", 0x1234, "Cam", "u3", "u3", "", "Cam"},
      {"no uuid: the name", 1200, "D850", "", "D850", "Nikon", "D850"},
      {"neither", 1200, std::nullopt, "", "camera", "Nikon", "相機"},
  };
  for (const auto& c : cases) {
    kvt::ptp::DeviceDescription d;
    d.uuid = c.uuid;
    d.name = c.model;
    d.usbVendorId = c.vendor;
    // The first callback yields a null pointer and the second drops the work it is given, so the
    // info has to come from the description without a working connection.
    kvt::ptp::CameraDevice dev(d, [](std::string*) { return nullptr; }, [](std::function<void()>) {});
    const CameraInfo info = kvt::ic::cameraInfo(dev, "ptp");
    EXPECT_EQ(info.id, c.wantId) << c.name;
    EXPECT_EQ(info.vendor, c.wantVendor) << c.name;
    EXPECT_EQ(info.model, c.wantModel) << c.name;
    EXPECT_EQ(info.usbVendorId, std::optional<int64_t>(c.vendor)) << c.name;
    EXPECT_EQ(info.usbProductId, std::nullopt) << c.name;  // 0 is absent
    EXPECT_FALSE(info.capabilities.capture) << c.name;     // no capability strings
    EXPECT_TRUE(info.capabilities.download) << c.name;
  }
}

TEST_F(ICDriverTest, FoundAndLostOnlyOnceBrowsing) {
  auto cam = plug(body(0x04B0, "Z 6"));
  auto store = body(0x04B0, "Card reader");
  store.massStorage = true;
  auto disk = plug(store, "disk-1");
  kvt::loop::mainQueue().drain();
  EXPECT_TRUE(lines.empty());  // nothing before the first list or open

  // Opening an unknown id fails, but it still starts browsing, which is why the camera plugged in
  // earlier is announced right after.
  EXPECT_EQ(open("nope"), std::optional<std::string>("找不到相機，請確認 USB 有接好"));
  ASSERT_EQ(events("cameraFound").size(), 1u);  // the mass-storage camera is not announced
  bus->unplug(disk);
  bus->unplug(cam);
  kvt::loop::mainQueue().drain();
  const auto lost = events("cameraLost");
  // Both losses are reported in unplug order, even that of the disk that was never announced, so a
  // receiver has to accept a lost id it has not seen before.
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(*lost[0].member("id"), kvt::JSONValue("disk-1"));
  EXPECT_EQ(*lost[1].member("id"), kvt::JSONValue("cam-1"));
  std::optional<std::vector<CameraInfo>> after;
  driver->list([&](std::vector<CameraInfo> c) { after = c; });
  kvt::loop::mainQueue().drain();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

TEST_F(ICDriverTest, OpenBeforeAnyListFailsAtOnceWhenTheCameraIsUnknown) {
  bool done = false;
  driver->open("cam-1", [&](kvt::Result<kvt::SessionPtr> r) {
    done = true;
    EXPECT_FALSE(r);
  });
  // Nothing is drained or advanced before this check, so the callback has already run inside
  // open(). Callers must be ready for that.
  EXPECT_TRUE(done);
}
