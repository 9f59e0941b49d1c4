#!/usr/bin/env bash
# The hosted headers pin the sizes and offsets of the platform's records with static_asserts,
# written from the platform's documentation. This replays every one-line size or offset
# assertion of hosted/include against the platform's real headers (mingw-w64, through
# driver/platform.h, for x86-64), so a record the stand-ins lay out differently from the
# platform shows up here instead of as a client that reads the wrong bytes.
# Prints one line per disagreement and a verdict; exits nonzero on any disagreement.
# Records the platform's headers do not declare are listed but are not failures.
#
#   scripts/check-hosted-layouts.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cxx=${CXX_TARGET:-x86_64-w64-mingw32-g++}
ddk=$("$cxx" -print-sysroot 2>/dev/null || true)
ddk=${ddk:-/usr/x86_64-w64-mingw32}/include/ddk
[[ -f $ddk/ntddk.h ]] || ddk=/usr/x86_64-w64-mingw32/include/ddk
work=$(mktemp -d)
export Z4817_ROOT=$root
# Plain quotes in the compiler's messages.
export LC_ALL=C
trap 'rm -rf "$work"' EXIT

# One line per assertion (joined when it spans lines): header:line<TAB>assertion.
perl -ne '
  if (!defined $text && /^\s*static_assert\((sizeof|offsetof|alignof)\(/) { $text = ""; $at = "$ARGV:$."; $at =~ s{^\Q$ENV{Z4817_ROOT}\E/}{} }
  if (defined $text) { s/^\s+//; chomp; $text .= ($text eq "" ? "" : " ") . $_;
    if (/;\s*(\/\/.*)?$/) { print "$at\t$text\n"; undef $text } }
  close ARGV if eof;
' "$root"/hosted/include/*.h >"$work/asserts"
count=$(wc -l <"$work/asserts")
if ((count == 0)); then
  echo "check-hosted-layouts: no layout assertions in hosted/include"
  exit 1
fi

{
  echo '#include "platform.h"'
  echo '#include <stddef.h>'
  # Line n + 2 of the probe holds assertion n.
  cut -f2 "$work/asserts"
} >"$work/layouts.cpp"

"$cxx" -std=c++20 -fsyntax-only -fmax-errors=0 -D_WIN32_WINNT=0x0601 -DNTDDI_VERSION=0x06010000 \
       -isystem "$ddk" -I "$root/driver" "$work/layouts.cpp" >"$work/errors" 2>&1 || true

# gcc: "layouts.cpp:N:C: error: ..." then, for a failed assertion, a note with both values.
awk -v asserts="$work/asserts" '
  BEGIN { n = 0; while ((getline line < asserts) > 0) { n++; split(line, part, "\t");
          where[n] = part[1]; text[n] = part[2] } }
  match($0, /layouts\.cpp:[0-9]+:[0-9]+: error: /) {
    split(substr($0, RSTART), f, ":"); i = f[2] - 2
    if (i < 1 || i > n || seen[i]++) next
    msg = substr($0, RSTART + RLENGTH)
    if (msg ~ /static assertion failed/) { kind[i] = "differs"; order[++m] = i }
    else { kind[i] = "unknown"; reason[i] = msg; order[++m] = i }
    next
  }
  /note: the comparison reduces to/ && m > 0 && kind[order[m]] == "differs" {
    sub(/.*reduces to /, ""); reduces[order[m]] = $0
  }
  END {
    for (k = 1; k <= m; k++) { i = order[k]
      if (kind[i] == "differs") { printf("check-hosted-layouts: DIFFERS %s: %s (platform: %s)\n", where[i], text[i], reduces[i]); bad++ }
      else { printf("check-hosted-layouts: not on the platform %s: %s (%s)\n", where[i], text[i], reason[i]); absent++ } }
    printf("check-hosted-layouts: %s: %d layout assertions of hosted/include replayed on the platform headers, %d differ, %d not declared there\n",
           bad ? "FAIL" : "ok", n, bad, absent)
    exit bad ? 1 : 0
  }' "$work/errors"
