/*
 * Converts JSON text to JSONValue trees and back. decodeJSON() lets nlohmann parse the text and
 * fromNlohmann() copy the result over, while encodeJSON() builds its text through write(), which
 * calls itself for nested values. Encoding gives valid UTF-8 for any string, but fails as a whole
 * on a number that JSON cannot express.
 */
#include "tether/protocol/JSONValue.hpp"

#include <charconv>
#include <cmath>

#include "tether/protocol/NlohmannBridge.hpp"

namespace kvt {

// The cases follow the order of the alternatives in v_; changing that order means changing this
// switch.
JSONValue::Kind JSONValue::kind() const {
  switch (v_.index()) {
    case 0: return Kind::string;
    case 1: return Kind::number;
    case 2: return Kind::boolean;
    case 3: return Kind::array;
    case 4: return Kind::object;
    default: return Kind::null;
  }
}

// Returns a copy. nullopt means no object or no such key; a key that holds JSON null gives a value
// of kind null instead.
std::optional<JSONValue> JSONValue::member(std::string_view key) const {
  const JSONObject* o = object();
  if (!o) return std::nullopt;
  auto it = o->find(std::string(key));
  if (it == o->end()) return std::nullopt;
  return it->second;
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is ill-formed.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n;
  // Bounds for the second byte, narrowed below for some lead bytes: E0 and F0 to refuse overlong
  // forms, F4 to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, the overlong leads C0 and C1, and F5 upward.
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

void writeString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = utf8SequenceLength(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        // Only one byte is skipped, so a cut-off E2 82 at the end gives two replacement
        // characters, one for each byte.
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

bool writeNumber(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  if (d == 0) d = 0;  // no "-0"
  // The largest double has 309 digits in fixed notation, so it fits even with a sign.
  char buf[400];
  // Whole numbers in fixed notation (no fraction, no exponent); others in the shortest form.
  const auto fmt = std::trunc(d) == d ? std::chars_format::fixed : std::chars_format::general;
  // 3.0 gives "3", 1e21 gives a 1 and 21 zeros, and 0.5 gives "0.5".
  auto r = std::to_chars(buf, buf + sizeof buf, d, fmt);
  out.append(buf, r.ptr);
  return true;
}

bool write(std::string& out, const JSONValue& v) {
  switch (v.kind()) {
    case JSONValue::Kind::string: writeString(out, *v.string()); return true;
    case JSONValue::Kind::number: return writeNumber(out, *v.number());
    case JSONValue::Kind::boolean: out += *v.boolean() ? "true" : "false"; return true;
    case JSONValue::Kind::null: out += "null"; return true;
    case JSONValue::Kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : *v.array()) {
        if (!first) out += ',';
        first = false;
        // A failure deep inside ends the whole walk and leaves out half written; encodeJSON() then
        // drops it.
        if (!write(out, e)) return false;
      }
      out += ']';
      return true;
    }
    case JSONValue::Kind::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : *v.object()) {
        if (!first) out += ',';
        first = false;
        writeString(out, k);
        out += ':';
        if (!write(out, e)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

}  // namespace

// Every number becomes a double, so whole numbers beyond 2^53 may be rounded: 9007199254740993
// becomes 9007199254740992.
JSONValue fromNlohmann(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return JSONValue();
    case nlohmann::json::value_t::boolean: return JSONValue(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return JSONValue(static_cast<double>(j.get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned: return JSONValue(static_cast<double>(j.get<uint64_t>()));
    case nlohmann::json::value_t::number_float: return JSONValue(j.get<double>());
    case nlohmann::json::value_t::string: return JSONValue(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      JSONArray a;
      a.reserve(j.size());
      for (const auto& e : j) a.push_back(fromNlohmann(e));
      return JSONValue(std::move(a));
    }
    case nlohmann::json::value_t::object: {
      JSONObject o;
      for (auto it = j.begin(); it != j.end(); ++it) o[it.key()] = fromNlohmann(it.value());
      return JSONValue(std::move(o));
    }
    default: return JSONValue();  // binary and discarded values do not come out of parse()
  }
}

std::optional<std::string> encodeJSON(const JSONValue& value) {
  std::string out;
  if (!write(out, value)) return std::nullopt;
  return out;
}

std::optional<JSONValue> decodeJSON(std::string_view text) {
  // nullptr means no callback and false turns exceptions off: a syntax error, also text left over
  // after the value, gives a discarded value instead. The text "null" is no error and gives a
  // value of kind null.
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return fromNlohmann(j);
}

}  // namespace kvt
