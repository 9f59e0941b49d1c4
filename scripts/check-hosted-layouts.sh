#!/usr/bin/env bash
# The hosted headers lay out the platform's records, which a driver image built against the
# platform's own headers reads and writes in place. This compares them with the platform's real
# headers (mingw-w64, through driver/platform.h, for x86-64), twice: free, and checked (DBG=1,
# where the remove lock grows a tracking block). Two sets of assertions are replayed there:
#  - every one-line size or offset assertion written in hosted/include, and
#  - for every record hosted/include declares, its size and the offset of every member, nested
#    members included, as the hosted headers lay them out (from clang's record layout dump), so
#    a record or member added later is compared without anyone listing it.
# Prints one line per disagreement and a verdict; exits nonzero on any disagreement, and on a
# record or member that the platform's headers do not declare under the hosted name.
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

hosted_cxx=${CXX_LAYOUT:-clang++}
status=0
for flavour in free checked; do
  flags=()
  [[ $flavour == checked ]] && flags=(-DDBG=1)

  # One line per assertion (joined when it spans lines): header:line<TAB>assertion.
  perl -ne '
    if (!defined $text && /^\s*static_assert\((sizeof|offsetof|alignof)\(/) { $text = ""; $at = "$ARGV:$."; $at =~ s{^\Q$ENV{Z4817_ROOT}\E/}{} }
    if (defined $text) { s/^\s+//; chomp; $text .= ($text eq "" ? "" : " ") . $_;
      if (/;\s*(\/\/.*)?$/) { print "$at\t$text\n"; undef $text } }
    close ARGV if eof;
  ' "$root"/hosted/include/*.h >"$work/asserts"
  written=$(wc -l <"$work/asserts")
  if ((written == 0)); then
    echo "check-hosted-layouts: no layout assertions in hosted/include"
    exit 1
  fi
  # Every record and member of the hosted headers, as the hosted build lays them out.
  printf '#include <%s>\n' ntddk.h windef.h ks.h ksmedia.h usb.h usbdi.h usbdlib.h >"$work/dump.cpp"
  "$hosted_cxx" -std=c++20 -fsyntax-only -Xclang -fdump-record-layouts-complete "${flags[@]}" \
    -I "$root/hosted/include" "$work/dump.cpp" >"$work/dump" 2>"$work/dump.errors" || {
    echo "check-hosted-layouts: the hosted headers' layouts cannot be read:"; head -n 5 "$work/dump.errors"
    exit 2
  }
  perl "$root/scripts/hosted-layouts.pl" "$root/hosted/include" <"$work/dump" >>"$work/asserts"
  count=$(wc -l <"$work/asserts")
  records=$(tail -n +$((written + 1)) "$work/asserts" | grep -c $'\tstatic_assert(sizeof(' || true)

  {
    echo '#include "platform.h"'
    echo '#include <stddef.h>'
    # Line n + 2 of the probe holds assertion n.
    cut -f2 "$work/asserts"
  } >"$work/layouts.cpp"

  "$cxx" -std=c++20 -fsyntax-only -fmax-errors=0 -D_WIN32_WINNT=0x0601 -DNTDDI_VERSION=0x06010000 \
         "${flags[@]}" -isystem "$ddk" -I "$root/driver" "$work/layouts.cpp" >"$work/errors" 2>&1 || true

  # gcc: "layouts.cpp:N:C: error: ..." then, for a failed assertion, a note with both values.
  awk -v asserts="$work/asserts" -v flavour="$flavour" -v written="$written" '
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
        if (kind[i] == "differs") { printf("check-hosted-layouts: %s: DIFFERS %s: %s (platform: %s)\n", flavour, where[i], text[i], reduces[i]); bad++ }
        else { printf("check-hosted-layouts: %s: NOT ON THE PLATFORM %s: %s (%s)\n", flavour, where[i], text[i], reason[i]); absent++ } }
      printf("check-hosted-layouts: %s: %s: %d layout assertions replayed on the platform headers (%d written in hosted/include, %d from the hosted layout of every record and member), %d differ, %d not declared there\n",
             flavour, bad + absent ? "FAIL" : "ok", n, written, n - written, bad, absent)
      exit bad + absent ? 1 : 0
    }' "$work/errors" || status=1
  echo "check-hosted-layouts: $flavour: $records records of hosted/include compared member by member"
done
exit $status
