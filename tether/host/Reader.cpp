/*
 * Splits the work between two threads: lines are read and decoded on the reader's, while the
 * callbacks run as tasks on the queue. The end callback is posted last, after every decoded
 * request.
 */
#include "tether/host/Reader.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "tether/protocol/Log.hpp"

namespace kvt::host {

void readerLoop(std::FILE* in, loop::MainQueue& queue, std::function<void(const Request&)> onRequest,
                std::function<void()> onEnd) {
  // Shared, so that each posted task keeps the handler alive without copying it, even after this
  // loop returns.
  auto handler = std::make_shared<std::function<void(const Request&)>>(std::move(onRequest));
  char* buffer = nullptr;
  size_t capacity = 0;
  for (;;) {
    // getline reuses and grows the one buffer, which is freed after the loop.
    const ssize_t n = ::getline(&buffer, &capacity, in);
    if (n < 0) break;
    std::string line(buffer, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto request = decodeRequest(line);
    if (!request) {
      logLine("bad request: " + line);
      continue;
    }
    queue.post([handler, r = std::move(*request)] { (*handler)(r); });
  }
  std::free(buffer);
  queue.post(std::move(onEnd));
}

void startReader(std::FILE* in, loop::MainQueue& queue, std::function<void(const Request&)> onRequest,
                 std::function<void()> onEnd) {
  // The queue is captured by reference and must outlive the detached thread.
  std::thread([in, &queue, onRequest = std::move(onRequest), onEnd = std::move(onEnd)]() mutable {
    readerLoop(in, queue, std::move(onRequest), std::move(onEnd));
  }).detach();
}

}  // namespace kvt::host
