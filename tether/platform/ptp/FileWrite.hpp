// Writing a downloaded picture: whole or not at all, synced to disk before it is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kvt::ptp {

// Writes `n` bytes to `path` through a temporary name in the same folder, syncs it and links it
// into place without replacing anything already there. On failure nothing is left behind and the
// error text is returned.
std::optional<std::string> writeNewFile(const std::string& path, const uint8_t* data, size_t n);

// `dir`/`name` when free, else base_2.ext, base_3.ext ... (a plain existence test).
std::string freeNameIn(const std::string& dir, const std::string& name);

}  // namespace kvt::ptp
