#!/usr/bin/env bash
# Builds the release package twice with scripts/build-package.sh, from two copies of the
# same commit at two paths of different length, one after the other, under a different
# time zone, locale and umask, and requires the two .deb files (and their debug symbol
# packages) to be byte for byte the same; on a difference diffoscope shows where. Then
# check-package.sh checks the package, and a third one built with a maintainer of its own.
# Usage: check-release.sh SOURCE_DIR WORK_DIR CONFIGURED_PAGE [-DNAME=VALUE ...]
#   The -D settings are handed to both builds; CONFIGURED_PAGE must have been configured
#   with the same ones.
set -uo pipefail

src=$1
work=$2
page=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)

die() { echo "FAIL: $*"; exit 1; }
for tool in git tar cmp diffoscope dpkg-parsechangelog; do
  command -v "$tool" >/dev/null || die "$tool is not installed (scripts/setup.sh)"
done

version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version) || die "no version in debian/changelog"
project=$(grep -oP '^project\(orlavex VERSION \K[0-9.]+' "$src/CMakeLists.txt")
[[ $version == "$project" ]] || die "debian/changelog gives version $version, CMakeLists.txt $project"

# The commit, with what is changed but not yet committed in tracked files: git stash
# create makes that commit without touching the tree, the index or any ref.
rev=$(git -C "$src" -c user.name=orlavex-check -c user.email=check@orlavex.invalid stash create 2>/dev/null) || rev=""
[[ -n $rev ]] || rev=$(git -C "$src" rev-parse HEAD) || die "$src is not a git checkout"
echo "== building $(git -C "$src" rev-parse --short "$rev") twice"

rm -rf "$work" && mkdir -p "$work" || die "cannot make $work"
first=$work/a/orlavex
second=$work/second-copy/at/a/longer/path/orlavex
for copy in "$first" "$second"; do
  mkdir -p "$copy" && git -C "$src" archive "$rev" | tar -C "$copy" -xf - ||
    die "could not export $rev into $copy"
done

start=$SECONDS
(umask 022 && TZ=UTC LC_ALL=C.UTF-8 bash "$first/scripts/build-package.sh" "$work/out-a" "$@") ||
  die "the first package build failed"
echo "   first build: $((SECONDS - start)) s"
# Whole seconds apart at the least, so that any time stamp taken during a build differs.
sleep 2
start=$SECONDS
(umask 002 && TZ=Pacific/Kiritimati LC_ALL=C bash "$second/scripts/build-package.sh" "$work/out-b" "$@") ||
  die "the second package build failed"
echo "   second build: $((SECONDS - start)) s"

failures=0
for a in "$work"/out-a/*.deb; do
  b=$work/out-b/$(basename "$a")
  if [[ ! -f $b ]]; then
    echo "FAIL: the second build made no $(basename "$a")"
    failures=$((failures + 1))
  elif cmp -s "$a" "$b"; then
    echo "   identical: $(basename "$a") ($(sha256sum <"$a" | cut -c1-16)...)"
  else
    echo "FAIL: $(basename "$a") differs between the two builds; diffoscope:"
    diffoscope --no-progress --text - "$a" "$b" 2>&1 | head -n 150
    failures=$((failures + 1))
  fi
done
[[ $(ls "$work"/out-a/*.deb | wc -l) -eq $(ls "$work"/out-b/*.deb | wc -l) ]] ||
  { echo "FAIL: the two builds made different sets of packages"; failures=$((failures + 1)); }

debs=("$work"/out-a/orlavex_"$version"_*.deb)
bash "$here/check-package.sh" "${debs[0]}" "$version" "$page" || failures=$((failures + 1))

# Beside the package, what Debian's tools read: the .changes names it with its digest, and
# the .buildinfo says what built it.
changes=("$work"/out-a/orlavex_"$version"_*.changes)
buildinfo=("$work"/out-a/orlavex_"$version"_*.buildinfo)
if [[ -f ${changes[0]} && -f ${buildinfo[0]} ]]; then
  digest=$(sha256sum "${debs[0]}" | cut -d' ' -f1)
  grep -qE "^ $digest [0-9]+ $(basename "${debs[0]}")\$" "${changes[0]}" ||
    { echo "FAIL: $(basename "${changes[0]}") does not list $(basename "${debs[0]}") with its SHA-256"; failures=$((failures + 1)); }
else
  echo "FAIL: no .changes and .buildinfo beside the package"
  failures=$((failures + 1))
fi

# A maintainer of one's own goes into the control file and the changelog, and then lintian
# has nothing at all to report.
maintainer="Release Tester <release-tester@example.org>"
echo "== built with -DORLAVEX_PACKAGE_MAINTAINER='$maintainer'"
if bash "$first/scripts/build-package.sh" "$work/out-m" "$@" "-DORLAVEX_PACKAGE_MAINTAINER=$maintainer"; then
  debs=("$work"/out-m/orlavex_"$version"_*.deb)
  bash "$here/check-package.sh" "${debs[0]}" "$version" "$page" "$maintainer" || failures=$((failures + 1))
  author=$(dpkg-deb --fsys-tarfile "${debs[0]}" | tar -xOf - ./usr/share/doc/orlavex/changelog.gz | gzip -dc | grep -m1 '^ -- ')
  [[ $author == " -- $maintainer  "* ]] ||
    { echo "FAIL: the changelog entry's author line is '$author'"; failures=$((failures + 1)); }
else
  echo "FAIL: the build with a maintainer failed"
  failures=$((failures + 1))
fi

[[ $failures -eq 0 ]] && echo "release: the package is reproducible and passes its checks"
exit $((failures > 0))
