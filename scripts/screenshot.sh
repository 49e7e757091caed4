#!/usr/bin/env bash
# Regenerates the pictures of the tool's screen in docs/ from what the real program
# writes: builds the screenshot program (dev preset), which runs the test variant of the
# tool (orlavex_e2e) in an 80x24 pseudo-terminal against the stand-in programs of the
# end-to-end tests, reads its output back through their terminal emulator (libvterm) and
# writes the final screen as SVG. Nothing of the server's runs and nothing on this machine
# changes but the two files:
#   docs/screen-success.svg   a complete run
#   docs/screen-failure.svg   "apt update -y" fails with status 1: step 5 gets the cross
# The same program and stand-ins give the same bytes, so a changed picture in a diff is a
# changed screen. Not run as root, the tool runs as root of a user namespace of its own
# (unshare --user --map-root-user), as in scripts/preview.sh.
#
# Usage: bash scripts/screenshot.sh
set -euo pipefail
cd "$(dirname "$0")/.."

die() { echo "screenshot: $*" >&2; exit 1; }
[[ $# -eq 0 ]] || die "takes no arguments (usage: bash scripts/screenshot.sh)"

bash scripts/setup.sh
log=$(mktemp "${TMPDIR:-/tmp}/orlavex-screenshot-XXXXXX")
trap 'rm -f "$log"' EXIT
if ! { cmake --preset dev && cmake --build --preset dev --target screenshot; } >"$log" 2>&1; then
  cat "$log" >&2
  die "could not build the screenshot program (cmake --build --preset dev --target screenshot)"
fi

run=(build/dev/tests/shots/screenshot)
if [[ $(id -u) -ne 0 ]]; then
  unshare --user --map-root-user true 2>/dev/null ||
    die "this system does not let an unprivileged user make a user namespace (unshare --user); run it with sudo instead"
  run=(unshare --user --map-root-user "${run[@]}")
fi

mkdir -p docs
"${run[@]}" --out docs/screen-success.svg
"${run[@]}" --fail "apt update -y" --out docs/screen-failure.svg
