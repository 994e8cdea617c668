// The camera, file and property records every driver shares, with their JSON forms. An absent
// optional field is written as null, never left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tether/protocol/JSONValue.hpp"

namespace kvt {

struct Capabilities {
  bool capture = false;
  bool liveView = false;
  bool properties = false;
  bool download = false;
  bool operator==(const Capabilities&) const = default;
};

struct CameraInfo {
  std::string id;
  std::string driver;  // "canon", "fuji", "ptp", "mock"
  std::string vendor;
  std::string model;
  std::optional<std::string> serial;
  std::optional<int64_t> usbVendorId;
  std::optional<int64_t> usbProductId;
  Capabilities capabilities;

  JSONValue json() const;
  bool operator==(const CameraInfo&) const = default;
};

struct CameraFile {
  std::string handle;  // "canon:", "fuji:", "ptp:", "ic:" or "mock:" + the back-end's reference
  std::string name;
  std::optional<int64_t> size;
  std::optional<std::string> mime;

  JSONValue json() const;
  bool operator==(const CameraFile&) const = default;
};

// A camera property value: int, uint, string or array.
class PTPValue {
 public:
  using Array = std::vector<PTPValue>;
  static PTPValue ofInt(int64_t v) { return PTPValue(v); }
  static PTPValue ofUInt(uint64_t v) { return PTPValue(v); }
  static PTPValue ofString(std::string v) { return PTPValue(std::move(v)); }
  static PTPValue ofArray(Array v) { return PTPValue(std::move(v)); }

  bool isInt() const { return v_.index() == 0; }
  bool isUInt() const { return v_.index() == 1; }
  const int64_t* intValue() const { return std::get_if<int64_t>(&v_); }
  const uint64_t* uintValue() const { return std::get_if<uint64_t>(&v_); }
  const std::string* string() const { return std::get_if<std::string>(&v_); }
  const Array* array() const { return std::get_if<Array>(&v_); }
  // An int or uint taken as a signed 64-bit integer; absent for strings and arrays.
  std::optional<int64_t> asSigned() const;

  // int and uint as numbers, string as text, array as an array of its elements.
  JSONValue json() const;
  bool operator==(const PTPValue&) const = default;

 private:
  template <class T>
  explicit PTPValue(T v) : v_(std::move(v)) {}
  std::variant<int64_t, uint64_t, std::string, Array> v_;
};

struct PropertyRange {
  int64_t min = 0, max = 0, step = 0;
  bool operator==(const PropertyRange&) const = default;
};

struct PropertyDesc {
  uint16_t code = 0;
  std::string name;       // propertyName(code)
  uint16_t dataType = 0;  // PTP data-type code
  bool readOnly = false;
  PTPValue current = PTPValue::ofUInt(0);
  std::vector<PTPValue> choices;
  std::optional<PropertyRange> range;

  // The label of a value of this code under the current label state (PropertyLabels.hpp).
  static std::string label(uint16_t code, const PTPValue& value);
  // {"code", "name", "dataType", "readOnly", "current", "label", "choices": [{"value", "label"}],
  // "range": {"min", "max", "step"} or null}.
  JSONValue json() const;
  bool operator==(const PropertyDesc&) const = default;
};

// A property of whole numbers named propertyName(code), its current value and choices signed.
PropertyDesc integerProperty(uint16_t code, uint16_t dataType, bool readOnly, int64_t current,
                             const std::vector<int64_t>& choices);

// "0x%04x": four lower-case hexadecimal digits.
std::string hexCode16(uint16_t code);

}  // namespace kvt
