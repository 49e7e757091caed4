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

jobs=$(nproc)
for preset in "${presets[@]}"; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$jobs"
done

if [[ $fresh -eq 1 ]]; then
  if [[ $(id -u) -eq 0 ]]; then
    echo "== fresh Debian systems"
    bash scripts/fresh-debian.sh
    echo "== a fleet of fresh Debian systems through Ansible"
    bash scripts/fleet-debian.sh
  else
    echo "== fresh Debian systems: not run, they need root (sudo bash scripts/fresh-debian.sh; sudo bash scripts/fleet-debian.sh)"
  fi
fi
