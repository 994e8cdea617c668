// The reply of a command whose handler does not exist yet: an error, never a made-up success.
#pragma once

#include <string>

#include "engine/protocol/EngineError.hpp"

namespace kv {

[[noreturn]] inline void commandNotBuilt(const std::string& cmd) { throw EngineError(cmd + " is not built yet"); }

}  // namespace kv
