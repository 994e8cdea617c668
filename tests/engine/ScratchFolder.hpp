// A private folder under /tmp for one test, removed with everything in it at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace kvtest {

struct ScratchFolder {
  std::filesystem::path dir;
  explicit ScratchFolder(const std::string& prefix = "kv-test") {
    std::string t = "/tmp/" + prefix + "-XXXXXX";
    dir = mkdtemp(t.data());
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  std::string operator/(const std::string& name) const { return (dir / name).string(); }
};

}  // namespace kvtest
