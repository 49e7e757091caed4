#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only those missing.
# Quiet when everything is present.
set -euo pipefail

packages=(
  # What building the release package needs (scripts/build-package.sh):
  build-essential g++ cmake ninja-build
  libutf8proc-dev
  nettle-dev       # SHA-256 of the downloaded installers, linked in as libnettle.a
  dpkg-dev debhelper
  # What the tests need beyond that:
  pkg-config
  libgtest-dev libgmock-dev
  libvterm-dev
  libbenchmark-dev
  clang libclang-rt-14-dev
  curl
  groff-base       # the manual page test renders it
  lintian devscripts diffoscope-minimal   # the package test: lintian, hardening-check, diffoscope
  debootstrap      # scripts/fresh-debian.sh
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "setup: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo_cmd=(sudo)
fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
