// The one writer of standard output. Every reply and event goes through Output::shared(): a line is
// serialised outside the lock (keys sorted, "/" as is, UTF-8), then written with its "\n" under the
// lock, so lines from different threads never interleave. A line holding a non-finite number is
// dropped without a trace.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "tether/protocol/JSONValue.hpp"
#include "tether/protocol/TetherError.hpp"

namespace kvt {

class Output {
 public:
  static Output& shared();

  void emit(const JSONObject& object);
  // {"id", "ok": true, "result"} and {"id", "ok": false, "error"}.
  void replyResult(int64_t id, JSONObject result);
  void replyError(int64_t id, std::string_view text);
  // The event's members plus "event": its name.
  void event(std::string_view name, JSONObject members = {});

  // Tests: every line (without its "\n") goes to `sink` instead of standard output; an empty
  // function restores standard output.
  using Sink = std::function<void(const std::string& line)>;
  void setSink(Sink sink);
  // Runs once, on the writing thread, when standard output is gone (the reader closed the pipe).
  void setClosedHandler(std::function<void()> handler);

 private:
  Output() = default;
  std::mutex lock_;
  Sink sink_;
  std::function<void()> closed_;
  bool closedReported_ = false;
};

}  // namespace kvt
