// The session commands of the dispatcher: each checks its parameters in order, then calls the
// current session; the first failing check decides the error text.
#include <unistd.h>

#include <cmath>
#include <system_error>

#include "tether/host/Host.hpp"
#include "tether/protocol/FileNames.hpp"
#include "tether/protocol/PTPCommand.hpp"
#include "tether/protocol/PropertyVocabulary.hpp"
#include "tether/protocol/SessionKinds.hpp"

namespace kvt::host {

namespace fs = std::filesystem;

namespace {

// The reply of commands that need a session of whatever kind. discard, focus and ptp use their own
// texts instead.
constexpr const char* kNoSession = "還沒開啟相機";

// Yields nothing both when the key is absent and when its value is not a string, so a caller
// answers both cases with the same error or default. An empty string still counts as given.
std::optional<std::string> textParam(const Request& r, std::string_view key) {
  auto v = r.param(key);
  if (v && v->string()) return *v->string();
  return std::nullopt;
}

std::optional<double> numberParam(const Request& r, std::string_view key) {
  auto v = r.param(key);
  if (v && v->number()) return *v->number();
  return std::nullopt;
}

// A request path is resolved against the current directory now.
fs::path requestFolder(const std::string& text) {
  // The error_code overload reports failure without throwing; the text is then used as it came,
  // still relative if it was.
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(text), ec);
  return ec ? fs::path(text) : p;
}

// Used when a props request brings no array of codes.
const std::vector<uint16_t> kDefaultProps{0x500F, 0x5007, 0x500D, 0x5005, 0x5010, 0x500E, 0x5001, 0xD001,
                                          0xD018, 0xD022, 0xD00A, 0xD007, 0xF001, 0xF002, 0xF003};

// A truncated signed 64-bit integer; nothing when the number has none.
std::optional<int64_t> truncatedInt64(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  const double t = std::trunc(x);
  // The bounds are -2^63, which fits, and 2^63, which does not, and both are exact as doubles. The
  // test must precede the cast, because converting an out-of-range double to an integer is
  // undefined. 2.9 gives 2 and -2.9 gives -2.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(t);
}

// Returns 0 to 15, or -1 for any other character; callers test for a negative result.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two characters a byte; a last single character is a byte of its own value. Nothing when a
// character is not hexadecimal.
std::optional<std::vector<uint8_t>> hexBytes(const std::string& s) {
  // "1f2" becomes the bytes 0x1f and 0x02. An empty string gives an empty vector, which is not the
  // same as nothing.
  std::vector<uint8_t> out;
  out.reserve((s.size() + 1) / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = hexDigit(s[i]);
    if (hi < 0) return std::nullopt;
    if (i + 1 == s.size()) {
      out.push_back(static_cast<uint8_t>(hi));
      break;
    }
    const int lo = hexDigit(s[i + 1]);
    if (lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string hexText(const std::vector<uint8_t>& data, size_t limit) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The limit counts bytes, not characters: with 256, the text is at most 512 characters long.
  const size_t n = std::min(limit, data.size());
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

}  // namespace

void Host::close(const Request&, const ReplyPtr& reply) {
  // Closing with nothing open succeeds, so the command can be repeated.
  if (!current_) {
    reply->ok({});
    return;
  }
  // The session leaves current_ before its close begins, so a request handled while it is still
  // closing already finds no session.
  SessionPtr session = std::move(current_);
  current_.reset();
  session->close([reply] { reply->ok({}); });
}

void Host::capture(const Request& request, const ReplyPtr& reply) {
  if (!current_) return reply->fail(kNoSession);
  // A missing or non-string mode means "auto"; any other text goes to the session unchecked here.
  const std::string mode = textParam(request, "mode").value_or("auto");
  current_->capture(mode, [reply](std::optional<TetherError> error) { reply->done(error); });
}

void Host::download(const Request& request, const ReplyPtr& reply) {
  if (!current_) return reply->fail(kNoSession);
  const auto handle = textParam(request, "handle");
  const auto dir = textParam(request, "dir");
  if (!handle || !dir) return reply->fail("要給 handle 與 dir");
  auto name = textParam(request, "name");
  if (name && name->empty()) name.reset();  // an empty name means the camera's own
  // The folder is resolved before the call, so a later change of current directory cannot redirect
  // the download. The reply carries the path the session reports, not the one requested.
  current_->download(*handle, requestFolder(*dir), name, [reply](Result<fs::path> result) {
    if (!result) return reply->fail(result.error().message);
    reply->ok(JSONObject{{"path", result.value().string()}});
  });
}

void Host::props(const Request& request, const ReplyPtr& reply) {
  if (!current_) return reply->fail(kNoSession);
  std::vector<uint16_t> codes;
  const auto list = request.param("codes");
  // Only a missing or non-array list selects the defaults. An array is taken as given: entries
  // that are not strings or that propertyCode does not recognise are dropped, and if none remain
  // the session is asked for an empty list.
  if (!list || !list->array()) {
    codes = kDefaultProps;
  } else {
    for (const auto& e : *list->array())
      if (auto text = e.string())
        if (auto code = propertyCode(*text)) codes.push_back(*code);
  }
  current_->properties(codes, [reply](Result<std::vector<PropertyDesc>> result) {
    if (!result) return reply->fail(result.error().message);
    JSONArray out;
    out.reserve(result.value().size());
    for (const auto& p : result.value()) out.push_back(p.json());
    reply->ok(JSONObject{{"props", std::move(out)}});
  });
}

void Host::set(const Request& request, const ReplyPtr& reply) {
  if (!current_) return reply->fail(kNoSession);
  const auto codeText = textParam(request, "code");
  // A code that propertyCode cannot resolve ends in the same error as a missing one. The value is
  // passed on as raw JSON, whatever its type.
  const auto code = codeText ? propertyCode(*codeText) : std::nullopt;
  const auto value = request.param("value");
  if (!code || !value) return reply->fail("要給 code 與 value");
  current_->setProperty(*code, *value, [reply](std::optional<TetherError> error) { reply->done(error); });
}

void Host::liveview(const Request& request, const ReplyPtr& reply) {
  if (!current_) return reply->fail(kNoSession);
  const auto dirText = textParam(request, "dir");
  const fs::path dir = dirText ? requestFolder(*dirText) : tempRoot_ / "liveview";
  const auto onParam = request.param("on");
  // Live view is switched off only by an explicit boolean false; a missing or non-boolean "on"
  // counts as true.
  const bool on = onParam && onParam->boolean() ? *onParam->boolean() : true;
  current_->liveView(on, dir, [reply, dir](std::optional<TetherError> error) {
    if (error) return reply->fail(error->message);
    reply->ok(JSONObject{{"dir", dir.string()}});
  });
}

void Host::discard(const Request& request, const ReplyPtr& reply) {
  // Checked before the session, so a request without a handle gets this error even when no camera
  // is open.
  const auto handle = textParam(request, "handle");
  if (!handle) return reply->fail("要給 handle");
  constexpr const char* kMockHasNothing = "假相機沒有東西可丟";
  if (!current_) return reply->fail(kMockHasNothing);
  // The kind of session decides how a discard works: a PTP session is handed the handle, a
  // spooling session has a local file deleted, and any other kind has nothing to discard. A
  // session of both kinds would take the PTP route.
  if (auto* ptpSession = dynamic_cast<PTPCommandSession*>(current_.get())) {
    ptpSession->discard(*handle, [reply](std::optional<TetherError> error) { reply->done(error); });
    return;
  }
  if (auto* spooling = dynamic_cast<SpoolingSession*>(current_.get())) {
    const std::string prefix = spooling->handlePrefix();
    // Both paths are normalised as text so that the comparison below sees no "." or ".." detours.
    const fs::path spool = (tempRoot_ / spooling->spoolFolderName()).lexically_normal();
    if (handle->starts_with(prefix)) {
      const fs::path file = fs::path(handle->substr(prefix.size())).lexically_normal();
      // Only a file directly inside the spool folder may be deleted. With the spool at /t/s,
      // /t/s/a.jpg passes, /t/s/../b becomes /t/b and is refused, and /t/s/sub/a.jpg has the wrong
      // parent. /t/s/ has the right parent but an empty file name, hence the extra name checks.
      if (file.is_absolute() && file.parent_path() == spool && !file.filename().empty() &&
          file.filename() != "." && file.filename() != "..") {
        ::unlink(file.c_str());  // a missing file or a failed delete is not reported
        return reply->ok({});
      }
    }
    return reply->fail("只能丟相機上的物件");
  }
  reply->fail(kMockHasNothing);
}

void Host::focus(const Request& request, const ReplyPtr& reply) {
  // A dynamic_cast of a null pointer gives null, so having no session and having one without focus
  // control both end in this error.
  auto* control = dynamic_cast<FocusControl*>(current_.get());
  if (!control) return reply->fail("這台相機不能用電腦對焦");
  std::optional<int64_t> pos, by;
  const auto posNumber = numberParam(request, "pos");
  const auto byNumber = numberParam(request, "by");
  if (posNumber) pos = truncatedInt64(*posNumber);
  if (byNumber) by = truncatedInt64(*byNumber);
  // A number that does not fit is an error, while a missing or non-number parameter just stays
  // empty. Both may be empty when the session is called.
  if ((posNumber && !pos) || (byNumber && !by)) return reply->fail("對焦值超出範圍");
  control->focus(pos, by, [reply](Result<JSONObject> result) {
    if (!result) return reply->fail(result.error().message);
    reply->ok(std::move(result.value()));
  });
}

void Host::ptp(const Request& request, const ReplyPtr& reply) {
  auto* session = dynamic_cast<PTPCommandSession*>(current_.get());
  // This also covers having no session, since the cast of null is null.
  if (!session) return reply->fail("只有真相機能送 PTP");
  const auto codeText = textParam(request, "code");
  const auto code = codeText ? parseHexCode(*codeText) : std::nullopt;
  if (!code) return reply->fail("要給 code");
  std::vector<uint32_t> params;
  if (const auto list = request.param("params"); list && list->array()) {
    for (const auto& e : *list->array()) {
      const double* x = e.number();
      if (!x) continue;
      // Written as a negated range so that NaN fails too. Truncation comes after the test: -0.5
      // passes and becomes 0, 4294967295.5 becomes 4294967295, and -1 is refused. One bad number
      // rejects the request before anything is sent.
      if (!(*x > -1 && *x < 4294967296.0)) return reply->fail("PTP 參數超出範圍");
      params.push_back(static_cast<uint32_t>(std::trunc(*x)));
    }
  }
  std::optional<std::vector<uint8_t>> data;
  if (const auto dataText = textParam(request, "data")) data = hexBytes(*dataText);
  session->sendPTP(ptpCommand(*code, params), data, [reply](PTPReply r) {
    // The reply is a success whatever the camera answered; the caller must look at "rc". "bytes"
    // is the full length, while "hex" shows at most the first 256 bytes.
    reply->ok(JSONObject{{"rc", ptpResponseName(r.responseCode)},
                         {"transaction", static_cast<double>(r.transactionId)},
                         {"bytes", static_cast<double>(r.data.size())},
                         {"hex", hexText(r.data, 256)}});
  });
}

void Host::events(const Request&, const ReplyPtr& reply) {
  // Without a PTP session the list stays empty and the command still succeeds.
  JSONArray codes;
  if (auto* session = dynamic_cast<PTPCommandSession*>(current_.get()))
    for (uint16_t c : session->receivedEvents()) codes.emplace_back(hexCode16(c));
  reply->ok(JSONObject{{"ptp", std::move(codes)}});
}

}  // namespace kvt::host
