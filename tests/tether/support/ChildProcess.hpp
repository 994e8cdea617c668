// Runs a program with pipes on its standard streams; its output is read line by line with a
// real-time limit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

struct ChildEnvironment {
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> unset;
  // Also left ignored in the child, which inherits it.
  bool ignoreSigpipe = false;
};

class ChildProcess {
 public:
  // `argv[0]` is looked up on PATH when it holds no slash.
  ChildProcess(std::vector<std::string> argv, const ChildEnvironment& env) {
    if (env.ignoreSigpipe) ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (::pipe(in) || ::pipe(out) || ::pipe(err)) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
      for (const auto& [name, value] : env.set) ::setenv(name.c_str(), value.c_str(), 1);
      for (const auto& name : env.unset) ::unsetenv(name.c_str());
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~ChildProcess() {
    closeInput();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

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
  // Standard error up to the end of the stream.
  std::string readAllStderr() {
    std::string s;
    while (fill(err_, s, 10000)) {
    }
    return s;
  }
  // What standard error holds now, without waiting.
  std::string stderrSoFar() {
    std::string s;
    char b[4096];
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(err_, b, sizeof b)) > 0;) s.append(b, size_t(n));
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
