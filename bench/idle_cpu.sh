#!/usr/bin/env bash
# Idle CPU of the program while a step waits on its external command.
#
# Runs a built orlavex_e2e (the test variant whose plan runs the stand-in programs of
# tests/e2e) in a pseudo-terminal of 80x24, with the first command of the first step
# told to sleep. Over that wait it measures the program's CPU time and how often its
# threads were scheduled, summed over all its threads (from /proc/PID/task/*/schedstat:
# nanoseconds on the CPU, times run), and the bytes the program wrote to the terminal per
# second. Over the same window it measures three loops of bare_timer: two that wake 10 and
# 60 times a second on a timerfd and do nothing else; and one that wakes 10 times a second
# and writes the program's bytes per frame to a pseudo-terminal of its own, in one write
# (the same-bytes writer: what any program repainting the spinner at that rate does at the
# least). Where loop_floor and
# frame_alone lie beside bare_timer, it also measures them, each in a terminal of its own:
# the "loop floor", the program's own UI loop with a model that ticks a spinner and shows its
# cell and a word; and the "frame alone", the installer's model, screen and paint at every
# spinner frame with no loop around them, each frame written and then a poll. So a
# frame's cost can be told apart: the loop's share, and the model's and screen's, and the
# least any loop that calls the model at every frame can cost. For the program and the
# writing loop it also counts how many times their threads gave up the CPU to wait
# (voluntary switches) and how many times another task took it from them (involuntary
# ones), from /proc/PID/task/*/status. It repeats this for several rounds, starting the
# program and the loops in alternating order, and prints each round and the minimum, median
# and maximum of every figure; each ratio is taken within its round.
# It builds nothing itself.
#
# Usage: bench/idle_cpu.sh ORLAVEX_E2E BARE_TIMER [STANDIN_DIR [SECONDS [ROUNDS]]]
#   ORLAVEX_E2E  e.g. build/release/tests/e2e/orlavex_e2e
#   BARE_TIMER   e.g. build/release/bench/bare_timer
#   STANDIN_DIR  the stand-ins' folder; default: e2e/bin beside ORLAVEX_E2E
#   SECONDS      how long the first command sleeps in each round (default 10)
#   ROUNDS       how many rounds (default 5)
#
# With IDLE_SYSCALLS=1 in the environment it instead counts the program's system calls over
# the window of each round with `strace -f -c` and prints them per spinner frame (one every
# 100 ms); strace slows every call, so such a run prints no CPU figures.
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
rounds=${5:-5}
for f in "$tool" "$bare"; do
  [[ -x $f ]] || { echo "idle_cpu: not an executable: $f" >&2; exit 2; }
done
[[ -x $standins/sed ]] || { echo "idle_cpu: no stand-ins in $standins" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "idle_cpu: must run as root" >&2; exit 2; }
[[ ${IDLE_SYSCALLS:-} != 1 ]] || command -v strace >/dev/null || { echo "idle_cpu: IDLE_SYSCALLS needs strace" >&2; exit 2; }
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "idle_cpu: ROUNDS must be a positive number: $rounds" >&2; exit 2; }

exec /usr/bin/python3 - "$tool" "$bare" "$standins" "$seconds" "$rounds" <<'PY'
import fcntl, os, select, shutil, signal, statistics, struct, subprocess, sys, tempfile, termios, time, tty

tool, bare, standins = sys.argv[1], sys.argv[2], sys.argv[3]
# The loops measured beside the program in terminals of their own, where they were built.
extras = [(label, path) for label, path in
          (("loop floor", os.path.join(os.path.dirname(bare), "loop_floor")),
           ("frame alone", os.path.join(os.path.dirname(bare), "frame_alone")))
          if os.access(path, os.X_OK)]

def extra_figures(label):
    """The names of the figures of a loop measured beside the program, in printing order."""
    return (f"{label} ms/s", f"{label} runs/s", f"{label} / 10 Hz", f"program / {label}")
seconds, rounds = float(sys.argv[4]), int(sys.argv[5])
count_syscalls = os.environ.get("IDLE_SYSCALLS") == "1"
# The window leaves half a second at each end of the wait for start-up and wind-down.
margin = 0.5

def per_thread(pid, name, parse):
    """`parse` of /proc/PID/task/TID/`name` for every thread of `pid`, by thread id."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/{name}") as f:
                out[tid] = parse(f.read())
        except (FileNotFoundError, ProcessLookupError, IndexError, KeyError, ValueError):
            pass
    return out

def schedstat(pid):
    """(CPU nanoseconds, times run) of every thread of `pid`, by thread id."""
    def parse(text):
        fields = text.split()
        return int(fields[0]), int(fields[2])
    return per_thread(pid, "schedstat", parse)

def switches(pid):
    """(voluntary, involuntary) context switches of every thread of `pid`, by thread id."""
    def parse(text):
        fields = dict(l.split(":", 1) for l in text.splitlines() if ":" in l)
        return int(fields["voluntary_ctxt_switches"]), int(fields["nonvoluntary_ctxt_switches"])
    return per_thread(pid, "status", parse)

def thread_name(pid, tid):
    try:
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"

class watched:
    """CPU time and runs of a process over the window, threads that come and go included."""
    def __init__(self, pid):
        self.pid = pid
        self.first = schedstat(pid)
        self.last = dict(self.first)
        self.first_switches = switches(pid)
        self.last_switches = dict(self.first_switches)
        self.names = {}
        self.samples = 0
    def sample(self, final=False):
        now = schedstat(self.pid)
        self.last.update(now)
        for t in now:
            if t not in self.names:
                self.names[t] = thread_name(self.pid, t)
        # The status files cost the sampler more than schedstat: read at every tenth sample
        # (a thread that ends in the window loses at most 100 ms of its switches).
        if final or self.samples % 10 == 0:
            self.last_switches.update(switches(self.pid))
        self.samples += 1
    def switch_totals(self):
        z = (0, 0)
        d = [(v[0] - self.first_switches.get(t, z)[0], v[1] - self.first_switches.get(t, z)[1])
             for t, v in self.last_switches.items()]
        return sum(v[0] for v in d), sum(v[1] for v in d)
    def per_thread(self):
        z = (0, 0)
        return {t: (v[0] - self.first.get(t, z)[0], v[1] - self.first.get(t, z)[1])
                for t, v in self.last.items()}
    def totals(self):
        d = self.per_thread().values()
        return sum(v[0] for v in d), sum(v[1] for v in d)

env = {k: v for k, v in os.environ.items()
       if k not in ("CI", "NO_COLOR", "COLORTERM", "GOOGLE_CLOUD_SHELL", "TERM_PROGRAM",
                    "PATH", "TMPDIR")
       and not k.startswith("CLICOLOR") and not k.startswith("E2E_")}

def one_round(index):
    work = tempfile.mkdtemp(prefix="orlavex-idle-")
    log = os.path.join(work, "log")
    e = dict(env, PATH=standins, TERM="xterm-256color", TMPDIR=work, E2E_LOG=log,
             E2E_SLEEP_MATCH="sed -i s/*", E2E_SLEEP_SECONDS=str(int(seconds)))
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    def own_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    written = []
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
    # Each writing loop has a terminal of its own, raw as the program's is while it runs.
    wmaster, wslave = os.openpty()
    tty.setraw(wslave)
    def start_bare(rate, write=0):
        if not write:
            return subprocess.Popen([bare, str(int(seconds)), str(rate)])
        return subprocess.Popen([bare, str(int(seconds)), str(rate), str(write)], stdout=wslave)
    def drain_writer():
        for m in [wmaster] + emasters:
            while select.select([m], [], [], 0)[0]:
                try:
                    os.read(m, 65536)
                except OSError:
                    break
    # The writing loop writes what the program writes per spinner frame (the figure of the
    # run before, or that of the frames seen so far).
    per_frame = int(round(last_bytes_per_s[0] / 10)) if last_bytes_per_s else 78
    emasters = []
    def start_loops():
        loops = [start_bare(10), start_bare(60), start_bare(10, per_frame)]
        for _, path in extras:
            emaster, eslave = os.openpty()
            emasters.append(emaster)
            fcntl.ioctl(eslave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
            # The program's terminal type: the frame alone styles its screen as the program does.
            loops.append(subprocess.Popen([path, str(int(seconds))], stdin=eslave, stdout=eslave,
                                          stderr=eslave, env=dict(env, TERM="xterm-256color"),
                                          preexec_fn=own_terminal, close_fds=True))
            os.close(eslave)
        return loops

    # Alternating order: in odd rounds the bare loops start before the program.
    early = start_loops() if index % 2 else []
    proc = subprocess.Popen([tool], stdin=slave, stdout=slave, stderr=slave, env=e, cwd=work,
                            preexec_fn=own_terminal, close_fds=True)
    os.close(slave)
    deadline = time.monotonic() + 10
    while not (os.path.exists(log) and os.path.getsize(log) > 0):
        if time.monotonic() > deadline or proc.poll() is not None:
            sys.exit("idle_cpu: the first command never started")
        pump(0.01)
    asleep = time.monotonic()
    loops = early or start_loops()
    start, stop = asleep + margin, asleep + seconds - margin
    while time.monotonic() < start:
        pump(0.01)
        drain_writer()
    if count_syscalls:
        counts = os.path.join(work, "syscalls")
        tracer = subprocess.Popen(["strace", "-f", "-c", "-o", counts, "-p", str(proc.pid)],
                                  stderr=subprocess.DEVNULL)
    w_tool, w10, w60, wwr = (watched(proc.pid), watched(loops[0].pid),
                             watched(loops[1].pid), watched(loops[2].pid))
    wextras = [watched(l.pid) for l in loops[3:]]
    while time.monotonic() < stop:
        pump(0.01)
        drain_writer()
        for w in [w_tool, w10, w60, wwr] + wextras:
            w.sample()
    for w in (w_tool, wwr):
        w.sample(final=True)
    window = time.monotonic() - start
    if count_syscalls:
        tracer.send_signal(signal.SIGINT)
        tracer.wait()
        with open(counts) as f:
            calls = syscall_counts(f.read())
    end = time.monotonic() + 60
    while proc.poll() is None and time.monotonic() < end:
        pump(0.05)
    status = proc.poll()
    if status is None:
        proc.kill()
        proc.wait()
    for l in loops:
        l.kill()
        l.wait()
    os.close(master)
    for m in emasters:
        os.close(m)
    for fd in (wslave, wmaster):
        os.close(fd)
    shutil.rmtree(work, ignore_errors=True)
    if status != 0:
        sys.exit(f"idle_cpu: the program ended with status {status}")
    if count_syscalls:
        return {"syscalls": calls, "window": window}
    ns, runs = w_tool.totals()
    threads = sorted(((v[0], v[1], w_tool.names.get(t, "?")) for t, v in w_tool.per_thread().items()),
                     reverse=True)
    vol, invol = w_tool.switch_totals()
    wvol, winvol = wwr.switch_totals()
    extra = {}
    for (label, _), w in zip(extras, wextras):
        ens, eruns = w.totals()
        extra |= dict(zip(extra_figures(label), (
            ens / 1e6 / window,
            eruns / window,
            ens / w10.totals()[0] if w10.totals()[0] else float("inf"),
            ns / ens if ens else float("inf"))))
    return extra | {
        "program ms/s": ns / 1e6 / window,
        "program runs/s": runs / window,
        "program voluntary/s": vol / window,
        "program involuntary/s": invol / window,
        "bare 10 Hz ms/s": w10.totals()[0] / 1e6 / window,
        "bare 10 Hz runs/s": w10.totals()[1] / window,
        "bare 60 Hz ms/s": w60.totals()[0] / 1e6 / window,
        "writing 10 Hz ms/s": wwr.totals()[0] / 1e6 / window,
        "writing 10 Hz runs/s": wwr.totals()[1] / window,
        "writing voluntary/s": wvol / window,
        "writing involuntary/s": winvol / window,
        "program / 10 Hz": ns / w10.totals()[0] if w10.totals()[0] else float("inf"),
        "program / 60 Hz": ns / w60.totals()[0] if w60.totals()[0] else float("inf"),
        "writing / 10 Hz": wwr.totals()[0] / w10.totals()[0] if w10.totals()[0] else float("inf"),
        "program / writing": ns / wwr.totals()[0] if wwr.totals()[0] else float("inf"),
        "program - writing runs/s": (runs - wwr.totals()[1]) / window,
        "bytes/s": sum(n for t, n in written if start <= t < stop) / window,
        "threads": ", ".join(f"{name} {c / 1e6:.2f} ms/{r}" for c, r, name in threads if r),
    }

def syscall_counts(table):
    """{name: calls} from the summary table of strace -c."""
    out = {}
    for line in table.splitlines():
        f = line.split()
        # % time, seconds, usecs/call, calls, [errors,] name
        if len(f) >= 5 and f[3].isdigit() and f[-1] != "total":
            out[f[-1]] = int(f[3])
    return out

last_bytes_per_s = []
if count_syscalls:
    for i in range(rounds):
        r = one_round(i)
        frames = r["window"] * 10
        per = {k: v / frames for k, v in sorted(r["syscalls"].items(), key=lambda kv: -kv[1])}
        print(f"round {i + 1}: {sum(per.values()):.2f} system calls per frame: " +
              ", ".join(f"{k} {v:.2f}" for k, v in per.items()), flush=True)
    sys.exit(0)

results = []
for i in range(rounds):
    r = one_round(i)
    results.append(r)
    last_bytes_per_s[:] = [r["bytes/s"]]
    print(f"round {i + 1}: program {r['program ms/s']:.3f} ms/s, {r['program runs/s']:.1f} runs/s "
          f"({r['program voluntary/s']:.1f} voluntary, {r['program involuntary/s']:.1f} involuntary); "
          f"bare 10 Hz {r['bare 10 Hz ms/s']:.3f} ms/s; bare 60 Hz {r['bare 60 Hz ms/s']:.3f} ms/s; "
          f"writing 10 Hz {r['writing 10 Hz ms/s']:.3f} ms/s, {r['writing 10 Hz runs/s']:.1f} runs/s "
          f"({r['writing voluntary/s']:.1f} voluntary, {r['writing involuntary/s']:.1f} involuntary); "
          "".join(f"{label} {r[label + ' ms/s']:.3f} ms/s, {r[label + ' runs/s']:.1f} runs/s; "
                  for label, _ in extras) +
          f"{r['bytes/s']:.0f} B/s; threads run (CPU/runs): {r['threads']}", flush=True)

print(f"\n{rounds} rounds of {seconds:g} s, window {seconds - 2 * margin:g} s each; min / median / max:")
for key in ("program ms/s", "program runs/s", "program voluntary/s", "program involuntary/s",
            "bare 10 Hz ms/s", "bare 10 Hz runs/s", "bare 60 Hz ms/s", "writing 10 Hz ms/s",
            "writing 10 Hz runs/s", "writing voluntary/s", "writing involuntary/s",
            "program / 10 Hz", "program / 60 Hz", "writing / 10 Hz", "program / writing",
            "program - writing runs/s",
            "bytes/s") + tuple(k for label, _ in extras for k in extra_figures(label)):
    v = sorted(r[key] for r in results)
    print(f"  {key:22} {v[0]:8.3f} / {statistics.median(v):8.3f} / {v[-1]:8.3f}")
def goal(text, key, limit):
    m = statistics.median(r[key] for r in results)
    print(f"goal: {text} (median {m:.2f}) -> {'met' if m <= limit else 'not met'}")
if "program / frame alone" in results[0]:
    goal("program at most 1.2x the frame alone", "program / frame alone", 1.2)
goal("program at most 1.5x the same-bytes writer", "program / writing", 1.5)
goal("program at most 1 run/s more than the same-bytes writer", "program - writing runs/s", 1)
PY
