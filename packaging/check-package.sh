#!/usr/bin/env bash
# Builds the Debian package from this build tree and checks what it carries: its control
# fields (Depends naming the C library alone), its files, the binary's shared-library
# needs, the manual page, and that the packaged binary starts and refuses a non-root user.
# Usage: check-package.sh CPACK CPACK_CONFIG WORK_DIR VERSION CONFIGURED_PAGE
set -uo pipefail

cpack=$1
config=$2
work=$3
version=$4
page=$5
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for tool in dpkg-deb dpkg-shlibdeps readelf nm ldd; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/setup.sh)"; exit 1; }
done

rm -rf "$work" && mkdir -p "$work" || exit 1
if ! "$cpack" --config "$config" -B "$work" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack could not build the package"
  exit 1
fi
debs=("$work"/orlavex_*.deb)
[[ ${#debs[@]} -eq 1 && -f "${debs[0]}" ]] || { echo "FAIL: expected one orlavex_*.deb in $work"; exit 1; }
deb=${debs[0]}
echo "== dpkg-deb --info $(basename "$deb")"
dpkg-deb --info "$deb"

field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == orlavex ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)', the project is $version"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture is '$(field Architecture)'"
[[ $(field Section) == admin ]] || fail "Section is '$(field Section)'"
[[ -n $(field Maintainer) ]] || fail "no Maintainer"
description=$(field Description)
[[ $(printf '%s\n' "$description" | wc -l) -ge 2 ]] || fail "Description has no long text: $description"

# Every alternative of every dependency, without its version and architecture qualifier.
depends=$(field Depends)
[[ -n "$depends" ]] || fail "no Depends line: dpkg-shlibdeps computed nothing"
mapfile -t needs < <(printf '%s\n' "$depends" | tr ',|' '\n\n' | sed -E 's/\(.*\)//; s/:[a-z0-9]+//; s/^ +| +$//g' | grep -v '^$')
for n in "${needs[@]}"; do
  [[ "$n" == libc6 ]] || fail "Depends names '$n' (the whole line: $depends)"
done
[[ "$depends" == *"libc6 (>= "* ]] || fail "Depends gives no lowest libc6 version: $depends"

echo "== dpkg-deb --contents $(basename "$deb")"
contents=$(dpkg-deb --contents "$deb")
printf '%s\n' "$contents"
# Columns: mode, owner/group, size, date, time, path.
files=$(printf '%s\n' "$contents" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)
expected=$(printf '%s\n' "-rw-r--r-- root/root ./usr/share/man/man8/orlavex.8.gz" \
                         "-rwxr-xr-x root/root ./usr/sbin/orlavex" | sort)
[[ "$files" == "$expected" ]] || fail "the package's files are not exactly the binary and the page:
$files"

root=$work/root
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x"; exit 1; }
bin=$root/usr/sbin/orlavex

if ! gzip -t "$root/usr/share/man/man8/orlavex.8.gz" 2>/dev/null; then
  fail "the manual page is not gzipped"
elif ! cmp -s <(gzip -dc "$root/usr/share/man/man8/orlavex.8.gz") "$page"; then
  fail "the packaged manual page differs from the configured one"
fi

echo "== ldd usr/sbin/orlavex"
ldd "$bin"
while read -r lib _; do
  case "$lib" in
    linux-vdso.so.*|libc.so.*|libm.so.*|/lib64/ld-linux-x86-64.so.*|ld-linux-x86-64.so.*) ;;
    *) fail "ldd lists $lib" ;;
  esac
done < <(ldd "$bin")
mapfile -t needed < <(readelf -d "$bin" | grep -oP 'Shared library: \[\K[^]]+')
for lib in "${needed[@]}"; do
  case "$lib" in
    libc.so.6|libm.so.6|ld-linux-x86-64.so.2) ;;
    *) fail "the binary needs $lib" ;;
  esac
done
[[ ${#needed[@]} -gt 0 ]] || fail "readelf found no NEEDED entry at all"

# Stripping must leave the dynamic symbols that name the functions in a fault's trace.
symbols=$(nm -DC --defined-only "$bin" 2>/dev/null)
[[ "$symbols" == *" T orlavex::initialModel()"* ]] ||
  fail "the packaged binary exports no orlavex::initialModel(): the fault trace would be nameless"

if [[ $(id -u) -eq 0 ]]; then
  # The build tree may sit below a folder that only root can enter: run a copy from a
  # folder the unprivileged user can reach.
  reach=$(mktemp -d /tmp/orlavex-package-XXXXXX)
  trap 'rm -rf "$reach"' EXIT
  chmod 755 "$reach"
  install -m 755 "$bin" "$reach/orlavex"
  run=(setpriv --reuid=65534 --regid=65534 --clear-groups "$reach/orlavex")
else
  run=("$bin")
fi
out=$("${run[@]}" </dev/null 2>"$work/refusal.err")
status=$?
[[ $status -eq 1 ]] || fail "the packaged binary run by a non-root user exited $status, not 1"
[[ "$out" == "This script must be run as root." ]] || fail "it printed '$out'"
[[ ! -s "$work/refusal.err" ]] || fail "it wrote to standard error: $(cat "$work/refusal.err")"

if [[ $failures -eq 0 ]]; then
  echo "package: $(basename "$deb"), Depends: $depends, ${#needed[@]} NEEDED entries, refusal as non-root"
fi
exit $((failures > 0))
