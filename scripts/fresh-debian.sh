#!/usr/bin/env bash
# Installs the built Debian package on freshly bootstrapped, minimal Debian 12 (bookworm)
# and Debian 13 (trixie) systems and runs the installed tool inside each with chroot:
#   1. apt installs the release package (orlavex_<version>_<arch>.deb) with what it
#      depends on and recommends; the binary, its manual page and ldd are checked;
#   2. run by an unprivileged user, the tool prints the refusal line alone and exits 1;
#   3. run by root in a pseudo-terminal, with the end-to-end tests' stand-in programs as
#      the whole PATH, it shows the full success screen and exits 0.
# Step 3 needs a build whose installer digests are those of the stand-in installers, as an
# administrator pins the digests of the installers they reviewed: the same release build,
# configured in build/fresh-debian with file:// endpoints into the stand-ins' folder.
#
# Needs root (debootstrap, chroot, mounts) and the network to this machine's Debian mirror,
# taken from its apt sources. The bootstrapped systems are cached, untouched, under
# /var/cache/orlavex-fresh/<release> (ORLAVEX_FRESH_CACHE overrides); every run works on a
# copy that it removes. Downloaded packages are kept in <release>.archives beside them.
#
# Usage: sudo bash scripts/fresh-debian.sh [--refresh] [release...]
#   --refresh   bootstrap the cached systems anew
#   release     bookworm, trixie (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

die() { echo "fresh-debian: $*" >&2; exit 1; }
started=$SECONDS
phase_start=$SECONDS
phase() {
  echo "== [$((SECONDS - started))s] $*"
  phase_start=$SECONDS
}
phase_done() { echo "   done in $((SECONDS - phase_start))s"; }

refresh=0
releases=()
for arg in "$@"; do
  case $arg in
    --refresh) refresh=1 ;;
    bookworm|trixie) releases+=("$arg") ;;
    *) die "unknown argument '$arg' (usage: fresh-debian.sh [--refresh] [bookworm] [trixie])" ;;
  esac
done
[[ ${#releases[@]} -gt 0 ]] || releases=(bookworm trixie)

[[ $(id -u) -eq 0 ]] || die "must run as root: debootstrap, chroot and mount need it"
bash scripts/setup.sh
for tool in debootstrap chroot mount umount mountpoint findmnt flock sha256sum cmake dpkg-deb; do
  command -v "$tool" >/dev/null || die "'$tool' is missing"
done

# The mirror this machine installs from: the first enabled "deb" source of its own
# release, in one-line or deb822 form. Security and update suites live elsewhere.
host_codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
find_mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    awk -v want="$host_codename" '
      $1 == "deb" {
        i = 2
        if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) == want) { print $i; exit }
      }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    # One stanza per paragraph; field names are case-insensitive.
    awk -v want="$host_codename" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && enabled != "no" && (" " suites " ") ~ (" " want " ") && uris != "") {
          split(uris, u, " "); print u[1]; found = 1; exit
        }
        types = suites = uris = ""; enabled = "yes"
      }
      BEGIN { enabled = "yes" }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        line = $0; name = tolower(line); sub(/:.*/, "", name)
        value = line; sub(/^[^:]*:[ \t]*/, "", value)
        if (name == "types") types = value
        else if (name == "suites") suites = value
        else if (name == "uris") uris = value
        else if (name == "enabled") enabled = tolower(value)
      }
      END { if (!found) flush() }' "$f"
  done
}
mirror=${ORLAVEX_FRESH_MIRROR:-$(find_mirror | head -n 1)}
[[ -n "$mirror" ]] || die "no Debian mirror for '$host_codename' in /etc/apt/sources.list or /etc/apt/sources.list.d/ (set ORLAVEX_FRESH_MIRROR)"
echo "mirror: $mirror"

fixtures=$src/tests/e2e/fixtures
standins=/opt/orlavex-standins   # where the stand-ins live inside the chroots
for f in standin.sh bin/sh bin/bash bin/curl bin/apt bin/sed bin/ln bin/dpkg-reconfigure \
         www/install www/install.sh www/ohmyzsh/ohmyzsh/master/tools/install.sh; do
  [[ -f $fixtures/$f ]] || die "stand-in $fixtures/$f is missing"
done

phase "building the release package"
cmake --preset release >/dev/null
cmake --build --preset release --target package >build/fresh-release.log 2>&1 ||
  { tail -n 30 build/fresh-release.log; die "the release package did not build"; }
debs=(build/release/orlavex_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || die "expected one build/release/orlavex_*.deb"
release_deb=$src/${debs[0]}
phase_done

phase "building the release package pinned to the stand-in installers"
sha() { sha256sum "$fixtures/www/$1" | cut -d' ' -f1; }
endpoint=file://$standins/www
cmake --preset release -B build/fresh-debian \
  -DORLAVEX_BUILD_TESTS=OFF -DORLAVEX_BUILD_BENCHMARKS=OFF \
  -DORLAVEX_CADDY_REPO_ENDPOINT="$endpoint" \
  -DORLAVEX_OHMYZSH_INSTALLER_ENDPOINT="$endpoint" \
  -DORLAVEX_DENO_INSTALLER_ENDPOINT="$endpoint" \
  -DORLAVEX_BUN_INSTALLER_ENDPOINT="$endpoint" \
  -DORLAVEX_OHMYZSH_INSTALLER_SHA256="$(sha ohmyzsh/ohmyzsh/master/tools/install.sh)" \
  -DORLAVEX_DENO_INSTALLER_SHA256="$(sha install.sh)" \
  -DORLAVEX_BUN_INSTALLER_SHA256="$(sha install)" >/dev/null
cmake --build build/fresh-debian --target package >build/fresh-pinned.log 2>&1 ||
  { tail -n 30 build/fresh-pinned.log; die "the pinned package did not build"; }
debs=(build/fresh-debian/orlavex_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || die "expected one build/fresh-debian/orlavex_*.deb"
pinned_deb=$src/${debs[0]}
phase_done

cache=${ORLAVEX_FRESH_CACHE:-/var/cache/orlavex-fresh}
mkdir -p "$cache"
exec 9>"$cache/lock"
flock -n 9 || die "another run holds $cache/lock"

# Unmounts everything below a folder, deepest first, and only then removes it, never
# crossing into another file system: a mount left in place would take host files with it.
remove_tree() {
  local dir=$1 m
  [[ -e "$dir" ]] || return 0
  for m in $(findmnt -rn -o TARGET | grep -F "$dir/" | sort -r); do
    umount -l "$m" || true
  done
  if findmnt -rn -o TARGET | grep -qF "$dir/"; then
    echo "fresh-debian: mounts left under $dir; not removing it" >&2
    return 1
  fi
  rm -rf --one-file-system "$dir"
}

work=""
cleanup() {
  [[ -n "$work" ]] || return 0
  remove_tree "$work"
  work=""
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bootstrap() {
  local release=$1 base=$cache/$1 stamp=$cache/$1.stamp
  local want="release=$release variant=minbase mirror=$mirror"
  if [[ $refresh -eq 0 && -d $base && -f $stamp && $(cat "$stamp") == "$want" ]]; then
    echo "   cached: $base ($(du -sh "$base" | cut -f1))"
    return 0
  fi
  remove_tree "$base" && remove_tree "$base.new" && rm -f "$stamp" || die "could not remove the old $base"
  if ! debootstrap --variant=minbase "$release" "$base.new" "$mirror" >"$cache/$release.debootstrap.log" 2>&1; then
    tail -n 30 "$cache/$release.debootstrap.log" >&2
    [[ -f $base.new/debootstrap/debootstrap.log ]] && tail -n 30 "$base.new/debootstrap/debootstrap.log" >&2
    remove_tree "$base.new" || true
    die "debootstrap of $release from $mirror failed (log: $cache/$release.debootstrap.log)"
  fi
  mv "$base.new" "$base"
  echo "$want" >"$stamp"
  echo "   bootstrapped: $base ($(du -sh "$base" | cut -f1))"
}

# /proc, a device folder of its own so that nothing in the copy reaches the host's /dev,
# and the release's package cache, kept between runs.
mount_system() {
  local root=$1 release=$2
  mount -t proc proc "$root/proc"
  mount -t tmpfs -o mode=755,size=1m devtmp "$root/dev"
  mknod -m 666 "$root/dev/null" c 1 3
  mknod -m 666 "$root/dev/zero" c 1 5
  mknod -m 666 "$root/dev/full" c 1 7
  mknod -m 666 "$root/dev/random" c 1 8
  mknod -m 666 "$root/dev/urandom" c 1 9
  mknod -m 666 "$root/dev/tty" c 5 0
  mkdir "$root/dev/pts" "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
  ln -s pts/ptmx "$root/dev/ptmx"
  ln -s /proc/self/fd "$root/dev/fd"
  mkdir -p "$cache/$release.archives/partial" "$root/var/cache/apt/archives"
  mount --bind "$cache/$release.archives" "$root/var/cache/apt/archives"
}

in_root() { chroot "$work" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
              DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"; }

# The screen a terminal shows at the end, from the bytes the tool wrote to it, colours
# dropped and trailing blanks trimmed. The painter writes whole lines from the first column,
# each ended by erase-to-end, and moves between lines only up, down and back to column 1,
# which is all this follows. perl-base is essential on Debian, so perl is always there.
final_screen() {
  perl -0777 -ne '
    my @line;
    my ($cur, $row, $max) = ("", 0, 0);
    while (/\G(?:\e\[([0-9;?]*)([A-Za-z])|(\r)|(\n)|([^\e\r\n]+)|\e)/gc) {
      my ($param, $final, $cr, $lf, $text) = ($1, $2, $3, $4, $5);
      if (defined $final) {
        my $n = $param =~ /^\d+$/ ? $param : 1;
        if ($final eq "K") { $line[$row] = $param eq "2" ? "" : $cur }
        elsif ($final eq "A") { $row = $row > $n ? $row - $n : 0; $cur = "" }
        elsif ($final eq "B") { $row += $n; $cur = "" }
        elsif ($final eq "D") { $cur = "" }
      } elsif (defined $cr) { $line[$row] = $cur if length $cur; $cur = "" }
      elsif (defined $lf) { $line[$row] = $cur if length $cur; $row++; $cur = "" }
      elsif (defined $text) { $cur .= $text }
      $max = $row if $row > $max;
    }
    $line[$row] = $cur if length $cur;
    my @out = map { my $s = $line[$_] // ""; $s =~ s/\s+$//; $s } 0 .. $max;
    pop @out while @out && $out[-1] eq "";
    print "$_\n" for @out;' "$1"
}

# Programs of the plan, in the order the stand-ins and fixture installers log them on a
# complete run.
expected_runs="sed sed ln dpkg-reconfigure sh apt apt sh sh apt apt apt curl sh installer:ohmyzsh sh sh curl sh installer:deno curl bash installer:bun apt"

check_release() {
  local release=$1 out status
  # The logs of the last run of each release stay beside the cache for a look afterwards.
  local apt_log=$cache/$release.apt.log err=$cache/$release.err screen=$cache/$release.screen
  echo
  phase "$release: bootstrapping a minimal system"
  bootstrap "$release"
  phase_done

  phase "$release: installing $(basename "$release_deb") with apt"
  work=$(mktemp -d "$cache/work.$release.XXXXXX")
  cp -a "$cache/$release/." "$work/"
  mount_system "$work" "$release"
  cp /etc/resolv.conf "$work/etc/resolv.conf"
  # Nothing a package installs may start a service in the copy.
  printf '#!/bin/sh\nexit 101\n' >"$work/usr/sbin/policy-rc.d"
  chmod 755 "$work/usr/sbin/policy-rc.d"
  cp "$release_deb" "$work/tmp/orlavex.deb"
  cp "$pinned_deb" "$work/tmp/orlavex-pinned.deb"
  in_root apt-get update -q >"$apt_log" 2>&1 || { cat "$apt_log"; die "$release: apt-get update failed"; }
  if ! in_root apt-get install -y -q /tmp/orlavex.deb >>"$apt_log" 2>&1; then
    cat "$apt_log"
    die "$release: apt could not install the package"
  fi
  grep -E '^(Setting up|Unpacking) ' "$apt_log" | sed 's/^/   /' | grep -E 'orlavex|needrestart|gpg ' || true
  echo "   $(grep -cE '^Setting up ' "$apt_log") packages set up"
  in_root dpkg-query -W -f='   installed: ${Package} ${Version} (${Status})\n' orlavex
  [[ -x $work/usr/sbin/orlavex ]] || die "$release: /usr/sbin/orlavex is missing"
  [[ -f $work/usr/share/man/man8/orlavex.8.gz ]] || die "$release: the manual page is missing"
  out=$(in_root ldd /usr/sbin/orlavex)
  echo "$out" | sed 's/^/   ldd: /'
  if grep -vqE '^\s*(linux-vdso\.so|libc\.so|libm\.so|/lib64/ld-linux-x86-64\.so)' <<<"$out"; then
    die "$release: the binary needs more than the C library"
  fi
  phase_done

  phase "$release: the installed tool, run by an unprivileged user"
  status=0
  out=$(chroot --userspec=65534:65534 "$work" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/bin \
          /usr/sbin/orlavex </dev/null 2>"$err") || status=$?
  echo "   stdout: $out"
  echo "   status: $status"
  [[ $status -eq 1 ]] || die "$release: exit status $status, not 1"
  [[ "$out" == "This script must be run as root." ]] || die "$release: unexpected output"
  [[ ! -s $err ]] || die "$release: wrote to standard error: $(cat "$err")"
  phase_done

  phase "$release: the installed tool, run by root in a pseudo-terminal with stand-ins"
  # The curl stand-in fetches file:// URLs with the real curl.
  in_root apt-get install -y -q --no-install-recommends curl >>"$apt_log" 2>&1 ||
    { cat "$apt_log"; die "$release: could not install curl for the stand-ins"; }
  in_root dpkg -i /tmp/orlavex-pinned.deb >>"$apt_log" 2>&1 ||
    { cat "$apt_log"; die "$release: dpkg could not install the pinned package"; }
  mkdir -p "$work$standins"
  cp -r "$fixtures/." "$work$standins/"
  chmod 755 "$work$standins"/bin/*
  status=0
  in_root SHELL=/bin/sh /usr/bin/script -qec \
    "stty cols 80 rows 24; exec /usr/bin/env -i PATH=$standins/bin TERM=xterm-256color USER=root HOME=/root TMPDIR=/tmp E2E_LOG=/tmp/standins.log /usr/sbin/orlavex" \
    /dev/null </dev/null >"$screen" 2>&1 || status=$?
  local shown expected bar
  shown=$(final_screen "$screen")
  echo "$shown" | sed 's/^/   | /'
  echo "   status: $status"
  [[ $status -eq 0 ]] || die "$release: exit status $status, not 0"
  bar=$(printf '█%.0s' {1..35})
  expected=$(printf '%s\n' "⚡ Orlavex" "" \
    "  ✓ Configuring needrestart" "  ✓ Setting timezone to US Pacific" \
    "  ✓ Updating and upgrading packages" "  ✓ Installing packages (eza, unzip)" \
    "  ✓ Installing Caddy" "  ✓ Installing zsh/ohmyzsh" "  ✓ Installing Deno" \
    "  ✓ Installing Bun" "  ✓ Cleaning up packages" "" "  $bar 100%  9/9" "" \
    "  Setup complete! You should reboot now.")
  [[ "$shown" == "$expected" ]] || die "$release: the final screen is not the success screen; expected:
$expected"
  # Each record: a field count, then that many fields, all NUL-ended; the name comes first.
  local runs="" count field i
  exec 8<"$work/tmp/standins.log"
  while IFS= read -r -d '' count <&8; do
    IFS= read -r -d '' field <&8
    runs+="${runs:+ }$field"
    for ((i = 1; i < count; i++)); do IFS= read -r -d '' field <&8; done
  done
  exec 8<&-
  [[ "$runs" == "$expected_runs" ]] || die "$release: the stand-ins saw: $runs"
  echo "   stand-ins ran, in order: $runs"
  phase_done

  cleanup
}

for release in "${releases[@]}"; do
  check_release "$release"
done
echo
echo "fresh-debian: ${releases[*]}: all checks passed in $((SECONDS - started))s"
