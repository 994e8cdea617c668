// The fake camera SDK as the tests see it: where its folders are, and its controls, bound by name in
// the library the tether loaded.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fake-sdk/FakeEdsdkControl.hpp"
#include "tether/vendors/canon/CanonSdk.hpp"

namespace kvtest {

inline std::string fakeSdkFolder(const std::string& variant = "") {
  return std::string(KV_TEST_BINARY_DIR) + "/tests/fake-canon-sdk" + (variant.empty() ? "" : "-" + variant);
}

struct LoggedCall {
  unsigned long long thread = 0;
  std::string threadName;
  std::string call;  // "EdsSendCommand(camera#3,0x4,0x3) -> 0x0"
};

class FakeSdk {
 public:
  // Loads the full fake into the process-wide loader (once) and binds its controls.
  FakeSdk() {
    char err[512];
    EXPECT_EQ(csdk_load(fakeSdkFolder().c_str(), err, sizeof err), 0) << err;
    void* lib = ::dlopen((fakeSdkFolder() + "/EDSDK.framework/EDSDK").c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(lib, nullptr);
    load_ = bind<fakeeds_load_scenario_t>(lib, "fakeeds_load_scenario");
    log_ = bind<fakeeds_log_text_t>(lib, "fakeeds_log_text");
    clear_ = bind<fakeeds_clear_log_t>(lib, "fakeeds_clear_log");
    violations_ = bind<fakeeds_violations_t>(lib, "fakeeds_violations");
    liveRefs_ = bind<fakeeds_live_refs_t>(lib, "fakeeds_live_refs");
    fire_ = bind<fakeeds_fire_t>(lib, "fakeeds_fire");
    wait_ = bind<fakeeds_wait_events_t>(lib, "fakeeds_wait_events");
    prop_ = bind<fakeeds_prop_t>(lib, "fakeeds_prop");
  }

  void scenario(const std::string& text) {
    char err[512] = {0};
    ASSERT_EQ(load_(text.c_str(), err, sizeof err), 0) << err;
  }
  std::string logText() const { return log_(); }
  std::vector<LoggedCall> calls() const {
    std::vector<LoggedCall> out;
    std::stringstream ss(log_());
    std::string line;
    while (std::getline(ss, line)) {
      LoggedCall c;
      const size_t a = line.find('\t'), b = line.find('\t', a + 1);
      c.thread = std::stoull(line.substr(0, a));
      c.threadName = line.substr(a + 1, b - a - 1);
      c.call = line.substr(b + 1);
      out.push_back(c);
    }
    return out;
  }
  // The calls whose text starts with one of the prefixes, in order.
  std::vector<std::string> callsStartingWith(const std::vector<std::string>& prefixes) const {
    std::vector<std::string> out;
    for (const LoggedCall& c : calls())
      for (const std::string& p : prefixes)
        if (c.call.rfind(p, 0) == 0) {
          out.push_back(c.call);
          break;
        }
    return out;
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
  template <class F>
  static F bind(void* lib, const char* name) {
    F f = lib ? reinterpret_cast<F>(::dlsym(lib, name)) : nullptr;
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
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
