#!/usr/bin/env bash
# Builds the release Debian package with dpkg-buildpackage (debian/, debhelper) and leaves
# OUTDIR/orlavex_<version>_<arch>.deb, with its debug symbols package, .changes and
# .buildinfo beside it, and
# OUTDIR/orlavex.stamp: the digest of the source files and the settings it was built from
# (scripts/run.sh reuses a package whose stamp matches). The build runs in a copy of this
# source tree under OUTDIR, so the tree itself stays untouched and nothing is written
# beside it. Quiet: the whole log goes to OUTDIR/build.log, and on a failure its last 40
# lines are printed.
#
# The settings are the release build's CMake cache settings:
#   ORLAVEX_CADDY_REPO_ENDPOINT, ORLAVEX_OHMYZSH_INSTALLER_ENDPOINT,
#   ORLAVEX_DENO_INSTALLER_ENDPOINT, ORLAVEX_BUN_INSTALLER_ENDPOINT,
#   ORLAVEX_OHMYZSH_INSTALLER_SHA256, ORLAVEX_DENO_INSTALLER_SHA256,
#   ORLAVEX_BUN_INSTALLER_SHA256,
#   ORLAVEX_LOG_FILE, ORLAVEX_STATE_DIR   compiled into the binary and shown in its manual page;
#   ORLAVEX_PACKAGE_MAINTAINER     "Name <address>", the package's Maintainer field and the
#                                  author of its changelog entry.
# They come from the command line (-DNAME=VALUE), then from pins.local at the top of the
# tree (one NAME=VALUE line per setting, # comments; untracked: what this machine's
# administrator accepted with scripts/pins.sh review), then from the defaults
# (CMakeLists.txt, debian/control). The command line wins.
#
# Usage: bash scripts/build-package.sh OUTDIR [-DNAME=VALUE ...]
#        bash scripts/build-package.sh --settings [-DNAME=VALUE ...]
#          prints the settings a build would take (NAME=VALUE lines, checked, the
#          defaults left out) and builds nothing
#        bash scripts/build-package.sh --stamp OUTDIR [-DNAME=VALUE ...]
#          prints the stamp that a build into OUTDIR would leave, and builds nothing
set -euo pipefail

die() { echo "build-package: $*" >&2; exit 1; }

usage="usage: build-package.sh OUTDIR [-DNAME=VALUE ...] (or --settings [-D...], --stamp OUTDIR [-D...])"
mode=build
case ${1:-} in
  --settings) mode=settings; shift ;;
  --stamp) mode=stamp; shift ;;
esac
outdir=""
if [[ $mode != settings ]]; then
  [[ $# -ge 1 && $1 != -* ]] || die "$usage"
  outdir=$1
  shift
fi
src=$(cd "$(dirname "$0")/.." && pwd -P)
local_settings=$src/pins.local

cmake_settings=(ORLAVEX_CADDY_REPO_ENDPOINT ORLAVEX_OHMYZSH_INSTALLER_ENDPOINT
                ORLAVEX_DENO_INSTALLER_ENDPOINT ORLAVEX_BUN_INSTALLER_ENDPOINT
                ORLAVEX_OHMYZSH_INSTALLER_SHA256 ORLAVEX_DENO_INSTALLER_SHA256
                ORLAVEX_BUN_INSTALLER_SHA256 ORLAVEX_LOG_FILE ORLAVEX_STATE_DIR)
declare -A given=()
maintainer=""
# take NAME VALUE WHERE: one setting, checked; a later one of the same name wins.
take() {
  local name=$1 value=$2 where=$3 form='^[^<>@]+ <[^<>@ ]+@[^<>@ ]+>$'
  # The values end up in C string literals, a CMake cache file and a control file: refuse
  # what would change their meaning there instead of quoting it three ways.
  [[ $value != *[$'\n\r"\\$;`']* ]] ||
    die "${where}$name: the value may not hold a line break, \", \\, \$, ; or \`: '$value'"
  if [[ $name == ORLAVEX_PACKAGE_MAINTAINER ]]; then
    [[ $value =~ $form ]] ||
      die "${where}ORLAVEX_PACKAGE_MAINTAINER must be 'Name <user@host>', not '$value'"
    maintainer=$value
  elif [[ " ${cmake_settings[*]} " == *" $name "* ]]; then
    given[$name]=$value
  else
    die "${where}unknown setting '$name' (known: ${cmake_settings[*]} ORLAVEX_PACKAGE_MAINTAINER)"
  fi
}
if [[ -f $local_settings ]]; then
  n=0
  while IFS= read -r line || [[ -n $line ]]; do
    n=$((n + 1))
    [[ $line =~ ^[[:space:]]*(#.*)?$ ]] && continue
    [[ $line =~ ^([A-Z0-9_]+)=(.*)$ ]] || die "$local_settings:$n: not a NAME=VALUE line: '$line'"
    take "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" "$local_settings:$n: "
  done <"$local_settings"
fi
for arg in "$@"; do
  [[ $arg =~ ^-D([A-Z0-9_]+)(:STRING)?=(.*)$ ]] || die "not a -DNAME=VALUE setting: '$arg'"
  take "${BASH_REMATCH[1]}" "${BASH_REMATCH[3]}" ""
done

# The settings given, one NAME=VALUE line each, in a fixed order.
settings_lines() {
  local name
  for name in "${cmake_settings[@]}"; do
    [[ -z ${given[$name]+set} ]] || printf '%s=%s\n' "$name" "${given[$name]}"
  done
  [[ -z $maintainer ]] || printf 'ORLAVEX_PACKAGE_MAINTAINER=%s\n' "$maintainer"
}
if [[ $mode == settings ]]; then
  settings_lines
  exit 0
fi

# The files of the source, NUL-separated, relative to the tree's top: those git knows of
# (tracked or new, not ignored) in a checkout, everything but build trees otherwise. A
# copy of the tree without .git may lie inside another checkout: only a checkout whose
# top is this tree says what belongs to it. OUTDIR itself may lie inside the tree: the
# copy must not take itself along. pins.local holds settings, which the stamp and the
# build take as settings, not as source.
source_files() {
  if [[ $(git -C "$src" rev-parse --show-toplevel 2>/dev/null) == "$src" ]]; then
    (cd "$src" && git ls-files -z --cached --others --exclude-standard |
       while IFS= read -r -d '' f; do if [[ -e $f || -L $f ]]; then printf '%s\0' "$f"; fi; done)
  else
    local out_abs inside=()
    out_abs=$(realpath -m "$outdir")
    [[ $out_abs == "$src"/* ]] && inside=(-o -path "./${out_abs#"$src"/}")
    (cd "$src" && find . \( -path ./build -o -path './obj-*' -o -path ./.git -o -path ./pins.local \
                             "${inside[@]}" \) -prune -o \( -type f -o -type l \) -print0 |
       sed -z 's|^\./||')
  fi
}

# The stamp: one digest of every source file (path, content, executable bit, link target,
# in name order; not times or owners, which a copy changes) and of the settings taken.
source_stamp() {
  {
    echo "orlavex build stamp 1"
    (cd "$src" && source_files | LC_ALL=C sort -z |
       tar --null --no-recursion -T - --hard-dereference --format=gnu --owner=0 --group=0 \
           --numeric-owner --mtime=@0 --mode=go-w,u+rw -cf - | sha256sum | cut -d' ' -f1)
    settings_lines
  } | sha256sum | cut -d' ' -f1
}
if [[ $mode == stamp ]]; then
  source_stamp
  exit 0
fi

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
rm -rf "$work" "$outdir"/orlavex_*.deb "$outdir"/orlavex-dbgsym_*.deb "$outdir"/orlavex_*.changes \
  "$outdir"/orlavex_*.buildinfo "$outdir/orlavex.stamp"
mkdir -p "$tree"
: >"$log"

stamp=$(source_stamp) || die "could not take the digest of the source tree"
(cd "$src" && source_files | tar --null --no-recursion -T - -cf - | tar -C "$tree" -xf -) ||
  die "could not copy the source tree into $tree"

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
# The debug symbols, and what Debian's tools (dput, debsign, debrebuild) read beside a
# package: the .changes that lists the files with their digests, and the .buildinfo that
# says what built them.
for extra in "$work"/orlavex-dbgsym_"$version"_*.deb "$work"/orlavex_"$version"_*.changes \
             "$work"/orlavex_"$version"_*.buildinfo; do
  [[ -f $extra ]] && mv "$extra" "$outdir/"
done
rm -rf "$work"
echo "$stamp" >"$outdir/orlavex.stamp"
echo "$outdir/$(basename "${debs[0]}")"
