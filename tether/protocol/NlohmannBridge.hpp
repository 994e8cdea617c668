// Internal to the protocol library: a parsed nlohmann value as a JSONValue.
#pragma once

#include <nlohmann/json.hpp>

#include "tether/protocol/JSONValue.hpp"

namespace kvt {

JSONValue fromNlohmann(const nlohmann::json& j);

}  // namespace kvt
