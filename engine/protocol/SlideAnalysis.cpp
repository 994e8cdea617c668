/*
 * Converts a slide analysis record to and from a JSON object with the same eight keys on both
 * sides, so a key renamed in one function has to be renamed in the other.
 */
#include "engine/protocol/SlideAnalysis.hpp"

#include "engine/platform/Json.hpp"

namespace kv {

SlideAnalysis decodeSlideAnalysis(const json::Value& v, const std::string& p) {
  // Checked first because each req call below looks up a member by key.
  json::requireObject(v, p);
  SlideAnalysis a;
  a.light = json::req(v, p, "light", json::readDoubleList);
  a.lightSource = json::req(v, p, "lightSource", json::readString);
  a.clipped = json::req(v, p, "clipped", json::readBool);
  a.base = json::req(v, p, "base", json::readDoubleList);
  a.baseSource = json::req(v, p, "baseSource", json::readString);
  a.white = json::req(v, p, "white", json::readDouble);
  a.whiteSource = json::req(v, p, "whiteSource", json::readString);
  a.lift = json::req(v, p, "lift", json::readDouble);
  return a;
}

json::Value encodeSlideAnalysis(const SlideAnalysis& a) {
  // Each inner pair starts with a string, which is why the nested braces build an object and not
  // an array.
  return json::Value{{"light", a.light}, {"lightSource", a.lightSource}, {"clipped", a.clipped},
                     {"base", a.base},   {"baseSource", a.baseSource},   {"white", a.white},
                     {"whiteSource", a.whiteSource}, {"lift", a.lift}};
}

}  // namespace kv
