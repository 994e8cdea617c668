/*
 * Reads typed values out of a parsed JSON tree and writes a tree back as compact text. The readers
 * take a value together with its path, and one that refuses the value throws a DecodeError naming
 * kind, path and explanation; callers extend the path with childPath and indexPath as they
 * descend. List readers pass an element reader to readList. Writing runs the other way: writeValue
 * recurses through the tree, appending to one string, and write() discards that string if some
 * value has no JSON form.
 */
#include "engine/platform/Json.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "engine/platform/Utf8.hpp"

namespace kv::json {

namespace {

std::string typeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "a bool";
    case Value::value_t::string: return "a string";
    case Value::value_t::array: return "an array";
    case Value::value_t::object: return "a dictionary";
    case Value::value_t::binary: return "binary data";
    case Value::value_t::discarded: return "nothing";
    // Signed, unsigned and floating-point numbers share one name.
    default: return "a number";
  }
}

// Null gets a kind of its own, apart from a wrong type. A number given to readBool at path "a.b"
// yields "typeMismatch at a.b: Expected to decode Bool but found a number instead."
[[noreturn]] void mismatch(const Value& v, const std::string& path, const char* expected) {
  if (v.is_null())
    throw DecodeError("valueNotFound", path, std::string("Expected ") + expected + " value but found null instead.");
  throw DecodeError("typeMismatch", path,
                    std::string("Expected to decode ") + expected + " but found " + typeName(v) + " instead.");
}

// An infinity here stands for a number beyond the double range in the request.
std::string numberText(const Value& v) {
  // dump() writes a non-finite number as null, which would hide the cause in the error message.
  if (v.is_number_float() && !std::isfinite(v.get<double>())) return v.get<double>() > 0 ? "inf" : "-inf";
  return v.dump();
}

void writeNumber(std::string& out, double d) {
  char buf[64];
  // Whole values read back exactly as integers; 2^53 keeps them exact.
  if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
    out.append(buf, r.ptr);
    return;
  }
  // to_chars without a precision gives the shortest text that reads back as the same double: 0.1
  // stays "0.1" and 1e20 becomes "1e+20".
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

void writeString(std::string& out, std::string_view raw) {
  const std::string s = toValidUtf8(raw);
  out.push_back('"');
  // The bytes are taken as unsigned: as signed chars, those from 0x80 on would be negative and
  // pass the c < 0x20 test below. They are copied unescaped instead.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// On false, `out` holds a partial text that the caller must not use; the result is handed up
// through each level of nesting.
bool writeValue(std::string& out, const Value& v) {
  char buf[32];
  switch (v.type()) {
    case Value::value_t::null: out += "null"; return true;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case Value::value_t::number_integer: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
      out.append(buf, r.ptr);
      return true;
    }
    // Kept apart from the signed case so that values above 2^63 - 1 are printed in full and not as
    // negative numbers.
    case Value::value_t::number_unsigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
      out.append(buf, r.ptr);
      return true;
    }
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      // JSON has no notation for infinity or NaN.
      if (!std::isfinite(d)) return false;
      writeNumber(out, d);
      return true;
    }
    case Value::value_t::string: writeString(out, v.get_ref<const std::string&>()); return true;
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (!writeValue(out, e)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Value::value_t::object: {
      // nlohmann keeps object keys in a std::map: iteration is already in byte order.
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, it.key());
        out.push_back(':');
        if (!writeValue(out, it.value())) return false;
      }
      out.push_back('}');
      return true;
    }
    // Binary and discarded values have no JSON form.
    default: return false;
  }
}

}  // namespace

DecodeError::DecodeError(std::string kind, std::string path, std::string explanation)
    : kind_(std::move(kind)), path_(std::move(path)), explanation_(std::move(explanation)) {
  // Built from the members because the parameters have been moved from. An empty path, meaning the
  // root, leaves out the " at " part.
  description_ = path_.empty() ? kind_ + ": " + explanation_ : kind_ + " at " + path_ + ": " + explanation_;
}

// Key "b" under "a" gives "a.b", and indexPath with 2 makes that "a.b[2]"; a key at the root gets
// no leading dot.
std::string childPath(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string indexPath(const std::string& path, size_t index) { return path + "[" + std::to_string(index) + "]"; }

void requireObject(const Value& v, const std::string& path) {
  if (!v.is_object()) mismatch(v, path, "Dictionary");
}

void requireArray(const Value& v, const std::string& path) {
  if (!v.is_array()) mismatch(v, path, "Array");
}

// An absent key and a null value are reported as different kinds, both with the path of the child.
// The reference points into `obj` and is valid only as long as that element lives.
const Value& requiredField(const Value& obj, const std::string& path, std::string_view key) {
  requireObject(obj, path);
  auto it = obj.find(key);
  if (it == obj.end())
    throw DecodeError("keyNotFound", childPath(path, key), "No value associated with key \"" + std::string(key) + "\".");
  if (it->is_null())
    throw DecodeError("valueNotFound", childPath(path, key), "Expected a value for key \"" + std::string(key) + "\" but found null instead.");
  return *it;
}

// A value that is no object, an absent key and a null all give nullptr. The type of a value that
// is found is left for the reader to check.
const Value* optionalField(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

double readDouble(const Value& v, const std::string& path) {
  if (!v.is_number()) mismatch(v, path, "Double");
  const double d = v.get<double>();
  if (!std::isfinite(d))
    throw DecodeError("dataCorrupted", path, "Parsed JSON number <" + numberText(v) + "> does not fit in Double.");
  return d;
}

float readFloat(const Value& v, const std::string& path) {
  if (!v.is_number()) mismatch(v, path, "Float");
  const double d = v.get<double>();
  // The range is checked before the cast, because converting a double beyond the float range is
  // undefined: 1e39 is refused here. Digits beyond float precision are rounded without an error.
  if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
    throw DecodeError("dataCorrupted", path, "Parsed JSON number <" + numberText(v) + "> does not fit in Float.");
  return static_cast<float>(d);
}

int64_t readInt(const Value& v, const std::string& path) {
  if (!v.is_number()) mismatch(v, path, "Int");
  // is_number_integer is true for unsigned values as well, so these must be tested first;
  // otherwise 2^63 would wrap to a negative number. An unsigned value that is too large falls
  // through to the error at the end.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    return v.get<int64_t>();
  } else {
    // A whole number written as a float is accepted: 3.0 gives 3, while 3.5 is refused.
    const double d = v.get<double>();
    // [-2^63, 2^63): the doubles that convert to int64 without overflow.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return static_cast<int64_t>(d);
  }
  throw DecodeError("dataCorrupted", path, "Parsed JSON number <" + numberText(v) + "> does not fit in Int.");
}

bool readBool(const Value& v, const std::string& path) {
  if (!v.is_boolean()) mismatch(v, path, "Bool");
  return v.get<bool>();
}

std::string readString(const Value& v, const std::string& path) {
  if (!v.is_string()) mismatch(v, path, "String");
  return v.get<std::string>();
}

std::string readPath(const Value& v, const std::string& path) {
  std::string s = readString(v, path);
  // The system cuts a path at its first NUL: it would name another file than the one asked for.
  if (s.find('\0') != std::string::npos)
    throw DecodeError("dataCorrupted", path, "A file path cannot hold the character U+0000.");
  return s;
}

std::vector<double> readDoubleList(const Value& v, const std::string& path) { return readList(v, path, readDouble); }
std::vector<std::string> readStringList(const Value& v, const std::string& path) { return readList(v, path, readString); }
std::vector<std::string> readPathList(const Value& v, const std::string& path) { return readList(v, path, readPath); }
// Here readDoubleList is itself the element reader, which makes a list of lists.
std::vector<std::vector<double>> readDoubleLists(const Value& v, const std::string& path) {
  return readList(v, path, readDoubleList);
}

// Goes through the shortest text of the float so that no stray digits appear: 0.1f cast directly
// would be written as 0.10000000149011612, but by way of "0.1" it becomes the double 0.1.
// Non-finite values are passed on as they are, and write() refuses them.
Value floatValue(float f) {
  if (!std::isfinite(f)) return Value(static_cast<double>(f));
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return Value(d);
}

std::optional<std::string> write(const Value& v) {
  std::string out;
  if (!writeValue(out, v)) return std::nullopt;
  return out;
}

}  // namespace kv::json
