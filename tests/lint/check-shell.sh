#!/usr/bin/env bash
# Every shell script of the tree passes `shellcheck -x -S warning` on its own, run from the
# top of the tree (-x: what a script sources is read for what it defines): the scripts by name
# (*.sh), and every other file whose first line starts a POSIX shell or bash (the
# stand-in programs, the maintainer scripts of the test packages, .ci/run). Files that
# are only sourced name their shell with a `# shellcheck shell=bash` line.
# Usage: check-shell.sh SOURCE_DIR
set -euo pipefail
src=${1:?usage: check-shell.sh SOURCE_DIR}
cd "$src"
command -v shellcheck >/dev/null || { echo "shellcheck is not installed (scripts/setup.sh installs it)" >&2; exit 1; }

scripts=()
while IFS= read -r -d '' f; do
  f=${f#./}
  if [[ $f == *.sh ]] || head -n 1 "$f" 2>/dev/null | grep -Eq '^#!(/usr)?/bin/(env )?(ba)?sh( |$)'; then
    scripts+=("$f")
  fi
done < <(find . \( -path ./build -o -path ./.git -o -path './obj-*' -o -path ./debian/orlavex \) -prune \
           -o -type f -print0 | sort -z)

# The list must hold what it is meant to: a pattern that lost the scripts would pass.
for must in scripts/run.sh scripts/fresh/common.sh .ci/run debian/orlavex.postrm tests/e2e/fixtures/bin/apt; do
  [[ " ${scripts[*]} " == *" $must "* ]] || { echo "not among the scripts checked: $must" >&2; exit 1; }
done

# One at a time, as someone checking one script would: given together, shellcheck finds what
# a script sources among the other files given, which hides what -x alone would not.
echo "shellcheck -x -S warning on ${#scripts[@]} scripts, one at a time"
status=0
for f in "${scripts[@]}"; do shellcheck -x -S warning "$f" || status=1; done
exit "$status"
