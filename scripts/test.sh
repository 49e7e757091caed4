#!/usr/bin/env bash
# Builds and runs every test: the dev build (warnings as errors), then the same suite under
# AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer.
# Usage: scripts/test.sh [preset...]   (default: dev asan tsan)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

presets=("$@")
[[ ${#presets[@]} -gt 0 ]] || presets=(dev asan tsan fuzz)

jobs=$(nproc)
for preset in "${presets[@]}"; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$jobs"
done
