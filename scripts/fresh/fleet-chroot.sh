#!/usr/bin/env bash
# The chroot program of the fleet proof's Ansible connection (ansible_chroot_exe):
#   fleet-chroot.sh ROOT PROGRAM [ARG...]
# Runs PROGRAM as root in the throwaway system ROOT as every command of the fresh-system
# checks runs: in a PID and mount namespace of its own with its own /proc and devices, so
# that needrestart in each system sees that system's processes only, never the host's nor
# another system's. Each system has a package cache of its own (ROOT.archives, beside it),
# so that apt in several systems at once never waits for another one's lock.
set -euo pipefail
source "$(dirname "$(readlink -f "$0")")/common.sh"
[[ $# -ge 2 ]] || die "usage: fleet-chroot.sh ROOT PROGRAM [ARG...]"
cache=${ORLAVEX_FRESH_CACHE:?fleet-chroot.sh: ORLAVEX_FRESH_CACHE is not set}
root=$(readlink -f "$1")
shift
[[ $(dirname "$root") == "$(readlink -f "$cache")" && -d $root.archives ]] ||
  die "fleet-chroot.sh: $root is not a fleet system of $cache"
cache=$(dirname "$root")
in_system_timeout=${ORLAVEX_FLEET_COMMAND_TIMEOUT:-2400} as_root "$root" "$(basename "$root")" "$@"
