#!/usr/bin/env bash
# Builds the image project twice, into two fresh folders of different names, and checks that
# the two images are the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for dir in one second-build; do
  cmake -S efi -B "$scratch/$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/efi/uefi-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$scratch/$dir" -j 2 >/dev/null
done
for image in "$scratch"/one/smbios-driver*.efi; do
  cmp "$image" "$scratch/second-build/$(basename "$image")"
done
echo "driver image: two builds are identical ($(stat -c %s "$scratch/one/smbios-driver.efi") bytes;" \
  "$(ls "$scratch"/one/smbios-driver*.efi | wc -l) images, one per setting built)"
