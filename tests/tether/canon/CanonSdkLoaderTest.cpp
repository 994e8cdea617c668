/*
 * Checks the csdk_ functions, a C-style layer through which the camera SDK is loaded and called.
 * Loading is tried in a helper program whose whole printed output is compared. The other tests
 * call the functions in this process against the fake SDK, with a camera that the fixture opens
 * beforehand. They judge by the fake's call log, which is emptied once the camera is open so that
 * it holds the test's own calls. After each of them the fixture closes the camera and checks that
 * no reference is left over.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "FakeSdk.hpp"
#include "tether/vendors/canon/CanonSdk.hpp"

namespace fs = std::filesystem;
using kvtest::fakeSdkFolder;

namespace {

// The loader keeps what it loaded for the life of the process, so each folder is tried in a fresh one.
std::string probe(const std::string& folder, size_t errsize = 512) {
  // The quotes keep a folder with spaces in one argument. The second argument is the size of the
  // message buffer in bytes.
  const std::string cmd = std::string(KV_TEST_BINARY_DIR) + "/tests/canon_loader_probe '" + folder + "' " +
                          std::to_string(errsize);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "cannot run the probe";
  std::string out;
  std::array<char, 256> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // popen succeeds as long as the shell starts, so a helper that is absent or crashes shows up
  // only in this status.
  EXPECT_EQ(::pclose(p), 0);
  return out;
}

// The wanted text covers the first load, one call each to init, list and open, and a second load.
// A call with nothing bound behind it answers 2; open gives 97 where the library's own function
// was reached.
struct LoadCase {
  const char* name;
  std::string folder;
  size_t errsize;
  std::string want;
};

}  // namespace

TEST(CanonSdkLoader, FoldersAndTheirOutcomes) {
  // Must not exist. The second load's message is cut to 63 bytes: the Chinese prefix takes 10 in
  // UTF-8, which leaves 53 for the path, so only a long temporary folder gets cut.
  const std::string missing = fs::temp_directory_path() / "kvt-no-sdk-here";
  const LoadCase cases[] = {
      {"framework folder", fakeSdkFolder(), 512,
       "load=0\nmessage=\ninit=0\nlist=0\nopen=97\nreload=0 message=\n"},
      {"bare library", fakeSdkFolder("bare"), 512, "load=0\nmessage=\ninit=0\nlist=0\nopen=97\nreload=0 message=\n"},
      {"no framework", missing, 512,
       "load=-1\nmessage=找不到 " + missing + "/EDSDK.framework\ninit=2\nlist=2\nopen=2\nreload=-1 message=找不到 " +
           (missing + "/EDSDK.framework").substr(0, 63 - std::string("找不到 ").size()) + "\n"},
      // Nothing is bound when the executable does not load; a second try may load it.
      {"file that is no library", fakeSdkFolder("broken"), 512,
       "load=-1\nmessage=EDSDK.framework 載入失敗\ninit=2\nlist=2\nopen=2\nreload=-1 message=EDSDK.framework 載入失敗\n"},
      // The first missing name in binding order is reported, the rest stay bound, and the library
      // stays loaded, so the next load answers 0.
      {"names missing", fakeSdkFolder("lacking"), 512,
       "load=-1\nmessage=EDSDK.framework 缺少 EdsOpenSession\ninit=0\nlist=0\nopen=2\nreload=0 message=\n"},
      {"message cut to the buffer", fakeSdkFolder("lacking"), 16,
       "load=-1\nmessage=EDSDK.framework\ninit=0\nlist=0\nopen=2\nreload=0 message=\n"},
  };
  // With a buffer of 16 the message keeps 15 characters and the terminator, which is exactly
  // "EDSDK.framework".
  for (const LoadCase& c : cases) EXPECT_EQ(probe(c.folder, c.errsize), c.want) << c.name;
}

// A folder whose framework path does not fit the loader's buffer is not cut to some other path.
TEST(CanonSdkLoader, AFolderTooLongIsRefused) {
  // Each "/." adds length but still names the same folder, so the refusal can only come from the
  // length and not from a missing SDK.
  std::string folder = fakeSdkFolder();
  while (folder.size() < 2100) folder += "/.";
  const std::string out = probe(folder);
  EXPECT_EQ(out.rfind("load=-1\nmessage=路徑不對：" + fakeSdkFolder(), 0), 0u) << out;
  EXPECT_NE(out.find("init=2\n"), std::string::npos);
}

// With no room for a message the missing name does not fail the load, which answers 0 instead of
// -1. The function stays unbound all the same, so open still gives 2.
TEST(CanonSdkLoader, WithoutAMessageBufferAMissingNameStillLoads) {
  EXPECT_EQ(probe(fakeSdkFolder("lacking"), 0), "load=0\nmessage=\ninit=0\nlist=0\nopen=2\nreload=0 message=\n");
}

class CanonSdkForwarders : public ::testing::Test {
 protected:
  // The scenario has to be set before init. The list can be released as soon as the child is
  // taken, since the camera reference stands on its own. Clearing the log comes last, to drop the
  // calls made here.
  void SetUp() override {
    sdk.scenario("camera usb:1 \"Canon EOS R\"\nprop 0x500 0\n");
    ASSERT_EQ(csdk_init(), 0u);
    csdk_ref list = nullptr;
    ASSERT_EQ(csdk_camera_list(&list), 0u);
    ASSERT_EQ(csdk_child_at(list, 0, &camera), 0u);
    csdk_release(list);
    ASSERT_EQ(csdk_open(camera), 0u);
    sdk.clearLog();
  }
  // Runs after every test, also when no handlers were installed. Events must have drained before
  // references are counted, as the event thread may still hold an item.
  void TearDown() override {
    csdk_clear_handlers(camera);
    csdk_close(camera);
    csdk_release(camera);
    sdk.waitEvents();
    EXPECT_EQ(sdk.liveRefs(), 0);
    EXPECT_EQ(sdk.violations(), "");
  }
  kvtest::FakeSdk sdk;
  csdk_ref camera = nullptr;
};

TEST_F(CanonSdkForwarders, ReleasingNothingReachesNoSdk) {
  EXPECT_EQ(csdk_release(nullptr), 0u);
  EXPECT_EQ(sdk.logText(), "");
}

// Three different numbers, so that fields in the wrong order would show in the log; 0x7FFFFFFF is
// printed there as 2147483647.
TEST_F(CanonSdkForwarders, CapacityIsOneRecordInItsOrder) {
  EXPECT_EQ(csdk_set_capacity(camera, 0x7FFFFFFF, 4096, 1), 0u);
  EXPECT_EQ(sdk.trace({"EdsSetCapacity"}), std::vector<std::string>{"EdsSetCapacity(camera#,2147483647,4096,1) -> 0x0"});
}

TEST_F(CanonSdkForwarders, AFailingObjectInstallerStopsTheOthers) {
  sdk.scenario("camera usb:1 \"Canon EOS R\"\nfail EdsSetObjectEventHandler 0x7\n");
  EXPECT_EQ(csdk_set_handlers(camera, nullptr, nullptr, nullptr, nullptr), 0x7u);
  // The prefix "EdsSet" would match the property and state installers too, so a single entry
  // proves that they were not called. The error is returned unchanged.
  EXPECT_EQ(sdk.trace({"EdsSet"}), std::vector<std::string>{"EdsSetObjectEventHandler(camera#,0x200,handler) -> 0x7"});
}

TEST_F(CanonSdkForwarders, HandlersGoInAndOutWithTheirMasks) {
  // The SDK handlers are installed although every callback is null; what to do with an event is
  // decided when it arrives. Removal uses the same masks with a null handler.
  EXPECT_EQ(csdk_set_handlers(camera, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(csdk_clear_handlers(camera), 0u);
  EXPECT_EQ(sdk.trace({"EdsSet"}), (std::vector<std::string>{
                                       "EdsSetObjectEventHandler(camera#,0x200,handler) -> 0x0",
                                       "EdsSetPropertyEventHandler(camera#,0x100,handler) -> 0x0",
                                       "EdsSetCameraStateEventHandler(camera#,0x300,handler) -> 0x0",
                                       "EdsSetObjectEventHandler(camera#,0x200,null) -> 0x0",
                                       "EdsSetPropertyEventHandler(camera#,0x100,null) -> 0x0",
                                       "EdsSetCameraStateEventHandler(camera#,0x300,null) -> 0x0",
                                   }));
}

// A new picture that arrives while nobody listens is given back rather than leaked.
TEST_F(CanonSdkForwarders, AnObjectEventWithoutACallbackReleasesTheItem) {
  ASSERT_EQ(csdk_set_handlers(camera, nullptr, nullptr, nullptr, nullptr), 0u);
  sdk.clearLog();
  sdk.fire("picture IMG_0001.CR3 10");
  sdk.waitEvents();
  const auto calls = sdk.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The release happens on the fake's event thread, inside the handler itself.
  EXPECT_EQ(calls[0].threadName, "fakeeds-events");
  EXPECT_EQ(std::regex_replace(calls[0].call, std::regex("#[0-9]+"), "#"), "EdsRelease(item#) -> 0x0");
}

namespace {
// Written on the event thread and read only after waitEvents. The count is never reset, so no
// second test can share it as it stands.
int gObjectEvents = 0;
void* gContext = nullptr;
// The callback owns the item it is given. Without this release the fixture's count of live
// references would not return to 0.
csdk_error countObject(uint32_t event, csdk_ref item, void* context) {
  ++gObjectEvents;
  gContext = context;
  csdk_release(item);
  return 0;
}
}  // namespace

TEST_F(CanonSdkForwarders, EventsReachTheStoredCallbackWithTheContext) {
  int marker = 0;
  ASSERT_EQ(csdk_set_handlers(camera, &marker, countObject, nullptr, nullptr), 0u);
  sdk.fire("picture IMG_0002.CR3 10");
  sdk.fire("state 0x306 7");  // no state callback stored: nothing happens
  sdk.waitEvents();
  EXPECT_EQ(gObjectEvents, 1);
  EXPECT_EQ(gContext, &marker);
}
