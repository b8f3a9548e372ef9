#!/usr/bin/env bash
# The docs match the tools: every command of a fenced block marked "```sh tested" in README.md
# and docs/*.md runs as shown, in a scratch folder that holds what a fresh clone holds after
# `make run` alone: examples/, the release tools in build-release/ and the driver image in
# build/efi/ (nothing else of build/, which `make test` fills). A command succeeds (exit status
# 0) unless its line ends with "# exits N". The blocks of one file share the folder, in order.
# Usage: docs_commands_test.sh SOURCE_DIR RELEASE_BUILD_DIR
set -uo pipefail
source_dir=$1
release_dir=$2
for tool in smbios-boot smbios-image; do
  if [[ ! -x $release_dir/$tool ]]; then
    echo "$release_dir/$tool is missing: the docs' commands run the release tools (make run)" >&2
    exit 1
  fi
done
failures=0
commands=0
for doc in "$source_dir"/README.md "$source_dir"/docs/*.md; do
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/smbios-docs-XXXXXX")
  ln -s "$release_dir" "$scratch/build-release"
  mkdir "$scratch/build"
  ln -s "$source_dir/build/efi" "$scratch/build/efi"
  ln -s "$source_dir/examples" "$scratch/examples"
  while IFS= read -r line; do
    [[ -z "${line// }" || "$line" =~ ^[[:space:]]*# ]] && continue
    expected=0
    if [[ "$line" =~ \#\ exits\ ([0-9]+)[[:space:]]*$ ]]; then expected=${BASH_REMATCH[1]}; fi
    commands=$((commands + 1))
    output=$(cd "$scratch" && bash -o pipefail -c "$line" 2>&1)
    status=$?
    if [[ $status -ne $expected ]]; then
      echo "${doc#"$source_dir"/}: exit status $status (expected $expected): $line" >&2
      head -5 <<<"$output" >&2
      failures=$((failures + 1))
    fi
  done < <(awk '/^```sh tested[[:space:]]*$/ {inside = 1; next} /^```/ {inside = 0} inside' "$doc")
  rm -rf "$scratch"
done
echo "$commands documented commands run, $failures failed"
[[ $commands -gt 0 && $failures -eq 0 ]]
