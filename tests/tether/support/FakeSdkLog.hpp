// What the fake camera SDKs share as the tests see them: their call log and their controls, bound by
// name in the library the tether loaded.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace kvtest {

struct LoggedCall {
  unsigned long long thread = 0;
  std::string threadName;
  std::string call;  // the call with its arguments and result, as the fake writes it
};

// The log text, one "thread<TAB>thread name<TAB>call" line per call.
inline std::vector<LoggedCall> parseCallLog(const std::string& text) {
  std::vector<LoggedCall> out;
  std::stringstream ss(text);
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

// The calls whose text, once rewritten, starts with one of the prefixes: in order, rewritten.
inline std::vector<std::string> callsStartingWith(
    const std::vector<LoggedCall>& calls, const std::vector<std::string>& prefixes,
    const std::function<std::string(const std::string&)>& rewrite = [](const std::string& s) { return s; }) {
  std::vector<std::string> out;
  for (const LoggedCall& c : calls) {
    const std::string call = rewrite(c.call);
    for (const std::string& p : prefixes)
      if (call.rfind(p, 0) == 0) {
        out.push_back(call);
        break;
      }
  }
  return out;
}

template <class F>
F bindControl(void* lib, const char* name) {
  F f = lib ? reinterpret_cast<F>(::dlsym(lib, name)) : nullptr;
  EXPECT_NE(f, nullptr) << name;
  return f;
}

}  // namespace kvtest
