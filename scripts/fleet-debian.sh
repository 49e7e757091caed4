#!/usr/bin/env bash
# Many servers at once: the Ansible playbook of deploy/ansible provisions freshly
# bootstrapped Debian 13 systems (debootstrap's default variant, cached). Each system is a
# server of its own: a PID and mount namespace that lasts from its boot to the end of the
# proof, reached through Ansible's chroot connection by scripts/fresh/fleet-chroot.sh,
# which runs each command in a session of its own that ends with it, as an SSH session
# does. Every system runs the REAL plan; only what lies beyond this machine's network is
# stood in for, by the package's own settings pointing at the loopback web server of the
# real-plan proof (scripts/fresh/real-plan.sh): a signed apt repository holding caddy and
# three installers.
#
# The controller is a copy of this tree (its pins.local, the administrator's accepted pins,
# is the proof's own and never this checkout's): its pins.local names the loopback
# endpoints, and the three installers' digests are accepted there with
# `pins.sh review NAME --accept DIGEST`; the package is built from it.
#   1. ansible-lint (production profile) and ansible-playbook --syntax-check; the run
#      script's outcomes with a stand-in tool (tests/fleet/run_test.sh);
#   2. --check on three systems in batches of one: shows what would run, changes nothing;
#      without become, a login user with sudo is told to use it;
#   3. those three, one after another (forks 1), with orlavex_reboot=true: all complete
#      and each is rebooted once (a stand-in shutdown gives it a new boot ID);
#   4. the server changes Deno's installer: the play fails every host of the next group at
#      the pin check, with pins.sh's message, before anything is done on any of them;
#   5. the review command from that message with --accept, the package built again; then
#      three fresh systems (one of them reached as a login user with sudo, through
#      become) and a fourth whose apt holds eza back, in one run (forks 4): the three
#      complete, the fourth fails at step 4 and its outcome carries the failed command's
#      last lines from the log; the play fetches its log;
#   6. the hold removed, the same play again (orlavex_reboot=true): the fourth goes on from
#      the command that failed and completes (and is rebooted); the three that completed
#      are left as they were: changed=0, state file untouched, no command run, no
#      request to the server;
#   7. a connection drop: while the run of a fresh system is under way, the connection
#      processes of that host are killed and its connection refused for a while
#      (fleet-chroot.sh); the run goes on, the play waits and reports it complete, and the
#      play again reports it complete with nothing changed.
# Every system that completed is checked inside, file by file; the times of 3 and 5 are
# printed side by side. A fleet system stands in for a Debian server with the standard
# system utilities, so it gets python3 and python3-apt, which Ansible's modules need.
#
# Needs root (debootstrap, chroot, namespaces) and the network to this machine's Debian
# mirror. Shares the cache of scripts/fresh-debian.sh (ORLAVEX_FRESH_CACHE overrides
# /var/cache/orlavex-fresh); the logs of the last run stay there as fleet/.
# Usage: sudo bash scripts/fleet-debian.sh [--refresh]
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
source scripts/fresh/common.sh
source scripts/fresh/real-plan.sh

refresh=0
for arg in "$@"; do
  case $arg in
    --refresh) refresh=1 ;;
    *) die "unknown argument '$arg' (usage: fleet-debian.sh [--refresh])" ;;
  esac
done
release=trixie

[[ $(id -u) -eq 0 ]] || die "must run as root: debootstrap, chroot and namespaces need it"
bash scripts/setup.sh
for tool in debootstrap chroot unshare nsenter setsid setpriv ansible-playbook ansible-doc ansible-lint script; do
  command -v "$tool" >/dev/null || die "'$tool' is missing"
done
ansible-doc -t connection community.general.chroot >/dev/null 2>&1 ||
  die "Ansible's connection community.general.chroot is missing (Debian package ansible)"

mirror=${ORLAVEX_FRESH_MIRROR:-$(find_mirror | head -n 1)}
[[ -n "$mirror" ]] || die "no Debian mirror in this machine's apt sources (set ORLAVEX_FRESH_MIRROR)"
cache=${ORLAVEX_FRESH_CACHE:-/var/cache/orlavex-fresh}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
export ORLAVEX_FRESH_CACHE=$cache   # for fleet-chroot.sh, run by Ansible
exec 9>"$cache/lock"
flock -w 120 9 || die "another run holds $cache/lock"

fleet_chroot=$src/scripts/fresh/fleet-chroot.sh
logs=$cache/fleet
archives=()
declare -A system=()
booted=()
builder_pid=""
controller=""
drop_play=""
cleanup() {
  [[ -z $builder_pid ]] || kill "$builder_pid" 2>/dev/null || true
  [[ -z $drop_play ]] || kill "$drop_play" 2>/dev/null || true
  local dir
  for dir in "${booted[@]}"; do "$fleet_chroot" halt "$dir" || true; done
  stop_server
  remove_copies
  for dir in "${archives[@]}"; do rm -rf --one-file-system "$dir"; done
  for dir in "${system[@]}"; do
    rm -rf "$dir.boot.log" "$dir.ready" "$dir.init" "$dir.connections" "$dir.login" "$dir.down" "$dir.refused"
  done
  [[ -z $controller ]] || rm -rf --one-file-system "$controller" "$controller.cache"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
rm -rf "$logs"
mkdir -p "$logs"

failures=()
check() {  # check NAME COMMAND...: runs a check, records it by name
  local name=$1
  shift
  if "$@"; then echo "   ok: $name"; else echo "   FAILED: $name"; failures+=("$name"); fi
}
checks_passed() {
  [[ ${#failures[@]} -eq 0 ]] || die "fleet: ${#failures[@]} check(s) failed: $(printf '%s; ' "${failures[@]}")"
}

echo "fleet: mirror $mirror"
phase "ansible-lint and the playbook's syntax"
# From the top of the tree, as .ansible-lint expects: the production profile, offline.
ansible-lint --nocolor >"$logs/lint.log" 2>&1 || { cat "$logs/lint.log"; die "ansible-lint failed (log: $logs/lint.log)"; }
echo "   $(grep -E '^Passed' "$logs/lint.log")"
ansible-playbook --syntax-check -i deploy/ansible/inventory.ini deploy/ansible/orlavex.yml >"$logs/syntax.log" 2>&1 ||
  { cat "$logs/syntax.log"; die "ansible-playbook --syntax-check failed"; }
echo "   syntax: ok"
phase_done

phase "the run script's outcomes, with a stand-in tool"
bash tests/fleet/run_test.sh >"$logs/run_test.log" 2>&1 || { cat "$logs/run_test.log"; die "tests/fleet/run_test.sh failed"; }
echo "   $(tail -n 1 "$logs/run_test.log")"
phase_done

phase "$release: the cached system"
bootstrap "$release"
phase_done

phase "the loopback web server"
start_server
phase_done

# The controller: this tree as git knows it, less this machine's own pins.local.
phase "the controller: a copy of the tree, its pins accepted from the server"
controller=$(mktemp -d "$cache/work.controller.XXXXXX")
(git ls-files -z --cached --others --exclude-standard | grep -zvxF pins.local |
  tar --null -T - -cf - 2>/dev/null) | tar -xf - -C "$controller" || die "could not copy the tree"
export XDG_CACHE_HOME=$controller.cache   # pins.sh review keeps the accepted copies there
printf '%s\n' "# The fleet proof's loopback server." \
  "ORLAVEX_CADDY_REPO_ENDPOINT=$endpoint" "ORLAVEX_OHMYZSH_INSTALLER_ENDPOINT=$endpoint" \
  "ORLAVEX_DENO_INSTALLER_ENDPOINT=$endpoint" "ORLAVEX_BUN_INSTALLER_ENDPOINT=$endpoint" >"$controller/pins.local"
served_digest() { sha256sum "$server_dir/www/$1" | cut -d' ' -f1; }
for pair in ohmyzsh:ohmyzsh/ohmyzsh/master/tools/install.sh deno:install.sh bun:install; do
  (cd "$controller" && bash scripts/pins.sh review "${pair%%:*}" --accept "$(served_digest "${pair#*:}")") \
    >>"$logs/pins.log" 2>&1 || { cat "$logs/pins.log"; die "pins.sh review ${pair%%:*} --accept failed"; }
done
(cd "$controller" && bash scripts/pins.sh check) >"$logs/pins-check.log" 2>&1 ||
  { cat "$logs/pins-check.log"; die "pins.sh check: the pins just accepted are not current"; }
echo "   $(tail -n 1 "$logs/pins-check.log")"
playbook=$controller/deploy/ansible/orlavex.yml
phase_done

phase "building the release package from the controller's settings (in the background)"
build() { bash "$controller/scripts/build-package.sh" "$controller/build/fleet" >"$logs/build.out" 2>&1; }
build &
builder_pid=$!

# A system for each host: a copy of the server template, with a package cache of its own
# that starts with every package downloaded before (hard links; apt never rewrites them).
new_host() {
  local name=$1 dir
  dir=$(mktemp -d "$cache/work.fleet.XXXXXX")
  copies+=("$dir")
  cp -a "$template/." "$dir/"
  mkdir -p "$dir.archives/partial"
  archives+=("$dir.archives")
  find "$cache/$release.archives" -maxdepth 1 -name '*.deb' -exec cp -l -t "$dir.archives" {} +
  system[$name]=$dir
}
# What the hosts downloaded from the mirror, kept for the next run; the stand-in caddy
# package comes from the web server every run.
keep_downloads() {
  local dir
  for dir in "${archives[@]}"; do
    find "$dir" -maxdepth 1 -name '*.deb' ! -name 'caddy_*' -exec cp -l -n -t "$cache/$release.archives" {} + 2>/dev/null || true
  done
}
boot() {  # boot NAME...
  local name
  for name in "$@"; do
    # Booted before it is known to be up, so that cleanup halts it whatever happens; the
    # server holds no lock of this script's.
    booted+=("${system[$name]}")
    "$fleet_chroot" boot "${system[$name]}" 9>&-
  done
}
in_host() { "$fleet_chroot" "${system[$1]}" "${@:2}"; }   # in_host NAME PROGRAM [ARG...]

phase "a server template: the fresh system with python3 and python3-apt"
new_copy "$release"
template=$copy
# apt_in ROOT ARCHIVES ARG...: apt-get as root in a system with the package cache
# $cache/ARCHIVES.archives, its output in the template log.
apt_in() {
  as_root "$1" "$2" DEBIAN_FRONTEND=noninteractive apt-get -q "${@:3}" >>"$logs/template.log" 2>&1 ||
    { cat "$logs/template.log"; die "apt-get ${*:3} failed in $1"; }
}
apt_in "$template" "$release" update
apt_in "$template" "$release" install -y python3 python3-apt
# The stand-in for a reboot, which a throwaway system cannot have: it records the call and
# gives the system a new boot ID (what Ansible's reboot waits for), and stops nothing.
rm -f "$template/usr/sbin/shutdown"
cat >"$template/usr/sbin/shutdown" <<'SHUTDOWN'
#!/bin/sh
# The fleet proof's shutdown: a reboot in thought.
echo "shutdown $*" >>/var/log/fleet-reboots
cat /proc/sys/kernel/random/uuid >/run/fleet-boot-id
mount --bind /run/fleet-boot-id /proc/sys/kernel/random/boot_id
SHUTDOWN
chmod 755 "$template/usr/sbin/shutdown"
for name in seq1 seq2 seq3 fail par1 par2 par3 drop; do new_host "$name"; done

# The failing host: its administrator holds eza back, so step 4's apt-get install fails.
hold=${system[fail]}/etc/apt/preferences.d/hold-eza
printf '%s\n' "Package: eza" "Pin: version *" "Pin-Priority: -1" >"$hold"
# par3 is reached as the login user admin, who has sudo (its log says what sudo ran).
apt_in "${system[par3]}" "$(basename "${system[par3]}")" install -y sudo
chroot "${system[par3]}" useradd --create-home --shell /bin/bash admin
printf '%s\n' "Defaults logfile=/var/log/sudo.log, loglinelen=0" "admin ALL=(ALL:ALL) NOPASSWD: ALL" >"${system[par3]}/etc/sudoers.d/admin"
chmod 440 "${system[par3]}/etc/sudoers.d/admin"
echo admin >"${system[par3]}.login"
# fleet-chroot.sh finds each system's package cache by the system's folder name.
for name in "${!system[@]}"; do
  [[ ${system[$name]} == "$cache"/work.fleet.* ]] || die "unexpected system folder ${system[$name]}"
done
boot seq1 seq2 seq3 fail par1 par2 par3 drop

declare -A tmp_before shell_before
# What /tmp and /var/tmp hold, but for the login user's Ansible folder there (the inventory's
# ansible_remote_tmp) when it is empty: Ansible keeps that folder, as it keeps ~/.ansible/tmp.
temporary_files() {
  (cd "${system[$1]}" && find tmp var/tmp -mindepth 1 ! \( -path 'tmp/.ansible-*' -type d -empty \) 2>/dev/null | sort)
}
note_before() {
  local name
  for name in "$@"; do
    tmp_before[$name]=$(temporary_files "$name")
    shell_before[$name]=$(chroot "${system[$name]}" getent passwd root | cut -d: -f7)
  done
}
note_before seq1 seq2 seq3 fail par1 par2 par3 drop

# /proc as the connection's commands see it: the system's first process and a handful of
# others, not the host's hundreds.
own_processes_only() {
  local pids
  pids=$(in_host "$1" /bin/sh -c 'cd /proc && echo [0-9]*') || return 1
  echo "   processes seen inside: $pids"
  [[ $pids =~ ^1( [0-9]+){1,8}$ ]]
}
# What the command lines of the system's processes hold.
processes_in() { in_host "$1" /bin/sh -c 'for p in /proc/[0-9]*; do tr "\0" " " <"$p/cmdline"; echo; done'; }
# As with SSH: what a command leaves in its session ends with it; what made a session of
# its own (as Ansible's async jobs do) goes on.
session_ends_with_command() {
  in_host "$1" /bin/sh -c 'sleep 301 & exit 0' || return 1
  ! grep -qx 'sleep 301 *' <<<"$(processes_in "$1")"
}
detached_outlives_command() {
  # (A moment for setsid to take its session before the command ends.)
  in_host "$1" /bin/sh -c 'setsid sleep 302 </dev/null >/dev/null 2>&1 & sleep 1; exit 0' || return 1
  local left
  left=$(processes_in "$1")
  grep -qx 'sleep 302 *' <<<"$left" || return 1
  in_host "$1" /bin/sh -c 'for p in /proc/[0-9]*; do [ "$(tr "\0" " " <"$p/cmdline")" = "sleep 302 " ] && kill "${p#/proc/}"; done; true'
}
check "a command that Ansible runs in a fleet system sees that system's processes only" own_processes_only seq1
check "a process left in a command's session ends with the command" session_ends_with_command seq1
check "a process in a session of its own outlives the command that started it" detached_outlives_command seq1
checks_passed
phase_done

phase "waiting for the package build"
wait "$builder_pid" || { cat "$logs/build.out"; die "the package did not build"; }
builder_pid=""
deb=$(echo "$controller"/build/fleet/orlavex_*.deb)
[[ -f $deb ]] || die "no package in $controller/build/fleet"
echo "   $deb"
phase_done

inventory() {  # inventory FILE HOST...
  local file=$1 name
  shift
  {
    echo "[orlavex]"
    for name in "$@"; do
      echo -n "$name ansible_host=${system[$name]}"
      # The chroot connection takes every login for root's, so the login user's own
      # Ansible files go below /tmp, as Ansible advises where a home is not the user's.
      [[ ! -e ${system[$name]}.login ]] || echo -n " ansible_become=true ansible_remote_tmp=/tmp/.ansible-$(cat "${system[$name]}.login")"
      echo
    done
    echo
    echo "[orlavex:vars]"
    echo "ansible_connection=community.general.chroot"
    echo "ansible_chroot_exe=$fleet_chroot"
    echo "ansible_python_interpreter=/usr/bin/python3"
  } >"$file"
}
inventory "$logs/sequential.ini" seq1 seq2 seq3
inventory "$logs/parallel.ini" fail par1 par2 par3
inventory "$logs/drop.ini" drop

# play NAME INVENTORY ARG...: one ansible-playbook run, its output in $logs/NAME.log, its
# exit status in play_status and its wall time in play_time (seconds, to a tenth).
play_status=0
play_time=0
play_command() {  # the command line of a play, for play and for one run in the background
  local inv=$1
  shift
  # profile_tasks stamps each task with the time it took. The chroot connection names every
  # login root, so Ansible would take become to root for a no-op and skip sudo: the login
  # user's become must go through sudo as over SSH.
  ANSIBLE_CONFIG=$controller/deploy/ansible/ansible.cfg ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 \
    ANSIBLE_CALLBACKS_ENABLED=ansible.posix.profile_tasks ANSIBLE_BECOME_ALLOW_SAME_USER=true \
    timeout -k 30 1800 ansible-playbook -i "$inv" "$playbook" -e "orlavex_package=$deb" "$@" </dev/null 9>&-
}
play() {
  local name=$1 inv=$2 t0 t1
  shift 2
  t0=$(date +%s.%N)
  play_status=0
  play_command "$inv" "$@" >"$logs/$name.log" 2>&1 || play_status=$?
  t1=$(date +%s.%N)
  play_time=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')
  echo "   ansible-playbook $*: exit status $play_status in ${play_time}s (log: $logs/$name.log)"
  recap "$name" | sed 's/^/   | /'
}
recap() { sed -n '/^PLAY RECAP/,/^$/p' "$logs/$1.log" | sed '/^$/d'; }
# The time of each task, as profile_tasks sums it up after the recap.
task_times() { sed -n '/^PLAY RECAP/,$p' "$logs/$1.log" | grep -E ' -+ [0-9.]+s$' || true; }
recap_has() {  # recap_has LOG HOST FIELD=VALUE...
  local line field
  line=$(recap "$1" | grep -E "^$2 +:") || return 1
  shift 2
  for field in "$@"; do [[ " $line " == *" $field "* ]] || return 1; done
}
# The result that a task printed for a host (as YAML, ansible.cfg's result format), with
# the lines that YAML folded at 80 columns joined again.
task_result() {  # task_result LOG TASK HOST
  awk -v task="TASK [$2]" -v host="[$3]" '
    index($0, task) == 1 { in_task = 1; next }
    /^(TASK|PLAY|RUNNING HANDLER) \[/ { in_task = 0; shown = 0 }
    in_task && /^[a-z]+: \[/ { shown = index($0, host) > 0 }
    in_task && shown' "$logs/$1.log" | perl -0pe 's/\n {6,}(?=\S)/ /g'
}
result_has() {  # result_has LOG TASK HOST TEXT...: each TEXT in that result, as a fixed string
  local result text
  result=$(task_result "$1" "$2" "$3")
  [[ -n $result ]] || return 1
  for text in "${@:4}"; do grep -qF -- "$text" <<<"$result" || return 1; done
}

requests_mark=0
mark_requests() { requests_mark=$(wc -l <"$server_log"); }
requests_since_mark() { tail -n +"$((requests_mark + 1))" "$server_log"; }
fetched_times() {  # fetched_times N PATH...: since the mark, each PATH got with 200 exactly N times
  local n=$1 path requests
  requests=$(requests_since_mark)
  shift
  for path in "$@"; do
    [[ $(grep -cxF "GET $path 200" <<<"$requests" || true) -eq $n ]] || return 1
  done
}
installers=(/ohmyzsh/ohmyzsh/master/tools/install.sh /install.sh /install)
caddy_files=(/public/caddy/stable/gpg.key /public/caddy/stable/debian.deb.txt)
fetched_for_resumed_fail() { fetched_times 2 "${installers[@]}" && fetched_times 1 "${caddy_files[@]}"; }

# The tool's own records on a host, and what the play leaves there.
state_file() { echo "${system[$1]}/var/lib/orlavex/state"; }
log_file() { echo "${system[$1]}/var/log/orlavex.log"; }
runs_logged() { grep -c '^==== orlavex .*: run started' "$(log_file "$1")" 2>/dev/null || true; }
# The Nth run's part of a host's log.
run_part() { awk -v n="$2" '/^==== orlavex .*: run started/ { i++ } i == n' "$(log_file "$1")"; }
commands_started() { grep -oE '^---- \[[0-9]+\.[0-9]+\] start' <<<"$1" | grep -oE '[0-9]+\.[0-9]+' | tr '\n' ' ' | sed 's/ $//'; }
untouched() {
  local work=${system[$1]}
  [[ ! -e $work/var/lib/orlavex-ansible && ! -e $work/var/lib/orlavex && ! -e $work/var/log/orlavex.log ]] &&
    ! installed_in "$work" orlavex && [[ ! -e $work/etc/needrestart ]]
}
reboots() { cat "${system[$1]}/var/log/fleet-reboots" 2>/dev/null || true; }
rebooted_once() { [[ $(reboots "$1") =~ ^shutdown\ -r\ [^$'\n']*$ ]]; }
never_rebooted() { [[ -z $(reboots "$1") ]]; }
# What the run task registered for a host, as the play printed it (with -v, the whole
# result): under 8 KiB, where the screen's transcript would be hundreds.
small_result() {  # small_result LOG HOST
  local n
  n=$(task_result "$1" "Run orlavex, detached, in a pseudo-terminal" "$2" | wc -c)
  echo "   $2: the run task's result as printed: $n bytes"
  [[ $n -gt 0 && $n -lt 8192 ]]
}
shows_success() {
  local raw=$logs/screen.raw
  sed '1{/^Script started on /d};${/^Script done on /d}' "${system[$1]}/var/lib/orlavex-ansible/last-run.typescript" >"$raw"
  [[ $(final_screen "$raw") == "$(success_screen)" ]]
}
# The tool's state folder, and the package and script that the play copied: digests and
# times. (Each run of the script writes its transcript anew and takes its lock.)
state_of() {
  local work=${system[$1]} kept=(var/lib/orlavex var/lib/orlavex-ansible -type f ! -name 'last-run.*' ! -name run.lock)
  (cd "$work" && find "${kept[@]}" -printf '%p %T@\n' | sort && find "${kept[@]}" -exec sha256sum {} + | sort)
}

# What a complete run leaves on a system, each against the real file.
complete_checks() {  # complete_checks HOST LOG: LOG, that of the play whose run completed it
  local name=$1 work=${system[$1]} www=$server_dir/www
  echo "   -- $name"
  check "$name: the run's screen is the success screen, all nine steps checked" shows_success "$name"
  check "$name: the state file records all 18 commands" test "$(wc -l <"$(state_file "$name")")" -ge 18
  check "$name: the log's last run ended with every step done (exit status 0)" \
    grep -qF 'every step done (exit status 0)' <<<"$(run_part "$name" "$(runs_logged "$name")")"
  check "$name: needrestart.conf: kernel hints uncommented" \
    edited "$work/etc/needrestart/needrestart.conf" '$nrconf{kernelhints} = -1;' '#$nrconf{kernelhints} = -1;'
  check "$name: needrestart.conf: services restarted automatically" \
    edited "$work/etc/needrestart/needrestart.conf" "\$nrconf{restart} = 'a';" "#\$nrconf{restart} = 'i';"
  check "$name: /etc/localtime links to US/Pacific" pacific_link "$work/etc/localtime"
  check "$name: local time is Pacific time" pacific_time "$work"
  check "$name: /etc/timezone absent or naming US/Pacific" absent_or pacific_name "$work/etc/timezone"
  check "$name: orlavex, needrestart, gpg, eza and unzip installed" \
    installed_in "$work" orlavex needrestart gpg eza unzip
  check "$name: Caddy keyring holds the served key, dearmoured" \
    cmp -s "$work/usr/share/keyrings/caddy-stable-archive-keyring.gpg" <(gpg --dearmor <"$www/public/caddy/stable/gpg.key")
  check "$name: Caddy source list is the served one" \
    cmp -s "$work/etc/apt/sources.list.d/caddy-stable.list" "$www/public/caddy/stable/debian.deb.txt"
  check "$name: caddy $caddy_version installed from the signed repository, and it runs" caddy_installed "$work"
  check "$name: zsh is root's login shell and listed in /etc/shells" zsh_login_shell "$work" "${shell_before[$name]}"
  check "$name: Oh My Zsh installed unattended" ohmyzsh_installed "$work"
  check "$name: ~/.deno/bin/deno runs" runs_in "$work" /root/.deno/bin/deno "deno 2.0.0 (real-plan stand-in)"
  check "$name: ~/.bun/bin/bun runs" runs_in "$work" /root/.bun/bin/bun "1.2.0 (real-plan stand-in)"
  check "$name: dpkg --audit reports nothing" audit_clean "$work"
  check "$name: no temporary file left in /tmp or /var/tmp" \
    test "$(temporary_files "$name")" == "${tmp_before[$name]}"
  check "$name: what Ansible registered of the run is under 8 KiB" small_result "$2" "$name"
}

phase "--check on seq1, seq2, seq3 in batches of one: what would run, nothing changed"
play check "$logs/sequential.ini" --check -e orlavex_serial=1
check "--check: ansible-playbook exit status 0" test "$play_status" -eq 0
check "--check: three batches of one host (orlavex_serial=1)" \
  test "$(grep -c '^PLAY \[Provision servers with Orlavex\]' "$logs/check.log")" -eq 3
would_run_shown() {
  local name
  for name in "$@"; do
    result_has check "Show what would run" "$name" \
      "would run: /var/lib/orlavex-ansible/run-orlavex.sh /var/lib/orlavex-ansible 80 24" || return 1
  done
}
check "--check: 'would run: .../run-orlavex.sh ...' shown for each host" would_run_shown seq1 seq2 seq3
for name in seq1 seq2 seq3; do
  check "--check: $name: no orlavex, no record, no folder of the play, needrestart untouched" untouched "$name"
done
play notroot "$logs/parallel.ini" --check --limit par3 -e ansible_become=false
check "without become, par3's login user is told to log in as root or use become" \
  result_has notroot "Check that the tasks run as root" par3 "the tasks run as user 1000" "set ansible_become=true"
check "without become: par3 untouched" untouched par3
checks_passed
phase_done

phase "seq1, seq2, seq3 one after another (forks 1), orlavex_reboot=true"
play sequential "$logs/sequential.ini" --forks 1 -e orlavex_reboot=true -v
sequential_time=$play_time
check "one after another: ansible-playbook exit status 0" test "$play_status" -eq 0
for name in seq1 seq2 seq3; do
  check "one after another: $name changed, nothing failed" recap_has sequential "$name" failed=0 unreachable=0
  check "one after another: $name rebooted once after its run (shutdown -r)" rebooted_once "$name"
  complete_checks "$name" sequential
done
checks_passed
keep_downloads
phase_done

phase "the server changes Deno's installer: the play stops every host at the pin check"
echo 'echo "a newer installer"' >>"$server_dir/www/install.sh"
new_deno=$(served_digest install.sh)
mark_requests
play pinchanged "$logs/parallel.ini" --forks 4
check "pin changed: ansible-playbook exit status 2" test "$play_status" -eq 2
for name in fail par1 par2 par3; do
  check "pin changed: $name failed at 'Stop unless every installer pin is current', with deno, its URL, both digests and the review command" \
    result_has pinchanged "Stop unless every installer pin is current" "$name" "deno: changed" "url:    $endpoint/install.sh" \
      "pinned: $(sha256sum "$realplan_fixtures/www/install.sh" | cut -d' ' -f1)" "served: $new_deno" \
      "review: bash $controller/scripts/pins.sh review deno" "Nothing was done on any host"
  check "pin changed: $name failed=1, nothing changed" recap_has pinchanged "$name" changed=0 failed=1
  check "pin changed: $name untouched" untouched "$name"
done
check "pin changed: the controller fetched each installer once, and nothing else was asked of the server" \
  eval 'fetched_times 1 "${installers[@]}" && test "$(requests_since_mark | wc -l)" -eq 3'
# The review command as the message gives it, on a line of its own (the message is a literal
# block, whose lines task_result would join).
review=$(grep -m1 -oE '^ +review: bash .*' "$logs/pinchanged.log" | sed -E 's/^ +review: //') || true
checks_passed
phase_done

phase "the review from the message, with --accept; the package built again"
echo "   $review --accept $new_deno"
[[ $review == "bash $controller/scripts/pins.sh review deno"* ]] || die "no review command in the message: '$review'"
read -r -a review_argv <<<"$review"
(cd "$controller" && "${review_argv[@]}" --accept "$new_deno") >>"$logs/pins.log" 2>&1 ||
  { cat "$logs/pins.log"; die "the review from the message failed"; }
tail -n 1 "$logs/pins.log" | sed 's/^/   /'
build || { cat "$logs/build.out"; die "the package did not build again"; }
phase_done

phase "fail, par1, par2, par3 in one run (forks 4; par3 through sudo)"
mark_requests
play parallel "$logs/parallel.ini" --forks 4 -e "orlavex_log_dir=$logs/fetched" -v
parallel_time=$play_time
check "in parallel: ansible-playbook exit status 2 (a host failed)" test "$play_status" -eq 2
check "in parallel: fail failed=1 in the recap" recap_has parallel fail failed=1
failed_marks=$(commands_started "$(run_part fail 1)")
last_fail_line=$(run_part fail 1 | awk '/^---- \[4\.1\] start/ { on = 1; next } /^---- \[4\.1\] end/ { on = 0 } on' | grep . | tail -n 1)
check "in parallel: fail's run went from [1.1] to [4.1] and failed there (started: $failed_marks)" \
  test "$failed_marks" == "1.1 1.2 2.1 2.2 3.1 4.1"
check "in parallel: fail's outcome on the run task: exit status 1, the screen's Error line, the tool's Failed line for step 4, the failed command's last line from the log" \
  result_has parallel "Run orlavex, detached, in a pseudo-terminal" fail "exit status 1: failed; state changed" \
    "Error: Installing packages (eza, unzip): exit status 100" \
    'Failed: step 4 "Installing packages (eza, unzip)", command 1:' "$last_fail_line"
check "in parallel: fail's log fetched into $logs/fetched" cmp -s "$logs/fetched/fail.orlavex.log" "$(log_file fail)"
check "in parallel: fail not rebooted" never_rebooted fail
for name in par1 par2 par3; do
  check "in parallel: $name ok in the recap, nothing failed" recap_has parallel "$name" failed=0 unreachable=0
  check "in parallel: $name not rebooted (orlavex_reboot is off by default)" never_rebooted "$name"
  complete_checks "$name" parallel
done
check "in parallel: no log fetched from the hosts that completed" test ! -e "$logs/fetched/par1.orlavex.log"
check "in parallel: par3's tasks ran through sudo, as root" \
  grep -qE "admin : .*USER=root ; COMMAND=/bin/sh -c '?echo BECOME-SUCCESS" "${system[par3]}/var/log/sudo.log"
check "in parallel: each installer fetched four times: once by the controller's pin check, once by each host that completed" \
  fetched_times 4 "${installers[@]}"
checks_passed
keep_downloads
phase_done

phase "the hold on eza removed: the same play again (orlavex_reboot=true)"
rm "$hold"
declare -A state
for name in par1 par2 par3; do state[$name]=$(state_of "$name"); done
mark_requests
play again "$logs/parallel.ini" --forks 4 -e orlavex_reboot=true -v
check "again: ansible-playbook exit status 0" test "$play_status" -eq 0
resumed_marks=$(commands_started "$(run_part fail 2)")
check "again: fail went on from the command that failed, [4.1], to the last, [9.1] (started: $resumed_marks)" \
  test "$resumed_marks" == "4.1 5.1 5.2 5.3 5.4 5.5 6.1 6.2 6.3 6.4 7.1 8.1 9.1"
check "again: fail's second run says 5 of 18 commands were done before" \
  grep -qE '^==== state: .*: 5 of 18 commands done in earlier runs' <<<"$(run_part fail 2)"
check "again: fail changed, nothing failed" recap_has again fail failed=0
check "again: fail rebooted once, after its run completed" rebooted_once fail
complete_checks fail again
for name in par1 par2 par3; do
  check "again: $name changed=0 failed=0 in the recap" recap_has again "$name" changed=0 failed=0
  check "again: $name's run: complete, state unchanged" \
    result_has again "Run orlavex, detached, in a pseudo-terminal" "$name" "exit status 0: complete, all nine steps done; state unchanged"
  check "again: $name's state file, and the package and script the play copied, unchanged" test "$(state_of "$name")" == "${state[$name]}"
  check "again: $name's tool ran no command" test -z "$(commands_started "$(run_part "$name" 2)")"
  check "again: $name not rebooted (nothing was done there)" never_rebooted "$name"
done
# The server was asked for what the controller's pin check and fail's resumed run need,
# once each, and for nothing by the three that had completed.
check "again: each installer fetched twice (the controller's pin check, fail's run), the Caddy key and list once (fail's run)" \
  fetched_for_resumed_fail
checks_passed
keep_downloads
phase_done

phase "a connection drop while drop's run is under way"
drop_root=${system[drop]}
play_command "$logs/drop.ini" -e orlavex_poll=1 -v >"$logs/drop.log" 2>&1 &
drop_play=$!
# Under way: the tool has started step 3 (the upgrade, the longest step).
for ((i = 0; i < 600; i++)); do
  grep -q '^---- \[3\.1\] start' "$drop_root/var/log/orlavex.log" 2>/dev/null && break
  kill -0 "$drop_play" 2>/dev/null || break
  sleep 0.2
done
grep -q '^---- \[3\.1\] start' "$drop_root/var/log/orlavex.log" 2>/dev/null || { cat "$logs/drop.log"; die "drop's run did not reach step 3"; }
# The connection drops while one of the play's looks at the run is under way: the one
# caught in flight is killed with its session, as when sshd's session ends, and from then on
# no new connection is taken. A look that ends before its kill takes its record with it, and
# the next one is caught; connections stay open until one is caught.
killed=0 under_way=0
for ((i = 0; i < 3000 && killed == 0; i++)); do
  grep -q '^==== run ended' "$drop_root/var/log/orlavex.log" && break
  for record in "$drop_root.connections"/*; do
    session=$(cat "$record" 2>/dev/null) || continue
    [[ -n $session ]] || continue
    if kill -KILL -- "-$session" 2>/dev/null; then
      touch "$drop_root.down"
      killed=1
      grep -q '^==== run ended' "$drop_root/var/log/orlavex.log" || under_way=1
      kill -TERM "${record##*/}" 2>/dev/null || true
      break
    fi
  done
  [[ $killed -gt 0 ]] || sleep 0.01
done
touch "$drop_root.down"
echo "   connections killed: $killed (the run under way then: $under_way); connection refused for 15 s"
sleep 15
rm "$drop_root.down"
wait "$drop_play" && drop_status=0 || drop_status=$?
drop_play=""
echo "   ansible-playbook (in the background): exit status $drop_status (log: $logs/drop.log)"
recap drop | sed 's/^/   | /'
check "drop: a connection of the play was killed mid-run" test "$killed" -ge 1 -a "$under_way" -eq 1
check "drop: the play's looks were refused while the connection was down" test -s "$drop_root.refused"
check "drop: ansible-playbook exit status 0" test "$drop_status" -eq 0
check "drop: nothing failed or unreachable in the recap" recap_has drop drop failed=0 unreachable=0
check "drop: the run task reports the run complete, and changed" \
  result_has drop "Run orlavex, detached, in a pseudo-terminal" drop "changed: [drop]" "exit status 0: complete, all nine steps done; state changed"
check "drop: one run in the log, and it ended with every step done" \
  eval '[[ $(runs_logged drop) -eq 1 ]] && grep -qF "every step done (exit status 0)" "$(log_file drop)"'
complete_checks drop drop
state[drop]=$(state_of drop)
play dropagain "$logs/drop.ini" -v
check "drop, the play again: exit status 0, drop changed=0" eval 'test "$play_status" -eq 0 && recap_has dropagain drop changed=0 failed=0'
check "drop, the play again: reported complete" \
  result_has dropagain "Run orlavex, detached, in a pseudo-terminal" drop "exit status 0: complete, all nine steps done; state unchanged"
check "drop, the play again: its state unchanged" test "$(state_of drop)" == "${state[drop]}"
checks_passed
phase_done

echo
echo "fleet: three servers one after another (forks 1): ${sequential_time}s"
echo "fleet: three servers and a failing one at once (forks 4): ${parallel_time}s"
echo "fleet: recap of the parallel run:"
recap parallel | sed 's/^/   /'
echo "fleet: its tasks' times:"
task_times parallel | sed 's/^/   /'
echo "fleet: all checks passed in $((SECONDS - started))s"
