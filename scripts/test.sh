#!/usr/bin/env bash
# Builds everything and runs every test: the hosted build with its tests, then the real
# kernel build of the same driver sources with its image check.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build
ctest --test-dir build --output-on-failure -j2

scripts/build-target.sh
