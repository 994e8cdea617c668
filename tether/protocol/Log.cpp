/*
 * Copies the text to append its newline, so both go out in one write call unless the kernel takes
 * only part, when the loop sends the remainder.
 */
#include "tether/protocol/Log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace kvt {

void logLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed diagnostic is ignored
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace kvt
