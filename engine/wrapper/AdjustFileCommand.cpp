#include "engine/wrapper/Engine.hpp"
#include "engine/wrapper/NotBuilt.hpp"

namespace kv {

ImageResult Engine::adjustFile(const AdjustFileParams& p) {
  commandNotBuilt("__adjust_file");
}

}  // namespace kv
