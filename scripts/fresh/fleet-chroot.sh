#!/usr/bin/env bash
# The fleet proof's stand-in for a server and the connection to it.
#
#   fleet-chroot.sh boot ROOT     starts the server: a PID and mount namespace for the
#                                 throwaway system ROOT, with its own /proc and devices and
#                                 its package cache (ROOT.archives) bound in, whose first
#                                 process stays until "halt" (its host PID in ROOT.init)
#   fleet-chroot.sh halt ROOT     ends it, and with it every process inside
#   fleet-chroot.sh ROOT PROGRAM [ARG...]
#                                 the chroot program of Ansible's connection
#                                 (ansible_chroot_exe): runs PROGRAM in that server
#
# Like a server, the namespace outlives each command: a process that detaches from its
# command (Ansible's async jobs do) goes on after the command ends, and needrestart in each
# system sees that system's processes only. Like an SSH session, each command runs in a
# session of its own that ends with it: when the command returns, or when this connection
# is killed (TERM, HUP or INT), whatever is left in that session is killed; a process that
# made a session of its own is left running.
#
# The connection as the fleet proof breaks it, by files beside ROOT:
#   ROOT.login         names the login user: commands run as that user, with its
#                      login environment, and not as root (for become through sudo)
#   ROOT.down          while it exists, every new command fails as a refused SSH
#                      connection does (exit status 255)
#   ROOT.connections/  one file per command under way, named by this script's PID and
#                      holding its session's ID: what a dropped connection kills
set -euo pipefail
source "$(dirname "$(readlink -f "$0")")/common.sh"
cache=${ORLAVEX_FRESH_CACHE:?fleet-chroot.sh: ORLAVEX_FRESH_CACHE is not set}
[[ $# -ge 2 ]] || die "usage: fleet-chroot.sh boot|halt ROOT, or fleet-chroot.sh ROOT PROGRAM [ARG...]"
verb=run
case $1 in boot|halt) verb=$1; shift ;; esac
root=$(readlink -f "$1")
shift
[[ $(dirname "$root") == "$(readlink -f "$cache")" && -d $root.archives ]] ||
  die "fleet-chroot.sh: $root is not a fleet system of $cache"

case $verb in
boot)
  [[ ! -e $root.init ]] || die "fleet-chroot.sh: $root is running already (pid $(cat "$root.init"))"
  rm -f "$root.ready"
  # setsid: the server is in no session of the script that boots it.
  setsid unshare --pid --fork --kill-child --mount --propagation "${propagation:?set by common.sh}" \
    bash -euc "$(declare -f mount_system)"'
      root=$1 archives=$2
      mount_system "$root" "$archives"
      : >"$root.ready"
      # The first process adopts what detached and reaps it (bash reaps any child it
      # waits for), until halt.
      trap "exit 0" TERM
      while :; do sleep 60 & wait $! || true; done' \
    fleet-system "$root" "$root.archives" </dev/null >"$root.boot.log" 2>&1 &
  outer=$!
  # Killing unshare kills its child (--kill-child), and with it the namespace: a server
  # that did not boot is gone. (unshare itself ignores TERM while it waits.)
  failed() { kill -KILL "$outer" 2>/dev/null || true; cat "$root.boot.log" >&2; die "fleet-chroot.sh: $root did not boot: $1"; }
  for ((i = 0; i < 100; i++)); do
    [[ -e $root.ready ]] && break
    kill -0 "$outer" 2>/dev/null || failed "its first process ended"
    sleep 0.1
  done
  [[ -e $root.ready ]] || failed "not ready in 10 s"
  # The namespace's first process is unshare's only child.
  init=$(tr -d " \n" <"/proc/$outer/task/$outer/children")
  [[ $init =~ ^[0-9]+$ ]] || failed "no first process (unshare $outer has children '$init')"
  echo "$init" >"$root.init"
  mkdir -p "$root.connections"
  ;;
halt)
  [[ -e $root.init ]] || exit 0
  init=$(cat "$root.init")
  kill -TERM "$init" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do kill -0 "$init" 2>/dev/null || break; sleep 0.1; done
  rm -f "$root.init" "$root.ready"
  rm -rf "$root.connections"
  ;;
run)
  [[ $# -ge 1 ]] || die "usage: fleet-chroot.sh ROOT PROGRAM [ARG...]"
  if [[ -e $root.down ]]; then
    date +%s.%N >>"$root.refused"
    echo "ssh: connect to host $(basename "$root") port 22: Connection refused (the fleet proof's dropped connection)" >&2
    exit 255
  fi
  [[ -e $root.init ]] || die "fleet-chroot.sh: $root is not running (fleet-chroot.sh boot $root)"
  init=$(cat "$root.init")
  user=root
  [[ ! -e $root.login ]] || user=$(cat "$root.login")
  env=("${login_env[@]}")
  userspec=()
  if [[ $user != root ]]; then
    home=$(chroot "$root" getent passwd "$user" | cut -d: -f6)
    [[ -n $home ]] || die "fleet-chroot.sh: no user '$user' in $root"
    env=(PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" USER="$user" LOGNAME="$user" SHELL=/bin/bash TERM=xterm-256color)
    userspec=(--userspec="$user:$user")
  fi
  # In the background, not a process group leader: setsid makes a session without forking,
  # whose ID is its PID. The explicit redirection keeps Ansible's standard input (a job
  # started with & would get /dev/null).
  setsid nsenter --target "$init" --pid --mount -- \
    chroot "${userspec[@]}" "$root" /usr/bin/env -i "${env[@]}" "$@" <&0 &
  session=$!
  record=$root.connections/$$
  echo "$session" >"$record"
  end_session() { kill -KILL -- "-$session" 2>/dev/null || true; rm -f "$record"; }
  trap 'end_session; exit 129' HUP
  trap 'end_session; exit 143' TERM
  trap 'end_session; exit 130' INT
  status=0
  wait "$session" || status=$?
  end_session
  exit "$status"
  ;;
esac
