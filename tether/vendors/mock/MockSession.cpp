/*
 * Simulates a camera session on the main queue. A capture takes a number and replies, and a
 * delayed announcement records a file under a handle that download later looks up to copy the
 * sample picture. Properties live in a table filled at construction; a write is checked against
 * the entry's choices before it is stored and announced. Live view runs on a repeating timer that
 * renders, writes and announces one frame per tick, until it is switched off or the session
 * closes.
 */
#include "tether/vendors/mock/MockDriver.hpp"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "tether/platform/loop/MainQueue.hpp"
#include "tether/protocol/AtomicFile.hpp"
#include "tether/protocol/FileNames.hpp"
#include "tether/protocol/Output.hpp"
#include "tether/protocol/PropertyVocabulary.hpp"

namespace kvt::mock {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::map<uint16_t, PropertyDesc> initialProperties() {
  std::map<uint16_t, PropertyDesc> m;
  // Each entry is keyed by its own code. emplace keeps the first entry, so adding a code twice
  // would leave the second without effect.
  auto add = [&](PropertyDesc d) { m.emplace(d.code, std::move(d)); };
  add(integerProperty(0x500F, 0x0004, false, 100,
                      {80, 100, 125, 160, 200, 250, 320, 400, 500, 640, 800, 1000, 1250, 1600, 3200, 6400, 12800}));
  add(integerProperty(0x5007, 0x0004, false, 800,
                      {280, 320, 350, 400, 450, 500, 560, 630, 710, 800, 900, 1000, 1100, 1300, 1400, 1600, 2200}));
  add(integerProperty(0x500D, 0x0006, false, 80,
                      {1, 2, 3, 5, 6, 8, 10, 13, 16, 20, 25, 31, 40, 50, 63, 80, 100, 125, 160, 200, 250, 313, 400,
                       500, 667, 1000, 2000, 5000, 10000, 20000, 40000}));
  // 8006 is decimal on purpose: a value no table knows, labelled "0x1f46".
  add(integerProperty(0x5005, 0x0004, false, 2, {2, 4, 8006, 5, 6, 7, 0x8009}));
  add(integerProperty(0x5010, 0x0003, false, 0,
                      {-3000, -2667, -2333, -2000, -1667, -1333, -1000, -667, -333, 0, 333, 667, 1000, 1333, 1667,
                       2000, 2333, 2667, 3000}));
  add(integerProperty(0x500E, 0x0004, true, 1, {1, 2, 3, 4}));
  add(integerProperty(0x5001, 0x0002, true, 84, {}));
  add(integerProperty(0xD001, 0x0004, false, 1,
                      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
  add(integerProperty(0xD018, 0x0004, false, 1, {1, 2, 3, 4, 5}));
  add(integerProperty(0xD022, 0x0004, false, 1, {0, 1, 2}));
  add(integerProperty(0xD00A, 0x0004, false, 1, {1, 2}));
  add(integerProperty(0xD007, 0x0004, false, 100, {100, 200, 400}));
  return m;
}

// A decimal number read in full: sign, digits with an optional fraction, an optional exponent.
std::optional<double> readDecimal(const std::string& s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const double x = std::strtod(s.c_str(), nullptr);
  // A well-formed number can still overflow: "1e999" turns into infinity and is refused here.
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

MockSession::MockSession(CameraInfo info, fs::path sample)
    : info_(std::move(info)), sample_(std::move(sample)), props_(initialProperties()) {}

void MockSession::capture(const std::string&, Done completion) {
  // The number is taken now, not when the timer fires, so two quick captures get 1 and 2 and each
  // announcement keeps its own.
  const int64_t n = ++counter_;
  completion(std::nullopt);
  // The pending announcement does not keep the session alive; if the session is destroyed within
  // the delay, nothing is announced.
  std::weak_ptr<MockSession> weak = weak_from_this();
  loop::mainQueue().after(300ms, [weak, n] {
    if (auto self = weak.lock()) self->announce(n);
  });
}

// With a sample called x.raf, capture 7 becomes "DSCF0007.RAF" with the handle "mock:7". Four
// digits are a minimum, so 10000 is written in full.
void MockSession::announce(int64_t n) {
  char number[32];
  std::snprintf(number, sizeof number, "%04lld", static_cast<long long>(n));
  std::string ext = sample_.extension().string();
  // extension() includes the dot, which is put back when the name is built.
  if (!ext.empty()) ext.erase(0, 1);
  CameraFile file;
  file.name = "DSCF" + std::string(number) + "." + upper(ext);
  std::error_code ec;
  const auto size = fs::file_size(sample_, ec);
  // When the sample's size cannot be read, the picture is announced all the same, with its size
  // left unset.
  if (!ec) file.size = static_cast<int64_t>(size);
  file.handle = "mock:" + std::to_string(n);
  std::string lower = ext;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "raf") file.mime = "image/x-fuji-raf";
  // Recorded before the event goes out, so whoever receives the handle can download it straight
  // away.
  files_[file.handle] = file;
  Output::shared().event("fileAdded", JSONObject{{"file", file.json()}});
}

void MockSession::download(const std::string& handle, const fs::path& dir, const std::optional<std::string>& name,
                           Completion<fs::path> completion) {
  auto it = files_.find(handle);
  if (it == files_.end()) {
    completion(TetherError{"相機上找不到這張"});
    return;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    completion(TetherError::fromSystem(ec));
    return;
  }
  const fs::path destination = uniqueDestination(dir, name ? *name : it->second.name);
  // A copy, because one sample serves every capture. The entry stays in files_, so the same handle
  // can be downloaded again.
  if (!copyFileAtomically(sample_, destination, ec)) {
    completion(TetherError::fromSystem(ec));
    return;
  }
  completion(destination);
}

// Answers in the order asked and leaves out codes the table lacks, so the reply can be shorter
// than the request and must be matched by code, not by position.
void MockSession::properties(const std::vector<uint16_t>& codes, Completion<std::vector<PropertyDesc>> completion) {
  std::vector<PropertyDesc> out;
  for (uint16_t code : codes) {
    auto it = props_.find(code);
    if (it != props_.end()) out.push_back(it->second);
  }
  completion(std::move(out));
}

// Takes a number or decimal text and drops the fraction before comparing: 100.9 is tested as 100,
// and -0.5 as 0. A refusal leaves the table unchanged and sends no event.
void MockSession::setProperty(uint16_t code, const JSONValue& value, Done completion) {
  auto it = props_.find(code);
  if (it == props_.end()) {
    completion(TetherError{"相機沒有這個屬性 " + hexCode16(code)});
    return;
  }
  PropertyDesc& p = it->second;
  if (p.readOnly) {
    completion(TetherError{"這台相機不能改 " + p.name});
    return;
  }
  std::optional<double> x;
  if (auto n = value.number()) x = *n;
  else if (auto s = value.string()) x = readDecimal(*s);
  if (!x || !std::isfinite(*x)) {
    completion(TetherError{"值要是數字"});
    return;
  }
  // Beyond the signed 64-bit range no choice can match: refused as a value the camera does not take.
  const double t = std::trunc(*x);
  // Must come before the cast, which is undefined outside the range. Both limits are exact
  // doubles: -2^63 itself fits in int64_t, while 2^63 is one too many, hence < below and >= above.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) {
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, t).ptr;
    completion(TetherError{p.name + " 不接受 " + std::string(buf, end)});
    return;
  }
  const int64_t v = static_cast<int64_t>(t);
  // An empty list of choices means there is nothing to check against, so any whole value gets
  // through.
  if (!p.choices.empty()) {
    bool accepted = false;
    for (const auto& c : p.choices) accepted = accepted || c.asSigned() == v;
    if (!accepted) {
      completion(TetherError{p.name + " 不接受 " + std::to_string(v)});
      return;
    }
  }
  p.current = PTPValue::ofInt(v);
  Output::shared().event("propertyChanged", JSONObject{{"code", hexCode16(code)}, {"value", *x}});
  completion(std::nullopt);
}

void MockSession::liveView(bool on, const fs::path& dir, Done completion) {
  // A running timer is stopped even when switching on, so a repeated request moves the frames to
  // the new folder without running two timers.
  if (lvTimer_) lvTimer_->cancel();
  lvTimer_.reset();
  if (!on) {
    completion(std::nullopt);
    return;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);  // a failure shows as frames that are not written
  lvDir_ = dir;
  // Kept when live view goes off, so the next start skips painting the background. It must exist
  // before the timer starts, since tick() uses it unchecked.
  if (!renderer_) renderer_ = std::make_unique<MockFrameRenderer>();
  lvTimer_ = loop::RepeatingTimer::start<MockSession>(loop::mainQueue(), 100ms, shared_from_this(),
                                                       [](MockSession& s) { s.tick(); });
  completion(std::nullopt);
}

void MockSession::tick() {
  // Counts on across restarts and also when encoding fails, so a failed frame shows as a gap in
  // seq. Frames 1 to 4 go to lv-1, lv-2, lv-3 and lv-0, and frame 5 overwrites lv-1, which leaves
  // a reader about 0.4 s per file.
  ++lvSeq_;
  const fs::path file = lvDir_ / ("lv-" + std::to_string(lvSeq_ % 4) + ".jpg");
  auto frame = renderer_->frameJPEG(lvSeq_);
  if (!frame) return;
  std::error_code ec;
  writeFileAtomically(file, *frame, ec);  // a failed write is ignored
  Output::shared().event("frame", JSONObject{{"path", file.string()}, {"seq", lvSeq_}});
}

void MockSession::close(std::function<void()> completion) {
  // The timer stops before "disconnected" is sent, so no live-view frame follows that event.
  if (lvTimer_) lvTimer_->cancel();
  lvTimer_.reset();
  Output::shared().event("disconnected");
  completion();
}

}  // namespace kvt::mock
