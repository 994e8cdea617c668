/*
 * Converts heal strokes, noise settings and hole settings between JSON and records. Each decoder
 * has a matching encoder with the same keys, and unset optionals are left out when encoding, so
 * absence survives a round trip. A new field must be added to both halves, or it is lost on the
 * way.
 */
#include "engine/protocol/RetouchRecords.hpp"

#include "engine/platform/Json.hpp"

namespace kv {

using json::readBool;
using json::readDouble;
using json::Value;

HealStroke decodeHealStroke(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  HealStroke s;
  s.mode = json::opt(v, p, "mode", json::readInt);
  s.size = json::req(v, p, "size", readDouble);
  s.hardness = json::opt(v, p, "hardness", readDouble);
  s.opacity = json::opt(v, p, "opacity", readDouble);
  // A list of number lists, one per point, whereas "source" is a single flat list.
  s.points = json::req(v, p, "points", json::readDoubleLists);
  s.source = json::opt(v, p, "source", json::readDoubleList);
  // The key is "auto", but that is a C++ keyword, so the member has another name.
  s.autoFlag = json::opt(v, p, "auto", readBool);
  s.flip = json::opt(v, p, "flip", readBool);
  return s;
}

Value encodeHealStroke(const HealStroke& s) {
  // The two required keys are written unconditionally, matching req in the decoder.
  Value v{{"size", s.size}, {"points", s.points}};
  json::putOptional(v, "mode", s.mode);
  json::putOptional(v, "hardness", s.hardness);
  json::putOptional(v, "opacity", s.opacity);
  json::putOptional(v, "source", s.source);
  json::putOptional(v, "auto", s.autoFlag);
  json::putOptional(v, "flip", s.flip);
  return v;
}

// All six values are optional, so {} is valid and gives a record with nothing set.
NoiseParams decodeNoiseParams(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  NoiseParams n;
  n.luminance = json::opt(v, p, "luminance", readDouble);
  n.luminanceDetail = json::opt(v, p, "luminanceDetail", readDouble);
  n.luminanceContrast = json::opt(v, p, "luminanceContrast", readDouble);
  n.color = json::opt(v, p, "color", readDouble);
  n.colorDetail = json::opt(v, p, "colorDetail", readDouble);
  n.colorSmoothness = json::opt(v, p, "colorSmoothness", readDouble);
  return n;
}

Value encodeNoiseParams(const NoiseParams& n) {
  // Makes an unset record encode as {}, which the decoder accepts; null would fail its object
  // check.
  Value v = Value::object();
  json::putOptional(v, "luminance", n.luminance);
  json::putOptional(v, "luminanceDetail", n.luminanceDetail);
  json::putOptional(v, "luminanceContrast", n.luminanceContrast);
  json::putOptional(v, "color", n.color);
  json::putOptional(v, "colorDetail", n.colorDetail);
  json::putOptional(v, "colorSmoothness", n.colorSmoothness);
  return v;
}

HoleParams decodeHoleParams(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  // Filled by position, so strength must stay the first member of HoleParams.
  return {json::req(v, p, "strength", readDouble), json::opt(v, p, "feather", readDouble)};
}

Value encodeHoleParams(const HoleParams& h) {
  Value v{{"strength", h.strength}};
  json::putOptional(v, "feather", h.feather);
  return v;
}

}  // namespace kv
