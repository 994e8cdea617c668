// Parallel loops of the retouching core. From the request thread a loop runs on the OpenMP team; inside
// a heal job that already runs as a task of the team it becomes a task loop, so concurrent jobs share
// the same threads instead of each starting a team of its own. `workPerItem` is a rough count of pixel
// operations per iteration: loops too small to pay for waking threads run inline, and no chunk gets
// less than about 16k operations. Bodies must not throw.
#pragma once

#include <omp.h>

#include <algorithm>

namespace kv::inpaint {

template <class F>
void parallelFor(long n, double workPerItem, const F& body) {
  if (n <= 0) return;
  const long grain = std::max(1L, long(16384.0 / std::max(workPerItem, 1.0)));
  if (n <= grain || omp_get_max_threads() == 1) {
    for (long i = 0; i < n; ++i) body(i);
    return;
  }
  if (omp_in_parallel()) {
#pragma omp taskloop grainsize(grain) default(shared)
    for (long i = 0; i < n; ++i) body(i);
  } else {
#pragma omp parallel for schedule(dynamic, grain)
    for (long i = 0; i < n; ++i) body(i);
  }
}

}  // namespace kv::inpaint
