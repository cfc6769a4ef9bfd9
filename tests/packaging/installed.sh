#!/usr/bin/env bash
# What an installation gives a user: every program answers --version with the one version of the
# build, `cmake --install` puts the programs, the manual pages and the bash completions under the
# prefix, the pages render without a warning and have their sections, and each completion loads
# and completes.
#   installed.sh <build folder> <version> <program>...
set -euo pipefail
build=$1
version=$2
shift 2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
for program in "$@"; do
  binary=$prefix/bin/$program
  [ -x "$binary" ] || fail "$binary is not installed"
  out=$("$binary" --version) || fail "$program --version exits with $?"
  [ "$out" = "$program (vq) $version" ] || fail "$program --version says \"$out\""

  page=$prefix/share/man/man1/$program.1
  [ -f "$page" ] || fail "$page is not installed"
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l $page failed"
  [ -z "$warnings" ] || fail "man -l $page warns: $warnings"
  text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
  for section in NAME SYNOPSIS DESCRIPTION FILES "EXIT STATUS" EXAMPLES; do
    grep -q "^$section" <<<"$text" || fail "$page has no section $section"
  done
  grep -q "vq $version" <<<"$text" || fail "$page does not name version $version"

  completion=$prefix/share/bash-completion/completions/$program
  [ -f "$completion" ] || fail "$completion is not installed"
  # The completion of an option that begins "--v" is --version, in every program.
  got=$(bash -c 'shopt -s extglob; source "$1"; f=$(complete -p "$2" | sed "s/.*-F \([^ ]*\) .*/\1/");
                 COMP_WORDS=("$2" --v); COMP_CWORD=1; $f; echo "${COMPREPLY[*]}"' _ "$completion" "$program")
  [ "$got" = "--version" ] || fail "$program: completing --v gives \"$got\""
done
echo "installed programs, pages and completions: $* (version $version)"
