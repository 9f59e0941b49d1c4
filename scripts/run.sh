#!/usr/bin/env bash
# Builds the hosted driver stack and runs it against a simulated board.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build z4817
build/tools/z4817 "$@"
