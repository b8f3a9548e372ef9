#!/usr/bin/env bash
# Builds the driver as firmware would and checks that it references no symbol besides the
# byte routines a compiler may emit on its own.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset freestanding >/dev/null
cmake --build --preset freestanding -j "${JOBS:-$(nproc)}" >/dev/null
lib=build-freestanding/driver/libsmbios_driver.a
# Symbols the library's own objects define satisfy each other; what remains must come from
# outside.
defined=$(nm --defined-only --format=posix "$lib" | awk 'NF >= 2 && $1 !~ /:$/ {print $1}' | sort -u)
undefined=$(nm -u --format=posix "$lib" | awk 'NF >= 2 && $1 !~ /:$/ {print $1}' | sort -u |
  comm -23 - <(printf '%s\n' "$defined"))
allowed='^(memcpy|memmove|memset|memcmp)$'
bad=$(printf '%s\n' "$undefined" | grep -v -E "$allowed" | grep -v '^$' || true)
if [ -n "$bad" ]; then
  echo "the freestanding driver references symbols it is not given:" >&2
  printf '  %s\n' $bad >&2
  exit 1
fi
echo "freestanding driver: no foreign symbols"
