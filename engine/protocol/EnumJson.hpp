// Reading a setting enumeration from its JSON label.
#pragma once

#include <string>

#include "engine/platform/Json.hpp"
#include "engine/protocol/SettingEnums.hpp"

namespace kv {

// Goes through a string first, then looks it up with fromLabel; an unknown label raises a
// DecodeError naming the path and the text instead of falling back to a default.
template <class E>
E readLabel(const json::Value& v, const std::string& path) {
  const std::string text = json::readString(v, path);
  if (auto e = fromLabel<E>(text)) return *e;
  throw json::DecodeError("dataCorrupted", path, "Cannot initialize setting from invalid String value " + text);
}

// The inverse of readLabel.
template <class E>
json::Value labelValue(E c) {
  return json::Value(std::string(label(c)));
}

}  // namespace kv
