#!/usr/bin/env bash
# Idle CPU of the program while a step waits on its external command.
#
# Runs a built orlavex_e2e (the test variant whose plan runs the stand-in programs of
# tests/e2e) in a pseudo-terminal of 80x24, with the first command of the first step
# told to sleep. Over that wait it measures the program's CPU time, summed over all its
# threads (from /proc/PID/task/*/schedstat, first field, nanoseconds), next to that of a
# bare loop that wakes 60 times a second on a timerfd, run over the same window, and the
# bytes the program wrote to the terminal per second. It builds nothing itself.
#
# Usage: bench/idle_cpu.sh ORLAVEX_E2E BARE_TIMER [STANDIN_DIR [SECONDS]]
#   ORLAVEX_E2E  e.g. build/release/tests/e2e/orlavex_e2e
#   BARE_TIMER   e.g. build/release/tests/e2e/bare_timer
#   STANDIN_DIR  the stand-ins' folder; default: e2e/bin beside ORLAVEX_E2E
#   SECONDS      how long the first command sleeps (default 10)
#
# Must run as root (the program refuses otherwise). Nothing real runs: PATH in the
# program holds only the stand-in folder.
set -euo pipefail

if [[ $# -lt 2 ]]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
fi
tool=$(readlink -f "$1")
bare=$(readlink -f "$2")
standins=$(readlink -f "${3:-$(dirname "$tool")/e2e/bin}")
seconds=${4:-10}
for f in "$tool" "$bare"; do
  [[ -x $f ]] || { echo "idle_cpu: not an executable: $f" >&2; exit 2; }
done
[[ -x $standins/sed ]] || { echo "idle_cpu: no stand-ins in $standins" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "idle_cpu: must run as root" >&2; exit 2; }

exec /usr/bin/python3 - "$tool" "$bare" "$standins" "$seconds" <<'PY'
import fcntl, os, select, shutil, signal, struct, subprocess, sys, tempfile, termios, time

tool, bare, standins, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
# The window leaves half a second at each end of the wait for start-up and wind-down.
margin = 0.5
tick = os.sysconf("SC_CLK_TCK")

def task_times(pid, field=0):
    """Per-thread CPU nanoseconds of `pid` by thread id (field 2: times scheduled)."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                out[tid] = int(f.read().split()[field])
        except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
            pass
    return out

def stat_ns(pid):
    """User plus system time of the whole process, exited threads included (clock ticks)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1_000_000_000 // tick

def thread_name(pid, tid):
    try:
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"

work = tempfile.mkdtemp(prefix="orlavex-idle-")
log = os.path.join(work, "log")
env = {k: v for k, v in os.environ.items()
       if k not in ("CI", "NO_COLOR", "COLORTERM", "GOOGLE_CLOUD_SHELL", "TERM_PROGRAM",
                    "PATH", "TMPDIR")
       and not k.startswith("CLICOLOR") and not k.startswith("E2E_")}
env.update(PATH=standins, TERM="xterm-256color", TMPDIR=work, E2E_LOG=log,
           E2E_SLEEP_MATCH="sed -i s/*", E2E_SLEEP_SECONDS=str(int(seconds)))

master, slave = os.openpty()
fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))

def own_terminal():
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)

proc = subprocess.Popen([tool], stdin=slave, stdout=slave, stderr=slave, env=env, cwd=work,
                        preexec_fn=own_terminal, close_fds=True)
os.close(slave)

written = []  # (time, bytes) of every read from the terminal
def pump(timeout):
    r, _, _ = select.select([master], [], [], timeout)
    if r:
        try:
            data = os.read(master, 65536)
        except OSError:
            data = b""
        if data:
            written.append((time.monotonic(), len(data)))
        return bool(data)
    return True

# The wait starts when the first stand-in has recorded its run and gone to sleep.
deadline = time.monotonic() + 10
while not (os.path.exists(log) and os.path.getsize(log) > 0):
    if time.monotonic() > deadline or proc.poll() is not None:
        sys.exit("idle_cpu: the first command never started")
    pump(0.01)
asleep = time.monotonic()
timer = subprocess.Popen([bare, str(int(seconds))])
# The same number of wake-ups as the program makes (two per spinner frame), doing nothing.
timer20 = subprocess.Popen([bare, str(int(seconds)), "20"])
start, stop = asleep + margin, asleep + seconds - margin

while time.monotonic() < start:
    pump(0.01)
first_tool, first_stat = task_times(proc.pid), stat_ns(proc.pid)
first_bare = task_times(timer.pid)
first_bare20 = task_times(timer20.pid)
first_runs = task_times(proc.pid, 2)
last_tool = dict(first_tool)
while time.monotonic() < stop:
    pump(0.01)
    last_tool.update(task_times(proc.pid))
last_stat = stat_ns(proc.pid)
last_runs = task_times(proc.pid, 2)
names = {t: thread_name(proc.pid, t) for t in last_tool}
last_bare = task_times(timer.pid)
last_bare20 = task_times(timer20.pid)
window = time.monotonic() - start

# The run goes on by itself once the sleep is over; wait for its end.
end = time.monotonic() + 60
while proc.poll() is None and time.monotonic() < end:
    pump(0.05)
for _ in range(10):  # what is still buffered in the terminal
    if not pump(0.02):
        break
status = proc.poll()
if status is None:
    proc.kill()
    proc.wait()
timer.wait()
timer20.wait()
shutil.rmtree(work, ignore_errors=True)

tool_ns = sum(v - first_tool.get(t, 0) for t, v in last_tool.items())
bare_ns = sum(v - first_bare.get(t, 0) for t, v in last_bare.items())
bare20_ns = sum(v - first_bare20.get(t, 0) for t, v in last_bare20.items())
stat_delta = last_stat - first_stat
bytes_in = sum(n for t, n in written if start <= t < stop)
ms = lambda ns: ns / 1e6
print(f"idle window: {window:.2f} s while the first step's command sleeps {seconds:g} s")
print(f"threads seen in the program: {len(last_tool)}")
print(f"program CPU (schedstat, threads summed): {ms(tool_ns):8.2f} ms = "
      f"{ms(tool_ns) / window:6.3f} ms/s")
print(f"program CPU (/proc stat, whole process): {ms(stat_delta):8.2f} ms "
      f"(clock-tick granularity {1000 / tick:g} ms)")
born = [t for t in last_tool if t not in first_tool]
busiest = sorted(((v - first_tool[t], t) for t, v in last_tool.items() if t in first_tool),
                 reverse=True)
print("  threads alive through the window, busiest first (CPU, times scheduled): " +
      ", ".join(f"{names.get(t, '?')} {ms(ns):.2f} ms/{max(0, last_runs.get(t, 0) - first_runs.get(t, 0))}"
                for ns, t in busiest))
print(f"  threads started in the window: {len(born)}, together "
      f"{ms(sum(last_tool[t] for t in born)):.2f} ms")
print(f"bare 60 Hz timerfd loop CPU:             {ms(bare_ns):8.2f} ms = "
      f"{ms(bare_ns) / window:6.3f} ms/s")
print(f"bare 20 Hz timerfd loop CPU:             {ms(bare20_ns):8.2f} ms = "
      f"{ms(bare20_ns) / window:6.3f} ms/s  (the program's wake-ups alone)")
ratio = tool_ns / bare_ns if bare_ns else float("inf")
print(f"program / bare loop: {ratio:.2f} (goal: at most 0.50) -> "
      f"{'met' if ratio <= 0.5 else 'not met'}")
print(f"bytes written by the program: {bytes_in} = {bytes_in / window:.0f} B/s")
print(f"program exit status: {status}")
PY
