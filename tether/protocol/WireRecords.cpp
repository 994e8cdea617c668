/*
 * Builds the JSON form of cameras, files and properties as nested objects. PropertyDesc::json
 * relies on PTPValue::json for the raw values and on label for their text, so its output follows
 * the shutter label state at the moment of the call.
 */
#include "tether/protocol/WireRecords.hpp"

#include <cstdio>

#include "tether/protocol/PropertyVocabulary.hpp"

namespace kvt {

namespace {

// Keeps the key in the record with a null value, so readers find the same keys whether or not the
// value is known.
template <class T>
JSONValue orNull(const std::optional<T>& v) {
  return v ? JSONValue(*v) : JSONValue();
}

}  // namespace

JSONValue CameraInfo::json() const {
  return JSONObject{
      {"id", id},
      {"driver", driver},
      {"vendor", vendor},
      {"model", model},
      {"serial", orNull(serial)},
      {"usbVendorId", orNull(usbVendorId)},
      {"usbProductId", orNull(usbProductId)},
      {"capabilities", JSONObject{{"capture", capabilities.capture},
                                  {"liveView", capabilities.liveView},
                                  {"properties", capabilities.properties},
                                  {"download", capabilities.download}}},
  };
}

JSONValue CameraFile::json() const {
  return JSONObject{{"handle", handle}, {"name", name}, {"size", orNull(size)}, {"mime", orNull(mime)}};
}

// Brings both integer forms to one type, so callers such as label need a single path; text and
// arrays give nothing.
std::optional<int64_t> PTPValue::asSigned() const {
  if (auto i = intValue()) return *i;
  if (auto u = uintValue()) return static_cast<int64_t>(*u);
  return std::nullopt;
}

// Integers become doubles, which are exact up to 2^53: 9007199254740993 goes out as
// 9007199254740992.
JSONValue PTPValue::json() const {
  if (auto i = intValue()) return JSONValue(static_cast<double>(*i));
  if (auto u = uintValue()) return JSONValue(static_cast<double>(*u));
  if (auto s = string()) return JSONValue(*s);
  JSONArray out;
  // After the three tests above only an array remains, which the dereference depends on; nested
  // arrays recurse.
  for (const auto& e : *array()) out.push_back(e.json());
  return JSONValue(std::move(out));
}

JSONValue PropertyDesc::json() const {
  JSONArray choiceList;
  choiceList.reserve(choices.size());
  for (const auto& c : choices) choiceList.push_back(JSONObject{{"value", c.json()}, {"label", label(code, c)}});
  JSONValue rangeValue;
  if (range) rangeValue = JSONObject{{"min", range->min}, {"max", range->max}, {"step", range->step}};
  return JSONObject{
      {"code", hexCode16(code)},
      {"name", name},
      {"dataType", hexCode16(dataType)},
      {"readOnly", readOnly},
      {"current", current.json()},
      {"label", label(code, current)},
      {"choices", std::move(choiceList)},
      {"range", std::move(rangeValue)},
  };
}

PropertyDesc integerProperty(uint16_t code, uint16_t dataType, bool readOnly, int64_t current,
                             const std::vector<int64_t>& choices) {
  PropertyDesc d;
  d.code = code;
  d.name = propertyName(code);
  d.dataType = dataType;
  d.readOnly = readOnly;
  d.current = PTPValue::ofInt(current);
  for (int64_t c : choices) d.choices.push_back(PTPValue::ofInt(c));
  return d;
}

std::string hexCode16(uint16_t code) {
  // Eight bytes hold "0x", four digits and the terminator, as in "0x500d".
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", code);
  return buf;
}

}  // namespace kvt
