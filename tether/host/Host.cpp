/*
 * Dispatches each request through a table of member functions and counts the replies still owed,
 * which is what decides when the process may end. Once input has ended, the reply that brings the
 * count to zero starts the shutdown; a timer or finishNow can start it sooner. Shutdown closes the
 * current session, then calls the exit function.
 */
#include "tether/host/Host.hpp"

#include <chrono>
#include <map>

#include "tether/protocol/Output.hpp"

namespace kvt::host {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How long the end of input waits for replies still owed, and then for the session to close.
constexpr auto kOwedRepliesGiveUp = 10s;
constexpr auto kCloseGiveUp = 5s;

}  // namespace

Host::Host(std::vector<DriverPtr> drivers, fs::path tempRoot, std::function<void(int)> exit, loop::MainQueue& queue)
    : drivers_(std::move(drivers)), tempRoot_(std::move(tempRoot)), exit_(std::move(exit)), queue_(queue) {}

// The first answer wins; later ones must neither print nor lower the owed count again.
bool Host::Reply::claim() {
  if (written_) return false;
  written_ = true;
  return true;
}

void Host::Reply::ok(JSONObject result) {
  if (!claim()) return;
  Output::shared().replyResult(id_, std::move(result));
  // Comes after the output, because it may start the shutdown.
  host_.replyWritten();
}

void Host::Reply::fail(const std::string& text) {
  if (!claim()) return;
  Output::shared().replyError(id_, text);
  host_.replyWritten();
}

void Host::Reply::done(const std::optional<TetherError>& error) {
  if (error) fail(error->message);
  else ok({});
}

Host::ReplyPtr Host::beginReply(int64_t id) {
  ++owed_;
  return std::make_shared<Reply>(*this, id);
}

void Host::replyWritten() {
  --owed_;
  if (endOfInput_ && owed_ == 0) closeAndExit();
}

void Host::handleRequest(const Request& request) {
  static const std::map<std::string, Handler, std::less<>> handlers{
      {"ping", &Host::ping},         {"list", &Host::list},       {"open", &Host::open},
      {"close", &Host::close},       {"capture", &Host::capture}, {"download", &Host::download},
      {"props", &Host::props},       {"set", &Host::set},         {"liveview", &Host::liveview},
      {"discard", &Host::discard},   {"focus", &Host::focus},     {"ptp", &Host::ptp},
      {"events", &Host::events},
  };
  // Counted before the lookup, so an unknown command is owed a reply like any other.
  auto reply = beginReply(request.id);
  auto it = handlers.find(request.cmd);
  if (it == handlers.end()) {
    reply->fail("不認得的命令 " + request.cmd);
    return;
  }
  (this->*(it->second))(request, reply);
}

void Host::finishAtEndOfInput() {
  endOfInput_ = true;
  if (owed_ == 0) {
    closeAndExit();
    return;
  }
  queue_.after(kOwedRepliesGiveUp, [this] { closeAndExit(); });
}

void Host::finishNow() { closeAndExit(); }

void Host::closeAndExit() {
  // The last reply, the timer and finishNow can all arrive here; only the first may close the
  // session.
  if (finishing_) return;
  finishing_ = true;
  if (!current_) {
    exitOnce(0);
    return;
  }
  // The session stays current while it closes.
  queue_.after(kCloseGiveUp, [this] { exitOnce(0); });
  // The close and the timer race, and exitOnce ignores the loser.
  current_->close([this] { exitOnce(0); });
}

void Host::exitOnce(int status) {
  if (exited_) return;
  exited_ = true;
  exit_(status);
}

void Host::ping(const Request&, const ReplyPtr& reply) {
  JSONArray names;
  for (const auto& d : drivers_) names.emplace_back(d->name());
  reply->ok(JSONObject{{"version", kVersion}, {"drivers", std::move(names)}});
}

}  // namespace kvt::host
