#!/usr/bin/env bash
# Builds the release binary and runs it. WARNING: the tool provisions the machine it runs
# on (packages, time zone, login shell, installers). Run it only on the server you mean to set up.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target orlavex
exec build/release/orlavex
