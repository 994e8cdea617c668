/*
 * Parses one line and checks its id and command before building a Request, so a caller gets either
 * a complete one or nothing.
 */
#include "tether/protocol/Request.hpp"

#include <cmath>

#include "tether/protocol/NlohmannBridge.hpp"

namespace kvt {

namespace {

std::optional<int64_t> wholeId(const nlohmann::json& j) {
  // The library counts unsigned numbers as integers too, so they are excluded here and
  // range-checked below; converting one above INT64_MAX directly would change its value.
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<int64_t>();
  if (j.is_number_unsigned()) {
    const uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  // 7.0 counts as 7; 7.5 is refused.
  if (j.is_number_float()) {
    const double d = j.get<double>();
    // 2^63 itself is out of range; every double below it converts exactly.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Request> decodeRequest(std::string_view line) {
  // The final false turns exceptions off, so malformed text comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto id = j.find("id");
  auto cmd = j.find("cmd");
  if (id == j.end() || cmd == j.end() || !cmd->is_string()) return std::nullopt;
  auto whole = wholeId(*id);
  if (!whole) return std::nullopt;
  Request r;
  r.id = *whole;
  r.cmd = cmd->get<std::string>();
  auto params = j.find("params");
  if (params != j.end() && !params->is_null()) {
    r.params = fromNlohmann(*params);
  }
  return r;
}

}  // namespace kvt
