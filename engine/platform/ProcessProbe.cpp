/*
 * Checks for a process by sending it signal 0, which delivers nothing, and parses folder names
 * into the ids to check, refusing text that is not wholly a 32-bit number.
 */
#include "engine/platform/ProcessProbe.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <signal.h>

namespace kv {

ProcessState probeProcess(long pid) {
  if (pid <= 0 || pid > INT32_MAX) return ProcessState::unknown;
  if (kill(static_cast<pid_t>(pid), 0) == 0) return ProcessState::running;
  if (errno == ESRCH) return ProcessState::gone;
  // EPERM means the process exists but belongs to another user, so it counts as running.
  return errno == EPERM ? ProcessState::running : ProcessState::unknown;
}

std::optional<long> processIdFromName(std::string_view name) {
  bool negative = false;
  if (!name.empty() && (name[0] == '+' || name[0] == '-')) {
    negative = name[0] == '-';
    name.remove_prefix(1);
  }
  if (name.empty()) return std::nullopt;
  for (char c : name)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(name.data(), name.data() + name.size(), v);
  // An overflowing number fails here, before the negation and the 32-bit check.
  if (r.ec != std::errc() || r.ptr != name.data() + name.size()) return std::nullopt;
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<long>(v);
}

}  // namespace kv
