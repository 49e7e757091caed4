#!/usr/bin/env bash
# The fleet play's run script (deploy/ansible/files/run-orlavex.sh) with a stand-in for
# orlavex: what the play registers for each outcome, the pseudo-terminal it gives the
# tool, one run at a time, and what it refuses. No host is contacted; needs root (the
# script runs the tool only as root) and script(1).
#   bash tests/fleet/run_test.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
run=$PWD/deploy/ansible/files/run-orlavex.sh
[[ $(id -u) -eq 0 ]] || { echo "run_test: needs root" >&2; exit 1; }

work=$(mktemp -d /tmp/orlavex-run-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
export ORLAVEX_STATE=$work/state ORLAVEX_LOG=$work/orlavex.log

# The stand-in: STANDIN says what it does. It checks its terminal first, as the tool needs
# one: standard input and output on a terminal of the size asked for, and a keyboard that
# stays open (no end of input) while nobody types.
cat >"$work/standin" <<'STANDIN'
#!/bin/bash
size=$(stty size) || { echo "no terminal: stty size failed" >&2; exit 9; }
[[ -t 0 && -t 1 && $size == "${WANT_SIZE:-24 80}" ]] || { echo "terminal: size '$size', not '${WANT_SIZE:-24 80}'" >&2; exit 9; }
status=0
read -r -t 1 _ || status=$?
[[ $status -gt 128 ]] || { echo "the keyboard ended (read gave $status)" >&2; exit 9; }
printf '\e[1m⚡ Orlavex\e[0m\r\n'
case $STANDIN in
  record) echo "[1.1] apt-get ..." >>"$ORLAVEX_STATE"; exit 0 ;;
  nothing) exit 0 ;;
  report)
    printf '%s\n' "==== orlavex 0.1: run started 2027-01-04 20:52:40 +0000, process $$" \
      "---- [4.1] start 2027-01-04 20:52:41 +0000: apt-get install -y eza unzip" \
      "E: Package 'eza' has no installation candidate" \
      "---- [4.1] end after 0.4 s: exit status 100" \
      "==== run ended 2027-01-04 20:52:43 +0000: failed: Installing packages (eza, unzip): exit status 100 (exit status 1)" \
      >>"$ORLAVEX_LOG"
    printf '%s\n' 'Failed: step 4 "Installing packages (eza, unzip)", command 1: apt-get install -y eza unzip (exit status 100)' \
      'Last lines of its output (the whole log: /var/log/orlavex.log):' \
      "  E: Package 'eza' has no installation candidate" >&2
    echo "[3.1] ..." >>"$ORLAVEX_STATE"
    exit 1 ;;
  loop-error)
    {
      echo "---- [1.1] start: sed -i ..."
      echo "---- [1.1] end after 0.0 s: exit status 0"
      echo "---- [2.1] start: timedatectl set-timezone US/Pacific"
      for i in $(seq 1 20); do echo "output line $i"; done
    } >>"$ORLAVEX_LOG"
    echo "Error: error writing output: input/output error" >&2
    exit 1 ;;
  short-log)
    printf '%s\n' "---- [1.1] start: sed -i ..." >>"$ORLAVEX_LOG"
    for i in $(seq 1 30); do echo "earlier line $i"; done >>"$ORLAVEX_LOG"
    printf '%s\n' "---- [1.1] end after 0.1 s: exit status 0" "---- [2.1] start: timedatectl set-timezone US/Pacific" \
      "Failed to connect to bus" "---- [2.1] end after 0.0 s: exit status 1" >>"$ORLAVEX_LOG"
    exit 1 ;;
  chatty) for i in $(seq 1 100); do printf 'line %d %0500d\n' "$i" 0 >&2; done; exit 1 ;;
  quit) exit 130 ;;
  term) exit 143 ;;
  slow) echo "start $$" >>"$ORDER"; sleep 2; echo "end $$" >>"$ORDER"; exit 0 ;;
  *) echo "unknown STANDIN '$STANDIN'" >&2; exit 9 ;;
esac
STANDIN
chmod 755 "$work/standin"

failures=()
check() {  # check NAME COMMAND...
  local name=$1
  shift
  if "$@"; then echo "   ok: $name"; else echo "   FAILED: $name"; failures+=("$name"); fi
}
# outcome CASE [ARGS...]: runs the script with STANDIN=CASE; its output in $out, status in $status.
out="" status=0
outcome() {
  local standin=$1
  shift
  status=0
  out=$(STANDIN=$standin "$run" "$work/dir" 80 24 "$work/standin" "$@" 2>"$work/stderr") || status=$?
}
same() { [[ $1 == "$2" ]] || { printf '      got:  %q\n      want: %q\n' "$1" "$2"; return 1; }; }

echo "== the run script's outcome"
rm -f "$ORLAVEX_STATE" "$ORLAVEX_LOG"
outcome record
check "0, the state file written: complete, state changed, nothing else" \
  same "$status:$out" "0:exit status 0: complete, all nine steps done; state changed"
check "the transcript holds what the tool painted" grep -qF '⚡ Orlavex' "$work/dir/last-run.typescript"
outcome nothing
check "0, the state file as it was: complete, state unchanged" \
  same "$status:$out" "0:exit status 0: complete, all nine steps done; state unchanged"

rm -f "$ORLAVEX_LOG"
outcome report
check "1 with the tool's failure lines: its screen's Error line as logged, then those lines, nothing more from the log" \
  same "$status:$out" "1:$(
  printf '%s\n' 'exit status 1: failed; state changed' \
    'Error: Installing packages (eza, unzip): exit status 100' \
    'Failed: step 4 "Installing packages (eza, unzip)", command 1: apt-get install -y eza unzip (exit status 100)' \
    'Last lines of its output (the whole log: /var/log/orlavex.log):' \
    "  E: Package 'eza' has no installation candidate")"

# The log still holds the failed run above: only this run's part of it counts.
outcome loop-error
check "1 without failure lines, after a failed run: the tool's error, then this run's last command's last 15 lines from the log" \
  same "$status:$out" "1:$(
    echo 'exit status 1: failed; state unchanged'
    echo 'Error: error writing output: input/output error'
    echo "Last lines of $ORLAVEX_LOG:"
    for i in $(seq 6 20); do echo "    output line $i"; done)"
rm -f "$ORLAVEX_LOG"
outcome short-log
check "a last command with a short output: its lines from its start line on, none before" \
  same "$status:$out" "1:$(
    echo 'exit status 1: failed; state unchanged'
    echo "Last lines of $ORLAVEX_LOG:"
    echo "    ---- [2.1] start: timedatectl set-timezone US/Pacific"
    echo "    Failed to connect to bus"
    echo "    ---- [2.1] end after 0.0 s: exit status 1")"

outcome chatty
check "a tool that writes a lot: 40 lines of it at most, each cut at 300 characters" \
  test "$status" -eq 1 -a "$(grep -c '^line ' <<<"$out")" -eq 40 -a "$(awk '{ if (length > m) m = length } END { print m }' <<<"$out")" -le 300

for c in "quit 130 ended early by q, ctrl+c or SIGINT" "term 143 ended early by SIGTERM"; do
  read -r standin code meaning <<<"$c"
  outcome "$standin"
  check "$code: $meaning" same "$status:$(head -n 1 <<<"$out")" "$code:exit status $code: $meaning; state unchanged"
done

echo "== the pseudo-terminal"
status=0
out=$(STANDIN=nothing WANT_SIZE="40 120" "$run" "$work/dir" 120 40 "$work/standin") || status=$?
check "the size asked for (120x40), a keyboard that stays open" same "$status" 0
outcome nothing
check "the default the play asks for (80x24)" same "$status" 0

echo "== one run at a time"
: >"$work/order"
ORDER=$work/order STANDIN=slow "$run" "$work/dir" 80 24 "$work/standin" >/dev/null &
first=$!
for ((i = 0; i < 50; i++)); do grep -q start "$work/order" && break; sleep 0.1; done
ORDER=$work/order STANDIN=slow "$run" "$work/dir" 80 24 "$work/standin" >/dev/null &
second=$!
wait "$first" "$second"
check "a second run waits for the first to end" \
  same "$(cut -d' ' -f1 "$work/order" | tr '\n' ' ')" "start end start end "

echo "== what it refuses"
status=0
# A copy that nobody can read: the checkout may be where only root can, as under /root.
mkdir "$work/shared"
install -m 755 "$run" "$work/shared/run-orlavex.sh"
chmod 711 "$work"
out=$(setpriv --reuid=nobody --regid=nogroup --clear-groups "$work/shared/run-orlavex.sh" \
  "$work/nobody" 80 24 "$work/standin") || status=$?
chmod 700 "$work"
check "not root: exit status 1, said on the first line, the tool not run" \
  same "$status:$(head -n 1 <<<"$out")" "1:exit status 1: not run as root; state unchanged"
# One case a line, its arguments separated by "|".
while IFS='|' read -r -a args; do
  status=0
  "$run" "${args[@]}" >/dev/null 2>&1 || status=$?
  check "refused with exit status 2: ${args[*]}" same "$status" 2
done <<CASES
$work/dir|80
$work/dir|0|24
$work/dir|80|x
$work/dir|80|24|/bin/echo x
$work/a\$b|80|24
$work/dir|80|24|$work/standin|extra
CASES
check "nothing refused was run" test ! -e "$work/a\$b"

if [[ ${#failures[@]} -gt 0 ]]; then
  echo "run_test: ${#failures[@]} check(s) failed: $(printf '%s; ' "${failures[@]}")" >&2
  exit 1
fi
echo "run_test: all checks passed"
