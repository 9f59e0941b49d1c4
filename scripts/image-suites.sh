#!/usr/bin/env bash
# Runs the end-to-end suites on the driver images: z4817ev.sys as the package ships it, and the
# checked z4817ev_checked.sys, each mapped into the hosted machine by hosted/loader in place of
# the driver linked into the test programs (the machine reads Z4817_DRIVER_IMAGE). The sanitizer
# builds and the fuzzers stay on the hosted build.
#
# Tests that look inside the driver's own records through the linked build's view of them are
# listed in tests/hosted_only.txt and skipped here: a line is a gtest pattern, the images it is
# skipped on ("all", or "checked" for the checked image, whose DeviceExtension has the checked
# remove lock), and the reason.
#
#   scripts/image-suites.sh [IMAGE...]   default: build/target/z4817ev.sys build/target/z4817ev_checked.sys
# IMAGE "linked" runs the same selection on the driver linked into the programs, for comparing
# times. Needs the hosted build (build/) and the kernel build (scripts/build-target.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
target=${Z4817_TARGET_BUILD:-$build/target}

images=("$@")
if ((${#images[@]} == 0)); then
  images=("$target/z4817ev.sys" "$target/z4817ev_checked.sys")
fi

# program and the tests of it that make up the end-to-end suites
suites=(
  "test_device *"
  "test_pipeline EndToEnd.*"
  "test_controls *"
  "test_reliability UsbFaultTable.*:*LifecycleSweep*:Soak.*"
  "test_tool *"
)

# The patterns skipped on one image: every "all" line, and the "checked" ones on a checked image.
skipped() {
  local scope=all
  [[ $(basename "$1") == *checked* ]] && scope=checked
  { grep -v '^[[:space:]]*\(#\|$\)' "$root/tests/hosted_only.txt" || true; } \
    | awk -v scope="$scope" '$2 == "all" || $2 == scope { print $1 }' | paste -sd: -
}

status=0
for image in "${images[@]}"; do
  if [[ $image == linked ]]; then
    image=
  elif [[ ! -f $image ]]; then
    echo "image-suites: FAIL: no image at $image (run scripts/build-target.sh)"
    status=1
    continue
  fi
  for suite in "${suites[@]}"; do
    read -r program filter <<<"$suite"
    hosted_only=$( [[ -n $image ]] && skipped "$image" || true)
    filter=$filter${hosted_only:+-$hosted_only}
    name=$(basename "${image:-linked driver}")
    start=$(date +%s.%N)
    if output=$(Z4817_DRIVER_IMAGE=$image "$build/tests/$program" --gtest_filter="$filter" \
                  --gtest_brief=1 2>&1); then
      seconds=$(echo "$(date +%s.%N) - $start" | bc)
      passed=$(grep -o '\[  PASSED  \] [0-9]* test' <<<"$output" | awk '{ print $4 }')
      printf 'image-suites: ok: %s on %s: %s tests, %.1f s\n' "$program" "$name" "${passed:-0}" \
             "$seconds"
    else
      echo "$output" | tail -n 60
      echo "image-suites: FAIL: $program on $name"
      status=1
    fi
  done
done
exit $status
