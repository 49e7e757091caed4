# shellcheck shell=bash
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
#
# On Debian 13 the system is first given what makes step 3 a real upgrade: needrestart
# from the mirror and version 1 of a package of the proof's own with a debconf question,
# and a signed source on the same server that offers newer versions of both (needrestart
# repacked with a changed configuration file, and a version 2 that asks a critical
# question). Then, in the same system:
#   the pin changed: the server's Deno installer gets a line added; run.sh, with the old
#          pin on its command line, stops at its pin check, exit status 1, naming the
#          installer, the URL, both digests and the review command, before anything on the
#          system changed (needrestart.conf, the time zone, dpkg's packages; nothing built);
#          the review command with --accept records the digest served now in pins.local,
#          and the runs below leave Deno's pin off the command line to take it from there;
#   run 1  run.sh, while a second package manager holds dpkg's locks for 20 s from the
#          moment step 3 starts, and while the server refuses (403) the Caddy
#          repository's index: the run waits for the locks, upgrades both packages without
#          a question and keeping the administrator's configuration, and fails at step 5's
#          "apt update -y", telling on standard error where and why;
#   run 2  run.sh again once the fault is gone: steps 1 to 4 are done at once, step 5
#          goes on from its fourth command, and the run completes, step 7 with the changed
#          Deno installer, which the installed tool's --version shows pinned;
#   run 3  the installed tool alone: nothing is left to run, nothing is fetched.
# Debian 12 runs once and ends at step 4 (no eza there).

realplan_fixtures=${src:?real-plan.sh: the script that sources it sets src, the top of the tree}/tests/real-plan
server_dir=""
server_pid=""
server_log=""
server_times=""
server_faults=""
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

# gpg with the repository key's home.
repo_gpg() { gpg --homedir "$gpg_home" --batch --quiet --pinentry-mode loopback --passphrase "" "$@"; }

# A signed apt repository below DIR, with one component, main, holding the packages given:
# pool/main/<file>, and dists/SUITE with Packages, Packages.gz and a Release that the
# repository key signs (InRelease and Release.gpg).
publish_repo() {  # publish_repo DIR SUITE ORIGIN DEB...
  local repo=$1 suite=$2 origin=$3 arch dists deb name f
  shift 3
  arch=$(dpkg --print-architecture)
  dists=$repo/dists/$suite
  mkdir -p "$dists/main/binary-$arch" "$repo/pool/main"
  : >"$dists/main/binary-$arch/Packages"
  for deb in "$@"; do
    name=$(basename "$deb")
    cp "$deb" "$repo/pool/main/$name"
    {
      dpkg-deb --field "$deb"
      echo "Filename: pool/main/$name"
      echo "Size: $(stat -c %s "$deb")"
      echo "SHA256: $(sha256sum "$deb" | cut -d' ' -f1)"
      echo
    } >>"$dists/main/binary-$arch/Packages"
  done
  gzip -9nkf "$dists/main/binary-$arch/Packages"
  {
    echo "Origin: $origin"
    echo "Label: $origin"
    echo "Suite: $suite"
    echo "Codename: $suite"
    echo "Date: $(LC_ALL=C date -u -R)"
    echo "Architectures: $arch"
    echo "Components: main"
    echo "SHA256:"
    for f in main/binary-$arch/Packages main/binary-$arch/Packages.gz; do
      echo " $(sha256sum "$dists/$f" | cut -d' ' -f1) $(stat -c %s "$dists/$f") $f"
    done
  } >"$dists/Release"
  rm -f "$dists/InRelease" "$dists/Release.gpg"
  repo_gpg --clearsign -o "$dists/InRelease" "$dists/Release" &&
    repo_gpg --armor --detach-sign -o "$dists/Release.gpg" "$dists/Release" ||
    die "gpg could not sign the repository $repo"
}

# A package from a folder holding its files and DEBIAN/, with fixed times, so that the same
# package comes out every run.
build_deb() {  # build_deb FOLDER DEB
  find "$1" -exec touch -h -d @1700000000 {} +
  SOURCE_DATE_EPOCH=1700000000 dpkg-deb --root-owner-group -Zxz --build "$1" "$2" >/dev/null ||
    die "dpkg-deb could not build $2"
}

# The signed repository and the files of the three endpoints, below $server_dir/www, and
# the server on a free port of 127.0.0.1.
start_server() {
  local www port_file i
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
  server_log=${cache:?real-plan.sh: the script that sources it sets cache}/real-plan.requests.log
  server_times=$cache/real-plan.requests.times
  server_faults=$server_dir/faults
  : >"$server_log"
  : >"$server_times"
  setsid perl "$realplan_fixtures/serve.pl" --times "$server_times" --faults "$server_faults" \
    "$www" "$port_file" "$server_log" </dev/null >"$server_dir/serve.out" 2>&1 &
  server_pid=$!
  for ((i = 0; i < 100; i++)); do
    [[ -s $port_file ]] && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$server_dir/serve.out"; die "the web server did not start"; }
    sleep 0.1
  done
  [[ -s $port_file ]] || die "the web server gave no port"
  endpoint=http://127.0.0.1:$(cat "$port_file")

  gpg_home=$(mktemp -d /tmp/orlavex-gpg.XXXXXX)
  repo_gpg --quick-gen-key "Orlavex real-plan repository <real-plan@orlavex.invalid>" ed25519 sign never \
    2>"$server_dir/gpg.err" || { cat "$server_dir/gpg.err"; die "gpg could not make the repository key"; }
  mkdir -p "$www/public/caddy/stable"
  repo_gpg --armor --export >"$www/public/caddy/stable/gpg.key"
  grep -q -- '-----BEGIN PGP PUBLIC KEY BLOCK-----' "$www/public/caddy/stable/gpg.key" ||
    die "gpg exported no armoured key"

  printf '%s\n' "# Source: Caddy (real-plan stand-in)" \
    "deb [signed-by=/usr/share/keyrings/caddy-stable-archive-keyring.gpg] $endpoint/public/caddy/stable/deb/debian any-version main" \
    >"$www/public/caddy/stable/debian.deb.txt"

  local pkg=$server_dir/caddy-pkg deb=$server_dir/caddy_${caddy_version}_all.deb
  mkdir -p "$pkg/DEBIAN"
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
  build_deb "$pkg" "$deb"
  publish_repo "$www/public/caddy/stable/deb/debian" any-version "Caddy real-plan stand-in" "$deb"
  echo "   serving $endpoint: key, sources list, signed repository with caddy $caddy_version, three installers"
}
caddy_version=2.10.0-realplan1
caddy_repo=/public/caddy/stable/deb/debian
caddy_deb_path=$caddy_repo/pool/main/caddy_${caddy_version}_all.deb

# The Caddy repository's index refused (on: 403 Forbidden) or served again (off). Not a 5xx:
# apt takes a server error for a passing one, retries, warns and ends "apt update" with
# exit status 0, and the run would then install Debian's own caddy at step 5's last command.
# A refusal it neither retries nor passes over: "apt update -y" fails with 100.
caddy_index_fault() {  # caddy_index_fault on|off
  local f
  : >"$server_faults.new"
  if [[ $1 == on ]]; then
    for f in InRelease Release Release.gpg; do
      echo "403 $caddy_repo/dists/any-version/$f" >>"$server_faults.new"
    done
  fi
  mv "$server_faults.new" "$server_faults"
}

# The debconf question of version 2 of realplan-question, as a frontend that asks it
# would show it.
question_text="Orlavex real-plan critical question: keep the old settings?"
updates_keyring=/usr/share/keyrings/orlavex-realplan-updates.gpg
updates_list=/etc/apt/sources.list.d/orlavex-realplan-updates.list
nr_old=""
nr_new=""
nr_conf_shipped=""

# What makes step 3 a real upgrade, in the fresh system WORK before run.sh: needrestart from
# the mirror and realplan-question 1 installed, as an administrator's apt would, then a
# signed source on the server offering newer versions of both, which nothing but step 3's
# "apt upgrade" installs:
#   needrestart <mirror's version>+realplan1, the mirror's package with one comment line
#     added to its configuration file, so that the upgrade meets a configuration file that
#     step 1 changed and that its new version changes too;
#   realplan-question 2, whose configuration asks a question of critical priority.
prepare_upgrades() {  # prepare_upgrades WORK RELEASE
  local work=$1 release=$2 log=$cache/$2.real-plan.prepare.log debs=$server_dir/debs v
  mkdir -p "$debs"
  for v in 1 2; do
    [[ -f $realplan_fixtures/question-$v/DEBIAN/control ]] || die "real-plan fixture question-$v is missing"
    rm -rf "$server_dir/question-$v"
    cp -r "$realplan_fixtures/question-$v" "$server_dir/question-$v"
    build_deb "$server_dir/question-$v" "$debs/realplan-question_${v}_all.deb"
  done
  cp "$debs/realplan-question_1_all.deb" "$work/root/"
  as_root "$work" "$release" /bin/sh -ec 'export DEBIAN_FRONTEND=noninteractive
    apt-get -q update
    apt-get -q install -y needrestart /root/realplan-question_1_all.deb' >"$log" 2>&1 ||
    { tail -n 30 "$log"; die "$release: could not install needrestart and realplan-question 1 (log: $log)"; }
  rm -f "$work/root/realplan-question_1_all.deb"

  nr_old=$(chroot "$work" dpkg-query -W -f='${Version}' needrestart)
  nr_new=$nr_old+realplan1
  local arch deb repack=$server_dir/needrestart-$release
  arch=$(chroot "$work" dpkg-query -W -f='${Architecture}' needrestart)
  deb=$cache/$release.archives/needrestart_${nr_old//:/%3a}_$arch.deb
  [[ -f $deb ]] || die "$release: the mirror's needrestart package is not in $cache/$release.archives"
  rm -rf "$repack"
  dpkg-deb -R "$deb" "$repack" || die "could not unpack $deb"
  sed -i "s/^Version: .*/Version: $nr_new/" "$repack/DEBIAN/control"
  nr_conf_shipped=$server_dir/needrestart.conf.$release
  grep -qxF /etc/needrestart/needrestart.conf "$repack/DEBIAN/conffiles" ||
    die "$release: needrestart.conf is no configuration file of needrestart any more"
  echo "# needrestart $nr_new, repacked by the real-plan proof: this line is all it changes." \
    >>"$repack/etc/needrestart/needrestart.conf"
  cp "$repack/etc/needrestart/needrestart.conf" "$nr_conf_shipped"
  if [[ -f $repack/DEBIAN/md5sums ]] && grep -q ' etc/needrestart/needrestart.conf$' "$repack/DEBIAN/md5sums"; then
    sed -i "s|^[0-9a-f]*  etc/needrestart/needrestart.conf\$|$(cd "$repack" && md5sum etc/needrestart/needrestart.conf)|" \
      "$repack/DEBIAN/md5sums"
  fi
  dpkg-deb -Zxz --build "$repack" "$debs/needrestart_${nr_new}_$arch.deb" >/dev/null ||
    die "dpkg-deb could not repack needrestart"
  publish_repo "$server_dir/www/updates/$release" realplan "Orlavex real-plan updates" \
    "$debs/needrestart_${nr_new}_$arch.deb" "$debs/realplan-question_2_all.deb"
  repo_gpg --export >"$work$updates_keyring"
  chmod 644 "$work$updates_keyring"
  echo "deb [signed-by=$updates_keyring] $endpoint/updates/$release realplan main" >"$work$updates_list"
  # What step 3 downloads comes from the server every run, not from the package cache.
  rm -f "$cache/$release.archives"/needrestart_*realplan*.deb "$cache/$release.archives"/realplan-question_*.deb
  echo "   prepared: needrestart $nr_old and realplan-question 1 installed; the server offers needrestart $nr_new and realplan-question 2"
}

# The second package manager: built static here, so that it runs in any system.
lock_holder=""
build_lock_holder() {
  command -v gcc >/dev/null || die "'gcc' is missing (scripts/setup.sh installs it)"
  lock_holder=$server_dir/lock-holder
  gcc -static -O2 -Wall -Wextra -Werror -o "$lock_holder" "$realplan_fixtures/lock-holder.c" ||
    die "the lock holder did not build (gcc -static needs the C library's static archive, libc6-dev)"
}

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
none_installed() {  # none_installed ROOT PACKAGE...: not one of them installed
  local root=$1 package
  shift
  for package in "$@"; do ! installed_in "$root" "$package" || return 1; done
}
version_in() {  # version_in ROOT PACKAGE VERSION: installed at exactly that version
  installed_in "$1" "$2" && [[ $(chroot "$1" dpkg-query -W -f='${Version}' "$2") == "$3" ]]
}
only_script_lines_above() {
  # No grep -q at the end of the pipe: its early exit would fail the pipe under pipefail.
  local above
  above=$(awk '/^⚡ Orlavex$/ {exit} {print}' <<<"$1" | grep -vE '^(setup|run|pins): ') || true
  [[ -z $above ]]
}
failure_screen_at() {  # failure_screen_at SHOWN STEP CAUSE: steps before STEP checked, STEP crossed with its Error line, no later step named
  local shown=$1 failed=$2 cause=$3 i
  for ((i = 0; i < failed - 1; i++)); do
    grep -qxF -- "  ✓ ${step_names[i]}" <<<"$shown" || return 1
  done
  grep -qxF -- "  ✗ ${step_names[failed - 1]}" <<<"$shown" &&
    grep -qxF -- "  Error: ${step_names[failed - 1]}: $cause" <<<"$shown" || return 1
  for ((i = failed; i < ${#step_names[@]}; i++)); do
    ! grep -qF -- "${step_names[i]}" <<<"$shown" || return 1
  done
}
step_names=("Configuring needrestart" "Setting timezone to US Pacific" "Updating and upgrading packages"
            "Installing packages (eza, unzip)" "Installing Caddy" "Installing zsh/ohmyzsh"
            "Installing Deno" "Installing Bun" "Cleaning up packages")
# The tool's own part of a screen: from its title to the end, less the lines run.sh prints
# once the tool has ended.
tool_screen() {
  awk '/^⚡ Orlavex$/ {on = 1} on' <<<"$1" | awk '/^(run|setup|pins): / {exit} {print}'
}
is_success_screen() { [[ $(tool_screen "$1") == "$(success_screen)" ]]; }
# The first frame the tool painted: its bytes from the title up to the first cursor move
# up, which starts the next frame, as the terminal shows them.
first_frame() {  # first_frame TRANSCRIPT
  local part
  part=$(mktemp "$cache/frame.XXXXXX")
  perl -0777 -ne 'my $at = index($_, "\xe2\x9a\xa1 Orlavex"); exit 1 if $at < 0;
    my $frame = substr($_, $at); $frame =~ s/\e\[[0-9]*A.*//s; print $frame' "$1" >"$part" &&
    final_screen "$part"
  rm -f "$part"
}
# The first frame of a run whose steps 1 to 4 were done before it: those four checked, the
# spinner at step 5 (a character of several bytes: no "." for it, which in the C locale is
# one byte), the bar at 4/9.
first_frame_at_step_5() {
  local frame=$1 i
  echo "$frame" | sed 's/^/   first frame | /'
  for ((i = 0; i < 4; i++)); do grep -qxF -- "  ✓ ${step_names[i]}" <<<"$frame" || return 1; done
  grep -qE "^  [^ ]+ +Installing Caddy$" <<<"$frame" && grep -qE ' 4/9$' <<<"$frame" &&
    ! grep -qF "✓ Installing Caddy" <<<"$frame"
}
# What the tool wrote on standard error after the screen when step STEP's command N failed:
# the place, the command and the cause, then at most 15 last lines of its output, each
# indented by two spaces, one of them matching PATTERN (an extended regular expression).
failure_report() {  # failure_report SHOWN STEP N ARGV CAUSE PATTERN
  local shown=$1 step=$2 n=$3 argv=$4 cause=$5 pattern=$6 tail
  grep -qxF -- "Failed: step $step \"${step_names[step - 1]}\", command $n: $argv ($cause)" <<<"$shown" || return 1
  # An empty line of the output is two spaces, which the screen's trimming leaves empty.
  tail=$(awk '/^Last lines of its output \(the whole log: \/var\/log\/orlavex\.log\):$/ {on = 1; next}
              on && (/^  / || $0 == "") {print; next} on {exit}' <<<"$shown")
  [[ -n $tail && $(wc -l <<<"$tail") -le 15 ]] && grep -qE -- "$pattern" <<<"$tail"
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
fetched() {  # fetched REQUESTS 1|exactly|never PATH...: each PATH got with 200 at least once, exactly once, or never
  local requests=$1 how=$2 path n
  shift 2
  for path in "$@"; do
    n=$(grep -cxF "GET $path 200" <<<"$requests" || true)
    case $how in
      exactly) [[ $n -eq 1 ]] || return 1 ;;
      never) [[ $n -eq 0 ]] || return 1 ;;
      *) [[ $n -ge 1 ]] || return 1 ;;
    esac
  done
}
fetched_times() {  # fetched_times REQUESTS N PATH...: each PATH got with 200 exactly N times
  local requests=$1 times=$2 path
  shift 2
  for path in "$@"; do
    [[ $(grep -cxF "GET $path 200" <<<"$requests" || true) -eq $times ]] || return 1
  done
}
zsh_login_shell() {  # zsh_login_shell ROOT SHELL_BEFORE
  local shell
  shell=$(chroot "$1" getent passwd root | cut -d: -f7)
  [[ $shell == */zsh && $shell != "$2" && -x $1$shell ]] && grep -qxF "$shell" "$1/etc/shells"
}
ohmyzsh_installed() {
  [[ -f $1/root/.oh-my-zsh/oh-my-zsh.sh ]] && grep -qxF 'source $ZSH/oh-my-zsh.sh' "$1/root/.zshrc"
}
runs_in() {  # runs_in ROOT PROGRAM OUTPUT
  [[ -x $1$2 ]] && [[ $(chroot "$1" /usr/bin/env -i HOME=/root "$2") == "$3" ]]
}

# The tool's log, /var/log/orlavex.log: a header per run ("==== orlavex ..."), then per
# command "---- [S.C] start ...", its output and "---- [S.C] end after N s: <result>", or
# "---- [S.C] done in an earlier run: ..." for one that an earlier run finished.
log_run() {  # log_run LOG N: the Nth run's part of the log (nothing when there is no log)
  [[ ! -f $1 ]] || awk -v n="$2" '/^==== orlavex / {k++} k == n' "$1"
}
log_runs() { grep -c '^==== orlavex ' "$1" 2>/dev/null || true; }
# A run's marks, one a line: "S.C start", "S.C end <result>" or "S.C done".
command_marks() {
  sed -nE -e 's/^---- \[([0-9]+\.[0-9]+)\] start .*/\1 start/p' \
    -e 's/^---- \[([0-9]+\.[0-9]+)\] end after [0-9.]+ s: (.*)$/\1 end \2/p' \
    -e 's/^---- \[([0-9]+\.[0-9]+)\] done in an earlier run: .*/\1 done/p' <<<"$1"
}
# Every command of the plan, in order, by its place.
places=(1.1 1.2 2.1 2.2 3.1 4.1 5.1 5.2 5.3 5.4 5.5 6.1 6.2 6.3 6.4 7.1 8.1 9.1)
# The marks a run should leave: the commands before FIRST done earlier, those from FIRST on
# started and ended, with exit status 0 but for LAST, which ends with LAST_RESULT.
expected_marks() {  # expected_marks FIRST LAST LAST_RESULT
  local p started=0
  for p in "${places[@]}"; do
    [[ $p == "$1" ]] && started=1
    if [[ $started -eq 0 ]]; then echo "$p done"; continue; fi
    echo "$p start"
    if [[ $p == "$2" ]]; then echo "$p end $3"; return; fi
    echo "$p end exit status 0"
  done
}
# The marks of the commands that ran (start and end, in order), or of those done earlier.
marks_are() {  # marks_are ran|done RUN_PART EXPECTED
  local got want filter=' done$' how=-v
  [[ $1 == "done" ]] && how=""
  got=$(command_marks "$2" | grep $how -- "$filter" || true)
  want=$(grep $how -- "$filter" <<<"$3" || true)
  [[ $got == "$want" ]] && return 0
  diff <(echo "$want") <(echo "$got") | sed "s/^/   $1 marks (expected < > logged) | /" | head -n 20
  return 1
}
# What a command wrote, between its start and end marks.
command_output() {  # command_output RUN_PART S.C
  awk -v start="---- [$2] start " -v end="---- [$2] end " \
    'index($0, end) == 1 {exit} on {print} index($0, start) == 1 {on = 1}' <<<"$1"
}
command_seconds() {  # command_seconds RUN_PART S.C
  awk -v end="---- [$2] end after " \
    'index($0, end) == 1 {s = substr($0, length(end) + 1); sub(/ s: .*/, "", s); print s; exit}' <<<"$1"
}
at_least() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a != "" && a + 0 >= b + 0) }'; }
output_has() {  # output_has RUN_PART S.C FIXED_TEXT...: each text in that command's output
  local out text
  out=$(command_output "$1" "$2")
  shift 2
  for text in "$@"; do grep -qF -- "$text" <<<"$out" || return 1; done
}
# Only "done in an earlier run" marks between the header and the run's end line: no
# command ran, nothing was written.
only_done_marks() {
  local body
  body=$(awk '/^---- / {on = 1} /^==== run ended / {exit} on' <<<"$1")
  [[ -n $body ]] && ! grep -qvE '^---- \[[0-9]+\.[0-9]+\] done in an earlier run: ' <<<"$body"
}
# The header's count of the commands that earlier runs did.
state_line() {  # state_line RUN_PART N: "N of 18 commands done in earlier runs"
  grep -qE "^==== state: /var/lib/orlavex/state: $2 of ${#places[@]} commands done in earlier runs$" <<<"$1"
}
# When a run started, in seconds since the epoch, from its header's local time with offset.
run_started_at() {  # run_started_at RUN_PART
  local when
  when=$(sed -nE 's/^==== orlavex .*: run started (.*), process [0-9]+$/\1/p' <<<"$1" | head -n 1)
  [[ -n $when ]] && date -d "$when" +%s
}
# The requests of the times file's lines FROM+1 to TO that came at or after SINCE, as
# "METHOD PATH STATUS": those of the tool's run, without the ones run.sh made before it.
requests_of() {  # requests_of FROM TO [SINCE]
  [[ $2 -gt $1 ]] || return 0
  sed -n "$(($1 + 1)),$2p" "$server_times" | awk -v t="${3:-0}" '$1 >= t {print $2, $3, $4}'
}
request_count() { wc -l <"$server_times"; }

# The lock holder's report: it saw step 3 start, took both locks and let them go after
# SECONDS or more.
held_locks() {  # held_locks REPORT SECONDS
  local held released
  held=$(awk '$1 == "held" {print $2}' "$1")
  released=$(awk '$1 == "released" {print $2}' "$1")
  grep -q '^marker ' "$1" && [[ -n $held && -n $released ]] && at_least "$(awk -v a="$held" -v b="$released" 'BEGIN {print b - a}')" "$2"
}
# The installed packages that PACKAGE... need or recommend, themselves included, through
# Pre-Depends, Depends and Recommends, every installed alternative and provider counted.
package_closure() {  # package_closure ROOT PACKAGE...
  local root=$1
  shift
  chroot "$root" dpkg-query -W -f='${db:Status-Status}\t${Package}\t${Provides}\t${Pre-Depends}, ${Depends}, ${Recommends}\n' |
    perl -e '
      my %roots = map { $_ => 1 } @ARGV;
      @ARGV = ();
      my (%installed, %provider, %needs);
      while (<STDIN>) {
        chomp;
        my ($status, $package, $provides, $needs) = split /\t/, $_, 4;
        next unless $status eq "installed";
        $installed{$package} = 1;
        $needs{$package} = $needs;
        for my $p (split /,/, $provides) {
          $p =~ s/\(.*?\)//g; $p =~ s/\s+//g; $p =~ s/:.*//;
          push @{$provider{$p}}, $package if length $p;
        }
      }
      my @todo = grep { $installed{$_} } sort keys %roots;
      my %seen = map { $_ => 1 } @todo;
      while (defined(my $package = shift @todo)) {
        for my $alternative (split /[,|]/, $needs{$package}) {
          $alternative =~ s/\(.*?\)|\[.*?\]|<.*?>//g; $alternative =~ s/\s+//g; $alternative =~ s/:.*//;
          next unless length $alternative;
          for my $q (($installed{$alternative} ? ($alternative) : ()), @{$provider{$alternative} // []}) {
            push @todo, $q unless $seen{$q}++;
          }
        }
      }
      print "$_\n" for sort keys %seen;' "$@"
}
# needrestart's new version installed, the administrator's configuration file kept and the
# new version's beside it.
kept_admin_conf() {  # kept_admin_conf ROOT CONF
  version_in "$1" needrestart "$nr_new" && cmp -s "$2.dpkg-dist" "$nr_conf_shipped" &&
    ! grep -qF "repacked by the real-plan proof" "$2"
}
# realplan-question 2 configured, every question at its default.
question_defaulted() {  # question_defaulted ROOT
  version_in "$1" realplan-question 2 &&
    [[ $(cat "$1/var/lib/realplan-question/answers" 2>/dev/null) == $'greeting=hello\nupgrade=keep' ]]
}
packages_in() { chroot "$1" dpkg-query -W -f='${Package}\t${Version}\n' | sort; }
no_trace_of() {  # no_trace_of TEXT FILE...
  local text=$1 f
  shift
  for f in "$@"; do ! grep -qF -- "$text" "$f" || return 1; done
}

# run_in_pty WORK RELEASE TRANSCRIPT COMMAND: COMMAND run by root's login shell in a
# pseudo-terminal of 80x24 inside the system; its exit status is the command's.
run_in_pty() {
  in_system_timeout=$real_plan_timeout with_open_stdin as_root "$1" "$2" /usr/bin/script -qfec \
    "stty cols 80 rows 24; $4" /dev/null >"$3" 2>&1
}

real_plan() {
  local release=$1
  local work status screen=$cache/$release.real-plan.screen
  local failures=() ok=()
  check() {  # check NAME COMMAND...: runs the check, records it by name
    local name=$1
    shift
    if "$@"; then ok+=("$name"); else failures+=("$name"); fi
  }
  phase "$release: the real plan, built and run by scripts/run.sh as root"
  new_copy "$release"
  work=${copy:?new_copy sets copy}
  copy_repository "$work"
  [[ $release == bookworm ]] || { build_lock_holder; prepare_upgrades "$work" "$release"; }

  local missing_before=() p
  while read -r p; do installed_in "$work" "$p" || missing_before+=("$p"); done < <(build_package_names)
  local tmp_before packages_before
  tmp_before=$(cd "$work" && find tmp var/tmp -mindepth 1 2>/dev/null | sort)
  packages_before=$(packages_in "$work")
  local passwd_shell_before
  passwd_shell_before=$(chroot "$work" getent passwd root | cut -d: -f7)

  local sha_ohmyzsh sha_deno sha_bun settings
  sha_ohmyzsh=$(sha256sum "$realplan_fixtures/www/ohmyzsh/ohmyzsh/master/tools/install.sh" | cut -d' ' -f1)
  sha_deno=$(sha256sum "$realplan_fixtures/www/install.sh" | cut -d' ' -f1)
  sha_bun=$(sha256sum "$realplan_fixtures/www/install" | cut -d' ' -f1)
  settings="-DORLAVEX_CADDY_REPO_ENDPOINT=$endpoint -DORLAVEX_OHMYZSH_INSTALLER_ENDPOINT=$endpoint"
  settings+=" -DORLAVEX_DENO_INSTALLER_ENDPOINT=$endpoint -DORLAVEX_BUN_INSTALLER_ENDPOINT=$endpoint"
  settings+=" -DORLAVEX_OHMYZSH_INSTALLER_SHA256=$sha_ohmyzsh -DORLAVEX_BUN_INSTALLER_SHA256=$sha_bun"
  # Deno's pin on the command line, as built before its installer changed; once the change
  # is reviewed on Debian 13, the runs leave it out and the build takes it from pins.local.
  local run_command="cd /root/orlavex && exec bash scripts/run.sh $settings -DORLAVEX_DENO_INSTALLER_SHA256=$sha_deno"
  local accepted_run_command="cd /root/orlavex && exec bash scripts/run.sh $settings"
  # The stand-in caddy package comes from the server every run, not from the package cache.
  rm -f "$cache/$release.archives"/caddy_*.deb

  if [[ $release == bookworm ]]; then
    status=0
    run_in_pty "$work" "$release" "$screen" "$run_command" || status=$?
    echo "   exit status: $status (pseudo-terminal transcript: $screen)"
    local shown
    shown=$(final_screen "$screen")
    echo "$shown" | sed 's/^/   | /'
    check "nothing but run.sh's and setup.sh's own lines above the tool's screen" only_script_lines_above "$shown"
    check "exit status 1 (step 4 failed)" test "$status" -eq 1
    check "screen: steps 1 to 3 checked, step 4 crossed, then 'Error: Installing packages (eza, unzip): exit status 100'" \
      failure_screen_at "$shown" 4 "exit status 100"
    check "standard error: step 4 command 1 failed, and apt's 'Unable to locate package eza' among the last lines" \
      failure_report "$shown" 4 1 "apt install eza unzip -y" "exit status 100" '^  (E|Error): Unable to locate package eza$'
  else
    real_plan_runs
    # Deno's installer as the fixture has it again, for a release checked after this one.
    cp "$realplan_fixtures/www/install.sh" "$server_dir/www/install.sh"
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
    local www=$server_dir/www
    check "eza and unzip installed" installed_in "$work" eza unzip
    check "Caddy keyring holds the served key, dearmoured" \
      cmp -s "$work/usr/share/keyrings/caddy-stable-archive-keyring.gpg" <(gpg --dearmor <"$www/public/caddy/stable/gpg.key")
    check "Caddy source list is the served one" \
      cmp -s "$work/etc/apt/sources.list.d/caddy-stable.list" "$www/public/caddy/stable/debian.deb.txt"
    check "caddy $caddy_version installed from the signed repository, and it runs" caddy_installed "$work"
    check "zsh is root's login shell and listed in /etc/shells" zsh_login_shell "$work" "$passwd_shell_before"
    check "Oh My Zsh installed unattended: ~/.oh-my-zsh and a ~/.zshrc that loads it" ohmyzsh_installed "$work"
    check "Deno installed: ~/.deno/bin/deno runs" runs_in "$work" /root/.deno/bin/deno "deno 2.0.0 (real-plan stand-in)"
    check "Bun installed: ~/.bun/bin/bun runs" runs_in "$work" /root/.bun/bin/bun "1.2.0 (real-plan stand-in)"

    # Step 3's upgrade, against the system's files.
    check "needrestart $nr_new installed by the upgrade; dpkg kept the needrestart.conf that step 1 edited (no line of the new version in it) and put the new one beside it as needrestart.conf.dpkg-dist" \
      kept_admin_conf "$work" "$conf"
    check "realplan-question 2 installed, its critical question given its default without being asked (answers: greeting=hello, upgrade=keep)" \
      question_defaulted "$work"

    # Nothing of the build is left: every package that is new since before run.sh is one the
    # plan installed, orlavex itself, or something these need or recommend (needrestart and
    # gpg, the Recommends, among them), or a new need of a package the upgrade changed.
    local packages_after new=() changed=() roots left=() p
    packages_after=$(packages_in "$work")
    mapfile -t new < <(comm -13 <(cut -f1 <<<"$packages_before" | sort -u) <(cut -f1 <<<"$packages_after" | sort -u))
    mapfile -t changed < <(comm -12 <(cut -f1 <<<"$packages_before" | sort -u) <(comm -13 <(echo "$packages_before") <(echo "$packages_after") | cut -f1 | sort -u))
    roots=$(package_closure "$work" eza unzip debian-keyring debian-archive-keyring apt-transport-https curl caddy zsh \
      orlavex "${changed[@]}")
    for p in "${new[@]}"; do grep -qxF -- "$p" <<<"$roots" || left+=("$p"); done
    local listing=$cache/$release.real-plan.packages
    {
      echo "# Packages new since before run.sh, left aside as the plan's, orlavex's or what they need or recommend:"
      for p in "${new[@]}"; do grep -qxF -- "$p" <<<"$roots" && echo "$p"; done
      echo "# New and none of those:"
      printf '%s\n' "${left[@]}"
      echo "# Upgraded:"
      printf '%s\n' "${changed[@]}"
    } >"$listing"
    echo "   packages new since before run.sh: ${#new[@]}, all but ${#left[@]} installed by the plan, orlavex or for them; upgraded: ${changed[*]:-none} (the list: $listing)"
    check "run.sh had build packages to install (${missing_before[*]}), and after the complete run no package is left that was not there before run.sh but for the plan's, orlavex, and what they need or recommend${left[*]:+; left: ${left[*]}}" \
      test "${#left[@]}" -eq 0 -a "${#missing_before[@]}" -gt 0
  fi

  report_checks "$release: the real plan"
  phase_done
  remove_copies
}

# What dpkg knows of each package: its state, name and version, one a line.
package_states() { chroot "$1" dpkg-query -W -f='${db:Status-Abbrev}\t${binary:Package}\t${Version}\n' | sort; }
# The lines that run.sh passed on from the pin check for one installer: its state line and
# the four after it.
pin_block() {  # pin_block SHOWN NAME
  awk -v head="run: $2: " 'index($0, head) == 1 {n = 5} n > 0 {print; n--}' <<<"$1"
}
# The line of the installed tool's --version that follows an installer's URL: its pin.
version_pin() {  # version_pin VERSION_TEXT URL
  awk -v url="installer $2" '$0 == url {getline; sub(/^  sha256 /, ""); print; exit}' <<<"$1"
}

# Before the three runs on Debian 13: the server's Deno installer changes (a line added,
# as upstream changes it), while the README's run command still carries Deno's old pin.
# run.sh must stop at its pin check, before anything on the system changes, naming the
# installer, the URL, both digests and the review command. The administrator then runs
# that review command with --accept and the digest served now, which records it in
# /root/orlavex/pins.local; the runs that follow leave Deno's pin off the command line, so
# that the build takes it from there. The changed installer stays served for them. (Called
# by real_plan_runs, with real_plan's variables.)
deno_changed=""
changed_pin_stop() {
  local screen=$cache/$release.real-plan.pin-changed.screen review_out=$cache/$release.real-plan.review
  local deno=$server_dir/www/install.sh status=0 shown before after requests
  local conf=$work/etc/needrestart/needrestart.conf conf_before=$server_dir/needrestart.conf.before
  local localtime_before dpkg_before shell_before
  cp "$conf" "$conf_before"
  localtime_before=$(readlink "$work/etc/localtime")
  dpkg_before=$(package_states "$work")
  shell_before=$(chroot "$work" getent passwd root | cut -d: -f7)

  printf '%s\n' "echo \"Run '\$deno_install/bin/deno --help' to get started\"" >>"$deno"
  deno_changed=$(sha256sum "$deno" | cut -d' ' -f1)
  before=$(request_count)
  run_in_pty "$work" "$release" "$screen" "$run_command" || status=$?
  after=$(request_count)
  requests=$(requests_of "$before" "$after")
  shown=$(final_screen "$screen")
  echo "   pin changed: exit status $status (pseudo-terminal transcript: $screen)"
  echo "$shown" | sed 's/^/   | /'

  local review_expected="bash scripts/pins.sh review deno -DORLAVEX_DENO_INSTALLER_ENDPOINT=$endpoint"
  check "pin changed (Deno's installer served with a line added, its old pin on the command line): run.sh's exit status 1" \
    test "$status" -eq 1
  check "pin changed: run.sh's lines name deno, its URL, the pinned and the served digest and the review command, in that order" \
    test "$(pin_block "$shown" deno)" == "$(printf '%s\n' "run: deno: changed" "run:   url:    $endpoint/install.sh" \
      "run:   pinned: $sha_deno (ORLAVEX_DENO_INSTALLER_SHA256, from the command line)" \
      "run:   served: $deno_changed" "run:   review: $review_expected")"
  check "pin changed: ohmyzsh and bun current, and run.sh says it stopped before changing anything" \
    eval 'grep -qxF "run: ohmyzsh: current" <<<"$shown" && grep -qxF "run: bun: current" <<<"$shown" &&
          grep -qE "^run: stopped before changing anything: an installer changed upstream" <<<"$shown"'
  check "pin changed: nothing but run.sh's own lines, and no screen of the tool" \
    eval '! grep -qvE "^(run: |$)" <<<"$shown" && ! grep -qF "⚡ Orlavex" "$screen"'
  check "pin changed: the server was asked for each installer once (run.sh's pin check) and for nothing else" \
    eval 'fetched "$requests" exactly /ohmyzsh/ohmyzsh/master/tools/install.sh /install.sh /install &&
          test "$(grep -c . <<<"$requests")" -eq 3'
  check "pin changed: needrestart.conf untouched" cmp -s "$conf" "$conf_before"
  check "pin changed: the time zone untouched (/etc/localtime still links to $localtime_before)" \
    test "$(readlink "$work/etc/localtime")" == "$localtime_before"
  check "pin changed: root's login shell untouched ($shell_before)" \
    test "$(chroot "$work" getent passwd root | cut -d: -f7)" == "$shell_before"
  check "pin changed: dpkg-query -W lists the same packages, versions and states as before run.sh" \
    test "$(package_states "$work")" == "$dpkg_before"
  check "pin changed: nothing built or installed: dpkg knows no orlavex, no build package (${missing_before[*]}) is installed, no build/package in /root/orlavex" \
    eval '! chroot "$work" dpkg-query -W orlavex >/dev/null 2>&1 && none_installed "$work" "${missing_before[@]}" &&
          test ! -e "$work/root/orlavex/build/package"'
  check "pin changed: the tool never ran: no /var/log/orlavex.log, no /var/lib/orlavex" \
    test ! -e "$work/var/log/orlavex.log" -a ! -e "$work/var/lib/orlavex"

  # The review, as the administrator runs it: the command from the message, with --accept.
  local review
  review=$(grep -m1 -oE '^run:   review: bash .*' <<<"$shown" | sed 's/^run:   review: //') || true
  [[ -n $review ]] || review=$review_expected
  status=0
  before=$(request_count)
  as_root "$work" "$release" /bin/bash -c "cd /root/orlavex && $review --accept $deno_changed" \
    >"$review_out" 2>&1 || status=$?
  after=$(request_count)
  echo "   the review: $review --accept $deno_changed: exit status $status"
  sed 's/^/   review | /' "$review_out"
  check "review: exit status 0, deno's served digest recorded in /root/orlavex/pins.local" \
    eval 'test "$status" -eq 0 &&
          grep -qxF "pins: deno: accepted $deno_changed; recorded as ORLAVEX_DENO_INSTALLER_SHA256 in /root/orlavex/pins.local" "$review_out" &&
          grep -qxF "ORLAVEX_DENO_INSTALLER_SHA256=$deno_changed" "$work/root/orlavex/pins.local"'
  check "review: it fetched Deno's installer once, and nothing else" \
    test "$(requests_of "$before" "$after")" == "GET /install.sh 200"
}

# The pins that the installed tool's --version shows: Deno's, Oh My Zsh's and Bun's.
installed_pins_are() {  # installed_pins_are DENO OHMYZSH BUN (real_plan's work and endpoint)
  local version
  version=$(chroot "$work" /usr/bin/env -i /usr/sbin/orlavex --version 2>&1) || return 1
  [[ $(version_pin "$version" "$endpoint/install.sh") == "$1" &&
     $(version_pin "$version" "$endpoint/ohmyzsh/ohmyzsh/master/tools/install.sh") == "$2" &&
     $(version_pin "$version" "$endpoint/install") == "$3" ]]
}

# The critical debconf question left no trace in any run's transcript nor in the log, where
# no debconf frontend gave up either (real_plan_runs' screens and log).
no_question_trace() {
  no_trace_of "$question_text" "${screens[@]}" "$log" && no_trace_of "realplan-question/upgrade" "${screens[@]}" "$log" &&
    no_trace_of "debconf: unable to initialize frontend" "$log"
}
# Run 2 fetched neither the key nor the sources list again, and the index and caddy once
# (real_plan_runs' requests).
run_2_fetched_caddy() {
  fetched "${all_requests[1]}" never /public/caddy/stable/gpg.key /public/caddy/stable/debian.deb.txt &&
    fetched "${run_requests[1]}" 1 "$caddy_repo/dists/any-version/InRelease" "$caddy_deb_path"
}

# The three runs on Debian 13 and what each shows (called by real_plan, whose variables it
# uses: work, release, run_command, accepted_run_command, check).
real_plan_runs() {
  changed_pin_stop
  local log=$work/var/log/orlavex.log kept_log=$cache/$release.real-plan.orlavex.log
  local screens=("$cache/$release.real-plan.1.screen" "$cache/$release.real-plan.2.screen" "$cache/$release.real-plan.3.screen")
  local holder_report=$cache/$release.real-plan.lock-holder statuses=() shown=() counts=() i
  rm -f "$kept_log" "$holder_report"

  # Run 1: the lock holder starts in the same system, detached from the terminal, and the
  # Caddy repository's index fails.
  cp "$lock_holder" "$work/root/orlavex-lock-holder"
  caddy_index_fault on
  counts[0]=$(request_count)
  statuses[0]=0
  run_in_pty "$work" "$release" "${screens[0]}" \
    "setsid -f /root/orlavex-lock-holder /var/log/orlavex.log '---- [3.1] start' 20 </dev/null >/root/orlavex-lock-holder.out 2>&1; $accepted_run_command" ||
    statuses[0]=$?
  counts[1]=$(request_count)
  mv "$work/root/orlavex-lock-holder.out" "$holder_report" 2>/dev/null || : >"$holder_report"
  rm -f "$work/root/orlavex-lock-holder"
  caddy_index_fault off

  # Run 2: the README's run command again, as it is.
  statuses[1]=0
  run_in_pty "$work" "$release" "${screens[1]}" "$accepted_run_command" || statuses[1]=$?
  counts[2]=$(request_count)

  # Run 3: the installed tool alone (run.sh would ask the server for the pins first).
  statuses[2]=0
  run_in_pty "$work" "$release" "${screens[2]}" "exec /usr/sbin/orlavex" || statuses[2]=$?
  counts[3]=$(request_count)
  cp "$log" "$kept_log" 2>/dev/null || true

  for i in 0 1 2; do
    shown[i]=$(final_screen "${screens[i]}")
    echo "   run $((i + 1)): exit status ${statuses[i]} (pseudo-terminal transcript: ${screens[i]})"
    echo "${shown[i]}" | sed 's/^/   | /'
  done
  echo "   the tool's log: $kept_log; the lock holder's report: $holder_report"
  sed 's/^/   lock holder | /' "$holder_report"

  # Each run's requests, all of them and the tool's own, from its log header's time on.
  local runs=("" "" "") starts=() run_requests=() all_requests=()
  for i in 0 1 2; do
    runs[i]=$(log_run "$log" "$((i + 1))")
    starts[i]=$(run_started_at "${runs[i]}") || starts[i]=""
    all_requests[i]=$(requests_of "${counts[i]}" "${counts[i + 1]}")
    run_requests[i]=$(requests_of "${counts[i]}" "${counts[i + 1]}" "${starts[i]:-0}")
  done

  # Run 1.
  check "the log holds a part for each of the three runs" test "$(log_runs "$log")" -eq 3
  check "run 1: nothing but run.sh's and setup.sh's own lines above the tool's screen" only_script_lines_above "${shown[0]}"
  check "run 1 (the Caddy repository's index refused with 403): exit status 1" test "${statuses[0]}" -eq 1
  check "run 1 (Deno's pin off the command line, pins.local holding the accepted one): run.sh found the pins current" \
    grep -qxF "run: installer pins current: ohmyzsh, deno, bun" <<<"${shown[0]}"
  check "run 1: screen: steps 1 to 4 checked, step 5 crossed, then 'Error: Installing Caddy: exit status 100'" \
    failure_screen_at "${shown[0]}" 5 "exit status 100"
  check "run 1: standard error: step 5 command 4, 'apt update -y', exit status 100, and apt's own error for the refused index among the last lines" \
    failure_report "${shown[0]}" 5 4 "apt update -y" "exit status 100" \
      "^  (E|Error): Failed to fetch $endpoint$caddy_repo/dists/any-version/InRelease +403 +Forbidden"
  check "run 1: the log: the state file held 0 of 18; [1.1] to [5.4] in order, each started and ended with exit status 0 but [5.4] with 100" \
    eval 'state_line "${runs[0]}" 0 && marks_are ran "${runs[0]}" "$(expected_marks 1.1 5.4 "exit status 100")" &&
          marks_are done "${runs[0]}" ""'
  check "run 1: the log holds each command's output: [2.2] dpkg-reconfigure's time zone, [3.1] apt's upgrade, [4.1] eza set up, [5.1] debian-keyring set up, [5.4] the refusal" \
    eval 'output_has "${runs[0]}" 2.2 "Current default time zone: " &&
          output_has "${runs[0]}" 3.1 "Unpacking needrestart" "Setting up realplan-question (2)" &&
          output_has "${runs[0]}" 4.1 "Setting up eza (" &&
          output_has "${runs[0]}" 5.1 "Setting up debian-keyring (" &&
          output_has "${runs[0]}" 5.4 "403  Forbidden"'
  check "run 1: the lock holder saw [3.1] start, then held dpkg's lock-frontend and lock for 20 s" \
    held_locks "$holder_report" 20
  local seconds_31
  seconds_31=$(command_seconds "${runs[0]}" 3.1)
  check "run 1: step 3 waited for the locks: [3.1] took ${seconds_31:-?} s, at least 20" at_least "$seconds_31" 19.5
  check "run 1: apt said in [3.1]'s output that it waits for the lock held by the other process" \
    output_has "${runs[0]}" 3.1 "Waiting for cache lock: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process "
  check "run 1: step 3 itself upgraded needrestart $nr_old to $nr_new and realplan-question 1 to 2 (run.sh's own apt calls had not)" \
    output_has "${runs[0]}" 3.1 "Unpacking needrestart ($nr_new) over ($nr_old)" "Unpacking realplan-question (2) over (1)"
  check "run 1: dpkg kept the changed needrestart.conf without asking ([3.1]: 'Keeping old config file as default')" \
    output_has "${runs[0]}" 3.1 "Configuration file '/etc/needrestart/needrestart.conf'" "Keeping old config file as default."
  check "the critical debconf question left no trace: not in any run's transcript nor in the log, where no debconf frontend gave up either" \
    no_question_trace
  check "run 1: key and sources list fetched once from the server, the Caddy index refused" \
    eval 'fetched "${run_requests[0]}" exactly /public/caddy/stable/gpg.key /public/caddy/stable/debian.deb.txt &&
          grep -qxF "GET $caddy_repo/dists/any-version/InRelease 403" <<<"${run_requests[0]}"'

  # Run 2.
  check "run 2: nothing but run.sh's and setup.sh's own lines above the tool's screen" only_script_lines_above "${shown[1]}"
  check "run 2 (the fault gone, the README's run command again): exit status 0" test "${statuses[1]}" -eq 0
  check "run 2: the tool's screen is exactly the success screen, all nine steps checked" is_success_screen "${shown[1]}"
  check "run 2: the first frame shows steps 1 to 4 done at once, the spinner at step 5 and 4/9" \
    first_frame_at_step_5 "$(first_frame "${screens[1]}")"
  check "run 2: the log: the state file held 9 of 18 commands; only [5.4] to [9.1] ran, in order, each ended with exit status 0" \
    eval 'state_line "${runs[1]}" 9 && marks_are ran "${runs[1]}" "$(expected_marks 5.4 9.1 "exit status 0")"'
  check "run 2: the log names each of [1.1] to [5.3] done in an earlier run" \
    marks_are "done" "${runs[1]}" "$(expected_marks 5.4 9.1 "exit status 0")"
  check "run 2: no second download of the key or the sources list; the index and caddy $caddy_version fetched" \
    run_2_fetched_caddy
  # The log's start time has whole seconds, and run.sh's pin check can come in the same
  # second as the tool's start: so the whole of run 2, where the pin check asks for each
  # installer once before the tool does.
  check "run 2: each installer fetched exactly once by the tool (and once by run.sh's pin check)" \
    fetched_times "${all_requests[1]}" 2 /ohmyzsh/ohmyzsh/master/tools/install.sh /install.sh /install
  check "run 2: [7.1] ran the changed Deno installer: its added line is in the log" \
    output_has "${runs[1]}" 7.1 "Run '/root/.deno/bin/deno --help' to get started"
  check "the installed tool's --version: Deno's pin is the digest accepted into pins.local, Oh My Zsh's and Bun's those of the command line" \
    installed_pins_are "$deno_changed" "$sha_ohmyzsh" "$sha_bun"

  # Run 3.
  check "run 3 (/usr/sbin/orlavex alone, everything done): exit status 0" test "${statuses[2]}" -eq 0
  check "run 3: the final screen is exactly the success screen" test "${shown[2]}" == "$(success_screen)"
  check "run 3: the log: the state file held 18 of 18, no command ran, and the run ended with every step done" \
    eval 'state_line "${runs[2]}" 18 && marks_are ran "${runs[2]}" "" &&
          grep -qE "^==== run ended .*: every step done \(exit status 0\)$" <<<"${runs[2]}"'
  check "run 3: the log names every command done in an earlier run, and nothing else" \
    eval 'marks_are done "${runs[2]}" "$(expected_marks none none none)" && only_done_marks "${runs[2]}"'
  check "run 3: the server saw no request" test "${counts[3]}" -eq "${counts[2]}"
}
real_plan_timeout=${ORLAVEX_REAL_PLAN_TIMEOUT:-2400}
