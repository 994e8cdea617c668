// The host: the drivers, the one current session and the dispatcher that turns every request into
// exactly one reply through Output. Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tether/platform/loop/MainQueue.hpp"
#include "tether/protocol/Backend.hpp"
#include "tether/protocol/Request.hpp"

namespace kvt::host {

inline constexpr const char* kVersion = "0.2.0";

class Host {
 public:
  // `exit` ends the process with a status; it is called at most once.
  Host(std::vector<DriverPtr> drivers, std::filesystem::path tempRoot, std::function<void(int)> exit,
       loop::MainQueue& queue = loop::mainQueue());

  void handleRequest(const Request& request);
  // End of input: once the replies still owed have been written (or a while has passed), the
  // current session is closed and the process exits with status 0.
  void finishAtEndOfInput();
  // Standard output is gone: close the session and exit without waiting for replies.
  void finishNow();

  const SessionPtr& currentSession() const { return current_; }
  const std::filesystem::path& tempRoot() const { return tempRoot_; }

  class Reply;
  using ReplyPtr = std::shared_ptr<Reply>;

 private:
  using Handler = void (Host::*)(const Request&, const ReplyPtr&);
  ReplyPtr beginReply(int64_t id);
  void replyWritten();
  void closeAndExit();
  void exitOnce(int status);

  void ping(const Request&, const ReplyPtr&);
  void list(const Request&, const ReplyPtr&);
  void open(const Request&, const ReplyPtr&);
  void close(const Request&, const ReplyPtr&);
  void capture(const Request&, const ReplyPtr&);
  void download(const Request&, const ReplyPtr&);
  void props(const Request&, const ReplyPtr&);
  void set(const Request&, const ReplyPtr&);
  void liveview(const Request&, const ReplyPtr&);
  void discard(const Request&, const ReplyPtr&);
  void focus(const Request&, const ReplyPtr&);
  void ptp(const Request&, const ReplyPtr&);
  void events(const Request&, const ReplyPtr&);

  std::vector<DriverPtr> drivers_;
  std::filesystem::path tempRoot_;
  std::function<void(int)> exit_;
  loop::MainQueue& queue_;
  SessionPtr current_;
  int64_t owed_ = 0;  // requests whose reply is not written yet
  bool endOfInput_ = false;
  bool finishing_ = false;
  bool exited_ = false;
};

// One request's reply, written once: a second answer is ignored.
class Host::Reply {
 public:
  Reply(Host& host, int64_t id) : host_(host), id_(id) {}
  void ok(JSONObject result);
  void fail(const std::string& text);
  // An optional error: none replies {}.
  void done(const std::optional<TetherError>& error);

 private:
  bool claim();
  Host& host_;
  int64_t id_;
  bool written_ = false;
};

}  // namespace kvt::host
