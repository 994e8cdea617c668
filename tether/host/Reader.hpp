// The reading thread: reads standard input line by line, decodes each non-empty line as a Request
// and hands it to the main queue; it does nothing else.
#pragma once

#include <cstdio>
#include <functional>

#include "tether/platform/loop/MainQueue.hpp"
#include "tether/protocol/Request.hpp"

namespace kvt::host {

// Reads `in` until its end; a line that does not decode gets "bad request: " + the line on standard
// error. Each request, and finally the end of input, runs on `queue` in reading order.
void readerLoop(std::FILE* in, loop::MainQueue& queue, std::function<void(const Request&)> onRequest,
                std::function<void()> onEnd);

// readerLoop on a thread of its own (detached: it may still be blocked in a read at exit).
void startReader(std::FILE* in, loop::MainQueue& queue, std::function<void(const Request&)> onRequest,
                 std::function<void()> onEnd);

}  // namespace kvt::host
