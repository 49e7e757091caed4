#!/usr/bin/env bash
# Checks a built orlavex package: its control fields (Depends naming the C library alone),
# its files, the binary's shared-library needs and hardening, the manual page, lintian's
# verdict, and that the packaged binary starts and refuses a non-root user.
# Usage: check-package.sh DEB VERSION CONFIGURED_PAGE [MAINTAINER]
#   VERSION          the version debian/changelog and CMakeLists.txt give
#   CONFIGURED_PAGE  the manual page configured with the same settings as the package
#   MAINTAINER       the maintainer it was built with (default: the placeholder)
set -uo pipefail

deb=$1
version=$2
page=$3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# The placeholder of debian/control: lintian rightly calls its address bogus, and nothing
# else may be reported while it is set.
placeholder="Orlavex maintainers <orlavex@localhost>"
want_maintainer=${4:-$placeholder}

for tool in dpkg-deb readelf nm ldd lintian hardening-check setpriv; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/setup.sh)"; exit 1; }
done
[[ -f $deb ]] || { echo "FAIL: no package at $deb"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/orlavex-package-XXXXXX") || exit 1
# Reachable by the unprivileged user that runs the packaged binary below.
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

echo "== dpkg-deb --info $(basename "$deb")"
dpkg-deb --info "$deb"

field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == orlavex ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)', the project is $version"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture is '$(field Architecture)'"
[[ $(field Section) == admin ]] || fail "Section is '$(field Section)'"
[[ $(field Recommends) == "gpg, needrestart" ]] || fail "Recommends is '$(field Recommends)'"
maintainer=$(field Maintainer)
[[ $maintainer == "$want_maintainer" ]] || fail "Maintainer is '$maintainer', not '$want_maintainer'"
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
expected=$(printf '%s\n' "-rw-r--r-- root/root ./etc/logrotate.d/orlavex" \
                         "-rw-r--r-- root/root ./usr/share/man/man8/orlavex.8.gz" \
                         "-rw-r--r-- root/root ./usr/share/doc/orlavex/changelog.gz" \
                         "-rw-r--r-- root/root ./usr/share/doc/orlavex/copyright" \
                         "-rw-r--r-- root/root ./usr/share/lintian/overrides/orlavex" \
                         "-rwxr-xr-x root/root ./usr/sbin/orlavex" | sort)
[[ "$files" == "$expected" ]] || fail "the package's files are not exactly the binary, the page, the log's rotation, the changelog, the copyright and lintian's overrides:
$files"

# The log is rotated as Debian's own are; purging, not removing, takes the log and the state.
echo "== control files"
control=$work/control
dpkg-deb -e "$deb" "$control" || fail "dpkg-deb -e"
[[ $(cat "$control/conffiles" 2>/dev/null) == "/etc/logrotate.d/orlavex" ]] ||
  fail "conffiles is not the log's rotation alone: $(cat "$control/conffiles" 2>/dev/null)"
grep -q 'purge' "$control/postrm" 2>/dev/null && grep -qF 'rm -rf /var/lib/orlavex' "$control/postrm" ||
  fail "postrm does not remove the state folder on purge"

root=$work/root
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x"; exit 1; }
bin=$root/usr/sbin/orlavex

if ! gzip -t "$root/usr/share/man/man8/orlavex.8.gz" 2>/dev/null; then
  fail "the manual page is not gzipped"
elif ! cmp -s <(gzip -dc "$root/usr/share/man/man8/orlavex.8.gz") "$page"; then
  fail "the packaged manual page differs from the configured one"
fi
[[ $(grep -c '^License: MIT$' "$root/usr/share/doc/orlavex/copyright") -eq 2 ]] ||
  fail "the copyright file does not give the MIT licence for all files"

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
[[ -z $(readelf -S "$bin" | grep -E ' \.(symtab|debug_info) ') ]] ||
  fail "the packaged binary is not stripped"

# What each unit of the program's own code was compiled with, from the debug symbols
# package beside the package: "name<TAB>flags".
dbgsym=$(dirname "$deb")/orlavex-dbgsym_$(field Version)_$(field Architecture).deb
units=""
if [[ -f $dbgsym ]] && dpkg-deb -x "$dbgsym" "$work/dbgsym"; then
  debug=$(find "$work/dbgsym/usr/lib/debug" -name '*.debug' | head -n 1)
  [[ -n $debug ]] && units=$(readelf --debug-dump=info "$debug" 2>/dev/null |
    awk '/DW_AT_producer/ { sub(/.*\): /, ""); flags = $0 }
         /DW_AT_name/ && flags != "" { sub(/.*\): /, ""); print $0 "\t" flags; flags = "" }' |
    grep -E '^\./(term|orlavex)/')
fi
[[ $(printf '%s\n' "$units" | grep -c .) -ge 20 ]] ||
  fail "no compile flags of the program's own code in $(basename "$dbgsym")"
all_units_have() {
  local flag=$1 without
  without=$(printf '%s\n' "$units" | grep -v -- " $flag\( \|=\|$\)" | cut -f1)
  [[ -n $units && -z $without ]] || { echo "   compiled without $flag: ${without:-no units}"; return 1; }
}

echo "== hardening-check usr/sbin/orlavex"
hardening=$(hardening-check "$bin" 2>&1)
printf '%s\n' "$hardening"
# Seven features; Debian 13's also reports arm64's branch protection on every architecture.
[[ $(printf '%s\n' "$hardening" | tail -n +2 | grep -c ': ') -ge 7 ]] ||
  fail "hardening-check did not report its seven features"
arch=$(dpkg --print-architecture)
start_file=$(g++ -print-file-name=Scrt1.o 2>/dev/null)
while IFS= read -r line; do
  [[ $line == *": yes"* ]] && continue
  case $line in
    *"Branch Protection: no"*)
      if [[ $arch != arm64 ]]; then
        echo "   branch protection: arm64's BTI and PAC, nothing $arch has"
        continue
      fi ;;
    *"Stack clash protection: unknown"*)
      # It looks for a probing loop, which only a frame of many pages gets; no function of
      # this program has one, and the libraries of some releases are built without it.
      if all_units_have -fstack-clash-protection; then
        echo "   stack clash: every unit of the program was compiled with -fstack-clash-protection; no probing loop in the binary to show it"
        continue
      fi ;;
    *"Control flow integrity: no"*)
      # The linker marks the binary only when every object carries the mark, and the C
      # library's start files on Debian 12 and 13 do not: no program built there has it.
      if all_units_have -fcf-protection && [[ -f $start_file ]] &&
         ! grep -q 'x86 feature: IBT, SHSTK' <<<"$(readelf -n "$start_file")"; then
        echo "   control flow: every unit of the program was compiled with -fcf-protection; the C library's $start_file carries no IBT/SHSTK mark, so the linker cannot mark the binary"
        continue
      fi ;;
  esac
  fail "hardening-check:$line"
done < <(printf '%s\n' "$hardening" | tail -n +2)

echo "== lintian $(basename "$deb")"
# As root lintian says it should not be; the verdict is the same.
report=$(lintian --no-cfg --display-level '>=warning' --tag-display-limit 0 "$deb" 2>&1 |
         grep -v '^running with root privileges is not recommended!$')
printf '%s\n' "${report:-(nothing to report)}"
while IFS= read -r line; do
  [[ -n $line ]] || continue
  if [[ $maintainer == "$placeholder" && $line =~ ^E:\ orlavex:\ bogus-mail-host(\ Maintainer|-in-debian-changelog)\ orlavex@localhost(\ |$) ]]; then
    echo "   (the default maintainer address: set -DORLAVEX_PACKAGE_MAINTAINER for a release)"
    continue
  fi
  fail "lintian: $line"
done <<<"$report"

if [[ $(id -u) -eq 0 ]]; then
  run=(setpriv --reuid=65534 --regid=65534 --clear-groups "$bin")
  chmod -R a+rX "$root"
else
  run=("$bin")
fi
out=$("${run[@]}" </dev/null 2>"$work/refusal.err")
status=$?
[[ $status -eq 1 ]] || fail "the packaged binary run by a non-root user exited $status, not 1"
[[ "$out" == "This script must be run as root." ]] || fail "it printed '$out'"
[[ ! -s "$work/refusal.err" ]] || fail "it wrote to standard error: $(cat "$work/refusal.err")"

if [[ $failures -eq 0 ]]; then
  echo "package: $(basename "$deb"), Depends: $depends, ${#needed[@]} NEEDED entries, hardened, lintian clean, refusal as non-root"
fi
exit $((failures > 0))
