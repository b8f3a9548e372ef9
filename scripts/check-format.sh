#!/usr/bin/env bash
# Fails when a tracked or new C++ file is not formatted as `make format` would format it.
set -euo pipefail
cd "$(dirname "$0")/.."
files=$( (git ls-files -- '*.cpp' '*.h'; git ls-files --others --exclude-standard -- '*.cpp' '*.h') | sort -u)
[ -z "$files" ] && exit 0
printf '%s\n' $files | xargs clang-format --dry-run -Werror
