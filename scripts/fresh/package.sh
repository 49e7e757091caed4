# shellcheck shell=bash
# The release package built on this machine, installed on a fresh system of each release
# (sourced by scripts/fresh-debian.sh, after common.sh). Built on a release newer than
# the system's, the package must be refused for its C library, and that is all. Otherwise:
#   1. apt installs it with what it depends on and recommends; the binary, its manual page
#      and ldd are checked;
#   2. run by an unprivileged user, the tool prints the refusal line alone and exits 1;
#   3. run by root in a pseudo-terminal, with the end-to-end tests' stand-in programs as
#      the whole PATH, it shows the full success screen and exits 0.
# Step 3 needs a build whose installer digests are those of the stand-in installers, as an
# administrator pins the digests of the installers they reviewed: the same release build,
# with file:// endpoints into the stand-ins' folder.

fixtures=${src:?}/tests/e2e/fixtures
standins=/opt/orlavex-standins   # where the stand-ins live inside the copies
release_deb=""
pinned_deb=""

# Programs of the plan, in the order the stand-ins and fixture installers log them on a
# complete run.
expected_runs="sed sed ln dpkg-reconfigure sh apt apt sh sh apt apt apt curl sh installer:ohmyzsh sh sh curl sh installer:deno curl bash installer:bun apt"

build_host_packages() {
  local f
  for f in standin.sh bin/sh bin/bash bin/curl bin/apt bin/sed bin/ln bin/dpkg-reconfigure \
           www/install www/install.sh www/ohmyzsh/ohmyzsh/master/tools/install.sh; do
    [[ -f $fixtures/$f ]] || die "stand-in $fixtures/$f is missing"
  done
  phase "building the release package"
  bash scripts/build-package.sh build/fresh-release || die "the release package did not build"
  release_deb=$(echo "$src"/build/fresh-release/orlavex_*.deb)
  phase_done

  phase "building the release package pinned to the stand-in installers"
  sha() { sha256sum "$fixtures/www/$1" | cut -d' ' -f1; }
  local endpoint=file://$standins/www
  bash scripts/build-package.sh build/fresh-pinned \
    -DORLAVEX_CADDY_REPO_ENDPOINT="$endpoint" \
    -DORLAVEX_OHMYZSH_INSTALLER_ENDPOINT="$endpoint" \
    -DORLAVEX_DENO_INSTALLER_ENDPOINT="$endpoint" \
    -DORLAVEX_BUN_INSTALLER_ENDPOINT="$endpoint" \
    -DORLAVEX_OHMYZSH_INSTALLER_SHA256="$(sha ohmyzsh/ohmyzsh/master/tools/install.sh)" \
    -DORLAVEX_DENO_INSTALLER_SHA256="$(sha install.sh)" \
    -DORLAVEX_BUN_INSTALLER_SHA256="$(sha install)" || die "the pinned package did not build"
  pinned_deb=$(echo "$src"/build/fresh-pinned/orlavex_*.deb)
  phase_done
}

check_package() {
  local release=$1 out status work
  # The logs of the last run of each release stay beside the cache for a look afterwards.
  local apt_log=${cache:?}/$release.apt.log err=$cache/$release.err screen=$cache/$release.screen
  phase "$release: installing $(basename "$release_deb") with apt"
  new_copy "$release"
  work=${copy:?}
  cp "$release_deb" "$work/tmp/orlavex.deb"
  cp "$pinned_deb" "$work/tmp/orlavex-pinned.deb"
  apt_root() { as_root "$work" "$release" DEBIAN_FRONTEND=noninteractive "$@"; }
  apt_root apt-get update -q >"$apt_log" 2>&1 || { cat "$apt_log"; die "$release: apt-get update failed"; }
  # Built on a newer release than this one, the package asks for a newer C library than
  # this release has: apt must refuse it for that reason, and nothing more can run.
  local needs_libc has_libc
  needs_libc=$(dpkg-deb --field "$release_deb" Depends | grep -oP 'libc6 \(>= \K[^)]+' || true)
  has_libc=$(chroot "$work" dpkg-query -W -f='${Version}' libc6)
  if [[ -n $needs_libc ]] && dpkg --compare-versions "$has_libc" lt "$needs_libc"; then
    if apt_root apt-get install -y -q /tmp/orlavex.deb >>"$apt_log" 2>&1; then
      die "$release: apt installed a package that needs libc6 >= $needs_libc beside libc6 $has_libc"
    fi
    grep -qF "Depends: libc6 (>= $needs_libc)" "$apt_log" ||
      { cat "$apt_log"; die "$release: apt refused the package, but not for its libc6 (>= $needs_libc)"; }
    echo "   refused, as it should be: the package built here needs libc6 >= $needs_libc, $release has $has_libc"
    phase_done
    remove_copies
    return 0
  fi
  if ! apt_root apt-get install -y -q /tmp/orlavex.deb >>"$apt_log" 2>&1; then
    cat "$apt_log"
    die "$release: apt could not install the package"
  fi
  grep -E '^(Setting up|Unpacking) ' "$apt_log" | sed 's/^/   /' | grep -E 'orlavex|needrestart|gpg ' || true
  echo "   $(grep -cE '^Setting up ' "$apt_log") packages set up"
  as_root "$work" "$release" dpkg-query -W -f='   installed: ${Package} ${Version} (${Status})\n' orlavex
  [[ -x $work/usr/sbin/orlavex ]] || die "$release: /usr/sbin/orlavex is missing"
  [[ -f $work/usr/share/man/man8/orlavex.8.gz ]] || die "$release: the manual page is missing"
  out=$(as_root "$work" "$release" ldd /usr/sbin/orlavex)
  echo "$out" | sed 's/^/   ldd: /'
  if grep -vqE '^\s*(linux-vdso\.so|libc\.so|libm\.so|/lib64/ld-linux-x86-64\.so)' <<<"$out"; then
    die "$release: the binary needs more than the C library"
  fi
  phase_done

  phase "$release: the installed tool, run by an unprivileged user"
  status=0
  out=$(in_system "$work" "$release" --userspec=65534:65534 /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/bin \
          /usr/sbin/orlavex </dev/null 2>"$err") || status=$?
  echo "   stdout: $out"
  echo "   status: $status"
  [[ $status -eq 1 ]] || die "$release: exit status $status, not 1"
  [[ "$out" == "This script must be run as root." ]] || die "$release: unexpected output"
  [[ ! -s $err ]] || die "$release: wrote to standard error: $(cat "$err")"
  phase_done

  phase "$release: the installed tool, run by root in a pseudo-terminal with stand-ins"
  # The curl stand-in fetches file:// URLs with the real curl.
  apt_root apt-get install -y -q --no-install-recommends curl >>"$apt_log" 2>&1 ||
    { cat "$apt_log"; die "$release: could not install curl for the stand-ins"; }
  apt_root dpkg -i /tmp/orlavex-pinned.deb >>"$apt_log" 2>&1 ||
    { cat "$apt_log"; die "$release: dpkg could not install the pinned package"; }
  mkdir -p "$work$standins"
  cp -r "$fixtures/." "$work$standins/"
  chmod 755 "$work$standins"/bin/*
  status=0
  with_open_stdin as_root "$work" "$release" SHELL=/bin/sh /usr/bin/script -qec \
    "stty cols 80 rows 24; exec /usr/bin/env -i PATH=$standins/bin TERM=xterm-256color USER=root HOME=/root TMPDIR=/tmp E2E_LOG=/tmp/standins.log /usr/sbin/orlavex" \
    /dev/null >"$screen" 2>&1 || status=$?
  local shown expected
  shown=$(final_screen "$screen")
  echo "$shown" | sed 's/^/   | /'
  echo "   status: $status"
  [[ $status -eq 0 ]] || die "$release: exit status $status, not 0"
  expected=$(success_screen)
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
  remove_copies
}
