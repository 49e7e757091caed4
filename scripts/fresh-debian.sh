#!/usr/bin/env bash
# Fresh Debian 12 (bookworm) and Debian 13 (trixie) systems, bootstrapped with debootstrap
# (default variant) and cached; every check works on a throwaway copy (scripts/fresh/):
#   package    the release package built here, installed there with apt: binary, manual
#              page, shared libraries, the refusal of an unprivileged user, and a run by
#              root in a pseudo-terminal against the end-to-end tests' stand-in programs;
#   real-plan  the README's run command on the fresh system: run.sh builds, installs and
#              runs the tool as root, which carries out the REAL plan against the Debian
#              mirror and a loopback web server standing in for the Caddy repository and
#              the three installers; the system's files are checked afterwards. Debian 12
#              lacks eza and ends at step 4. On Debian 13 a changed Deno installer first
#              stops run.sh at its pin check with nothing changed, and its review with
#              --accept records the new pin; then step 3 upgrades packages (a changed
#              configuration file, a critical debconf question) while another process
#              holds dpkg's locks, a refused Caddy index fails the first run at step 5, the
#              same command again goes on from there and completes, a third run does
#              nothing; no package of the build is left;
#   screens    the resize tests, built there by the README's setup and run against every
#              emulator the release has: Debian 13 adds libvterm 0.3, which re-wraps its
#              lines, and xterm.js headless, from its node-xterm's sources.
#
# Needs root (debootstrap, chroot, namespaces) and the network to this machine's Debian
# mirror, taken from its apt sources. The systems are cached, untouched, under
# /var/cache/orlavex-fresh/<release> (ORLAVEX_FRESH_CACHE overrides); downloaded packages
# are kept in <release>.archives beside them, the logs and transcripts of the last run too.
#
# Usage: sudo bash scripts/fresh-debian.sh [--refresh] [--only=package|real-plan|screens] [release...]
#   --refresh   bootstrap the cached systems anew
#   --only      run only one of the two checks
#   release     bookworm, trixie (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
source scripts/fresh/common.sh
source scripts/fresh/package.sh
source scripts/fresh/real-plan.sh
source scripts/fresh/screens.sh

usage="usage: fresh-debian.sh [--refresh] [--only=package|real-plan|screens] [bookworm] [trixie]"
refresh=0
checks=(package real-plan screens)
releases=()
for arg in "$@"; do
  case $arg in
    --refresh) refresh=1 ;;
    --only=package|--only=real-plan|--only=screens) checks=("${arg#--only=}") ;;
    bookworm|trixie) releases+=("$arg") ;;
    *) die "unknown argument '$arg' ($usage)" ;;
  esac
done
[[ ${#releases[@]} -gt 0 ]] || releases=(bookworm trixie)

[[ $(id -u) -eq 0 ]] || die "must run as root: debootstrap, chroot and namespaces need it"
bash scripts/setup.sh
for tool in debootstrap chroot unshare timeout mount umount findmnt flock sha256sum cmake \
            dpkg-deb git tar perl; do
  command -v "$tool" >/dev/null || die "'$tool' is missing"
done

mirror=${ORLAVEX_FRESH_MIRROR:-$(find_mirror | head -n 1)}
[[ -n "$mirror" ]] || die "no Debian mirror for this release in /etc/apt/sources.list or /etc/apt/sources.list.d/ (set ORLAVEX_FRESH_MIRROR)"
echo "mirror: $mirror"

cache=${ORLAVEX_FRESH_CACHE:-/var/cache/orlavex-fresh}
mkdir -p "$cache"
exec 9>"$cache/lock"
flock -n 9 || die "another run holds $cache/lock"

cleanup() {
  stop_server
  remove_copies
}
trap cleanup EXIT
trap 'exit 130' INT TERM

want() { [[ " ${checks[*]} " == *" $1 "* ]]; }
want package && build_host_packages
want real-plan && { phase "the loopback web server"; start_server; phase_done; }

for release in "${releases[@]}"; do
  echo
  phase "$release: the cached system"
  bootstrap "$release"
  phase_done
  want package && check_package "$release"
  want real-plan && real_plan "$release"
  want screens && check_screens "$release"
done
echo
echo "fresh-debian: ${releases[*]}: ${checks[*]}: all checks passed in $((SECONDS - started))s"
