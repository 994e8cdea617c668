// The fake camera SDK as the tests see it: where its folders are, and its controls, bound by name in
// the library the tether loaded.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "../support/FakeSdkLog.hpp"
#include "fake-sdk/FakeXsdkControl.hpp"
#include "tether/vendors/fuji/FujiSdk.hpp"

namespace kvtest {

inline std::string fakeSdkFolder(const std::string& variant = "") {
  return std::string(KV_TEST_BINARY_DIR) + "/tests/fake-fuji-sdk" + (variant.empty() ? "" : "-" + variant);
}

class FakeSdk {
 public:
  // Loads the full fake into the process-wide loader (once), binds its controls and empties it.
  FakeSdk() {
    char err[512];
    EXPECT_EQ(kvt::fuji::fsdk_load(fakeSdkFolder().c_str(), err, sizeof err), 0) << err;
    void* lib = ::dlopen((fakeSdkFolder() + "/XAPI.bundle/XAPI").c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(lib, nullptr);
    reset_ = bindControl<fakexsdk_reset_t>(lib, "fakexsdk_reset");
    command_ = bindControl<fakexsdk_command_t>(lib, "fakexsdk_command");
    log_ = bindControl<fakexsdk_log_text_t>(lib, "fakexsdk_log_text");
    clear_ = bindControl<fakexsdk_clear_log_t>(lib, "fakexsdk_clear_log");
    violations_ = bindControl<fakexsdk_violations_t>(lib, "fakexsdk_violations");
    value_ = bindControl<fakexsdk_value_t>(lib, "fakexsdk_value");
    reset_();
    clear_();
  }

  // An empty world; the cameras opened so far are gone.
  void reset() { reset_(); }
  // Adds scenario statements to the simulated world.
  void command(const std::string& text) {
    char err[512] = {0};
    ASSERT_EQ(command_(text.c_str(), err, sizeof err), 0) << err;
  }
  std::vector<LoggedCall> calls() const { return parseCallLog(log_()); }
  // The calls whose text starts with one of the prefixes, in order, without the handle.
  std::vector<std::string> trace(const std::vector<std::string>& prefixes) const {
    static const std::regex handle("( = )?cam0x[0-9a-f]+,?");
    return callsStartingWith(calls(), prefixes,
                             [](const std::string& call) { return std::regex_replace(call, handle, ""); });
  }
  void clearLog() { clear_(); }
  std::string violations() const { return violations_(); }
  int64_t value(const std::string& name) const { return value_(name.c_str()); }

 private:
  fakexsdk_reset_t reset_ = nullptr;
  fakexsdk_command_t command_ = nullptr;
  fakexsdk_log_text_t log_ = nullptr;
  fakexsdk_clear_log_t clear_ = nullptr;
  fakexsdk_violations_t violations_ = nullptr;
  fakexsdk_value_t value_ = nullptr;
};

}  // namespace kvtest
