// The number a "set" value stands for, read the way the SDK back-ends read it.
#pragma once

#include <optional>

#include "tether/protocol/JSONValue.hpp"

namespace kvt {

// A JSON number as it is, or a text that strtod reads whole in the POSIX locale and that does not
// begin with white space; nothing when the number is not finite or lies beyond the 64-bit integers,
// where it can match no camera value.
std::optional<double> settableNumber(const JSONValue& value);

}  // namespace kvt
