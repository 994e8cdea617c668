#include "engine/wrapper/Engine.hpp"
#include "engine/wrapper/NotBuilt.hpp"

namespace kv {

LoadResult Engine::load(const LoadParams& p) {
  commandNotBuilt("load");
}

}  // namespace kv
