#!/usr/bin/env bash
# Builds the real kernel images with mingw-w64 (target/), then checks them:
#  - every driver/ source compiles for the target, free and checked (the build itself);
#  - no driver object carries a static constructor (nothing in a kernel image would run it);
#  - probe.sys always, and z4817ev.sys with its checked twin z4817ev_checked.sys once driver/
#    defines DriverEntry, pass scripts/check-image.sh (itself tested by
#    scripts/test-check-image.sh when it changes);
#  - loader_test.sys, the loader's test image (tests/loader), links;
#  - the hosted headers lay out records, declare calls and number constants as the platform
#    does (scripts/check-hosted-{layouts,signatures,constants}.sh, when a header changes).
# While z4817ev.sys cannot link yet, the driver's calls that neither driver/ nor the kernel's
# import libraries define are listed, as a preview of the link.
#
#   scripts/build-target.sh [-D<cache setting>...]   e.g. -DZ4817_HARDWARE_ID='USB\VID_1234&PID_5678'
# Environment: Z4817_TARGET_BUILD (build folder, default build/target), Z4817_JOBS (default 2).
# Idempotent: with nothing changed it runs ninja's no-op and the image checks only.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${Z4817_TARGET_BUILD:-$root/build/target}
jobs=${Z4817_JOBS:-2}
triplet=x86_64-w64-mingw32

if [[ ! -f $build/build.ninja || $# -gt 0 ]]; then
  # Only the project's own notes (the driver image, the hardware id) unless it fails.
  if ! configured=$(cmake -S "$root/target" -B "$build" -G Ninja \
                      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" "$@" 2>&1); then
    echo "$configured"
    echo "build-target: FAIL: the kernel build does not configure"
    exit 1
  fi
  grep "^-- z4817ev" <<<"$configured" || true
fi
set +o pipefail
ninja -C "$build" -j "$jobs" | { grep -v "^ninja: Entering directory" || true; }
ninja_status=${PIPESTATUS[0]}
set -o pipefail
if ((ninja_status != 0)); then
  echo "build-target: FAIL: the kernel build failed (above)"
  exit "$ninja_status"
fi

status=0

# Objects of the free flavour.
mapfile -t objects < <(find "$build/CMakeFiles/z4817ev_objects.dir" -name '*.obj' 2>/dev/null \
                         | sort)
driver_objects=()
for object in "${objects[@]}"; do
  # An object whose source is gone stays behind in the build folder; skip it.
  source=${object#"$build/CMakeFiles/z4817ev_objects.dir"}
  source=${source%.obj}
  [[ -f $source ]] && driver_objects+=("$object")
done

if ((${#driver_objects[@]} > 0)); then
  constructors=$("$triplet-objdump" -h "${driver_objects[@]}" 2>/dev/null \
                   | awk '/file format/ { file = $1 } $2 ~ /^\.(ctors|init_array)/ { print file }' \
                   | sed "s|$build/CMakeFiles/z4817ev_objects.dir||; s|\.obj:$||; s|^$root/||" | sort -u)
  if [[ -n $constructors ]]; then
    echo "build-target: FAIL: static constructors in:" "${constructors//$'\n'/ }"
    status=1
  else
    echo "build-target: ok: ${#driver_objects[@]} driver files compile for the target" \
         "(free and checked), no static constructors"
  fi
fi

images=("$build/probe.sys")
if ninja -C "$build" -t targets all | grep "^z4817ev\.sys:" >/dev/null; then
  images+=("$build/z4817ev.sys" "$build/z4817ev_checked.sys")
else
  echo "build-target: z4817ev.sys not linked: no DriverEntry in driver/ yet"
  if ((${#driver_objects[@]} > 0)); then
    libs=$(for lib in ntoskrnl hal ks usbd ksguid uuid gcc; do
             "$triplet-g++" -print-file-name="lib$lib.a"
           done)
    # Names the objects define, names the libraries provide (import thunks, __imp_ slots, GUIDs).
    provided=$( { "$triplet-nm" --defined-only "${driver_objects[@]}" 2>/dev/null
                  # shellcheck disable=SC2086
                  "$triplet-nm" --defined-only $libs 2>/dev/null; } \
                | awk 'NF == 3 { print $3 }' | sort -u)
    missing=$("$triplet-nm" -u "${driver_objects[@]}" 2>/dev/null | awk 'NF == 2 { print $2 }' \
              | sort -u | comm -23 - <(echo "$provided"))
    if [[ -n $missing ]]; then
      echo "build-target: not defined yet (by driver/ or the kernel):" \
           "$("$triplet-c++filt" <<<"$missing" | paste -sd ";" | sed "s/;/; /g")"
    fi
  fi
fi

"$root/scripts/check-image.sh" "${images[@]}" || status=1

# The package must name what the driver uses: its filters' reference strings and its
# registry values, as the wide string literals the driver hands to the platform. Binding once the driver links; a preview before.
inf=$build/package/z4817ev.inf
names=$(sed -nE 's/^AddInterface *= *[^,]*, *"([^"]+)".*/\1/p; s/^HKR,Parameters,([^,]+),.*/\1/p' \
          "$inf" | tr -d '\r' | sort -u)
unused=""
for name in $names; do
  grep -rqF --include='*.cpp' --include='*.h' "L\"$name\"" "$root/driver" || unused+=" $name"
done
if [[ -z $names ]]; then
  echo "build-target: FAIL: $inf names no reference strings or registry values"
  status=1
elif [[ -n $unused ]]; then
  if [[ ${images[*]} == *z4817ev.sys* ]]; then
    echo "build-target: FAIL: z4817ev.inf names what driver/ never uses:$unused"
    status=1
  else
    echo "build-target: z4817ev.inf names what driver/ does not use yet:$unused"
  fi
else
  echo "build-target: ok: z4817ev.inf and driver/ agree on $(wc -w <<<"$names")" \
       "reference strings and registry values"
fi

# Every routine the images import must have a hosted export of that module and name, or the
# loader could not bind it: the table of hosted/exports (from hosted/include) and the C runtime
# routines exports.cpp adds by hand.
exports=$(mktemp)
perl "$root/hosted/exports/exports_table.pl" "$root/hosted/include" "$exports.inc"
{ cat "$exports.inc"; cat "$root/hosted/exports/exports.cpp"; } \
  | sed -nE 's/^ *\{"([^"]+)", "([^"]+)",.*/\1!\2/p' | tr 'A-Z' 'a-z' | sort -u >"$exports"
for image in "${images[@]}"; do
  [[ $image == */probe.sys ]] && continue
  unbound=$("$triplet-objdump" -p "$image" \
              | awk '/DLL Name:/ { dll = $3; next } /^[[:space:]]*$/ { dll = "" }
                     dll != "" && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { print dll "!" $3 }' \
              | tr 'A-Z' 'a-z' | sort -u | comm -23 - "$exports" | paste -sd ' ')
  imports=$("$triplet-objdump" -p "$image" \
              | awk '/DLL Name:/ { dll = $3; next } /^[[:space:]]*$/ { dll = "" }
                     dll != "" && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/' | wc -l)
  if [[ -n $unbound ]]; then
    echo "build-target: FAIL: $(basename "$image") imports what no hosted export answers: $unbound"
    status=1
  else
    echo "build-target: ok: every one of the $imports imports of $(basename "$image") has a hosted export"
  fi
done
rm -f "$exports" "$exports.inc"

# The stand-ins must lay records out, type calls and number constants as the platform does;
# the comparisons rerun when a header changes.
stamp=$build/hosted-headers.checked
if [[ ! -f $stamp || -n $(find "$root/hosted/include" "$root/driver/platform.h" \
                            -newer "$stamp" -print -quit) ]]; then
  layouts=0 signatures=0 constants=0
  "$root/scripts/check-hosted-layouts.sh" || layouts=$?
  "$root/scripts/check-hosted-signatures.sh" || signatures=$?
  "$root/scripts/check-hosted-constants.sh" || constants=$?
  if ((layouts == 0 && signatures == 0 && constants == 0)); then
    touch "$stamp"
  else
    status=1
  fi
fi

# The image check must itself refuse bad images; its own test reruns when it or the probe
# changes.
stamp=$build/check-image.tested
if [[ ! -f $stamp || $root/scripts/check-image.sh -nt $stamp \
      || $root/scripts/test-check-image.sh -nt $stamp || $build/probe.sys -nt $stamp ]]; then
  if "$root/scripts/test-check-image.sh" "$build/probe.sys"; then
    touch "$stamp"
  else
    status=1
  fi
fi
exit $status
