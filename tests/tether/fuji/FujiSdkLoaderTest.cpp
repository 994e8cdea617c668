// The SDK loader: its results and texts for each kind of SDK folder, and how the forwarders pass
// their arguments.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "FakeSdk.hpp"
#include "tether/vendors/fuji/FujiSDKQueue.hpp"
#include "tether/vendors/fuji/FujiSdk.hpp"

namespace kvtest {
namespace {

using namespace kvt::fuji;

// Runs the loader in a fresh process (the loader's state is process-wide).
std::string probe(const std::string& folder, bool again = false) {
  const std::string cmd =
      std::string(KV_TEST_BINARY_DIR) + "/tests/fuji_loader_probe '" + folder + "'" + (again ? " again" : "");
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[1024];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

TEST(FujiSdkLoader, ResultsAndTextsPerFolder) {
  struct Case {
    std::string folder, expected;
  };
  const Case cases[] = {
      {fakeSdkFolder(), "0\t\n"},
      // A loaded SDK stays loaded: the second load does nothing, whatever folder it names.
      {fakeSdkFolder(), "0\t\n0\t\n"},
      {"/nonexistent-sdk", "1\t找不到 /nonexistent-sdk/XAPI.bundle\n"},
      {fakeSdkFolder("broken"), "2\t載不進 " + fakeSdkFolder("broken") + "/XAPI.bundle\n"},
      // Lacks XSDK_GetReleaseStatus and, later in the order, XSDK_CapProp: only the first is named,
      // although nothing ever calls it.
      {fakeSdkFolder("lacking"), "3\tXAPI.bundle 缺少 XSDK_GetReleaseStatus\n"},
  };
  bool second = false;
  for (const Case& c : cases) {
    EXPECT_EQ(probe(c.folder, second && c.folder == fakeSdkFolder()), c.expected) << c.folder;
    second = true;
  }
}

TEST(FujiSdkLoader, TextsAreCutToTheBuffer) {
  // The probe's buffer holds 512 bytes: the text is cut to 511 and terminated.
  const std::string folder = "/" + std::string(700, 'a');
  const std::string out = probe(folder);
  const std::string full = "1\t找不到 " + folder + "/XAPI.bundle";
  ASSERT_EQ(out.size(), 2 + 511 + 1);
  EXPECT_EQ(out.substr(0, out.size() - 1), full.substr(0, 2 + 511));
}

TEST(FujiSdkLoader, ForwardersPassTheirArgumentsAsTheSdkExpects) {
  FakeSdk sdk;
  sdk.command("camera \"X-H2\" \"\"\nvalue 0x2208 120\nfocuscaps 10 20 30 40 50 60\nchoices 0x4055 1,2,3,4,5,6,7,8\n");
  // A device text of 64 bytes or more reaches the SDK cut to 63.
  sdk_handle h = nullptr;
  sdk_int mode = 0;
  const std::string longText = "ENUM:0" + std::string(80, '7');
  EXPECT_NE(fsdk_open(longText.c_str(), &h, &mode), 0);
  EXPECT_NE(sdk.calls().back().call.find("\"" + longText.substr(0, 63) + "\""), std::string::npos)
      << sdk.calls().back().call;
  ASSERT_EQ(fsdk_open("ENUM:0", &h, &mode), 0);
  ASSERT_NE(h, nullptr);

  // The focus capabilities: the first two entries are the forwarder's on every call.
  sdk_int caps[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(fsdk_cap_focus_pos(h, 0x2259, 2, caps), 0);
  const sdk_int expected[8] = {64, 65536, 10, 20, 30, 40, 50, 60};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(caps[i], expected[i]) << i;

  // Eight pointers, one per entry, through the variadic call; one 64-bit value each way.
  sdk_int battery[8] = {0};
  EXPECT_EQ(fsdk_get_prop8(h, 0x4055, 8, battery), 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(battery[i], i + 1);
  EXPECT_EQ(fsdk_set_prop1(h, 0x2207, 1, sdk_int(1) << 40), 0);
  sdk_int pos = 0;
  EXPECT_EQ(fsdk_get_prop1(h, 0x2208, 1, &pos), 0);
  EXPECT_EQ(pos, sdk_int(1) << 40);
  EXPECT_EQ(fsdk_set_prop0(h, 0x3301, 0), 0);
  EXPECT_EQ(sdk.value("liveview"), 1);
  fsdk_close(h);
  EXPECT_EQ(sdk.violations(), "");
}

TEST(FujiSdkLoader, ErrorTexts) {
  FakeSdk sdk;
  struct Case {
    const char* fault;
    std::string text;
  };
  const Case cases[] = {
      {"fail XSDK_Detect 0x1015", "SDK api=0x1001 err=0x1015（請把相機 USB 模式設成 USB 聯機拍攝）"},
      {"fail XSDK_Detect 0x2003", "SDK api=0x1001 err=0x2003（組合不合）"},
      {"fail XSDK_Detect 0x7777", "SDK api=0x1001 err=0x7777"},
  };
  for (const Case& c : cases) {
    sdk.command(c.fault);
    sdk_int count = 0;
    EXPECT_NE(fsdk_detect(1, &count), 0);
    EXPECT_EQ(fujiSDKErrorText(nullptr), c.text);
  }
}

}  // namespace
}  // namespace kvtest
