#!/usr/bin/env bash
# The installed tools run from their install prefix: `cmake --install` into a fresh prefix, then
# the tools there report their version and boot the installed example with the installed
# driver image (not the source tree's); their man pages and bash completion are installed.
# Usage: installed_tools_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/smbios-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for tool in smbios-boot smbios-image; do
  # Outputs are searched whole (<<<), not piped into grep -q: under pipefail a writer still
  # writing when grep has stopped at its match would fail the test at random.
  grep -q "^$tool [0-9]" <<<"$("$prefix/bin/$tool" --version)" || { echo "$tool --version failed" >&2; exit 1; }
done
test -f "$prefix/share/doc/smbios-driver/platform-description.md"
# The man pages open with man -l, and the completion loads in bash and completes the tool.
for tool in smbios-boot smbios-image; do
  grep -q "^NAME" <<<"$(man -l "$prefix/share/man/man1/$tool.1")" || { echo "$tool.1 does not open" >&2; exit 1; }
  bash -c "source '$prefix/share/bash-completion/completions/$tool' && complete -p $tool" >/dev/null \
    || { echo "the completion of $tool does not load" >&2; exit 1; }
done
cd "$prefix"
report=$("$prefix/bin/smbios-boot" --no-dmidecode)
grep -qF "($prefix/share/smbios-driver/examples/platform.yaml)" <<<"$report" \
  || { echo "the installed smbios-boot did not boot the installed example:" >&2; head -3 <<<"$report" >&2; exit 1; }
grep -qF "driver: $prefix/share/smbios-driver/smbios-driver.efi" <<<"$report" \
  || { echo "the installed smbios-boot did not dispatch the installed image:" >&2; grep driver: <<<"$report" >&2; exit 1; }
# A board of today's modules boots the installed image built to decode them, with its modules.
report=$("$prefix/bin/smbios-boot" "$prefix/share/smbios-driver/examples/ddr5.yaml" --no-dmidecode --werror)
grep -qF "driver: $prefix/share/smbios-driver/smbios-driver-ddr4-ddr5.efi" <<<"$report" \
  || { echo "the installed smbios-boot did not dispatch the installed DDR4/DDR5 image:" >&2; grep driver: <<<"$report" >&2; exit 1; }
grep -qF 'Manufacturer: "Team Group"' <<<"$report" \
  || { echo "the installed DDR5 example's modules were not decoded" >&2; exit 1; }
"$prefix/bin/smbios-image" build "$prefix/share/smbios-driver/examples/platform.yaml" \
  -o "$prefix/table.bin" >/dev/null
"$prefix/bin/smbios-image" show "$prefix/table.bin" | grep -q "no problems found"
echo "installed tools run from $prefix"
