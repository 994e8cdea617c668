// The fake camera SDK as the tests see it: where its folders are, and its controls, bound by name in
// the library the tether loaded.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fake-sdk/FakeXsdkControl.hpp"
#include "tether/vendors/fuji/FujiSdk.hpp"

namespace kvtest {

inline std::string fakeSdkFolder(const std::string& variant = "") {
  return std::string(KV_TEST_BINARY_DIR) + "/tests/fake-fuji-sdk" + (variant.empty() ? "" : "-" + variant);
}

struct LoggedCall {
  unsigned long long thread = 0;
  std::string threadName;
  std::string call;  // "XSDK_SetProp(cam0x1000,0x2207,1,280) -> 0"
};

class FakeSdk {
 public:
  // Loads the full fake into the process-wide loader (once), binds its controls and empties it.
  FakeSdk() {
    char err[512];
    EXPECT_EQ(kvt::fuji::fsdk_load(fakeSdkFolder().c_str(), err, sizeof err), 0) << err;
    void* lib = ::dlopen((fakeSdkFolder() + "/XAPI.bundle/XAPI").c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(lib, nullptr);
    reset_ = bind<fakexsdk_reset_t>(lib, "fakexsdk_reset");
    command_ = bind<fakexsdk_command_t>(lib, "fakexsdk_command");
    log_ = bind<fakexsdk_log_text_t>(lib, "fakexsdk_log_text");
    clear_ = bind<fakexsdk_clear_log_t>(lib, "fakexsdk_clear_log");
    violations_ = bind<fakexsdk_violations_t>(lib, "fakexsdk_violations");
    value_ = bind<fakexsdk_value_t>(lib, "fakexsdk_value");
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
  // The calls whose text starts with one of the prefixes, in order, without the handle.
  std::vector<std::string> trace(const std::vector<std::string>& prefixes) const {
    static const std::regex handle("( = )?cam0x[0-9a-f]+,?");
    std::vector<std::string> out;
    for (const LoggedCall& c : calls()) {
      const std::string call = std::regex_replace(c.call, handle, "");
      for (const std::string& p : prefixes)
        if (call.rfind(p, 0) == 0) {
          out.push_back(call);
          break;
        }
    }
    return out;
  }
  void clearLog() { clear_(); }
  std::string violations() const { return violations_(); }
  int64_t value(const std::string& name) const { return value_(name.c_str()); }

 private:
  template <class F>
  static F bind(void* lib, const char* name) {
    F f = lib ? reinterpret_cast<F>(::dlsym(lib, name)) : nullptr;
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  fakexsdk_reset_t reset_ = nullptr;
  fakexsdk_command_t command_ = nullptr;
  fakexsdk_log_text_t log_ = nullptr;
  fakexsdk_clear_log_t clear_ = nullptr;
  fakexsdk_violations_t violations_ = nullptr;
  fakexsdk_value_t value_ = nullptr;
};

}  // namespace kvtest
