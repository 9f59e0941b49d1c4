#!/usr/bin/env bash
# Builds the hosted suite twice, once under AddressSanitizer with UndefinedBehaviorSanitizer and
# once under ThreadSanitizer, each in its own build folder, and runs every test in both.
#
#   scripts/sanitize.sh                 both builds, every test
#   scripts/sanitize.sh address         only the address,undefined build
#   scripts/sanitize.sh thread          only the thread build
#   Z4817_SANITIZE_PREFIX=build-mine scripts/sanitize.sh   other build folder names
#   Z4817_SANITIZE_TESTS='-R Reliability' ...              a ctest selection (default: all)
#   Z4817_SANITIZE_TARGETS='test_kernel test_usb' ...      build only these programs and run
#                                                          only their tests (default: all)
#
# A sanitizer report fails the test that triggered it: every finding is an error, never a log
# line to read later.
set -euo pipefail
cd "$(dirname "$0")/.."

prefix=${Z4817_SANITIZE_PREFIX:-build}
jobs=${Z4817_SANITIZE_JOBS:-2}
read -r -a selection <<<"${Z4817_SANITIZE_TESTS:-}"
# Named programs are run directly: ctest would count every program not built as a failure.
read -r -a only <<<"${Z4817_SANITIZE_TARGETS:-}"
kinds=("$@")
if ((${#kinds[@]} == 0)); then kinds=(address thread); fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

failed=0
for kind in "${kinds[@]}"; do
  case "$kind" in
    address) flags=address,undefined; dir=$prefix-asan; extra=-fno-sanitize-recover=undefined; seed=1 ;;
    thread) flags=thread; dir=$prefix-tsan; extra=; seed=2 ;;
    *) echo "unknown sanitizer build: $kind (address or thread)" >&2; exit 2 ;;
  esac
  echo "== $flags in $dir"
  start=$SECONDS
  # Line tables are all a report's stack needs; full debug information only makes the two
  # builds slower.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZ4817_SANITIZE="$flags" \
    -DCMAKE_CXX_FLAGS="$extra" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
  # The benchmarks are left out: they run on the plain build.
  if ((${#only[@]})); then
    ninja -C "$dir" -j "$jobs" "${only[@]}"
  else
    ninja -C "$dir" -j "$jobs" tests/all tools/all
  fi
  built=$SECONDS
  result=0
  if ((${#only[@]})); then
    for program in "${only[@]}"; do
      "$dir/tests/$program" --gtest_brief=1 || result=1
    done
  else
    # The browser test runs once, on the plain build (scripts/test.sh). The plain build runs
    # the seeded schedules of the bus under every seed; each sanitizer build under one of its
    # own, so that together they cover two schedules beside the default one.
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" -LE browser \
      -E "^seeded/.*/HOSTED_USB_SEED=[^$seed]\$" "${selection[@]}" || result=1
  fi
  echo "== $flags: build $((built - start)) s, tests $((SECONDS - built)) s, $( ((result)) && echo FAILED || echo passed)"
  failed=$((failed | result))
done
exit "$failed"
