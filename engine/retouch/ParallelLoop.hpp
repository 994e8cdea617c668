// Parallel loops of the retouching core. From the request thread a loop runs on the OpenMP team; inside
// a heal job that already runs as a task of the team it becomes a task loop, so concurrent jobs share
// the same threads instead of each starting a team of its own. `workPerItem` is a rough count of
// arithmetic operations per iteration: loops under about a million run inline (waking a team costs more
// than they do, far more on a busy machine), and no chunk gets less than about 256k. Bodies must not throw.
#pragma once

#include <omp.h>

#include <algorithm>

namespace kv::inpaint {

template <class F>
void parallelFor(long n, double workPerItem, const F& body) {
  if (n <= 0) return;
  const double work = std::max(workPerItem, 1.0);
  const long grain = std::max(1L, long(262144.0 / work));
  if (double(n) * work < 1048576.0 || n == 1 || omp_get_max_threads() == 1) {
    for (long i = 0; i < n; ++i) body(i);
    return;
  }
  if (omp_in_parallel()) {
#pragma omp taskloop grainsize(grain) default(shared)
    for (long i = 0; i < n; ++i) body(i);
  } else {
    // No more threads than chunks: a loop of two bands wakes two threads, not the whole team.
    const int threads = int(std::min<long>(omp_get_max_threads(), (n + grain - 1) / grain));
#pragma omp parallel for schedule(dynamic, grain) num_threads(threads)
    for (long i = 0; i < n; ++i) body(i);
  }
}

}  // namespace kv::inpaint
