// Runs the real korvalinde-tether with pipes on its standard streams and its own TMPDIR.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

class TetherProcess {
 public:
  TetherProcess(const std::vector<std::string>& args, const std::filesystem::path& tmpdir) {
    int in[2], out[2], err[2];
    if (::pipe(in) || ::pipe(out) || ::pipe(err)) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
      ::setenv("TMPDIR", tmpdir.c_str(), 1);
      ::unsetenv("KV_FUJI_SDK");
      ::unsetenv("KV_CANON_SDK");
      const std::string binary = std::string(KV_TEST_BINARY_DIR) + "/korvalinde-tether";
      std::vector<char*> argv{const_cast<char*>(binary.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~TetherProcess() {
    closeInput();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  pid_t pid() const { return pid_; }
  std::filesystem::path tempRoot(const std::filesystem::path& tmpdir) const {
    return tmpdir / ("korvalinde-tether-" + std::to_string(pid_));
  }

  void write(const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
      const ssize_t n = ::write(in_, text.data() + off, text.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  void writeLine(const std::string& line) { write(line + "\n"); }
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next standard-output line, or nothing after `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const size_t nl = outBuf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = outBuf_.substr(0, nl);
        outBuf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fill(out_, outBuf_, static_cast<int>(left.count()))) return std::nullopt;
    }
  }
  // Lines until one contains `text` (that one included).
  std::vector<std::string> readUntil(const std::string& text) {
    std::vector<std::string> got;
    while (auto l = readLine()) {
      got.push_back(*l);
      if (l->find(text) != std::string::npos) break;
    }
    return got;
  }
  // Every remaining standard-output line, up to the end of the stream.
  std::vector<std::string> readAll() {
    std::vector<std::string> got;
    while (auto l = readLine()) got.push_back(*l);
    return got;
  }
  std::string readAllStderr() {
    std::string s;
    while (fill(err_, s, 10000)) {
    }
    return s;
  }

  // The wait status.
  int wait() {
    if (!status_) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = st;
    }
    return *status_;
  }

 private:
  // Reads what is there within `ms`; false at the end of the stream or on timeout.
  static bool fill(int fd, std::string& buf, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuf_;
  std::optional<int> status_;
};

}  // namespace kvtest
