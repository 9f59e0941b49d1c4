#!/usr/bin/env bash
# Builds everything and runs every test: the real kernel build of the driver sources with its
# image check, the hosted build with its tests, the end-to-end suites again on the free and the
# checked driver image (scripts/image-suites.sh), the suite again under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, and every fuzzer for a short while on its
# committed corpus (FUZZ_SECONDS each, default 20).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build
# The kernel images first: the loader's tests and the image runs load them.
scripts/build-target.sh
ctest --test-dir build --output-on-failure -j2
scripts/image-suites.sh

# The benchmarks, briefly: they must run and report no error (no thresholds; the figures
# and how to measure them are in bench/README.md).
run_bench() {
  local out
  if ! out=$("$@" 2>&1) || grep -q "ERROR OCCURRED" <<<"$out"; then
    echo "$out"
    echo "test: FAIL: $*"
    return 1
  fi
}
run_bench build/bench/bench_parse --benchmark_min_time=0.01
run_bench build/bench/bench_conversions --benchmark_min_time=0.01 --benchmark_filter='/320x240/'
run_bench build/bench/bench_stack --benchmark_filter='/1/'

scripts/sanitize.sh
FUZZ_SECONDS="${FUZZ_SECONDS:-20}" scripts/fuzz.sh
