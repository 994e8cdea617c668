#include "engine/wrapper/Engine.hpp"
#include "engine/wrapper/NotBuilt.hpp"

namespace kv {

HealSourceResult Engine::healSource(const HealSourceParams& p) {
  commandNotBuilt("healSource");
}

}  // namespace kv
