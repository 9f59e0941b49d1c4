#!/usr/bin/env bash
# shellcheck disable=SC2016  # the patches below are Perl code, single-quoted on purpose
# Shows that scripts/check-image.sh refuses each kind of image a kernel would refuse or that
# would break the driver's rules, one fault per image, and still accepts the good probe.sys.
# Each faulty image is the probe with one field patched (and its checksum made valid again,
# so the patched field is the only fault), or a user-mode program built by the same compiler.
#
#   scripts/test-check-image.sh [probe.sys]     (default build/target/probe.sys)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
probe=${1:-$root/build/target/probe.sys}
check=${CHECK_IMAGE:-$root/scripts/check-image.sh}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [[ ! -f $probe ]]; then
  echo "test-check-image: no $probe; run scripts/build-target.sh first" >&2
  exit 2
fi

# patch <in> <out> <perl statements on $d, $pe (offset of the PE signature), $opt (optional
# header)> [keep-checksum]: applies the change, then recomputes the header checksum unless
# asked to keep the stale one.
patch() {
  local in=$1 out=$2 change=$3 keep=${4:-}
  perl -e '
    my ($in, $out, $change, $keep) = @ARGV;
    local $/; open(my $f, "<:raw", $in) or die; my $d = <$f>; close $f;
    my $pe = unpack("V", substr($d, 0x3c, 4)); my $opt = $pe + 24;
    eval $change; die $@ if $@;
    if (!$keep) {
      my $at = $opt + 64; substr($d, $at, 4) = "\0\0\0\0";
      my $p = $d; $p .= "\0" if length($p) % 2; my $sum = 0;
      for my $w (unpack("v*", $p)) { $sum += $w; $sum = ($sum & 0xffff) + ($sum >> 16); }
      $sum = ($sum & 0xffff) + ($sum >> 16);
      substr($d, $at, 4) = pack("V", $sum + length($d));
    }
    open(my $o, ">:raw", $out) or die; print $o $d; close $o;
  ' "$in" "$out" "$change" "$keep"
}

# Renames an imported DLL in place (same length), the way a wrong import library would.
rename_dll() {
  printf 'my $i = index($d, "%s\\0"); die "no %s" if $i < 0; substr($d, $i, %d) = "%s" . ("\\0" x %d);' \
         "$1" "$1" "${#1}" "$2" "$((${#1} - ${#2}))"
}

patch "$probe" "$work/console.sys" 'substr($d, $opt + 68, 2) = pack("v", 3);'
patch "$probe" "$work/no-entry.sys" 'substr($d, $opt + 16, 4) = pack("V", 0);'
patch "$probe" "$work/stale-checksum.sys" 'substr($d, $opt + 64, 4) = pack("V", 0x1234);' keep
patch "$probe" "$work/no-reloc.sys" 'substr($d, $opt + 112 + 5 * 8, 8) = pack("VV", 0, 0);'
patch "$probe" "$work/pe32.sys" 'substr($d, $opt, 2) = pack("v", 0x10b);'
patch "$probe" "$work/writable-code.sys" 'my $sh = $opt + unpack("v", substr($d, $pe + 20, 2));
  substr($d, $sh + 36, 4) = pack("V", unpack("V", substr($d, $sh + 36, 4)) | 0x80000000);'
patch "$probe" "$work/foreign-import.sys" "$(rename_dll ks.sys kx.sys)"
patch "$probe" "$work/user-import.sys" "$(rename_dll USBD.SYS USER32)"
patch "$probe" "$work/case.sys" "$(rename_dll HAL.dll hal.DLL)"
printf 'MZ not an image\n' >"$work/garbage.sys"
printf 'int main() { return 0; }\n' >"$work/user.c"
x86_64-w64-mingw32-gcc -o "$work/user.sys" "$work/user.c"

failures=0
# expect <image> <ok|FAIL> <pattern>: the verdict line must be exactly
# "check-image: <ok|FAIL>: <image>: <pattern>" (a shell pattern: * stands for figures that
# depend on the build).
expect() {
  local image=$1 want=$2 pattern=$3 verdict rc=0
  verdict=$("$check" "$work/$image" 2>&1) || rc=$?
  [[ -n ${VERBOSE:-} ]] && echo "$verdict"
  # shellcheck disable=SC2053
  if [[ $want == ok && $rc -ne 0 ]] || [[ $want == FAIL && $rc -eq 0 ]] \
     || [[ $verdict != "check-image: $want: $image: "$pattern ]]; then
    echo "test-check-image: WRONG for $image: want $want: $pattern; got (exit $rc): $verdict"
    failures=$((failures + 1))
  fi
}

cp "$probe" "$work/probe.sys"
expect probe.sys ok "PE32+ native, entry 0x*, *-byte file, *-byte image, imports HAL.dll(1) ks.sys(3) ntoskrnl.exe(7) USBD.SYS(2)"
expect case.sys ok "PE32+ native, entry 0x*, *-byte file, *-byte image, imports hal.DLL(1) ks.sys(3) ntoskrnl.exe(7) USBD.SYS(2)"
expect console.sys FAIL "subsystem 00000003 (want 1, native)"
expect no-entry.sys FAIL "no entry point"
expect stale-checksum.sys FAIL "checksum 1234 (want [0-9a-f]*)"
expect no-reloc.sys FAIL "no base relocations (not relocatable)"
expect pe32.sys FAIL "not PE32+"
expect writable-code.sys FAIL "writable code section .text"
expect foreign-import.sys FAIL "imports from kx.sys"
expect user-import.sys FAIL "imports from USER32"
expect garbage.sys FAIL "objdump cannot read it: *file format not recognized"
expect user.sys FAIL "subsystem 00000003 (want 1, native); thread-local storage; imports from KERNEL32.dll msvcrt.dll"

if ((failures > 0)); then
  echo "test-check-image: $failures wrong verdicts"
  exit 1
fi
echo "test-check-image: ok: 12 verdicts as expected"
