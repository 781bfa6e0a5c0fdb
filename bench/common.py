"""What every benchmark of bench/ shares: the table of rows, the formats of figures, and the
running and watching of programs (through bench_spawn, which times a program and takes its peak
memory, and through /proc)."""

import json
import os
import queue
import subprocess
import tempfile
import threading
import time


MiB = 1 << 20
MB = 1000 * 1000
PAUSE_S = 1.0  # the triggers' poll pause
DIRTY_SLACK = 64 * 1024  # armed private dirty memory allowed above the minimal loop's
PATH_ENV = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class BenchError(Exception):
    """A benchmark could not produce its figure (as opposed to missing its budget)."""


# ---------------------------------------------------------------------------------------------
# Rows of the table


class Table:
    def __init__(self, smoke):
        self.smoke = smoke
        self.rows = []

    def add(self, name, figure, reference, ratio=None, budget="-", ok=None):
        """ok: True/False for a judged budget, None for a figure shown for information."""
        if ok is None:
            verdict = "info"
        elif self.smoke:
            verdict = "(smoke)"
        else:
            verdict = "PASS" if ok else "FAIL"
        self.rows.append([name, figure, reference, fmt_ratio(ratio), budget, verdict])

    def skip(self, name, reason):
        self.rows.append([name, "-", "-", "-", "-", "skip: " + reason])

    def error(self, name, reason):
        self.rows.append([name, "-", "-", "-", "-", "ERROR: " + reason])

    def count(self, prefix):
        return sum(1 for r in self.rows if r[5].startswith(prefix))

    def render(self):
        head = ["benchmark", "figure", "reference", "ratio", "budget", "verdict"]
        rows = [head] + self.rows
        widths = [max(len(r[i]) for r in rows) for i in range(len(head))]
        out = []
        for n, r in enumerate(rows):
            out.append("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")
            if n == 0:
                out.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        return "\n".join(out)


def fmt_ratio(r):
    if r is None:
        return "-"
    if r >= 0.1:
        return f"{r:.2f}"
    # A stage loop against a thread per action is orders of magnitude apart.
    return f"{r:.3f}" if r >= 0.001 else f"{r:.1e}"


def fmt_us(seconds):
    us = seconds * 1e6
    if us >= 10:
        return f"{us:.1f} us"
    if us >= 1:
        return f"{us:.2f} us"
    return f"{us * 1000:.0f} ns"


def fmt_ms(seconds):
    ms = seconds * 1000
    if ms >= 100:
        return f"{ms:.0f} ms"
    if ms >= 10:
        return f"{ms:.1f} ms"
    return f"{ms:.2f} ms"


def plural(n, word):
    return f"{n} {word}" + ("" if n == 1 else "s")


def fmt_kib(nbytes):
    return f"{nbytes // 1024} KiB"


def fmt_mib(nbytes):
    return f"{nbytes / MiB:.2f} MiB" if nbytes < 10 * MiB else f"{nbytes / MiB:.0f} MiB"


# ---------------------------------------------------------------------------------------------
# Running programs


SPAWN = None  # bench_spawn of the build directory


def spawn_wait(argv, stdout="/dev/null", env=None, stdin="/dev/null", timeout=None, on_timeout=None, name=None):
    """Runs argv (an absolute path first) to its end through bench_spawn, which times it and
    takes its peak memory; returns (seconds, exit status, peak RSS in bytes).

    With a timeout, on_timeout() must end the program (bench_spawn's child, which killing
    bench_spawn would leave running); the run then raises BenchError."""
    report = tempfile.NamedTemporaryFile(prefix="hwbench-spawn-", delete=False)
    report.close()
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, stdin, os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, stdout, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
        (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0),
    ]
    try:
        wrapped = [SPAWN, report.name] + list(argv)
        pid = os.posix_spawn(SPAWN, wrapped, env if env is not None else os.environ, file_actions=actions)
        if timeout is None:
            _, status = os.waitpid(pid, 0)
        else:
            deadline = time.monotonic() + timeout
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                if time.monotonic() > deadline:
                    on_timeout()
                    os.waitpid(pid, 0)
                    raise BenchError(f"{name or os.path.basename(argv[0])} did not end within {timeout:.0f} s")
                time.sleep(0.01)
        if os.waitstatus_to_exitcode(status) != 0:
            raise BenchError(f"bench_spawn could not run {argv[0]}")
        with open(report.name) as f:
            code, maxrss_kib, elapsed_ns = (int(x) for x in f.read().split())
    finally:
        os.unlink(report.name)
    return elapsed_ns / 1e9, code, maxrss_kib * 1024


class Proc:
    """A background process whose output lines are time-stamped as they arrive."""

    def __init__(self, argv, env=None, capture=True):
        self.argv = argv
        self.popen = subprocess.Popen(
            argv,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            env=env,
        )
        self.pid = self.popen.pid
        self.lines = queue.Queue()
        self.seen = []
        if capture:
            threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.popen.stdout:
            self.lines.put((time.perf_counter(), raw.decode(errors="replace").rstrip("\n")))
        self.lines.put((time.perf_counter(), None))

    def wait_line(self, text, timeout):
        """Returns the arrival time of the first line equal to text; BenchError on timeout or end."""
        deadline = time.perf_counter() + timeout
        while True:
            left = deadline - time.perf_counter()
            try:
                stamp, line = self.lines.get(timeout=max(left, 0.001))
            except queue.Empty:
                raise BenchError(f"no line {text!r} within {timeout:.0f} s (saw {self.seen[-3:]!r})")
            if line is None:
                raise BenchError(f"output ended before {text!r} (saw {self.seen[-3:]!r})")
            self.seen.append(line)
            if line == text:
                return stamp

    def wait(self, timeout):
        try:
            return self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise BenchError(f"{os.path.basename(self.argv[0])} did not end within {timeout:.0f} s")

    def kill(self):
        if self.popen.poll() is None:
            self.popen.kill()
            self.popen.wait()


def proc_status(pid):
    """VmRSS, RssAnon and private dirty memory in bytes and the number of threads of a
    running process.

    Private dirty pages are what the process itself wrote: its heap, stacks and relocated
    data. Resident memory also counts the clean text pages the kernel maps in around each page
    that runs (fault-around), which depends on the binary's layout more than on its work.
    """
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "RssAnon", "Threads"):
                values[key] = int(rest.split()[0]) * (1 if key == "Threads" else 1024)
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key == "Private_Dirty":
                values[key] = int(rest.split()[0]) * 1024
    return (
        values.get("VmRSS", 0),
        values.get("RssAnon", 0),
        values.get("Threads", 0),
        values.get("Private_Dirty", 0),
    )


def descendants(pid):
    """pid and every process below it."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        try:
            for tid in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{tid}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return found


def sleeping(pid):
    """Whether pid, or a process below it, waits in a sleep: a poll loop that sleeps has
    made its first test."""
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/wchan") as f:
                if "nanosleep" in f.read():
                    return True
        except OSError:
            pass
    return False


def wait_sleeping(procs, timeout):
    deadline = time.monotonic() + timeout
    for proc in procs:
        while not sleeping(proc.pid):
            if proc.popen.poll() is not None:
                raise BenchError(f"{os.path.basename(proc.argv[0])} ended early (status {proc.popen.returncode})")
            if time.monotonic() > deadline:
                raise BenchError(f"{os.path.basename(proc.argv[0])} did not reach its first sleep in {timeout:.0f} s")
            time.sleep(0.005)


def write_json(path, value):
    with open(path, "w") as f:
        json.dump(value, f)
