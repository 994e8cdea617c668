/*
 * Turns replies and events into one JSON object each and passes it to emit, which encodes it and
 * then, holding the mutex that also guards the sink and the closed handler, gives the line to the
 * sink or writes it to standard output.
 */
#include "tether/protocol/Output.hpp"

#include <unistd.h>

#include <cerrno>

namespace kvt {

Output& Output::shared() {
  static Output* out = new Output;  // lives until the process ends
  return *out;
}

void Output::emit(const JSONObject& object) {
  auto text = encodeJSON(JSONValue(object));
  if (!text) return;
  std::function<void()> closed;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (sink_) {
      sink_(*text);
      return;
    }
    text->push_back('\n');
    const char* p = text->data();
    size_t left = text->size();
    while (left > 0) {
      const ssize_t n = ::write(STDOUT_FILENO, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0 && errno == EPIPE && !closedReported_) {
          closedReported_ = true;
          // Copied here and called after the lock is released, since a handler that emits or sets
          // a sink would otherwise deadlock on the mutex.
          closed = closed_;
        }
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  if (closed) closed();
}

void Output::replyResult(int64_t id, JSONObject result) {
  emit(JSONObject{{"id", id}, {"ok", true}, {"result", std::move(result)}});
}

void Output::replyError(int64_t id, std::string_view text) {
  emit(JSONObject{{"id", id}, {"ok", false}, {"error", std::string(text)}});
}

void Output::event(std::string_view name, JSONObject members) {
  // Set last, so it replaces any member already named "event".
  members["event"] = std::string(name);
  emit(members);
}

void Output::setSink(Sink sink) {
  std::lock_guard<std::mutex> guard(lock_);
  sink_ = std::move(sink);
}

void Output::setClosedHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> guard(lock_);
  closed_ = std::move(handler);
}

}  // namespace kvt
