#!/usr/bin/env bash
# Checks that a kernel image can be what it claims: a 64-bit PE (PE32+) for the native
# subsystem with an entry point, relocatable, no thread-local storage, no section both
# writable and executable, a valid header checksum, and imports only from the kernel-mode
# providers the driver is allowed to use. Prints one verdict line; exits nonzero on failure.
#
#   scripts/check-image.sh [-v] image.sys...
#     -v  also list every imported function, by provider
set -u -o pipefail

OBJDUMP=${OBJDUMP:-x86_64-w64-mingw32-objdump}
# Lower case; import names compare case-insensitively, as the loader does.
ALLOWED_PROVIDERS="ntoskrnl.exe hal.dll ks.sys usbd.sys"

verbose=0
if [[ ${1:-} == -v ]]; then
  verbose=1
  shift
fi
if [[ $# -eq 0 ]]; then
  echo "usage: $0 [-v] image.sys..." >&2
  exit 2
fi

# The PE checksum: 16-bit one's-complement-style sum of the file with the checksum field taken
# as zero, plus the file length. Prints "stored computed" in hex.
pe_checksum() {
  perl -e '
    local $/; open(my $f, "<:raw", $ARGV[0]) or die "cannot read $ARGV[0]\n"; my $d = <$f>;
    my $pe = unpack("V", substr($d, 0x3c, 4));
    my $at = $pe + 4 + 20 + 64;
    my $stored = unpack("V", substr($d, $at, 4));
    substr($d, $at, 4) = "\0\0\0\0";
    $d .= "\0" if length($d) % 2;
    my $sum = 0;
    for my $w (unpack("v*", $d)) { $sum += $w; $sum = ($sum & 0xffff) + ($sum >> 16); }
    $sum = ($sum & 0xffff) + ($sum >> 16);
    printf("%x %x\n", $stored, $sum + -s $ARGV[0]);
  ' "$1"
}

check_one() {
  local image=$1 name dump headers
  local -a faults=()
  name=$(basename "$image")
  if [[ ! -f $image ]]; then
    echo "check-image: FAIL: $image: no such file"
    return 1
  fi
  if ! dump=$("$OBJDUMP" -p "$image" 2>&1) || ! headers=$("$OBJDUMP" -h "$image" 2>&1); then
    echo "check-image: FAIL: $name: objdump cannot read it: $(head -n1 <<<"$dump")"
    return 1
  fi

  grep -q "file format pei-x86-64" <<<"$dump" || faults+=("not pei-x86-64")
  grep -Eq "^Magic[[:space:]]+020b" <<<"$dump" || faults+=("not PE32+")

  local subsystem entry reloc tls
  subsystem=$(awk '$1 == "Subsystem" { print $2 }' <<<"$dump")
  [[ $subsystem =~ ^0*1$ ]] || faults+=("subsystem ${subsystem:-missing} (want 1, native)")
  entry=$(awk '$1 == "AddressOfEntryPoint" { print $2 }' <<<"$dump")
  [[ -n $entry && ! $entry =~ ^0+$ ]] || faults+=("no entry point")
  reloc=$(awk '$1 == "Entry" && $2 == "5" { print $4 }' <<<"$dump")
  [[ -n $reloc && ! $reloc =~ ^0+$ ]] || faults+=("no base relocations (not relocatable)")
  tls=$(awk '$1 == "Entry" && $2 == "9" { print $4 }' <<<"$dump")
  [[ -z $tls || $tls =~ ^0+$ ]] || faults+=("thread-local storage")

  # objdump -h prints each section's flags on the line after its name.
  local wx
  wx=$(awk '/^ *[0-9]+ / { section = $2; next }
            section != "" && /CODE/ && !/READONLY/ { print section } { section = "" }' \
          <<<"$headers" | tr '\n' ' ')
  [[ -z $wx ]] || faults+=("writable code section ${wx% }")

  local sums stored computed
  sums=$(pe_checksum "$image") || faults+=("checksum unreadable")
  read -r stored computed <<<"$sums"
  [[ ${stored:-x} == "${computed:-y}" ]] || faults+=("checksum ${stored:-?} (want ${computed:-?})")

  # Import tables: "DLL Name: X" then one "vma hint name" line per function.
  local imports
  imports=$(awk '/^[[:space:]]*DLL Name:/ { dll = $3; next }
                 dll != "" && /^[[:space:]]*$/ { dll = ""; next }
                 dll != "" && $1 ~ /^[0-9a-f]+$/ && NF >= 3 { print dll, $3 }' <<<"$dump")
  local providers="" bad="" dll count
  while read -r dll; do
    [[ -z $dll ]] && continue
    count=$(awk -v d="$dll" '$1 == d' <<<"$imports" | wc -l)
    providers+=" $dll($count)"
    [[ " $ALLOWED_PROVIDERS " == *" ${dll,,} "* ]] || bad+=" $dll"
  done < <(grep -E "^[[:space:]]*DLL Name:" <<<"$dump" | awk '{ print $3 }')
  [[ -z $bad ]] || faults+=("imports from${bad}")
  [[ -n $providers ]] || faults+=("no imports")

  local file_bytes image_size
  file_bytes=$(stat -c %s "$image")
  image_size=$((16#$(awk '$1 == "SizeOfImage" { print $2 }' <<<"$dump")))
  if ((${#faults[@]} > 0)); then
    local joined
    joined=$(printf "; %s" "${faults[@]}")
    echo "check-image: FAIL: $name: ${joined:2}"
    return 1
  fi
  echo "check-image: ok: $name: PE32+ native, entry $(printf "0x%x" "$((16#$entry))")," \
       "$file_bytes-byte file, $image_size-byte image, imports${providers}"
  if ((verbose)); then
    awk '{ printf("  %-14s %s\n", $1, $2) }' <<<"$imports"
  fi
  return 0
}

status=0
for image in "$@"; do
  check_one "$image" || status=1
done
exit $status
