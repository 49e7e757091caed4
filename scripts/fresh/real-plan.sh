# The real plan on a fresh system (sourced by scripts/fresh-debian.sh, after common.sh).
# In a copy of the release's bootstrapped system, with the repository copied to
# /root/orlavex, the README's run command (`bash scripts/run.sh`) builds the package there
# from source, installs it and runs it as root in a pseudo-terminal. Every program of the
# plan is the system's own; only what lies beyond this machine's network is stood in for,
# through the build's own settings: the four endpoints point at a web server on
# 127.0.0.1 that this script starts and stops, serving
#   - an armoured public key made here with gpg and a sources list naming a signed apt
#     repository on that server, which holds a small caddy package built here;
#   - three small installer scripts (tests/real-plan/www) whose digests are pinned.
# Afterwards the system's files are checked, each check by name.

realplan_fixtures=$src/tests/real-plan
server_dir=""
server_pid=""
server_log=""
endpoint=""
gpg_home=""

stop_server() {
  if [[ -n $server_pid ]]; then
    kill -TERM -- "-$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
  if [[ -n $gpg_home ]]; then
    gpgconf --homedir "$gpg_home" --kill all 2>/dev/null || true
    rm -rf "$gpg_home"
    gpg_home=""
  fi
  [[ -z $server_dir ]] || rm -rf "$server_dir"
  server_dir=""
}

# The signed repository and the files of the three endpoints, below $server_dir/www, and
# the server on a free port of 127.0.0.1.
start_server() {
  local www repo dists arch port_file i
  for f in serve.pl caddy/usr/bin/caddy www/install www/install.sh www/ohmyzsh/ohmyzsh/master/tools/install.sh; do
    [[ -f $realplan_fixtures/$f ]] || die "real-plan fixture $realplan_fixtures/$f is missing"
  done
  for tool in gpg gpgconf perl dpkg-deb gzip setsid; do
    command -v "$tool" >/dev/null || die "'$tool' is missing (scripts/setup.sh installs it)"
  done
  server_dir=$(mktemp -d /tmp/orlavex-real-plan.XXXXXX)
  chmod 755 "$server_dir"
  www=$server_dir/www
  mkdir -p "$www"
  cp -r "$realplan_fixtures/www/." "$www/"

  # The server first: the repository's sources list names its port.
  port_file=$server_dir/port
  server_log=$cache/real-plan.requests.log
  : >"$server_log"
  setsid perl "$realplan_fixtures/serve.pl" "$www" "$port_file" "$server_log" </dev/null \
    >"$server_dir/serve.out" 2>&1 &
  server_pid=$!
  for ((i = 0; i < 100; i++)); do
    [[ -s $port_file ]] && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$server_dir/serve.out"; die "the web server did not start"; }
    sleep 0.1
  done
  [[ -s $port_file ]] || die "the web server gave no port"
  endpoint=http://127.0.0.1:$(cat "$port_file")

  gpg_home=$(mktemp -d /tmp/orlavex-gpg.XXXXXX)
  local g=(gpg --homedir "$gpg_home" --batch --quiet --pinentry-mode loopback --passphrase "")
  "${g[@]}" --quick-gen-key "Orlavex real-plan repository <real-plan@orlavex.invalid>" ed25519 sign never \
    2>"$server_dir/gpg.err" || { cat "$server_dir/gpg.err"; die "gpg could not make the repository key"; }
  mkdir -p "$www/public/caddy/stable"
  "${g[@]}" --armor --export >"$www/public/caddy/stable/gpg.key"
  grep -q -- '-----BEGIN PGP PUBLIC KEY BLOCK-----' "$www/public/caddy/stable/gpg.key" ||
    die "gpg exported no armoured key"

  repo=$www/public/caddy/stable/deb/debian
  arch=$(dpkg --print-architecture)
  printf '%s\n' "# Source: Caddy (real-plan stand-in)" \
    "deb [signed-by=/usr/share/keyrings/caddy-stable-archive-keyring.gpg] $endpoint/public/caddy/stable/deb/debian any-version main" \
    >"$www/public/caddy/stable/debian.deb.txt"

  local pkg=$server_dir/caddy-pkg deb=pool/main/c/caddy/caddy_${caddy_version}_all.deb
  mkdir -p "$pkg/DEBIAN" "$repo/pool/main/c/caddy"
  cp -r "$realplan_fixtures/caddy/." "$pkg/"
  cat >"$pkg/DEBIAN/control" <<CONTROL
Package: caddy
Version: $caddy_version
Architecture: all
Maintainer: Orlavex real-plan proof <real-plan@orlavex.invalid>
Section: web
Priority: optional
Description: stand-in for the Caddy web server
 Built by the real-plan proof; its program prints a version and exits.
CONTROL
  # Fixed times: the same package every run, so a cached copy stays valid.
  find "$pkg" -exec touch -h -d @1700000000 {} +
  SOURCE_DATE_EPOCH=1700000000 dpkg-deb --root-owner-group -Zxz --build "$pkg" "$repo/$deb" >/dev/null ||
    die "dpkg-deb could not build the caddy package"

  dists=$repo/dists/any-version
  mkdir -p "$dists/main/binary-$arch"
  {
    dpkg-deb --field "$repo/$deb"
    echo "Filename: $deb"
    echo "Size: $(stat -c %s "$repo/$deb")"
    echo "SHA256: $(sha256sum "$repo/$deb" | cut -d' ' -f1)"
    echo
  } >"$dists/main/binary-$arch/Packages"
  gzip -9nk "$dists/main/binary-$arch/Packages"
  {
    echo "Origin: Caddy real-plan stand-in"
    echo "Label: caddy"
    echo "Suite: any-version"
    echo "Codename: any-version"
    echo "Date: $(LC_ALL=C date -u -R)"
    echo "Architectures: $arch"
    echo "Components: main"
    echo "SHA256:"
    for f in main/binary-$arch/Packages main/binary-$arch/Packages.gz; do
      echo " $(sha256sum "$dists/$f" | cut -d' ' -f1) $(stat -c %s "$dists/$f") $f"
    done
  } >"$dists/Release"
  "${g[@]}" --clearsign -o "$dists/InRelease" "$dists/Release" &&
    "${g[@]}" --armor --detach-sign -o "$dists/Release.gpg" "$dists/Release" ||
    die "gpg could not sign the repository"
  echo "   serving $endpoint: key, sources list, signed repository with caddy $caddy_version, three installers"
}
caddy_version=2.10.0-realplan1

# The names of build_packages in scripts/setup.sh.
build_package_names() {
  bash -c 'source <(sed -n "/^build_packages=(/,/^)/p" "$1"); printf "%s\n" "${build_packages[@]}"' \
    build-packages "$src/scripts/setup.sh"
}

# The checks of real_plan, each true or false.
installed_in() {  # installed_in ROOT PACKAGE...
  local root=$1 package
  shift
  for package in "$@"; do
    [[ $(chroot "$root" dpkg-query -W -f='${Status}' "$package" 2>/dev/null) == "install ok installed" ]] || return 1
  done
}
only_script_lines_above() {
  # No grep -q at the end of the pipe: its early exit would fail the pipe under pipefail.
  local above
  above=$(awk '/^⚡ Orlavex$/ {exit} {print}' <<<"$1" | grep -vE '^(setup|run): ') || true
  [[ -z $above ]]
}
failure_screen_at_step_4() {
  local line
  for line in "  ✓ Configuring needrestart" "  ✓ Setting timezone to US Pacific" \
              "  ✓ Updating and upgrading packages" "  ✗ Installing packages (eza, unzip)" \
              "  Error: Installing packages (eza, unzip): exit status 100"; do
    grep -qxF -- "$line" <<<"$1" || return 1
  done
  ! grep -qF "Installing Caddy" <<<"$1"
}
ends_with_success_screen() {
  local expected
  expected=$(success_screen)
  [[ $(printf '%s\n' "$1" | tail -n "$(wc -l <<<"$expected")") == "$expected" ]]
}
edited() {  # edited FILE LINE GONE: LINE is there whole, GONE nowhere
  grep -qxF -- "$2" "$1" && ! grep -qF -- "$3" "$1"
}
pacific_link() {
  case $(readlink "$1") in
    /usr/share/zoneinfo/US/Pacific|/usr/share/zoneinfo/America/Los_Angeles) return 0 ;;
  esac
  return 1
}
pacific_time() {
  local zone
  zone=$(chroot "$1" /usr/bin/env -i date +%Z) && [[ $zone == PST || $zone == PDT ]]
}
pacific_name() { grep -qxE 'US/Pacific|America/Los_Angeles' "$1"; }
absent_or() {  # absent_or CHECK FILE
  [[ ! -e $2 ]] || "$1" "$2"
}
audit_clean() {
  local out
  out=$(chroot "$1" dpkg --audit 2>&1) && [[ -z $out ]]
}
caddy_installed() {
  [[ $(chroot "$1" dpkg-query -W -f='${Version}' caddy) == "$caddy_version" ]] &&
    [[ $(chroot "$1" /usr/bin/caddy) == "v2.10.0 (real-plan stand-in)" ]]
}
fetched() {  # fetched REQUESTS 1|exactly PATH...: each PATH got with 200, at least once or exactly once
  local requests=$1 how=$2 path n
  shift 2
  for path in "$@"; do
    n=$(grep -cxF "GET $path 200" <<<"$requests" || true)
    if [[ $how == exactly ]]; then [[ $n -eq 1 ]] || return 1; else [[ $n -ge 1 ]] || return 1; fi
  done
}
zsh_login_shell() {  # zsh_login_shell ROOT SHELL_BEFORE
  local shell
  shell=$(chroot "$1" getent passwd root | cut -d: -f7)
  [[ $shell == */zsh && $shell != "$2" && -x $1$shell ]] && grep -qxF "$shell" "$1/etc/shells"
}
# apt's autoremove keeps an automatically installed package that an installed package
# recommends or suggests (APT::AutoRemove::RecommendsImportant, SuggestsImportant): apt
# itself suggests dpkg-dev.
# A build package may outlive the plan's autoremove only when it is marked automatic and
# apt's own rules keep it: apt Suggests dpkg-dev, which recommends build-essential, which
# depends on g++, and autoremove keeps what an installed package suggests or recommends.
# Asked of apt itself: a simulated autoremove would still not remove it.
kept_by_autoremove_policy() {  # ROOT PACKAGE
  # Each listing is taken whole before it is searched: grep -q stops reading at its first
  # match, and under pipefail the lister's SIGPIPE would then fail the check at random.
  local auto removals
  auto=$(chroot "$1" apt-mark showauto) || return 1
  removals=$(chroot "$1" apt-get -s autoremove 2>/dev/null) || return 1
  grep -qxF "$2" <<<"$auto" && ! grep -q "^Remv $2 " <<<"$removals"
}
ohmyzsh_installed() {
  [[ -f $1/root/.oh-my-zsh/oh-my-zsh.sh ]] && grep -qxF 'source $ZSH/oh-my-zsh.sh' "$1/root/.zshrc"
}
runs_in() {  # runs_in ROOT PROGRAM OUTPUT
  [[ -x $1$2 ]] && [[ $(chroot "$1" /usr/bin/env -i HOME=/root "$2") == "$3" ]]
}

real_plan() {
  local release=$1 work status screen=$cache/$release.real-plan.screen
  local failures=() ok=()
  check() {  # check NAME COMMAND...: runs the check, records it by name
    local name=$1
    shift
    if "$@"; then ok+=("$name"); else failures+=("$name"); fi
  }
  phase "$release: the real plan, built and run by scripts/run.sh as root"
  new_copy "$release"
  work=$copy
  mkdir -p "$work/root/orlavex"
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
    tar --null -T - -cf - 2>/dev/null) | tar -xf - -C "$work/root/orlavex" ||
    die "could not copy the repository into the system"

  local missing_before=() p
  while read -r p; do installed_in "$work" "$p" || missing_before+=("$p"); done < <(build_package_names)
  local tmp_before
  tmp_before=$(cd "$work" && find tmp var/tmp -mindepth 1 2>/dev/null | sort)
  local passwd_shell_before
  passwd_shell_before=$(chroot "$work" getent passwd root | cut -d: -f7)

  local sha_ohmyzsh sha_deno sha_bun settings
  sha_ohmyzsh=$(sha256sum "$realplan_fixtures/www/ohmyzsh/ohmyzsh/master/tools/install.sh" | cut -d' ' -f1)
  sha_deno=$(sha256sum "$realplan_fixtures/www/install.sh" | cut -d' ' -f1)
  sha_bun=$(sha256sum "$realplan_fixtures/www/install" | cut -d' ' -f1)
  settings="-DORLAVEX_CADDY_REPO_ENDPOINT=$endpoint -DORLAVEX_OHMYZSH_INSTALLER_ENDPOINT=$endpoint"
  settings+=" -DORLAVEX_DENO_INSTALLER_ENDPOINT=$endpoint -DORLAVEX_BUN_INSTALLER_ENDPOINT=$endpoint"
  settings+=" -DORLAVEX_OHMYZSH_INSTALLER_SHA256=$sha_ohmyzsh -DORLAVEX_DENO_INSTALLER_SHA256=$sha_deno"
  settings+=" -DORLAVEX_BUN_INSTALLER_SHA256=$sha_bun"
  # The stand-in caddy package comes from the server every run, not from the package cache.
  rm -f "$cache/$release.archives"/caddy_*.deb
  : >>"$server_log"
  local requests_before
  requests_before=$(wc -l <"$server_log")

  status=0
  in_system_timeout=$real_plan_timeout with_open_stdin as_root "$work" "$release" /usr/bin/script -qfec \
    "stty cols 80 rows 24; cd /root/orlavex && exec bash scripts/run.sh $settings" /dev/null \
    >"$screen" 2>&1 || status=$?
  echo "   exit status: $status (pseudo-terminal transcript: $screen)"

  local shown
  shown=$(final_screen "$screen")
  echo "$shown" | sed 's/^/   | /'
  check "nothing but run.sh's and setup.sh's own lines above the tool's screen" only_script_lines_above "$shown"
  if [[ $release == bookworm ]]; then
    check "exit status 1 (step 4 failed)" test "$status" -eq 1
    check "screen: steps 1 to 3 checked, step 4 crossed, then 'Error: Installing packages (eza, unzip): exit status 100'" \
      failure_screen_at_step_4 "$shown"
  else
    check "exit status 0" test "$status" -eq 0
    check "screen: the success screen, all nine steps checked" ends_with_success_screen "$shown"
  fi

  local conf=$work/etc/needrestart/needrestart.conf
  check "needrestart.conf: kernel hints uncommented (\$nrconf{kernelhints} = -1;)" \
    edited "$conf" '$nrconf{kernelhints} = -1;' '#$nrconf{kernelhints} = -1;'
  check "needrestart.conf: services restarted automatically (\$nrconf{restart} = 'a';)" \
    edited "$conf" "\$nrconf{restart} = 'a';" "#\$nrconf{restart} = 'i';"
  check "/etc/localtime links to US/Pacific or America/Los_Angeles" pacific_link "$work/etc/localtime"
  check "the system's local time is Pacific time (date +%Z gives PST or PDT)" pacific_time "$work"
  if [[ $release == bookworm ]]; then
    check "/etc/timezone names US/Pacific or America/Los_Angeles" pacific_name "$work/etc/timezone"
  else
    # Debian 13's tzdata writes no /etc/timezone any more.
    check "/etc/timezone absent or naming US/Pacific or America/Los_Angeles" \
      absent_or pacific_name "$work/etc/timezone"
  fi
  check "needrestart and gpg installed (the package's Recommends)" installed_in "$work" needrestart gpg
  check "orlavex installed" installed_in "$work" orlavex
  check "dpkg --audit reports nothing" audit_clean "$work"
  check "no temporary file left in /tmp or /var/tmp" \
    test "$(cd "$work" && find tmp var/tmp -mindepth 1 2>/dev/null | sort)" == "$tmp_before"

  if [[ $release != bookworm ]]; then
    local requests www=$server_dir/www
    requests=$(tail -n +"$((requests_before + 1))" "$server_log")
    check "eza and unzip installed" installed_in "$work" eza unzip
    check "Caddy keyring holds the served key, dearmoured" \
      cmp -s "$work/usr/share/keyrings/caddy-stable-archive-keyring.gpg" <(gpg --dearmor <"$www/public/caddy/stable/gpg.key")
    check "Caddy source list is the served one" \
      cmp -s "$work/etc/apt/sources.list.d/caddy-stable.list" "$www/public/caddy/stable/debian.deb.txt"
    check "caddy $caddy_version installed from the signed repository, and it runs" caddy_installed "$work"
    check "key, sources list, InRelease and the caddy package fetched from the server" \
      fetched "$requests" 1 /public/caddy/stable/gpg.key /public/caddy/stable/debian.deb.txt \
        /public/caddy/stable/deb/debian/dists/any-version/InRelease \
        "/public/caddy/stable/deb/debian/pool/main/c/caddy/caddy_${caddy_version}_all.deb"
    check "zsh is root's login shell and listed in /etc/shells" zsh_login_shell "$work" "$passwd_shell_before"
    check "Oh My Zsh installed unattended: ~/.oh-my-zsh and a ~/.zshrc that loads it" ohmyzsh_installed "$work"
    check "Deno installed: ~/.deno/bin/deno runs" runs_in "$work" /root/.deno/bin/deno "deno 2.0.0 (real-plan stand-in)"
    check "Bun installed: ~/.bun/bin/bun runs" runs_in "$work" /root/.bun/bin/bun "1.2.0 (real-plan stand-in)"
    check "each installer fetched exactly once" \
      fetched "$requests" exactly /ohmyzsh/ohmyzsh/master/tools/install.sh /install.sh /install
    local left=() kept=()
    for p in "${missing_before[@]}"; do
      installed_in "$work" "$p" || continue
      if kept_by_autoremove_policy "$work" "$p"; then kept+=("$p"); else left+=("$p"); fi
    done
    [[ ${#kept[@]} -eq 0 ]] ||
      echo "   kept by apt's own autoremove rules, marked automatic: ${kept[*]}"
    check "the build packages run.sh installed (${missing_before[*]}) are gone after the plan's autoremove or marked automatic and kept by apt's rules${left[*]:+; left: ${left[*]}}" \
      test "${#left[@]}" -eq 0 -a "${#missing_before[@]}" -gt 0
  fi

  local name
  for name in "${ok[@]}"; do echo "   ok: $name"; done
  for name in "${failures[@]}"; do echo "   FAILED: $name"; done
  [[ ${#failures[@]} -eq 0 ]] || die "$release: the real plan failed ${#failures[@]} check(s): $(printf '%s; ' "${failures[@]}")"
  phase_done
  remove_copies
}
real_plan_timeout=${ORLAVEX_REAL_PLAN_TIMEOUT:-2400}
