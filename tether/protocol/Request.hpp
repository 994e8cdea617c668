// One line of standard input: {"id": whole number, "cmd": text, "params": any (optional)}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tether/protocol/JSONValue.hpp"

namespace kvt {

struct Request {
  int64_t id = 0;
  std::string cmd;
  std::optional<JSONValue> params;  // a JSON null counts as absent

  // The parameter under `key`; absent also when "params" is not an object.
  std::optional<JSONValue> param(std::string_view key) const {
    return params ? params->member(key) : std::nullopt;
  }
};

// Nothing when the line is not a JSON object with a whole-number "id" in range and a text "cmd".
std::optional<Request> decodeRequest(std::string_view line);

}  // namespace kvt
