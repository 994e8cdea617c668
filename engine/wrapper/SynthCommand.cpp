#include "engine/wrapper/Engine.hpp"
#include "engine/wrapper/NotBuilt.hpp"

namespace kv {

SynthResult Engine::synth(const SynthParams& p) {
  commandNotBuilt("synth");
}

}  // namespace kv
