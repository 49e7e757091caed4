#!/usr/bin/env bash
# Builds the tool's Debian package, installs it with apt and runs the installed
# /usr/sbin/orlavex. WARNING: the tool provisions the machine it runs on (packages, time
# zone, login shell, installers). Run it only on the server you mean to set up, as root.
#
# Like an administrator's install: only what building needs is installed
# (`scripts/setup.sh --build`), and whatever of that had to be installed is marked as
# automatically installed, so that the plan's last step, `apt autoremove -y`, removes it
# again. apt brings in the package's Recommends (needrestart, gpg), which the plan uses.
# Nothing but the tool's own screen is shown unless something fails; the build log stays
# in build/package/build.log.
#
# Usage: bash scripts/run.sh [-DNAME=VALUE ...]
#   The -D arguments are settings of the release build, handed to
#   scripts/build-package.sh: the four endpoints, the three installer digests, the
#   package maintainer (for instance -DORLAVEX_BUN_INSTALLER_SHA256=<digest> after
#   reviewing a newer Bun installer). The exit status is the tool's.
set -euo pipefail
cd "$(dirname "$0")/.."

die() { echo "run: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || die "run it as root: it installs packages and the tool provisions this machine (sudo bash scripts/run.sh, where sudo exists)"

manual_before=$(apt-mark showmanual | sort)
bash scripts/setup.sh --build
# What the setup just installed (or turned from automatic to manual by naming it).
mapfile -t installed < <(comm -13 <(printf '%s\n' "$manual_before") <(apt-mark showmanual | sort))

echo "run: building the Debian package" >&2
# Quiet: the package's path that build-package.sh prints is not for the administrator.
bash scripts/build-package.sh build/package "$@" >/dev/null
debs=(build/package/orlavex_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || die "expected one build/package/orlavex_*.deb"

log=$(mktemp "${TMPDIR:-/tmp}/orlavex-run.XXXXXX")
trap 'rm -f "$log"' EXIT
quiet() {
  if ! env DEBIAN_FRONTEND=noninteractive "$@" </dev/null >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    die "'$*' failed"
  fi
}
echo "run: installing $(basename "${debs[0]}")" >&2
# --reinstall: a rebuilt package of the same version replaces the installed one.
quiet apt-get install -y -q --reinstall "$PWD/${debs[0]}"
if [[ ${#installed[@]} -gt 0 ]]; then
  quiet apt-mark auto "${installed[@]}"
fi

rm -f "$log"
trap - EXIT
exec /usr/sbin/orlavex
