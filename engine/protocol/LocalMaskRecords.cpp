/*
 * Converts local masks between structs and JSON and decides whether a mask has any effect. A mask
 * holds components, which may hold brush strokes, and a set of adjustment sliders; decoding and
 * encoding follow that nesting. The optional numbers of sliders and components are each listed
 * once and walked with a callback, which isNeutral also uses to inspect the sliders.
 */
#include "engine/protocol/LocalMaskRecords.hpp"

#include "engine/platform/Json.hpp"

namespace kv {

using json::readBool;
using json::readDouble;
using json::Value;

namespace {

// A slider missing from this list would be lost in both conversions and also ignored by isNeutral,
// so a mask using only that slider would count as inactive. A is const or not, depending on the
// caller.
template <class A, class F>
void eachSlider(A& a, F f) {
  f("exposure", a.exposure);
  f("contrast", a.contrast);
  f("highlights", a.highlights);
  f("shadows", a.shadows);
  f("whites", a.whites);
  f("blacks", a.blacks);
  f("temp", a.temp);
  f("tint", a.tint);
  f("saturation", a.saturation);
  f("clarity", a.clarity);
  f("texture", a.texture);
  f("dehaze", a.dehaze);
  f("sharpness", a.sharpness);
}

// Same scheme as eachSlider, for the component's optional numbers; which of them a given kind uses
// is not checked here.
template <class C, class F>
void eachComponentNumber(C& c, F f) {
  f("rx", c.rx);
  f("ry", c.ry);
  f("angle", c.angle);
  f("feather", c.feather);
  f("lo", c.lo);
  f("hi", c.hi);
  f("smooth", c.smooth);
  f("refine", c.refine);
}

}  // namespace

// An unset slider and one set to 0 are equally neutral. The walk cannot stop early, so the flag is
// only ever cleared, and one nonzero slider, positive or negative, settles the result.
bool LocalAdjust::isNeutral() const {
  bool neutral = true;
  eachSlider(*this, [&](const char*, const std::optional<double>& s) {
    if (s && *s != 0) neutral = false;
  });
  return neutral;
}

// Unset options count in the mask's favour: no hidden means visible, and no amount means active.
// An amount of 0 or less switches the mask off, as does an empty component list, even with nonzero
// sliders.
bool LocalMask::isActive() const {
  if (hidden.value_or(false)) return false;
  if (adjust.isNeutral()) return false;
  if (components.empty()) return false;
  return !amount || *amount > 0;
}

// Points and size are required; feather, flow and erase stay unset when missing, and no default is
// filled in here.
MaskBrushStroke decodeMaskBrushStroke(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  MaskBrushStroke s;
  s.points = json::req(v, p, "points", json::readDoubleLists);
  s.size = json::req(v, p, "size", readDouble);
  s.feather = json::opt(v, p, "feather", readDouble);
  s.flow = json::opt(v, p, "flow", readDouble);
  s.erase = json::opt(v, p, "erase", readBool);
  return s;
}

Value encodeMaskBrushStroke(const MaskBrushStroke& s) {
  Value v{{"points", s.points}, {"size", s.size}};
  json::putOptional(v, "feather", s.feather);
  json::putOptional(v, "flow", s.flow);
  json::putOptional(v, "erase", s.erase);
  return v;
}

// Only kind is required. Both kind and op remain plain strings, so an unknown word is not refused
// at this point.
MaskComponent decodeMaskComponent(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  MaskComponent c;
  c.kind = json::req(v, p, "kind", json::readString);
  c.op = json::opt(v, p, "op", json::readString);
  c.invert = json::opt(v, p, "invert", readBool);
  c.from = json::opt(v, p, "from", json::readDoubleList);
  c.to = json::opt(v, p, "to", json::readDoubleList);
  c.center = json::opt(v, p, "center", json::readDoubleList);
  eachComponentNumber(c, [&](const char* key, std::optional<double>& f) { f = json::opt(v, p, key, readDouble); });
  // The lambda gives readList the value-and-path signature that opt expects of a reader, and has
  // each list item read as a stroke.
  c.strokes = json::opt(v, p, "strokes", [](const Value& s, const std::string& sp) {
    return json::readList(s, sp, decodeMaskBrushStroke);
  });
  c.samples = json::opt(v, p, "samples", json::readDoubleLists);
  return c;
}

Value encodeMaskComponent(const MaskComponent& c) {
  Value v{{"kind", c.kind}};
  json::putOptional(v, "op", c.op);
  json::putOptional(v, "invert", c.invert);
  json::putOptional(v, "from", c.from);
  json::putOptional(v, "to", c.to);
  json::putOptional(v, "center", c.center);
  eachComponentNumber(c, [&](const char* key, const std::optional<double>& f) { json::putOptional(v, key, f); });
  // An empty but present stroke list is written as [], while an unset one leaves the key out, so
  // the two stay distinct.
  if (c.strokes) {
    Value a = Value::array();
    for (const auto& s : *c.strokes) a.push_back(encodeMaskBrushStroke(s));
    v["strokes"] = std::move(a);
  }
  json::putOptional(v, "samples", c.samples);
  return v;
}

LocalAdjust decodeLocalAdjust(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  LocalAdjust a;
  eachSlider(a, [&](const char* key, std::optional<double>& s) { s = json::opt(v, p, key, readDouble); });
  return a;
}

// A mask without any slider set still yields an object, which decodeLocalAdjust insists on.
Value encodeLocalAdjust(const LocalAdjust& a) {
  Value v = Value::object();
  eachSlider(a, [&](const char* key, const std::optional<double>& s) { json::putOptional(v, key, s); });
  return v;
}

// Components and adjust must be present, though the list may be empty; such a mask decodes
// normally and is then inactive.
LocalMask decodeLocalMask(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  LocalMask m;
  m.id = json::opt(v, p, "id", json::readString);
  m.components = json::req(v, p, "components", [](const Value& c, const std::string& cp) {
    return json::readList(c, cp, decodeMaskComponent);
  });
  m.adjust = json::req(v, p, "adjust", decodeLocalAdjust);
  m.hidden = json::opt(v, p, "hidden", readBool);
  m.amount = json::opt(v, p, "amount", readDouble);
  return m;
}

Value encodeLocalMask(const LocalMask& m) {
  // Created as an array so that a mask without components writes [] and not null, since
  // decodeLocalMask reads this key as a required list. The order of the components is kept.
  Value comps = Value::array();
  for (const auto& c : m.components) comps.push_back(encodeMaskComponent(c));
  Value v{{"components", std::move(comps)}, {"adjust", encodeLocalAdjust(m.adjust)}};
  json::putOptional(v, "id", m.id);
  json::putOptional(v, "hidden", m.hidden);
  json::putOptional(v, "amount", m.amount);
  return v;
}

}  // namespace kv
