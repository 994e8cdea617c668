/*
 * Turns scenario text into changes to a World. applyScenario hands the text to
 * kvtest::firstRefusedLine, which calls applyLine with the words of a line; applyLine picks the
 * statement by its first word and its word count, and writes straight into the caller's World.
 * Numbers go through parseNumber, and setting names through settingKey, so code that looks a
 * setting up later has to build its key the same way.
 */
#include "FakeXsdkWorld.hpp"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace fakexsdk {

bool parseNumber(const std::string& text, int64_t* out) {
  // Needed because strtoll stops at once on an empty text, where *end is '\0' too, and the text
  // would pass as 0.
  if (text.empty()) return false;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (*end != '\0') return false;
  *out = v;
  return true;
}

// Brings the spellings of one code to a single map key: "0x218F" and "8591" both become "0x218f",
// while "iso" is no number and stays as it is.
std::string settingKey(const std::string& name) {
  int64_t code;
  if (!parseNumber(name, &code)) return name;
  char b[32];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(code));
  return b;
}

namespace {

bool parseList(const std::string& text, std::vector<int64_t>* out) {
  out->clear();
  std::stringstream ss(text);
  std::string item;
  // An empty text gives no items and so an empty list; an empty item between two commas is refused
  // by parseNumber.
  while (std::getline(ss, item, ',')) {
    int64_t v;
    if (!parseNumber(item, &v)) return false;
    out->push_back(v);
  }
  return true;
}

bool applyLine(const std::vector<std::string>& w, World* world) {
  const std::string& op = w[0];
  auto num = [&](size_t i, int64_t* v) { return i < w.size() && parseNumber(w[i], v); };
  if (op == "camera" && w.size() >= 2) {
    world->cameras.push_back({w[1], w.size() > 2 ? w[2] : ""});
    return true;
  }
  if (op == "device" && w.size() == 4) {
    for (int i = 0; i < 3; ++i) world->device[i] = w[size_t(i) + 1];
    return true;
  }
  if (op == "lens" && w.size() == 4) {
    world->hasLens = true;
    world->lensName = w[1];
    return num(2, &world->lensMF) && num(3, &world->lensZoom);
  }
  if (op == "value" && w.size() == 3) {
    int64_t v;
    if (!num(2, &v)) return false;
    world->values[settingKey(w[1])] = v;
    return true;
  }
  if (op == "choices" && w.size() == 3) return parseList(w[2], &world->choices[settingKey(w[1])]);
  if (op == "focuscaps" && w.size() == 7) {
    // The six numbers go to slots 2 to 7; slots 0 and 1 are not touched by this statement.
    for (size_t i = 0; i < 6; ++i)
      if (!num(i + 1, &world->focusCaps[i + 2])) return false;
    return true;
  }
  if ((op == "picture" || op == "shot") && w.size() == 4) {
    Picture p;
    int64_t format;
    if (!num(1, &format) || !num(3, &p.size)) return false;
    p.format = unsigned(format);
    p.name = w[2];
    (op == "picture" ? world->buffer : world->shots).push_back(p);
    return true;
  }
  if (op == "frame" && w.size() == 1) {
    world->buffer.push_back(Picture{4, "", 0});  // the size is the frame's own
    return true;
  }
  if (op == "release-status" && w.size() == 2) return num(1, &world->releaseStatus);
  if (op == "fail" && w.size() >= 3) {
    Fault f;
    f.key = w[1];
    if (!num(2, &f.err)) return false;
    size_t i = 3;
    // The count and the result are both optional, but the count comes first. For "fail K 5 always
    // result 0", i goes from 3 past "always" to 4, then past "result 0" to 6, the number of words.
    // Any word left over refuses the line.
    if (i < w.size() && w[i] != "result") {
      int64_t times;
      if (w[i] == "always") f.remaining = -1;
      else if (num(i, &times)) f.remaining = int(times);
      else return false;
      ++i;
    }
    if (i < w.size()) {
      if (w[i] != "result" || !num(i + 1, &f.result)) return false;
      i += 2;
    }
    if (i != w.size()) return false;
    world->faults.push_back(f);
    return true;
  }
  if (op == "unplug" && w.size() == 1) {
    world->cameras.clear();
    world->unplugged = true;
    return true;
  }
  return false;
}

}  // namespace

bool applyScenario(const std::string& text, World* world, std::string* error) {
  const auto refused =
      kvtest::firstRefusedLine(text, [&](const std::vector<std::string>& w) { return applyLine(w, world); });
  if (refused) {
    if (error) *error = "line " + std::to_string(refused->first) + ": " + refused->second;
    return false;
  }
  return true;
}

}  // namespace fakexsdk
