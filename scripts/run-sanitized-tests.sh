#!/usr/bin/env bash
# The test suite under the sanitizers, each build in a folder of its own:
#   build-asan  everything with AddressSanitizer and UndefinedBehaviorSanitizer, every test;
#   build-tsan  ThreadSanitizer: the tether's tests, the image layer's and the engine's own threads
#               (a pipelined workload of load, analyze, render, export and unload mid-render).
# OpenMP's runtime is not built for ThreadSanitizer and gives false reports, so the TSan runs allow
# OpenMP one thread (OMP_THREAD_LIMIT=1 also caps explicit num_threads clauses): the threads checked
# are the engine's and the tether's own std::threads.
#   bash scripts/run-sanitized-tests.sh [asan|tsan]...   (both when none is named)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${KV_JOBS:-$(nproc)}"  # all cores unless KV_JOBS says otherwise
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
# -O1: the sanitizers' checks matter here, not speed, and the builds take half the time of -O2.
sanitized_flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG")
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(asan tsan)

for kind in "${kinds[@]}"; do
  case "$kind" in
    asan)
      cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${sanitized_flags[@]}" -DKV_SANITIZE=address,undefined \
        -DKV_BUILD_BENCH=OFF
      cmake --build build-asan -j "$jobs"
      # umockdev-wrapper preloads its library ahead of the ASan runtime; that order is harmless here.
      ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:verify_asan_link_order=0" \
      LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        ctest --test-dir build-asan --output-on-failure -j "$jobs"
      ;;
    tsan)
      cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${sanitized_flags[@]}" -DKV_SANITIZE=thread \
        -DKV_BUILD_BENCH=OFF
      tsan_tests=(test_image test_tether_loop test_tether_protocol test_tether_mock test_tether_canon test_tether_fuji
                  test_tether_ptp test_tether_host)
      existing=()
      for t in "${tsan_tests[@]}"; do
        ninja -C build-tsan -t query "$t" > /dev/null 2>&1 && existing+=("$t")
      done
      extra=(korvalinde-engine)
      for t in korvalinde-tether fake_edsdk_all; do
        ninja -C build-tsan -t query "$t" > /dev/null 2>&1 && extra+=("$t")
      done
      cmake --build build-tsan -j "$jobs" --target "${extra[@]}" "${existing[@]}"
      export OMP_NUM_THREADS=1 OMP_THREAD_LIMIT=1
      export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
      for t in "${existing[@]}"; do
        build-tsan/tests/"$t" --gtest_brief=1
      done
      bash scripts/pipelined-workload.sh build-tsan/korvalinde-engine
      ;;
    *) echo "unknown sanitizer build: $kind" >&2; exit 2 ;;
  esac
done
