// Parallel loops of the retouching core. From the request thread a loop runs on the OpenMP team; inside
// a heal job that already runs as a task of the team it becomes a task loop, so concurrent jobs share
// the same threads instead of each starting a team of its own. Bodies must not throw.
#pragma once

#include <omp.h>

#include <algorithm>

namespace kv::inpaint {

template <class F>
void parallelFor(long n, const F& body) {
  if (n <= 0) return;
  if (n == 1) {
    body(0L);
    return;
  }
  if (omp_in_parallel()) {
    const long grain = std::max(1L, n / 64);
#pragma omp taskloop grainsize(grain) default(shared)
    for (long i = 0; i < n; ++i) body(i);
  } else {
#pragma omp parallel for schedule(dynamic, 1)
    for (long i = 0; i < n; ++i) body(i);
  }
}

}  // namespace kv::inpaint
