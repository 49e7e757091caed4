#!/usr/bin/env bash
# Many servers at once: the Ansible playbook of deploy/ansible provisions freshly
# bootstrapped Debian 13 systems (debootstrap's default variant, cached) through Ansible's
# chroot connection, each command of a system in a PID and mount namespace of its own
# (scripts/fresh/fleet-chroot.sh). Every system runs the REAL plan; only what lies beyond
# this machine's network is stood in for, by the build's own settings pointing at the
# loopback web server of the real-plan proof (scripts/fresh/real-plan.sh): a signed apt
# repository holding caddy and three pinned installers.
#   1. --check on three systems, in batches of one (serial), shows what would run and
#      changes nothing;
#   2. those three, provisioned one after another (forks 1), all complete;
#   3. three new ones and a fourth whose needrestart configuration was removed, in one
#      run with forks 3: the three complete, the fourth fails with the screen's Error
#      line as its task's message;
#   4. the same play again changes nothing on the three that completed; asked to, with
#      --limit and --check, it would run one of them again.
# Before that, the playbook's report of each exit status is checked against screens that
# real runs wrote (tests/fleet/report_test.yml).
# Every system that completed is checked inside, file by file; the times of 2 and 3 are
# printed side by side. A fleet system stands in for a Debian server with the standard
# system utilities, so it gets python3, which Ansible's modules need.
#
# Needs root (debootstrap, chroot, namespaces) and the network to this machine's Debian
# mirror. Shares the cache of scripts/fresh-debian.sh (ORLAVEX_FRESH_CACHE overrides
# /var/cache/orlavex-fresh); the logs of the last run stay there as fleet.*.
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
for tool in debootstrap chroot unshare ansible-playbook ansible-doc script; do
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

playbook=$src/deploy/ansible/orlavex.yml
logs=$cache/fleet
archives=()
builder_pid=""
cleanup() {
  [[ -z $builder_pid ]] || kill "$builder_pid" 2>/dev/null || true
  stop_server
  remove_copies
  local dir
  for dir in "${archives[@]}"; do rm -rf --one-file-system "$dir"; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM
rm -rf "$logs"
mkdir -p "$logs"

# A system for each host: a copy of the server template, with a package cache of its own
# that starts with every package downloaded before (hard links; apt never rewrites them).
declare -A system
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

inventory() {  # inventory FILE HOST...
  local file=$1 name
  shift
  {
    echo "[orlavex]"
    for name in "$@"; do echo "$name ansible_host=${system[$name]}"; done
    echo
    echo "[orlavex:vars]"
    echo "ansible_connection=community.general.chroot"
    echo "ansible_chroot_exe=$src/scripts/fresh/fleet-chroot.sh"
    echo "ansible_python_interpreter=/usr/bin/python3"
  } >"$file"
}

# play NAME INVENTORY ARG...: one ansible-playbook run, its output in $logs/NAME.log, its
# exit status in play_status and its wall time in play_time (seconds, to a tenth).
play_status=0
play_time=0
play() {
  local name=$1 inv=$2 t0 t1
  shift 2
  t0=$(date +%s.%N)
  play_status=0
  # profile_tasks stamps each task with the time it took.
  ANSIBLE_CONFIG=$src/deploy/ansible/ansible.cfg ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 \
    ANSIBLE_CALLBACKS_ENABLED=ansible.posix.profile_tasks \
    timeout -k 30 1800 ansible-playbook -i "$inv" "$playbook" -e "orlavex_package=$deb" "$@" \
    </dev/null >"$logs/$name.log" 2>&1 || play_status=$?
  t1=$(date +%s.%N)
  play_time=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')
  echo "   ansible-playbook $*: exit status $play_status in ${play_time}s (log: $logs/$name.log)"
  recap "$name" | sed 's/^/   | /'
}
recap() { sed -n '/^PLAY RECAP/,/^$/p' "$logs/$1.log" | sed '/^$/d'; }
# The time of each task, as profile_tasks sums it up after the recap.
task_times() { sed -n '/^PLAY RECAP/,$p' "$logs/$1.log" | grep -E ' -+ [0-9.]+s$' || true; }
recap_has() {  # recap_has LOG HOST FIELD=VALUE...
  local line=$(recap "$1" | grep -E "^$2 +:") field
  [[ -n $line ]] || return 1
  shift 2
  for field in "$@"; do [[ " $line " == *" $field "* ]] || return 1; done
}

failures=()
check() {  # check NAME COMMAND...: runs a check, records it by name
  local name=$1
  shift
  if "$@"; then echo "   ok: $name"; else echo "   FAILED: $name"; failures+=("$name"); fi
}
checks_passed() {
  [[ ${#failures[@]} -eq 0 ]] || die "fleet: ${#failures[@]} check(s) failed: $(printf '%s; ' "${failures[@]}")"
}

# The screen a run left, from its transcript without script's own first and last lines.
run_screen() {
  local raw=$logs/screen.raw
  sed '1{/^Script started on /d};${/^Script done on /d}' "$1/var/lib/orlavex-ansible/last-run.typescript" >"$raw"
  final_screen "$raw"
}
shows_success() { [[ $(run_screen "$1") == "$(success_screen)" ]]; }
marked_complete() { grep -qE '^exit status 0 at .* with orlavex_.*\.deb$' "$1/var/lib/orlavex-ansible/complete"; }
fetched_times() {  # fetched_times REQUESTS N PATH...: each PATH got with 200 exactly N times
  local requests=$1 n=$2 path
  shift 2
  for path in "$@"; do
    [[ $(grep -cxF "GET $path 200" <<<"$requests" || true) -eq $n ]] || return 1
  done
}
requests_since() { tail -n +"$(($1 + 1))" "$server_log"; }

# What a complete run leaves on a system, each against the real file.
declare -A tmp_before shell_before
complete_checks() {
  local name=$1 work=${system[$1]} www=$server_dir/www
  echo "   -- $name"
  check "$name: the run's screen is the success screen, all nine steps checked" shows_success "$work"
  check "$name: the marker records exit status 0" marked_complete "$work"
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
    test "$(cd "$work" && find tmp var/tmp -mindepth 1 2>/dev/null | sort)" == "${tmp_before[$name]}"
}
note_before() {
  local name
  for name in "$@"; do
    tmp_before[$name]=$(cd "${system[$name]}" && find tmp var/tmp -mindepth 1 2>/dev/null | sort)
    shell_before[$name]=$(chroot "${system[$name]}" getent passwd root | cut -d: -f7)
  done
}
# /proc as the connection's commands see it: a namespace whose first process is in_system's
# shell, with a handful of processes, not the host's hundreds.
own_processes_only() {
  local pids
  pids=$("$src/scripts/fresh/fleet-chroot.sh" "$1" /bin/sh -c 'cd /proc && echo [0-9]*') || return 1
  echo "   processes seen inside: $pids"
  [[ $pids =~ ^1( [0-9]+){0,3}$ ]]
}
untouched() {
  [[ ! -e $1/var/lib/orlavex-ansible && ! -e $1/etc/needrestart ]] && ! installed_in "$1" orlavex
}
skipped_as_complete() {
  # Taken whole first: a grep -q at the end of a pipe fails it under pipefail by its early exit.
  local entry
  entry=$(grep -A1 -xF "ok: [$1] => {" "$logs/again.log") || return 1
  grep -qF '"msg": "complete earlier' <<<"$entry"
}
state_of() {  # the state folder's files with their digests and times
  (cd "${system[$1]}/var/lib/orlavex-ansible" && find . -type f -printf '%p %T@\n' | sort && sha256sum -- * | sort)
}

echo "fleet: mirror $mirror"
phase "the playbook's report of each outcome, from captured screens"
ANSIBLE_NOCOLOR=1 ansible-playbook "$src/tests/fleet/report_test.yml" </dev/null >"$logs/report.log" 2>&1 ||
  { cat "$logs/report.log"; die "the report of an outcome is wrong (log: $logs/report.log)"; }
echo "   $(grep -cF 'TASK [The message]' "$logs/report.log") outcomes reported as expected"
phase_done

phase "$release: the cached system"
bootstrap "$release"
phase_done

phase "the loopback web server"
start_server
phase_done

phase "building the release package for the loopback endpoints (in the background)"
sha() { sha256sum "$realplan_fixtures/www/$1" | cut -d' ' -f1; }
bash scripts/build-package.sh build/fleet \
  -DORLAVEX_CADDY_REPO_ENDPOINT="$endpoint" -DORLAVEX_OHMYZSH_INSTALLER_ENDPOINT="$endpoint" \
  -DORLAVEX_DENO_INSTALLER_ENDPOINT="$endpoint" -DORLAVEX_BUN_INSTALLER_ENDPOINT="$endpoint" \
  -DORLAVEX_OHMYZSH_INSTALLER_SHA256="$(sha ohmyzsh/ohmyzsh/master/tools/install.sh)" \
  -DORLAVEX_DENO_INSTALLER_SHA256="$(sha install.sh)" -DORLAVEX_BUN_INSTALLER_SHA256="$(sha install)" \
  >"$logs/build.out" 2>&1 &
builder_pid=$!

phase "a server template: the fresh system with python3"
new_copy "$release"
template=$copy
apt_template() { as_root "$template" "$release" DEBIAN_FRONTEND=noninteractive apt-get -q "$@" >>"$logs/template.log" 2>&1; }
apt_template update || { cat "$logs/template.log"; die "apt-get update failed in the template"; }
apt_template install -y python3 || { cat "$logs/template.log"; die "python3 did not install in the template"; }
for name in seq1 seq2 seq3 fail par1 par2 par3; do new_host "$name"; done
# The failing host already has needrestart, whose configuration an administrator removed:
# installing orlavex leaves it so, and step 1's sed finds no file.
as_root "${system[fail]}" "$(basename "${system[fail]}")" DEBIAN_FRONTEND=noninteractive apt-get -q install -y needrestart \
  >>"$logs/template.log" 2>&1 || { cat "$logs/template.log"; die "needrestart did not install on the failing host"; }
rm "${system[fail]}/etc/needrestart/needrestart.conf"
# fleet-chroot.sh finds each system's package cache by the system's folder name.
for name in "${!system[@]}"; do
  [[ ${system[$name]} == "$cache"/work.fleet.* ]] || die "unexpected system folder ${system[$name]}"
done
note_before seq1 seq2 seq3 par1 par2 par3
check "a command that Ansible runs in a fleet system sees that system's processes only" \
  own_processes_only "${system[seq1]}"
checks_passed
phase_done

phase "waiting for the package build"
wait "$builder_pid" || { cat "$logs/build.out"; die "the package did not build"; }
builder_pid=""
deb=$(echo "$src"/build/fleet/orlavex_*.deb)
[[ -f $deb ]] || die "no package in build/fleet"
echo "   $deb"
phase_done

inventory "$logs/sequential.ini" seq1 seq2 seq3
inventory "$logs/parallel.ini" fail par1 par2 par3

phase "--check on seq1, seq2, seq3 in batches of one: what would run, nothing changed"
play check "$logs/sequential.ini" --check -e orlavex_serial=1
check "--check: ansible-playbook exit status 0" test "$play_status" -eq 0
check "--check: three batches of one host (orlavex_serial=1)" \
  test "$(grep -c '^PLAY \[Provision servers with Orlavex\]' "$logs/check.log")" -eq 3
check "--check: 'would run: script -qefc ... /usr/sbin/orlavex' shown for each host" \
  test "$(grep -cE '"msg": "would run: script -qefc .*exec /usr/sbin/orlavex' "$logs/check.log")" -eq 3
for name in seq1 seq2 seq3; do
  check "--check: $name has no state folder and no orlavex, needrestart untouched" \
    untouched "${system[$name]}"
done
checks_passed
phase_done

phase "seq1, seq2, seq3 one after another (forks 1)"
play sequential "$logs/sequential.ini" --forks 1
sequential_time=$play_time
check "one after another: ansible-playbook exit status 0" test "$play_status" -eq 0
for name in seq1 seq2 seq3; do
  check "one after another: $name ok in the recap, nothing failed" recap_has sequential "$name" failed=0 unreachable=0
  complete_checks "$name"
done
checks_passed
keep_downloads
phase_done

requests_mark=$(wc -l <"$server_log")
phase "fail, par1, par2, par3 in one run (forks 3)"
play parallel "$logs/parallel.ini" --forks 3
parallel_time=$play_time
check "in parallel: ansible-playbook exit status 2 (a host failed)" test "$play_status" -eq 2
check "in parallel: fail's task failed with 'Error: Configuring needrestart: exit status 2'" \
  grep -qxF 'fatal: [fail]: FAILED! => {"changed": false, "msg": "Error: Configuring needrestart: exit status 2"}' "$logs/parallel.log"
check "in parallel: fail has failed=1 in the recap" recap_has parallel fail failed=1
check "in parallel: no marker on fail" test ! -e "${system[fail]}/var/lib/orlavex-ansible/complete"
for name in fail par1 par2 par3; do
  cp "${system[$name]}/var/lib/orlavex-ansible/last-run.typescript" "$logs/$name.typescript" || true
done
for name in par1 par2 par3; do
  check "in parallel: $name ok in the recap, nothing failed" recap_has parallel "$name" failed=0 unreachable=0
  complete_checks "$name"
done
check "in parallel: each installer fetched exactly three times" \
  fetched_times "$(requests_since "$requests_mark")" 3 /ohmyzsh/ohmyzsh/master/tools/install.sh /install.sh /install
checks_passed
keep_downloads
phase_done

phase "the same play again on fail, par1, par2, par3"
declare -A state
for name in par1 par2 par3; do state[$name]=$(state_of "$name"); done
requests_mark=$(wc -l <"$server_log")
play again "$logs/parallel.ini" --forks 3
for name in par1 par2 par3; do
  check "again: $name changed=0 failed=0 in the recap" recap_has again "$name" changed=0 failed=0
  check "again: $name skipped as complete" skipped_as_complete "$name"
  check "again: $name's state folder unchanged" test "$(state_of "$name")" == "${state[$name]}"
done
check "again: fail tried again and failed the same way" \
  grep -qxF 'fatal: [fail]: FAILED! => {"changed": false, "msg": "Error: Configuring needrestart: exit status 2"}' "$logs/again.log"
check "again: no request to the web server" test -z "$(requests_since "$requests_mark")"
checks_passed
phase_done

phase "asked to run a completed host again: --check --limit par1 -e orlavex_rerun=true"
play rerun "$logs/parallel.ini" --check --limit par1 -e orlavex_rerun=true
check "rerun: ansible-playbook exit status 0" test "$play_status" -eq 0
check "rerun: par1 alone in the recap" test "$(recap rerun | grep -cE '^[a-z0-9]+ +:')" -eq 1 -a -n "$(recap rerun | grep -E '^par1 +:')"
check "rerun: par1 not skipped: 'would run: script ...' shown" grep -qF '"msg": "would run: script -qefc' "$logs/rerun.log"
check "rerun: par1's state folder unchanged" test "$(state_of par1)" == "${state[par1]}"
checks_passed
phase_done

echo
echo "fleet: three servers one after another (forks 1): ${sequential_time}s"
echo "fleet: three servers and a failing one at once (forks 3): ${parallel_time}s"
echo "fleet: recap of the parallel run:"
recap parallel | sed 's/^/   /'
echo "fleet: its tasks' times:"
task_times parallel | sed 's/^/   /'
echo "fleet: all checks passed in $((SECONDS - started))s"
