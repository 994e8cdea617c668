// The readers that take a path get the fuzzer's bytes through one scratch file per process,
// rewritten for every input (in /dev/shm when there is one, so no disk is touched).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

namespace kvfuzz {

inline const std::string& scratchPath(const char* extension) {
  static const std::string path = [&] {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    return std::string(dir) + "/kv-fuzz-" + std::to_string(getpid()) + extension;
  }();
  return path;
}

// The scratch file holding exactly these bytes; empty when it cannot be written.
inline std::string writeScratch(const uint8_t* data, size_t size, const char* extension) {
  const std::string& path = scratchPath(extension);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return {};
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok ? path : std::string();
}

}  // namespace kvfuzz
