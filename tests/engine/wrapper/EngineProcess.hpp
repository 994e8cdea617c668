// Runs the built engine executable on given input bytes, with a private TMPDIR.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace kv::test {

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct EngineRun {
  std::string out, err;
  int status = -1;
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    std::istringstream s(out);
    for (std::string l; std::getline(s, l);) v.push_back(l);
    return v;
  }
};

inline std::filesystem::path engineBinary() { return std::filesystem::path(KV_TEST_BINARY_DIR) / "korvalinde-engine"; }

inline std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Whether the engine can run under an address-space limit (`ulimit -v`): not when it is built with
// AddressSanitizer or ThreadSanitizer, whose shadow memory alone exceeds any such limit.
inline bool addressSpaceLimitsWork() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#else
  return true;
#endif
}

// `tmpdir` becomes the engine's TMPDIR; the files of the run are kept in it. With a limit, the
// engine runs under `ulimit -v` of that many KiB.
inline EngineRun runEngine(const std::string& input, const std::filesystem::path& tmpdir, long addressSpaceKiB = 0) {
  const auto in = tmpdir / "run.in", out = tmpdir / "run.out", err = tmpdir / "run.err";
  std::ofstream(in, std::ios::binary) << input;
  const std::string limit = addressSpaceKiB > 0 ? "ulimit -v " + std::to_string(addressSpaceKiB) + "; " : "";
  const std::string cmd = limit + "TMPDIR=" + quoted(tmpdir.string()) + " " + quoted(engineBinary().string()) + " <" +
                          quoted(in.string()) + " >" + quoted(out.string()) + " 2>" + quoted(err.string());
  EngineRun r;
  const int rc = std::system(cmd.c_str());
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = readFile(out);
  r.err = readFile(err);
  return r;
}

}  // namespace kv::test
