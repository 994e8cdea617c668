#include "engine/wrapper/ThreadWaitPolicy.hpp"

#include <unistd.h>

#include <cstdlib>

namespace kv {

void restartWithShortSpinWait(char** argv) {
  if (std::getenv("OMP_WAIT_POLICY") || std::getenv("GOMP_SPINCOUNT")) return;
  // About 20 µs of spinning: back-to-back loops of one render still find their workers awake.
  if (::setenv("GOMP_SPINCOUNT", "20000", 1) != 0) return;
  ::execv("/proc/self/exe", argv);
}

}  // namespace kv
