#!/bin/bash
# Runs orlavex once on this host for the fleet play (deploy/ansible/orlavex.yml), which
# starts it detached (async): a dropped connection does not end the run, and the play
# reads the outcome from this script's few lines of output when the run has ended.
#   run-orlavex.sh DIR COLUMNS ROWS [PROGRAM]
# PROGRAM (default /usr/sbin/orlavex) runs in a pseudo-terminal of COLUMNS x ROWS made by
# script(1), whose transcript is DIR/last-run.typescript (replayable with cat in a
# terminal); what the tool writes to standard error after its screen goes to
# DIR/last-run.stderr. Standard output gets only:
#   line 1   "exit status N: <meaning>; state changed" or "...; state unchanged": whether
#            the tool's state file (ORLAVEX_STATE, default /var/lib/orlavex/state) differs
#            from before the run, which is what the play reports as changed;
#   then     on a failure: the "Error:" line of the tool's final screen, as the tool
#            logged it when the run ended (its log: ORLAVEX_LOG, default
#            /var/log/orlavex.log); the lines the tool wrote after its screen (its
#            "Failed:" line and the failed command's last lines, or its own "Error:" line
#            when the screen itself failed); and when it wrote no "Failed:" line, the last
#            lines of this run's last command, from the log.
# The exit status is the tool's. One run at a time: a run started while another one is
# under way (a second play while the first one's run goes on) waits for it, and then the
# tool takes up whatever the first one left, or finds nothing left to do.
set -euo pipefail

[[ $# -eq 3 || $# -eq 4 ]] || { echo "usage: run-orlavex.sh DIR COLUMNS ROWS [PROGRAM]" >&2; exit 2; }
dir=$1 columns=$2 rows=$3 program=${4:-/usr/sbin/orlavex}
state=${ORLAVEX_STATE:-/var/lib/orlavex/state}
log=${ORLAVEX_LOG:-/var/log/orlavex.log}
[[ $columns =~ ^[1-9][0-9]*$ && $rows =~ ^[1-9][0-9]*$ ]] ||
  { echo "run-orlavex.sh: the size must be two positive numbers, not '$columns' x '$rows'" >&2; exit 2; }
# Both go into the command line that script(1) hands to sh: plain paths only, no quoting.
[[ $dir$program =~ ^[A-Za-z0-9/._-]+$ ]] ||
  { echo "run-orlavex.sh: DIR and PROGRAM must be plain paths, not '$dir' and '$program'" >&2; exit 2; }
if [[ $(id -u) -ne 0 ]]; then
  echo "exit status 1: not run as root; state unchanged"
  echo "orlavex provisions the host as root: log in as root, or set ansible_become=true for a user with sudo"
  exit 1
fi

# Nothing in DIR is readable by others (the transcript shows what the commands printed);
# the tool itself keeps the umask it was given, which its commands' files need (apt's
# keyrings must be readable by its _apt user).
mkdir -p "$dir"
chmod 700 "$dir"
exec {lock}>"$dir/run.lock"
flock "$lock"

digest() { if [[ -e $state ]]; then sha256sum <"$state"; else echo none; fi; }
before=$(digest)
# Where this run's part of the log begins.
log_size() { stat -c %s "$log" 2>/dev/null || echo 0; }
log_before=$(log_size)

# script(1) stops copying once its own input ends: the tool's keyboard is a pipe that
# stays open and silent until the run ends (nobody types at a detached run).
keys=$dir/keys
rm -f "$keys"
mkfifo "$keys"
exec {hold}<>"$keys"
status=0
# script runs the command with $SHELL, which may be root's zsh by the end of the plan. The
# lock and the pipe's holder stay here: nothing the tool starts may keep them.
# What script itself says, if it cannot start the tool, joins the tool's own lines.
: >"$dir/last-run.stderr"
SHELL=/bin/sh TERM=${TERM:-xterm-256color} script -qefc \
  "stty cols $columns rows $rows && exec $program 2>>$dir/last-run.stderr" \
  "$dir/last-run.typescript" <"$keys" >/dev/null 2>>"$dir/last-run.stderr" {lock}>&- {hold}>&- || status=$?
exec {hold}>&-
rm -f "$keys"

if [[ $(digest) == "$before" ]]; then changed="state unchanged"; else changed="state changed"; fi
case $status in
  0) meaning="complete, all nine steps done" ;;
  1) meaning="failed" ;;
  130) meaning="ended early by q, ctrl+c or SIGINT" ;;
  143) meaning="ended early by SIGTERM" ;;
  *) meaning="not a status of orlavex" ;;
esac
echo "exit status $status: $meaning; $changed"
[[ $status -ne 0 ]] || exit 0

# At most this much of each, so that the play's registered result stays small: the log on
# the host (and the copy the play can fetch) holds the rest.
clip() { head -n "$1" | cut -c 1-300; }
# This run's part of the log: what it appended (all of it, if the log was rotated meanwhile).
this_run=$dir/last-run.log-part
if [[ $(log_size) -ge $log_before ]]; then tail -c +"$((log_before + 1))" "$log" 2>/dev/null; else cat "$log" 2>/dev/null; fi >"$this_run" || true
# The run's end as the tool logged it: "==== run ended TIME: failed: TEXT (exit status N)",
# where TEXT is what its final screen shows after "Error: ".
sed -nE 's/^==== run ended [0-9-]+ [0-9:]+ [+-][0-9]{4}: failed: (.*) \(exit status [0-9]+\)$/Error: \1/p' "$this_run" | tail -n 1 | clip 1
clip 40 <"$dir/last-run.stderr"
if ! grep -q '^Failed: ' "$dir/last-run.stderr" && [[ -s $this_run ]]; then
  # The end of the last command's output that the log holds, from its start line on.
  echo "Last lines of $log:"
  awk '/^---- \[[0-9]+\.[0-9]+\] start/ { n = 0 } { line[n++] = $0 }
       END { for (i = (n > 15 ? n - 15 : 0); i < n; i++) print "    " line[i] }' "$this_run" | clip 15
fi
rm -f "$this_run"
exit "$status"
