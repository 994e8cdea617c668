// Runs the real korvalinde-tether with pipes on its standard streams and its own TMPDIR.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../support/ChildProcess.hpp"

namespace kvtest {

// A private folder for one test, removed afterwards.
struct Scratch {
  std::filesystem::path dir;
  explicit Scratch(const std::string& name)
      : dir(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir);
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
};

class TetherProcess : public ChildProcess {
 public:
  TetherProcess(const std::vector<std::string>& args, const std::filesystem::path& tmpdir)
      : ChildProcess(argvOf(args), ChildEnvironment{{{"TMPDIR", tmpdir.string()}}, {"KV_FUJI_SDK", "KV_CANON_SDK"}}) {}

  std::filesystem::path tempRoot(const std::filesystem::path& tmpdir) const {
    return tmpdir / ("korvalinde-tether-" + std::to_string(pid()));
  }

 private:
  static std::vector<std::string> argvOf(const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(KV_TEST_BINARY_DIR) + "/korvalinde-tether"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

}  // namespace kvtest
