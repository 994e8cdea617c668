// The fake camera SDK as the tests see it: where its folders are, and its controls, bound by name in
// the library the tether loaded.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "../support/FakeSdkLog.hpp"
#include "fake-sdk/FakeEdsdkControl.hpp"
#include "tether/vendors/canon/CanonSdk.hpp"

namespace kvtest {

inline std::string fakeSdkFolder(const std::string& variant = "") {
  return std::string(KV_TEST_BINARY_DIR) + "/tests/fake-canon-sdk" + (variant.empty() ? "" : "-" + variant);
}

class FakeSdk {
 public:
  // Loads the full fake into the process-wide loader (once) and binds its controls.
  FakeSdk() {
    char err[512];
    EXPECT_EQ(csdk_load(fakeSdkFolder().c_str(), err, sizeof err), 0) << err;
    void* lib = ::dlopen((fakeSdkFolder() + "/EDSDK.framework/EDSDK").c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(lib, nullptr);
    load_ = bindControl<fakeeds_load_scenario_t>(lib, "fakeeds_load_scenario");
    log_ = bindControl<fakeeds_log_text_t>(lib, "fakeeds_log_text");
    clear_ = bindControl<fakeeds_clear_log_t>(lib, "fakeeds_clear_log");
    violations_ = bindControl<fakeeds_violations_t>(lib, "fakeeds_violations");
    liveRefs_ = bindControl<fakeeds_live_refs_t>(lib, "fakeeds_live_refs");
    fire_ = bindControl<fakeeds_fire_t>(lib, "fakeeds_fire");
    wait_ = bindControl<fakeeds_wait_events_t>(lib, "fakeeds_wait_events");
    prop_ = bindControl<fakeeds_prop_t>(lib, "fakeeds_prop");
  }

  void scenario(const std::string& text) {
    char err[512] = {0};
    ASSERT_EQ(load_(text.c_str(), err, sizeof err), 0) << err;
  }
  std::string logText() const { return log_(); }
  std::vector<LoggedCall> calls() const { return parseCallLog(log_()); }
  // The calls whose text starts with one of the prefixes, in order.
  std::vector<std::string> callsStartingWith(const std::vector<std::string>& prefixes) const {
    return kvtest::callsStartingWith(calls(), prefixes);
  }
  // The same calls with the reference serials left out ("camera#3" becomes "camera#"), for
  // comparing call orders.
  std::vector<std::string> trace(const std::vector<std::string>& prefixes) const {
    std::vector<std::string> out = callsStartingWith(prefixes);
    for (std::string& c : out) c = std::regex_replace(c, std::regex("#[0-9]+"), "#");
    return out;
  }
  void clearLog() { clear_(); }
  std::string violations() const { return violations_(); }
  int liveRefs() const { return liveRefs_(); }
  void fire(const std::string& action) { ASSERT_EQ(fire_(action.c_str()), 0) << action; }
  void waitEvents() { wait_(); }
  uint32_t prop(const std::string& port, uint32_t id) const { return prop_(port.c_str(), id); }

 private:
  fakeeds_load_scenario_t load_ = nullptr;
  fakeeds_log_text_t log_ = nullptr;
  fakeeds_clear_log_t clear_ = nullptr;
  fakeeds_violations_t violations_ = nullptr;
  fakeeds_live_refs_t liveRefs_ = nullptr;
  fakeeds_fire_t fire_ = nullptr;
  fakeeds_wait_events_t wait_ = nullptr;
  fakeeds_prop_t prop_ = nullptr;
};

}  // namespace kvtest
