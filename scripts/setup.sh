#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only those missing, with
# apt-get; silent when everything is present, and apt's own output goes to a log that is
# shown only when apt fails. Run as root, or by a user with sudo where sudo exists.
# Usage: scripts/setup.sh [--build]
#   --build   only what building the release package needs (scripts/run.sh)
set -euo pipefail

# Building the release package (scripts/build-package.sh) and nothing more. Debian's
# default-version package names only, so that the same list serves every release.
build_packages=(
  build-essential g++ cmake ninja-build
  libutf8proc-dev
  nettle-dev               # SHA-256 of the downloaded installers, linked in as libnettle.a
  dpkg-dev debhelper       # dpkg-buildpackage and debhelper make the package
)

# Everything else that the tests, fuzzers, benchmarks and fresh-system checks need.
test_packages=(
  pkg-config
  libgtest-dev libgmock-dev
  libvterm-dev
  libbenchmark-dev
  clang libclang-rt-dev    # the fuzz preset: libFuzzer and the sanitizer runtimes
  curl
  groff-base               # the manual page test renders it
  lintian devscripts diffoscope-minimal   # the package test: lintian, hardening-check, diffoscope
  debootstrap              # scripts/fresh-debian.sh bootstraps the fresh systems
  gpg gpg-agent            # the real-plan proof signs its stand-in Caddy repository
  ansible                  # the fleet proof runs deploy/ansible (its chroot connection is in ansible)
  ansible-lint             # the fleet proof lints deploy/ansible first (production profile)
  shellcheck               # every shell script of the tree is checked by it (tests/lint)
  tmux                     # a terminal that re-wraps its lines on a resize, for the resize tests
)

die() { echo "setup: $*" >&2; exit 1; }

# xterm.js for the resize tests, where the release's node-xterm ships the sources of its
# headless terminal (5 and later): the tests compile it with node-typescript.
xterm_version=$(apt-cache show --no-all-versions node-xterm 2>/dev/null | sed -n 's/^Version: //p' | head -n 1)
if [[ -n "$xterm_version" ]] && dpkg --compare-versions "$xterm_version" ge 5; then
  test_packages+=(nodejs node-xterm node-typescript)
fi

packages=("${build_packages[@]}")
case "${1:-}" in
  "") packages+=("${test_packages[@]}") ;;
  --build) ;;
  *) die "unknown argument '$1' (usage: setup.sh [--build])" ;;
esac
[[ $# -le 1 ]] || die "too many arguments (usage: setup.sh [--build])"

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

as_root=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || die "run as root to install: ${missing[*]} (sudo is not installed)"
  as_root=(sudo)
fi
echo "setup: installing ${missing[*]}" >&2
log=$(mktemp "${TMPDIR:-/tmp}/orlavex-setup.XXXXXX")
trap 'rm -f "$log"' EXIT
# Everything apt and debconf print goes to the log, "Extracting templates" included.
apt_get() {
  if ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q "$@" </dev/null >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    die "'apt-get $*' failed"
  fi
}
apt_get update
apt_get install -y --no-install-recommends "${missing[@]}"
