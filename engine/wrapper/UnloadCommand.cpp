#include "engine/wrapper/Engine.hpp"
#include "engine/wrapper/NotBuilt.hpp"

namespace kv {

Empty Engine::unload(const HandleParams& p) {
  commandNotBuilt("unload");
}

}  // namespace kv
