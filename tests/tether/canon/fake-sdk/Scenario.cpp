/*
 * Turns scenario text into a Scenario. The text arrives as the words of one line at a time,
 * parseStatement reads them by verb and word count, and parseScenario hands out a result only when
 * no line was refused. Order matters: text and prop lines fill in the camera added last, so a
 * camera line has to come before them.
 */
#include "Scenario.hpp"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace fakeeds {

// Accepts -2147483648 to 0xFFFFFFFF; negative numbers wrap, so -30 is stored as 0xFFFFFFE2. Base 0
// lets the prefix choose the base, so 010 reads as 8.
bool parseNumber(const std::string& text, uint32_t* out) {
  if (text.empty()) return false;
  // strtoll sets errno on overflow but never clears it, so a stale value would refuse a good
  // number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != 0 || v < -2147483648LL || v > 0xFFFFFFFFLL) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

namespace {

bool parseList(const std::string& text, std::vector<uint32_t>* out) {
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) {
    uint32_t v = 0;
    if (!parseNumber(item, &v)) return false;
    out->push_back(v);
  }
  return true;
}

bool parseStatement(const std::vector<std::string>& w, Scenario* s, std::string* why) {
  const std::string& verb = w[0];
  uint32_t a = 0, b = 0;
  if (verb == "camera" && w.size() == 3) {
    s->cameras.push_back({w[1], w[2], {}});
    return true;
  }
  if (verb == "text" && w.size() == 3 && parseNumber(w[1], &a)) {
    if (s->cameras.empty()) return *why = "text before any camera", false;
    Property& p = s->cameras.back().props[a];
    p.isText = true;
    p.text = w[2];
    return true;
  }
  if (verb == "prop" && (w.size() == 3 || w.size() == 4) && parseNumber(w[1], &a) && parseNumber(w[2], &b)) {
    if (s->cameras.empty()) return *why = "prop before any camera", false;
    Property& p = s->cameras.back().props[a];
    p.value = b;
    return w.size() == 3 || parseList(w[3], &p.allowed);
  }
  if (verb == "picture" && w.size() == 3 && parseNumber(w[2], &b)) {
    s->pictures.push_back({w[1], b});
    return true;
  }
  if (verb == "propertyEvents" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
    s->propertyEvents = w[1] == "on";
    return true;
  }
  if (verb == "fail" && (w.size() == 3 || w.size() == 4) && parseNumber(w[2], &a)) {
    Fault f{w[1], a, 1};
    if (w.size() == 4) {
      if (w[3] == "always") f.remaining = -1;
      else if (parseNumber(w[3], &b) && b > 0) f.remaining = int(b);
      else return false;
    }
    s->faults.push_back(f);
    return true;
  }
  if (verb == "on" && w.size() >= 3) {
    Trigger t{w[1], 1, 0, {}};
    size_t at = 2;
    // In "on EdsDownload 2 unplug" the 2 becomes nth and the action starts at word 3; without it
    // nth stays 1.
    if (parseNumber(w[2], &a)) t.nth = int(a), ++at;
    t.action.assign(w.begin() + at, w.end());
    return !t.action.empty() && (s->triggers.push_back(t), true);
  }
  return false;
}

}  // namespace

bool parseScenario(const std::string& text, Scenario* out, std::string* error) {
  // Filled aside, so a refused line leaves *out as it was.
  Scenario s;
  std::string why;
  const auto refused = kvtest::firstRefusedLine(text, [&](const std::vector<std::string>& w) {
    why.clear();
    return parseStatement(w, &s, &why);
  });
  if (refused) {
    if (error)
      *error = "scenario line " + std::to_string(refused->first) + ": " + (why.empty() ? refused->second : why);
    return false;
  }
  *out = std::move(s);
  return true;
}

}  // namespace fakeeds
