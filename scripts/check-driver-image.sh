#!/usr/bin/env bash
# Checks the driver image with binutils: PE32+ boot-service driver headers, no imports, base
# relocations, the entry point at DriverEntry, only the expected sections; and that no object
# of the image carries static constructors or thread-local storage.
# Usage: check-driver-image.sh IMAGE IMAGE_BUILD_DIR
set -euo pipefail
image=$1
objects_dir=$2
fail() { echo "driver image: $*" >&2; exit 1; }

headers=$(objdump -p "$image")
field() { awk -v name="$1" '$1 == name {print $2; exit}' <<<"$headers"; }
[ "$(field Magic)" = 020b ] || fail "Magic is $(field Magic), not 020b (PE32+)"
[ "$(field Subsystem)" = 0000000b ] || fail "Subsystem is $(field Subsystem), not 0000000b"
[ "$(field SectionAlignment)" = 00001000 ] || fail "SectionAlignment is $(field SectionAlignment)"
[ "$(field FileAlignment)" = 00000200 ] || fail "FileAlignment is $(field FileAlignment)"
directory() { awk -v slot="$1" '$1 == "Entry" && $2 == slot {print $4; exit}' <<<"$headers"; }
[ "$(directory 1)" = 00000000 ] || fail "the import directory is not empty"
[ "$(directory 9)" = 00000000 ] || fail "the TLS directory is not empty"
[ "$(directory 5)" != 00000000 ] || fail "there are no base relocations"

base=$((16#$(field ImageBase)))
entry=$((16#$(field AddressOfEntryPoint)))
entry_label=$(printf '%016x <DriverEntry>:' $((base + entry)))
disassembly=$(objdump -d "$image")
grep -q -F "$entry_label" <<<"$disassembly" || fail "the entry point is not DriverEntry"

sections=$(objdump -h "$image" | awk '$1 ~ /^[0-9]+$/ {print $2}' | tr '\n' ' ')
[ "$sections" = ".text .rdata .data .reloc " ] || fail "unexpected sections: $sections"

mapfile -t objects < <(find "$objects_dir" -name '*.obj' | sort)
[ ${#objects[@]} -gt 0 ] || fail "no objects found under $objects_dir"
for object in "${objects[@]}"; do
  bad=$(objdump -h "$object" | awk '$1 ~ /^[0-9]+$/ {print $2}' |
    grep -E '^(\.ctors|\.dtors|\.init_array|\.fini_array|\.CRT\$X|\.tls)' || true)
  [ -z "$bad" ] || fail "$object has static constructor or TLS sections: $bad"
done
echo "driver image: PE32+ boot-service driver, ${#objects[@]} objects without constructors or TLS"
