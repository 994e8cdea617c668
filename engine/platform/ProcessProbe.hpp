// Whether a process id still names a running process (signal-0 probe).
#pragma once

#include <optional>
#include <string_view>

namespace kv {

enum class ProcessState { running, gone, unknown };

// Only ids above 0 are probed; others are `unknown` (kill() treats them as process groups).
ProcessState probeProcess(long pid);

// A folder name read as a decimal 32-bit process id (optional sign, digits only).
std::optional<long> processIdFromName(std::string_view name);

}  // namespace kv
