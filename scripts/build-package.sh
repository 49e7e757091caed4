#!/usr/bin/env bash
# Builds the release Debian package with dpkg-buildpackage (debian/, debhelper) and leaves
# OUTDIR/orlavex_<version>_<arch>.deb, with its debug symbols package beside it. The build
# runs in a copy of this source tree under OUTDIR, so the tree itself stays untouched and
# nothing is written beside it. Quiet: the whole log goes to OUTDIR/build.log, and on a
# failure its last 40 lines are printed.
#
# The settings are the release build's CMake cache settings:
#   ORLAVEX_CADDY_REPO_ENDPOINT, ORLAVEX_OHMYZSH_INSTALLER_ENDPOINT,
#   ORLAVEX_DENO_INSTALLER_ENDPOINT, ORLAVEX_BUN_INSTALLER_ENDPOINT,
#   ORLAVEX_OHMYZSH_INSTALLER_SHA256, ORLAVEX_DENO_INSTALLER_SHA256,
#   ORLAVEX_BUN_INSTALLER_SHA256   compiled into the binary and shown in its manual page;
#   ORLAVEX_PACKAGE_MAINTAINER     "Name <address>", the package's Maintainer field and the
#                                  author of its changelog entry.
# Those not given keep their defaults (CMakeLists.txt, debian/control).
#
# Usage: bash scripts/build-package.sh OUTDIR [-DNAME=VALUE ...]
set -euo pipefail

die() { echo "build-package: $*" >&2; exit 1; }

[[ $# -ge 1 && $1 != -* ]] || die "usage: build-package.sh OUTDIR [-DNAME=VALUE ...]"
outdir=$1
shift
src=$(cd "$(dirname "$0")/.." && pwd -P)

cmake_settings=(ORLAVEX_CADDY_REPO_ENDPOINT ORLAVEX_OHMYZSH_INSTALLER_ENDPOINT
                ORLAVEX_DENO_INSTALLER_ENDPOINT ORLAVEX_BUN_INSTALLER_ENDPOINT
                ORLAVEX_OHMYZSH_INSTALLER_SHA256 ORLAVEX_DENO_INSTALLER_SHA256
                ORLAVEX_BUN_INSTALLER_SHA256)
declare -A given=()
maintainer=""
for arg in "$@"; do
  [[ $arg =~ ^-D([A-Z0-9_]+)(:STRING)?=(.*)$ ]] || die "not a -DNAME=VALUE setting: '$arg'"
  name=${BASH_REMATCH[1]}
  value=${BASH_REMATCH[3]}
  # The values end up in C string literals, a CMake cache file and a control file: refuse
  # what would change their meaning there instead of quoting it three ways.
  [[ $value != *[$'\n\r"\\$;`']* ]] ||
    die "$name: the value may not hold a line break, \", \\, \$, ; or \`: '$value'"
  if [[ $name == ORLAVEX_PACKAGE_MAINTAINER ]]; then
    form='^[^<>@]+ <[^<>@ ]+@[^<>@ ]+>$'
    [[ $value =~ $form ]] ||
      die "ORLAVEX_PACKAGE_MAINTAINER must be 'Name <user@host>', not '$value'"
    maintainer=$value
  elif [[ " ${cmake_settings[*]} " == *" $name "* ]]; then
    given[$name]=$value
  else
    die "unknown setting '$name' (known: ${cmake_settings[*]} ORLAVEX_PACKAGE_MAINTAINER)"
  fi
done

for tool in dpkg-buildpackage dpkg-parsechangelog dh; do
  command -v "$tool" >/dev/null || die "'$tool' is missing (bash scripts/setup.sh --build installs it)"
done

mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd -P)
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version) ||
  die "could not read the version from $src/debian/changelog"
work=$outdir/package-build
tree=$work/orlavex-$version
log=$outdir/build.log
rm -rf "$work" "$outdir"/orlavex_*.deb "$outdir"/orlavex-dbgsym_*.deb
mkdir -p "$tree"
: >"$log"

# The files of the source: those git knows of (tracked or new, not ignored) in a checkout,
# everything but build trees otherwise.
# A copy of the tree without .git may lie inside another checkout: only a checkout whose top
# is this tree says what belongs to it.
if [[ $(git -C "$src" rev-parse --show-toplevel 2>/dev/null) == "$src" ]]; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
     while IFS= read -r -d '' f; do [[ -e $f || -L $f ]] && printf '%s\0' "$f"; done |
     tar --null -T - -cf - | tar -C "$tree" -xf -) || die "could not copy the source tree into $tree"
else
  # OUTDIR itself may lie inside the tree: the copy must not take itself along.
  inside=()
  [[ $outdir == "$src"/* ]] && inside=(--exclude="./${outdir#"$src"/}")
  tar -C "$src" --exclude=./build --exclude='./obj-*' --exclude=./.git "${inside[@]}" -cf - . |
    tar -C "$tree" -xf - || die "could not copy the source tree into $tree"
fi

settings=$work/release-settings.cmake
: >"$settings"
for name in "${!given[@]}"; do
  printf 'set(%s "%s" CACHE STRING "" FORCE)\n' "$name" "${given[$name]}" >>"$settings"
done

if [[ -n $maintainer ]]; then
  export ORLAVEX_MAINTAINER=$maintainer
  perl -pi -e 's/^Maintainer: .*/Maintainer: $ENV{ORLAVEX_MAINTAINER}/' "$tree/debian/control"
  # Only the newest entry's author line: it is this build's.
  perl -pi -e 's/^ -- .*?(  \S.*)$/ -- $ENV{ORLAVEX_MAINTAINER}$1/ if !$done && /^ -- / && ++$done' \
    "$tree/debian/changelog"
fi

jobs=$(nproc)
((jobs <= 8)) || jobs=8
if ! (cd "$tree" && ORLAVEX_RELEASE_SETTINGS=$settings \
        dpkg-buildpackage -b -uc -us -J"$jobs") >>"$log" 2>&1; then
  tail -n 40 "$log" >&2
  die "dpkg-buildpackage failed (the whole log: $log)"
fi

debs=("$work"/orlavex_"$version"_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || die "expected one orlavex_${version}_*.deb in $work"
mv "${debs[0]}" "$outdir/"
for dbg in "$work"/orlavex-dbgsym_"$version"_*.deb; do
  [[ -f $dbg ]] && mv "$dbg" "$outdir/"
done
rm -rf "$work"
echo "$outdir/$(basename "${debs[0]}")"
