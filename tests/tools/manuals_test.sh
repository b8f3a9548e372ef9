#!/usr/bin/env bash
# The man pages and the bash completion say what --help says: every option and subcommand that a
# tool's --help (and each subcommand's) lists appears in the man page as `man -l` renders it, and
# the completion offers it in bash; option values complete to files or to the listed words.
# Usage: manuals_test.sh BUILD_DIR   (the tools there, their pages and scripts in BUILD_DIR/manuals)
set -uo pipefail
build=$1
failures=0
fail() { echo "$*" >&2; failures=$((failures + 1)); }

# The option names ("-q", "--quiet") and positional names a --help text lists.
help_options() { grep -oE '^  -[^ ]+' | tr -d ' ' | tr ',' '\n'; }
help_subcommands() { sed -n '/^Subcommands:/,/^$/p' | grep -oE '^  [a-z]+' | tr -d ' '; }

# COMPREPLY for the command line "$@" (the last word is the one being completed), one a line.
# Its output is searched as a whole (offers), never piped into `grep -q`: grep would stop at the
# first match and, with pipefail, the rest of the lines written into the closed pipe would fail
# the pipeline at random.
complete_line() {
  local spec function
  spec=$(complete -p "$1") || return 1
  function=${spec#*-F }
  function=${function%% *}
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  "$function"
  printf '%s\n' "${COMPREPLY[@]}"
}

# Whether the completion of the command line "${@:2}" offers the word $1.
offers() {
  local word=$1
  shift
  grep -qxF -- "$word" <<<"$(complete_line "$@")"
}

for tool in smbios-boot smbios-image; do
  page=$build/manuals/man1/$tool.1
  rendered=$(MANWIDTH=200 man -l "$page" 2>&1) || fail "$tool: man -l $page failed: $rendered"
  grep -q "^NAME" <<<"$rendered" || fail "$tool: man -l shows no NAME section"
  # shellcheck source=/dev/null
  source "$build/manuals/bash-completion/$tool" || fail "$tool: the completion does not load"

  subcommands=$("$build/$tool" --help | help_subcommands)
  for command in "" $subcommands; do
    # shellcheck disable=SC2086
    helptext=$("$build/$tool" $command --help)
    options=$(help_options <<<"$helptext")
    [[ -n $options ]] || fail "$tool $command: --help lists no option"
    # shellcheck disable=SC2086
    offered=$(complete_line "$tool" $command -)
    for option in $options; do
      grep -qE -- "(^|[ ,])$option([ ,]|$)" <<<"$rendered" ||
        fail "$tool $command: $option is in --help but not in the man page"
      grep -qxF -- "$option" <<<"$offered" ||
        fail "$tool $command: $option is in --help but the completion does not offer it"
    done
  done
  for command in $subcommands; do
    grep -qE "^   $command " <<<"$rendered" || fail "$tool: subcommand $command is not in the man page"
    offers "$command" "$tool" "" ||
      fail "$tool: the completion does not offer the subcommand $command"
  done
done

# Values: a FILE completes to files, --type to dmidecode's keywords, a number to nothing.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/smbios-complete-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
touch "$scratch/board.yaml"
cd "$scratch" || exit 1
offers board.yaml smbios-boot --dump-bin b || fail "--dump-bin does not complete a file"
offers board.yaml smbios-boot b || fail "PLATFORM does not complete a file"
offers board.yaml smbios-boot -q b || fail "a flag stops the completion after it"
offers --type smbios-image show x.bin --json - || fail "a flag stops the completion of options"
offers memory smbios-image show x.bin -t mem || fail "-t does not complete keywords"
[[ -z $(complete_line smbios-image show x.bin --handle "") ]] || fail "--handle completes something"

echo "man pages and completion checked against --help, $failures failed"
[[ $failures -eq 0 ]]
