#include "engine/wrapper/Engine.hpp"

namespace kv {

// Every record's default-constructed value is the engine's default.
DefaultsResult Engine::defaults() { return DefaultsResult{}; }

}  // namespace kv
