#include "engine/wrapper/ThreadWaitPolicy.hpp"

#include <unistd.h>

#include <cstdlib>

namespace kv {

void restartWithSleepingWorkers(char** argv) {
  if (std::getenv("OMP_WAIT_POLICY") || std::getenv("GOMP_SPINCOUNT")) return;
  // Measured against a 20 µs spin: the same wall time for loads, analyses, exports and previews,
  // a tenth less CPU; the jobs' loops are coarse enough that waking a sleeping worker costs nothing.
  if (::setenv("OMP_WAIT_POLICY", "passive", 1) != 0) return;
  ::execv("/proc/self/exe", argv);
}

}  // namespace kv
