#!/usr/bin/env bash
# The release binary's three figures, each measured side by side with its yardstick in
# the same run, alternating, and printed as min / median / max:
#   size     the stripped packaged binary, usr/sbin/orlavex of the given .deb;
#   memory   the peak resident memory (VmHWM) of a whole run of orlavex_e2e (the test
#            variant, linked as the release binary, whose plan runs the stand-in programs
#            of tests/e2e) in an 80x24 pseudo-terminal, next to that of bash running the
#            same 21 commands with the same stand-ins, each command with /dev/null as
#            standard input, output and error as the tool gives them;
#   refusal  the wall time of the packaged binary refusing a non-root user,
#            `setpriv --reuid=65534 ... orlavex`, next to `setpriv --reuid=65534 ... /bin/true`,
#            as the time of a batch of runs (a single run is near the clock's grain).
# The ratios are taken pair by pair, so that a machine whose speed drifts between rounds
# still compares like with like.
#
# Usage: bench/release_figures.sh DEB ORLAVEX_E2E [ROUNDS [BATCH]]
#   DEB          e.g. out/orlavex_0.1.0_amd64.deb from scripts/build-package.sh
#   ORLAVEX_E2E  e.g. build/release/tests/e2e/orlavex_e2e; its stand-ins in e2e/bin beside it
#   ROUNDS       rounds of each measurement (default 7)
#   BATCH        refusals timed together in one round (default 200)
#
# Must run as root: the tool runs its plan only as root, and setpriv needs root to drop
# to another user. Nothing real runs: PATH holds only the stand-ins' folder.
set -euo pipefail

if [[ $# -lt 2 ]]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
fi
deb=$(readlink -f "$1")
tool=$(readlink -f "$2")
standins=$(dirname "$tool")/e2e/bin
rounds=${3:-7}
batch=${4:-200}
die() { echo "release_figures: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || die "must run as root"
[[ -f $deb ]] || die "no package at $deb"
[[ -x $tool ]] || die "not an executable: $tool"
[[ -x $standins/apt ]] || die "no stand-ins in $standins"
for t in dpkg-deb script setpriv; do command -v "$t" >/dev/null || die "'$t' is missing"; done

scratch=$(mktemp -d /tmp/orlavex-figures-XXXXXX)
chmod 755 "$scratch"
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch/root"
bin=$scratch/root/usr/sbin/orlavex

# min / median / max of the numbers given.
stats() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {printf "%s / %s / %s", v[1], v[int((NR + 1) / 2)], v[NR]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }

# The plan's 21 commands as a bash script, with the endpoints of orlavex_e2e.
www=$(dirname "$tool")/e2e/www
cat >"$scratch/plan.sh" <<EOF
run() { "\$@" </dev/null >/dev/null 2>&1 || exit 1; }
installer() { curl -fsSL "\$1" >"\$TMPDIR/installer" </dev/null 2>/dev/null || exit 1; }
run sed -i 's/#\\\$nrconf{kernelhints} = -1;/\\\$nrconf{kernelhints} = -1;/g' /etc/needrestart/needrestart.conf
run sed -i "/#\\\$nrconf{restart} = 'i';/s/.*/\\\$nrconf{restart} = 'a';/" /etc/needrestart/needrestart.conf
run ln -fs /usr/share/zoneinfo/US/Pacific /etc/localtime
run dpkg-reconfigure -f noninteractive tzdata
run sh -c "apt update && apt upgrade -y"
run apt install eza unzip -y
run apt install debian-keyring debian-archive-keyring apt-transport-https curl -y
run sh -c 'curl -1sLf "file://$www/public/caddy/stable/gpg.key" | gpg --batch --yes --dearmor -o /usr/share/keyrings/caddy-stable-archive-keyring.gpg'
run sh -c 'curl -1sLf "file://$www/public/caddy/stable/debian.deb.txt" | tee /etc/apt/sources.list.d/caddy-stable.list'
run apt update -y
run apt install caddy -y
run apt install zsh -y
installer "file://$www/ohmyzsh/ohmyzsh/master/tools/install.sh"
run sh -c "\$(<"\$TMPDIR/installer")" "" --unattended
run sh -c "command -v zsh | tee -a /etc/shells"
run sh -c 'chsh -s \$(which zsh) \$USER'
installer "file://$www/install.sh"
sh <"\$TMPDIR/installer" >/dev/null 2>&1 || exit 1
installer "file://$www/install"
bash <"\$TMPDIR/installer" >/dev/null 2>&1 || exit 1
run apt autoremove -y
EOF

# Runs one command line in a pseudo-terminal, the stand-ins as its whole PATH and the last
# command of the plan sleeping 1 s, and prints the peak resident memory (KiB) of the
# process the line execs (its first word, a full path), polled every 2 ms until it has exited; the last poll before the
# exit comes after the sleep, so nothing but the last paint and the exit is missed.
peak_of() {
  local log=$scratch/log.$RANDOM
  : >"$log"
  script -qec "stty cols 80 rows 24; exec env -i PATH=$standins TERM=xterm-256color USER=root HOME=$scratch TMPDIR=$scratch E2E_LOG=$log 'E2E_SLEEP_MATCH=apt autoremove -y' E2E_SLEEP_SECONDS=1 $*" \
    /dev/null </dev/null >/dev/null 2>&1 &
  local spid=$! pid="" hwm="" wait_fd i
  exec {wait_fd}<> <(:)
  for ((i = 0; i < 2500; i++)); do
    [[ -z $pid ]] || break
    read -r pid _ <"/proc/$spid/task/$spid/children" 2>/dev/null || true
    # Until the shell of script has exec'd the command, the child is that shell.
    [[ -n $pid && $(readlink "/proc/$pid/exe" 2>/dev/null) == "$1" ]] || pid=""
    read -r -t 0.002 -u "$wait_fd" || true
  done
  [[ -n $pid ]] || die "the command did not start: $*"
  while [[ -r /proc/$pid/status ]]; do
    while IFS=$' \t' read -r key value _; do
      [[ $key == VmHWM: ]] && hwm=$value
    done <"/proc/$pid/status" 2>/dev/null || true
    read -r -t 0.002 -u "$wait_fd" || true
  done
  exec {wait_fd}<&-
  wait "$spid" || die "the run failed: $*"
  # Both ran the whole plan: the stand-ins log each of the 21 commands and each of the
  # three installers they hand on. A record: a field count, then that many fields, each
  # ended by a NUL byte.
  local records=0 count fd
  exec {fd}<"$log"
  while IFS= read -r -d '' count <&"$fd"; do
    for ((i = 0; i < count; i++)); do IFS= read -r -d '' _ <&"$fd"; done
    records=$((records + 1))
  done
  exec {fd}<&-
  [[ $records -eq 24 ]] || die "the stand-ins logged $records runs, not 24: $*"
  echo "$hwm"
}

# The refusal of a batch, in seconds of wall time.
batch_time() {
  local start end i
  start=$EPOCHREALTIME
  for ((i = 0; i < batch; i++)); do
    setpriv --reuid=65534 --regid=65534 --clear-groups "$@" </dev/null >/dev/null 2>&1 || true
  done
  end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN {printf "%.4f", e - s}'
}

bashbin=$(readlink -f /bin/bash)
size=$(stat -c %s "$bin")
mem_tool=() mem_bash=() mem_ratio=() t_tool=() t_true=() t_ratio=()
peak_of "$tool" >/dev/null   # warm-up
batch_time "$bin" >/dev/null
for ((r = 0; r < rounds; r++)); do
  a=$(peak_of "$tool")
  b=$(peak_of "$bashbin" "$scratch/plan.sh")
  mem_tool+=("$a") mem_bash+=("$b") mem_ratio+=("$(ratio "$a" "$b")")
  a=$(batch_time "$bin")
  b=$(batch_time /bin/true)
  t_tool+=("$a") t_true+=("$b") t_ratio+=("$(ratio "$a" "$b")")
done

echo "$(date -u +%F), $(nproc) cores, $(uname -r), $rounds rounds (min / median / max)"
printf 'stripped binary           %s bytes (%s MiB)\n' "$size" "$(awk -v s="$size" 'BEGIN {printf "%.2f", s / 1048576}')"
printf 'peak memory, orlavex      %s KiB\n' "$(stats "${mem_tool[@]}")"
printf 'peak memory, bash         %s KiB\n' "$(stats "${mem_bash[@]}")"
printf 'peak memory, ratio        %s\n' "$(stats "${mem_ratio[@]}")"
printf 'refusal, %d x orlavex    %s s\n' "$batch" "$(stats "${t_tool[@]}")"
printf 'refusal, %d x /bin/true  %s s\n' "$batch" "$(stats "${t_true[@]}")"
printf 'refusal, ratio            %s\n' "$(stats "${t_ratio[@]}")"
