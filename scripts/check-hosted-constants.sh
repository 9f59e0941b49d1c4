#!/usr/bin/env bash
# The hosted headers give the platform's constants (status codes, URB function codes, transfer
# flags, stream header flags, property ids, ...) under the platform's names. A value written
# wrong there still compiles in both builds, but the hosted driver and its tests then agree on
# a number the real platform does not use. This compares the value of every integral constant
# (macro or enumerator), and every GUID initialiser (STATIC_...), that both hosted/include and
# the platform's headers (mingw-w64, through driver/platform.h) define.
# Prints one line per disagreement and a verdict; exits nonzero on any disagreement.
#
#   scripts/check-hosted-constants.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
target_cxx=${CXX_TARGET:-x86_64-w64-mingw32-g++}
hosted_cxx=${CXX_HOSTED:-g++}
ddk=/usr/x86_64-w64-mingw32/include/ddk
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C

# Candidates: every identifier in capitals (with digits and underscores) in the hosted
# headers; whatever is not an integral constant on a side drops out at that side's compile.
grep -ohE '\b[A-Z][A-Z0-9_]{2,}\b' "$root"/hosted/include/*.h | sort -u >"$work/candidates"

# values <side> <compiler> <flags...>: "name<TAB>value" in $work/<side>.values for each
# candidate that is an integral constant there.
values() {
  local side=$1 cxx=$2
  shift 2
  local source=$work/$side.cpp names=$work/$side.names
  cp "$work/candidates" "$names"
  for pass in 1 2 3 4; do
    {
      echo '#include "platform.h"'
      echo 'template <int I, long long V> void Value() {}'
      echo 'template <int I, unsigned long long... V> void Guid() {}'
      # Line n + 3 holds candidate n. Integral constants only: a list is refused as too many
      # template arguments, except for the STATIC_ initialisers of GUIDs, compared as their
      # eleven numbers.
      awk '{ printf("template void %s<%d, %s>();\n", $1 ~ /^STATIC_/ ? "Guid" : "Value", NR, $1) }' "$names"
    } >"$source"
    if "$cxx" -std=c++20 -c -w -fmax-errors=0 "$@" -I "$root/driver" "$source" \
         -o "$work/$side.o" 2>"$work/$side.errors"; then
      break
    fi
    grep -oE "^$source:[0-9]+:" "$work/$side.errors" | awk -F: '{ print $2 - 3 }' | sort -u \
      >"$work/$side.bad"
    awk 'NR == FNR { bad[$1] = 1; next } !(FNR in bad)' "$work/$side.bad" "$names" \
      >"$names.next"
    mv "$names.next" "$names"
    if [[ $pass == 4 ]]; then
      echo "check-hosted-constants: the $side probe does not compile:" >&2
      head -n 5 "$work/$side.errors" >&2
      exit 2
    fi
  done
  local nm=nm
  [[ $side == target ]] && nm=x86_64-w64-mingw32-nm
  "$nm" -C --defined-only "$work/$side.o" \
    | sed -nE 's/^[0-9a-f]+ [A-Za-z] void (Value|Guid)<([0-9]+), (.*)>\(\)$/\2\t\3/p' \
    | sed -E 's/\(?(-?[0-9]+)[lLuU]*\)?/\1/g; s/, /,/g' \
    | sort -n -k1,1 | cut -f2 >"$work/$side.only"
  if [[ $(wc -l <"$names") != $(wc -l <"$work/$side.only") ]]; then
    echo "check-hosted-constants: $side: cannot read the value of every constant" >&2
    exit 2
  fi
  paste "$names" "$work/$side.only" | sort >"$work/$side.values"
}

values target "$target_cxx" -D_WIN32_WINNT=0x0601 -DNTDDI_VERSION=0x06010000 -isystem "$ddk"
values hosted "$hosted_cxx" -I "$root/hosted/include"

join -t $'\t' "$work/target.values" "$work/hosted.values" >"$work/both"
awk -F '\t' 'function show(v) { return v ~ /,/ ? "{" v "}" : sprintf("%s (0x%x)", v, v < 0 ? v + 4294967296 : v) }
     $2 != $3 { printf("check-hosted-constants: DIFFERS %s: platform %s, hosted %s\n", $1, show($2), show($3)) }' \
  "$work/both" | tee "$work/differs"
common=$(wc -l <"$work/both")
hosted_only=$(join -t $'\t' -v 2 "$work/target.values" "$work/hosted.values" | cut -f1 | paste -sd ' ')
if [[ -n $hosted_only ]]; then
  echo "check-hosted-constants: hosted only (the driver cannot use these): $hosted_only"
fi
differ=$(wc -l <"$work/differs")
if ((differ > 0)); then
  echo "check-hosted-constants: FAIL: $differ of $common constants defined by both differ"
  exit 1
fi
echo "check-hosted-constants: ok: $common constants defined by both have the same values"
