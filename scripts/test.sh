#!/usr/bin/env bash
# Builds and runs every test:
#   dev      debug build, warnings as errors: unit, pseudo-terminal and end-to-end tests
#   asan     the same suite under AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan     the same suite under ThreadSanitizer
#   fuzz     each libFuzzer target for a short fixed time over its seed corpus
#   release  the self-contained binary, its Debian package and manual page
# and then, as root, on fresh Debian 12 and 13 systems (scripts/fresh-debian.sh): installs
# the release package there, and runs the real plan through scripts/run.sh; and provisions
# a fleet of fresh Debian 13 systems through Ansible (scripts/fleet-debian.sh).
#
# Each preset's build and test output goes to build/test-logs/<preset>.log; only a line per
# stage is shown, and on a failure the end of that log. The fresh-system stages show their
# checks as they go. It ends with a summary: per stage what ran, what passed, how long.
# Usage: scripts/test.sh [preset...]   (presets given: only those, without fresh systems)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

presets=("$@")
fresh=0
if [[ ${#presets[@]} -eq 0 ]]; then
  presets=(dev asan tsan fuzz release)
  fresh=1
fi

logs=build/test-logs
mkdir -p "$logs"
summary=()
started=$SECONDS

print_summary() {
  echo
  echo "== summary ($((SECONDS - started)) s in all)"
  printf '   %s\n' "${summary[@]}"
}

# The counts ctest printed at the end of a log: "tests run, passed".
ctest_counts() {
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$1" | tail -n 1) || true
  if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    echo "${BASH_REMATCH[2]} tests run, $((BASH_REMATCH[2] - BASH_REMATCH[1])) passed"
  else
    echo "no test count"
  fi
}

failed() {  # failed STAGE LOG WHAT
  echo "== $1: FAILED ($3); the end of $2:"
  # ctest's own list of failures, with the output of each, is at the end.
  tail -n 150 "$2"
  summary+=("$1: FAILED ($3), log $2")
  print_summary
  exit 1
}

jobs=$(nproc)
for preset in "${presets[@]}"; do
  log=$logs/$preset.log
  t=$SECONDS
  echo "== $preset: configure, build and test (log: $log)"
  : >"$log"
  cmake --preset "$preset" >>"$log" 2>&1 || failed "$preset" "$log" "configure"
  cmake --build --preset "$preset" -j "$jobs" >>"$log" 2>&1 || failed "$preset" "$log" "build"
  ctest --preset "$preset" -j "$jobs" >>"$log" 2>&1 || failed "$preset" "$log" "$(ctest_counts "$log")"
  summary+=("$preset: $(ctest_counts "$log"), $((SECONDS - t)) s")
  echo "   ${summary[-1]}"
done

# A fresh-system stage: its output shown as it goes and kept in its log; its count is that
# of its named checks.
fresh_stage() {  # fresh_stage LOGNAME NAME SCRIPT
  local log=$logs/$1.log name=$2 t=$SECONDS ok bad
  echo "== $name (log: $log)"
  if bash "$3" 2>&1 | tee "$log"; then
    ok=$(grep -c '^ *ok: ' "$log" || true)
    summary+=("$name: $ok checks run, $ok passed, $((SECONDS - t)) s")
  else
    ok=$(grep -c '^ *ok: ' "$log" || true)
    bad=$(grep -c '^ *FAILED: ' "$log" || true)
    summary+=("$name: FAILED: $((ok + bad)) checks run, $ok passed, $((SECONDS - t)) s, log $log")
    print_summary
    exit 1
  fi
}

if [[ $fresh -eq 1 ]]; then
  if [[ $(id -u) -eq 0 ]]; then
    fresh_stage fresh "fresh Debian systems" scripts/fresh-debian.sh
    fresh_stage fleet "a fleet of fresh Debian systems through Ansible" scripts/fleet-debian.sh
  else
    summary+=("fresh Debian systems: not run, they need root (sudo bash scripts/fresh-debian.sh; sudo bash scripts/fleet-debian.sh)")
  fi
fi
print_summary
