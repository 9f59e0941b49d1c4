#!/usr/bin/env bash
# Builds the fuzzers with clang (ASan, UBSan, libFuzzer) in build/fuzz and runs each one on a
# copy of its committed seed corpus for a short while (FUZZ_SECONDS, default 30). Any crash,
# sanitizer report or broken invariant fails the script; the input that caused it is kept in
# build/fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-30}"
build=build/fuzz

cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
ninja -C "$build" -j2 fuzzers

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/artifacts"
status=0
# The *_machine fuzzers take the same inputs as their fast namesakes, on the whole hosted
# machine with the simulated board.
for name in stream descriptors client client_machine files files_machine; do
  corpus="fuzz/corpus/${name%_machine}"
  cp -r "$corpus" "$work/$name"
  echo "fuzz_$name: ${seconds}s on $corpus"
  if ! "$build/fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$name-" "$work/$name" >"$work/$name.log" 2>&1; then
    tail -n 60 "$work/$name.log"
    echo "fuzz_$name FAILED (input kept in $build/artifacts)"
    status=1
  fi
  grep -E 'stat::number_of_executed_units|stat::average_exec_per_sec' "$work/$name.log" || true
done
exit $status
