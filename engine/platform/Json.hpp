// The engine's JSON layer on nlohmann-json: strict typed readers whose failures carry a kind, the
// path of keys to the failing value and an explanation; and the reply writer (keys sorted, "/" as is,
// shortest round-trip numbers, invalid UTF-8 replaced, non-finite numbers refused).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv::json {

using Value = nlohmann::json;

class DecodeError : public std::exception {
 public:
  // kind: "keyNotFound", "valueNotFound", "typeMismatch" or "dataCorrupted".
  DecodeError(std::string kind, std::string path, std::string explanation);
  const std::string& kind() const { return kind_; }
  const std::string& path() const { return path_; }
  const std::string& explanation() const { return explanation_; }
  // "<kind> at <path>: <explanation>", or "<kind>: <explanation>" for the whole document.
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string kind_, path_, explanation_, description_;
};

// Parses one whole document: one value and nothing after it but whitespace; a syntax error, a
// raw NUL byte included, is a dataCorrupted failure. A number beyond the double range reads as
// an infinity, which the number readers below refuse.
Value parse(std::string_view text);
// Frees a parsed document without allocating (the library's teardown of a large container
// allocates a scratch stack first, which fails when memory has run out).
void release(Value& v) noexcept;

std::string childPath(const std::string& path, std::string_view key);
std::string indexPath(const std::string& path, size_t index);

void requireObject(const Value& v, const std::string& path);
void requireArray(const Value& v, const std::string& path);
// The value under key: missing is keyNotFound, null is valueNotFound. `obj` must be an object.
const Value& requiredField(const Value& obj, const std::string& path, std::string_view key);
// Null when the key is missing or its value is null.
const Value* optionalField(const Value& obj, std::string_view key);

// Scalar readers: the JSON type must match; numbers are range-checked for their target type.
double readDouble(const Value& v, const std::string& path);
float readFloat(const Value& v, const std::string& path);      // within the 32-bit float range
int64_t readInt(const Value& v, const std::string& path);      // whole numbers only
bool readBool(const Value& v, const std::string& path);
std::string readString(const Value& v, const std::string& path);
// A text naming a file: one holding U+0000 is refused.
std::string readPath(const Value& v, const std::string& path);
std::vector<double> readDoubleList(const Value& v, const std::string& path);
std::vector<std::string> readStringList(const Value& v, const std::string& path);
std::vector<std::string> readPathList(const Value& v, const std::string& path);
std::vector<std::vector<double>> readDoubleLists(const Value& v, const std::string& path);

template <class F>
auto readList(const Value& v, const std::string& path, F read) {
  using T = decltype(read(v, path));
  requireArray(v, path);
  std::vector<T> out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) out.push_back(read(v[i], indexPath(path, i)));
  return out;
}

template <class F>
auto req(const Value& obj, const std::string& path, std::string_view key, F read) {
  return read(requiredField(obj, path, key), childPath(path, key));
}

template <class F>
auto opt(const Value& obj, const std::string& path, std::string_view key, F read)
    -> std::optional<decltype(read(obj, path))> {
  const Value* v = optionalField(obj, key);
  if (!v) return std::nullopt;
  return read(*v, childPath(path, key));
}

// A 32-bit float as the double of its shortest decimal form, so that it is written as "1.8".
Value floatValue(float f);

// Sets obj[key] only when the value is present.
template <class T, class F>
void putOptional(Value& obj, const char* key, const std::optional<T>& v, F encode) {
  if (v) obj[key] = encode(*v);
}
template <class T>
void putOptional(Value& obj, const char* key, const std::optional<T>& v) {
  if (v) obj[key] = *v;
}

// Compact text with keys sorted at every level; nothing when a number is not finite.
std::optional<std::string> write(const Value& v);

}  // namespace kv::json
