// Any JSON value, as requests carry it and replies and events are built from it. Numbers are
// 64-bit floats; objects keep their keys sorted (byte order), which is the order they are written in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace kvt {

class JSONValue;
using JSONArray = std::vector<JSONValue>;
using JSONObject = std::map<std::string, JSONValue>;

class JSONValue {
 public:
  enum class Kind { string, number, boolean, array, object, null };

  JSONValue() : v_(std::monostate{}) {}
  JSONValue(std::nullptr_t) : v_(std::monostate{}) {}
  JSONValue(std::string s) : v_(std::move(s)) {}
  JSONValue(std::string_view s) : v_(std::string(s)) {}
  JSONValue(const char* s) : v_(std::string(s)) {}
  JSONValue(bool b) : v_(b) {}
  JSONValue(double d) : v_(d) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  JSONValue(T n) : v_(static_cast<double>(n)) {}
  JSONValue(JSONArray a) : v_(std::move(a)) {}
  JSONValue(JSONObject o) : v_(std::move(o)) {}

  Kind kind() const;
  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  // Null when the value is of another kind.
  const std::string* string() const { return std::get_if<std::string>(&v_); }
  const double* number() const { return std::get_if<double>(&v_); }
  const bool* boolean() const { return std::get_if<bool>(&v_); }
  const JSONArray* array() const { return std::get_if<JSONArray>(&v_); }
  const JSONObject* object() const { return std::get_if<JSONObject>(&v_); }

  // The value under `key` when this is an object holding it; absent otherwise.
  std::optional<JSONValue> member(std::string_view key) const;

  bool operator==(const JSONValue& other) const = default;

 private:
  std::variant<std::string, double, bool, JSONArray, JSONObject, std::monostate> v_;
};

// Compact JSON text: keys sorted, "/" as it is, text beyond ASCII as UTF-8 (ill-formed UTF-8 becomes
// U+FFFD), whole numbers without fraction, others in their shortest round-trip form. Nothing when
// a number is not finite.
std::optional<std::string> encodeJSON(const JSONValue& value);

// One JSON document; nothing when the text is not JSON.
std::optional<JSONValue> decodeJSON(std::string_view text);

}  // namespace kvt
