#!/usr/bin/env bash
# The hosted headers declare the platform's calls under the platform's names; the driver
# compiles against both. A call the stand-ins declare with other parameter or result types
# (a ULONG where the platform takes a SIZE_T, a pointer to another record) still compiles in
# both builds, but the hosted driver then runs code the real one does not. This compares the
# type of every function that both hosted/include and the platform's headers (mingw-w64, through
# driver/platform.h) declare, with the integer types reduced to their sizes (LONG is `long` on
# the platform and `int` hosted; both are 32-bit).
# Prints one line per disagreement and a verdict; exits nonzero on any disagreement.
#
#   scripts/check-hosted-signatures.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
target_cxx=${CXX_TARGET:-x86_64-w64-mingw32-g++}
hosted_cxx=${CXX_HOSTED:-g++}
ddk=/usr/x86_64-w64-mingw32/include/ddk
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C

# Candidates: every identifier written before "(" in the hosted headers; whatever is not a
# function on a side drops out at that side's first compile.
grep -ohE '\b[A-Za-z_][A-Za-z0-9_]*[[:space:]]*\(' "$root"/hosted/include/*.h \
  | sed -E 's/[[:space:]]*\($//' | sort -u >"$work/candidates"

# compile <side> <compiler> <flags...>: the type of each candidate that is a function there,
# as "name<TAB>type" in $work/<side>.types.
compile() {
  local side=$1 cxx=$2
  shift 2
  local source=$work/$side.cpp names=$work/$side.names
  cp "$work/candidates" "$names"
  for pass in 1 2 3; do
    {
      echo '#include "platform.h"'
      echo 'template <int I, typename T, T F> void Signature() {}'
      # Line n + 2 names candidate n.
      awk '{ printf("template void Signature<%d, decltype(&%s), &%s>();\n", NR, $1, $1) }' "$names"
    } >"$source"
    if "$cxx" -std=c++20 -c -w -fmax-errors=0 "$@" -I "$root/driver" "$source" \
         -o "$work/$side.o" 2>"$work/$side.errors"; then
      break
    fi
    # Drop every candidate whose line failed, and try again.
    grep -oE "^$source:[0-9]+:" "$work/$side.errors" | awk -F: '{ print $2 - 2 }' | sort -u \
      >"$work/$side.bad"
    awk 'NR == FNR { bad[$1] = 1; next } !(FNR in bad)' "$work/$side.bad" "$names" \
      >"$names.next"
    mv "$names.next" "$names"
    if [[ $pass == 3 ]]; then
      echo "check-hosted-signatures: the $side probe does not compile:" >&2
      head -n 5 "$work/$side.errors" >&2
      exit 2
    fi
  done
  # "void Signature<n, T, &name>()": candidate n has type T (macros may have renamed it).
  local nm=nm
  [[ $side == target ]] && nm=x86_64-w64-mingw32-nm
  "$nm" -C --defined-only "$work/$side.o" \
    | sed -nE 's/^[0-9a-f]+ [A-Za-z] void Signature<([0-9]+), (.*), &[(A-Za-z_].*>\(\)$/\1\t\2/p' \
    | sed -E 's/ noexcept//g' | sort -n -k1,1 | cut -f2 >"$work/$side.types.only"
  paste "$names" "$work/$side.types.only" >"$work/$side.types"
  if [[ $(wc -l <"$names") != $(wc -l <"$work/$side.types.only") ]]; then
    echo "check-hosted-signatures: $side: cannot read the type of every function" >&2
    exit 2
  fi
}

compile target "$target_cxx" -D_WIN32_WINNT=0x0601 -DNTDDI_VERSION=0x06010000 -isystem "$ddk"
compile hosted "$hosted_cxx" -fshort-wchar -I "$root/hosted/include"

# Integer types by size; the records' tags as they are. wchar_t stays wchar_t: the hosted side is
# compiled as the driver is (16-bit wchar_t), where WCHAR is wchar_t as on the platform.
normalise() {
  local side=$1
  perl -pe '
    my $side = "'"$side"'";
    our %exported;
    BEGIN { open(my $e, "<", "'"$work/exported"'") or die; while (<$e>) { chomp; $exported{$_} = 1 } }
    my %w = $side eq "target"
      ? ("unsigned long long" => "u64", "long long" => "i64", "unsigned long" => "u32",
         "long" => "i32", "unsigned int" => "u32", "int" => "i32")
      : ("unsigned long long" => "u64", "long long" => "i64", "unsigned long" => "u64",
         "long" => "i64", "unsigned int" => "u32", "int" => "i32");
    $w{"char16_t"} = "c16"; $w{"unsigned short"} = "u16"; $w{"short"} = "i16";
    $w{"unsigned char"} = "u8"; $w{"signed char"} = "i8";
    my $re = join("|", map { quotemeta } sort { length($b) <=> length($a) } keys %w);
    s/(?<![A-Za-z0-9_])($re)(?![A-Za-z0-9_])/$w{$1}/g;
    s/ __attribute__\(\(__stdcall__\)\)//g; s/__stdcall //g;
    # Hosted, every export is of the platform'"'"'s convention (ms_abi), which is the platform'"'"'s
    # default and so unwritten there: a hosted export without it differs.
    # (Inline routines are compiled into their caller and cross no boundary.)
    if ($side eq "hosted") {
      my ($name, $type) = split(/\t/, $_, 2);
      $type = "(host convention) $type"
        if $exported{$name} && $type !~ /^[^(]*\( ?ms_abi\*\)/;
      $type =~ s/\( ?ms_abi\*?\)/(*)/g;
      $_ = "$name\t$type";
    }
  '
}
# The stand-ins' exports (see hosted/exports).
perl "$root/hosted/exports/exports_table.pl" "$root/hosted/include" "$work/exports.inc"
sed -nE 's/^ *\{"[^"]*", "([^"]*)".*/\1/p' "$work/exports.inc" >"$work/exported"
normalise target <"$work/target.types" | sort >"$work/target.sorted"
normalise hosted <"$work/hosted.types" | sort >"$work/hosted.sorted"

join -t $'\t' "$work/target.sorted" "$work/hosted.sorted" >"$work/both"
awk -F '\t' '$2 != $3 { printf("check-hosted-signatures: DIFFERS %s: platform %s, hosted %s\n", $1, $2, $3) }' \
  "$work/both" | tee "$work/differs"
common=$(wc -l <"$work/both")
differ=$(wc -l <"$work/differs")
hosted_only=$(join -t $'\t' -v 2 "$work/target.sorted" "$work/hosted.sorted" | cut -f1 | paste -sd ' ')
if [[ -n $hosted_only ]]; then
  echo "check-hosted-signatures: functions hosted that are macros or absent on the platform: $hosted_only"
fi
if ((differ > 0)); then
  echo "check-hosted-signatures: FAIL: $differ of $common functions declared by both differ"
  exit 1
fi
echo "check-hosted-signatures: ok: $common functions declared by both have the same types"
