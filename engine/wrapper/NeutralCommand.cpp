#include "engine/wrapper/Engine.hpp"
#include "engine/wrapper/NotBuilt.hpp"

namespace kv {

NeutralResult Engine::neutral(const NeutralParams& p) {
  commandNotBuilt("neutral");
}

}  // namespace kv
