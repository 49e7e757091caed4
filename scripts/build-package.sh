#!/usr/bin/env bash
# Builds the release Debian package, quietly: the whole build log goes to OUTDIR/build.log,
# and only a failure prints its last 40 lines. Leaves exactly one
# OUTDIR/orlavex_<version>_<arch>.deb. The -D arguments are CMake cache settings of the
# release build (the four endpoints, the three installer digests, the package maintainer);
# every build starts from a fresh cache, so a setting given once never lingers into the
# next build. Needs only what `scripts/setup.sh --build` installs.
# Usage: scripts/build-package.sh OUTDIR [-DNAME=VALUE ...]
set -euo pipefail

die() { echo "build-package: $*" >&2; exit 1; }
[[ $# -ge 1 && -n $1 && $1 != -* ]] || die "usage: build-package.sh OUTDIR [-DNAME=VALUE ...]"
out=$1
shift
for setting in "$@"; do
  [[ $setting =~ ^-D[A-Za-z_][A-Za-z0-9_]*(:[A-Z]+)?= ]] || die "not a -DNAME=VALUE setting: '$setting'"
done

cd "$(dirname "$0")/.."
mkdir -p "$out"
out=$(cd "$out" && pwd)
tree=$out/tree
log=$out/build.log
rm -f "$out"/orlavex_*.deb "$out"/orlavex-dbgsym_*.deb

# nproc follows the CPU affinity the caller was given.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
build() {
  cmake --preset release --fresh -B "$tree" \
    -DORLAVEX_BUILD_TESTS=OFF -DORLAVEX_BUILD_BENCHMARKS=OFF -DORLAVEX_BUILD_FUZZERS=OFF "$@" &&
    cmake --build "$tree" -j "$jobs" --target package
}
if ! build "$@" </dev/null >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  die "the package did not build (whole log: $log)"
fi

debs=("$tree"/orlavex_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || die "expected one orlavex_*.deb in $tree, found: ${debs[*]}"
mv "${debs[0]}" "$out/"
