#!/usr/bin/env bash
# Builds the fuzz targets (clang, ASan + UBSan, build-fuzz/) and runs each for a bounded time.
#   bash scripts/run-fuzz.sh                    every target, 60 s each
#   bash scripts/run-fuzz.sh 3600 dcp_file      one target for an hour
# Seeds come from fuzz/corpus/<target>/; what the fuzzer learns stays in build-fuzz/corpus/<target>/
# (kept between runs), crashing inputs go to build-fuzz/crashes/. Exits non-zero when a target failed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true

export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
# -O1: the sanitizers' checks matter here, not speed, and the builds take half the time of -O2.
sanitized_flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG")
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${sanitized_flags[@]}" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKV_SANITIZE=address,undefined -DKV_BUILD_FUZZ=ON -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF
if [ $# -gt 0 ]; then targets=("$@"); else
  targets=()
  for f in fuzz/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
cmake --build build-fuzz -j "${KV_FUZZ_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"

mkdir -p build-fuzz/crashes build-fuzz/logs
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp"
export OMP_NUM_THREADS=1  # one input at a time; the fuzzer gives each target a core of its own

run_one() {
  local t="$1" seconds="$2"
  mkdir -p "build-fuzz/corpus/$t"
  if build-fuzz/fuzz/"fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -max_len=262144 \
      -print_final_stats=1 -artifact_prefix="build-fuzz/crashes/$t-" \
      "build-fuzz/corpus/$t" "fuzz/corpus/$t" > "build-fuzz/logs/$t.log" 2>&1; then
    echo "fuzz $t: ok, $(grep -o 'stat::number_of_executed_units: *[0-9]*' "build-fuzz/logs/$t.log" | grep -o '[0-9]*$') runs"
  else
    echo "fuzz $t: FAILED (build-fuzz/logs/$t.log, input in build-fuzz/crashes/)"
    grep -m 3 -E "ERROR|runtime error|SUMMARY" "build-fuzz/logs/$t.log" || true
    return 1
  fi
}
export -f run_one
printf '%s\n' "${targets[@]}" | xargs -P "${KV_FUZZ_JOBS:-$(nproc)}" -I{} bash -c 'run_one "$1" "$2"' _ {} "$seconds"
