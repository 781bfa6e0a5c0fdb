#!/usr/bin/env python3
"""haltwatch benchmarks: runs every benchmark from a build directory and prints one table.

Every figure is compared with a reference measured in the same run on the same machine, so
that a noisy machine changes both sides and not the verdict. This driver builds nothing: it
runs the programs that CMake built (haltwatch and bench/*) from the build directories given.

  run.py --build-dir build/bench [--static-build-dir build/bench-static]   # the full run
  run.py --smoke --build-dir DIR     # one cycle of each: checks that the benchmarks still work

The full run exits 1 when a budget is missed or a benchmark could not produce its figure; the
smoke run judges no budget and exits 1 only when a benchmark could not produce its figure.
The armed and latency benchmarks need root: they run in private mount and network namespaces
(unshare), on a tmpfs /dev/disk/by-id and on veth pairs, and are skipped otherwise. The stage of
Commands under a pids limit needs root too: it makes a pids cgroup of its own (v2 at
/sys/fs/cgroup or the v1 pids hierarchy), removes it after, and is skipped when it cannot.
"""

import argparse
import fcntl
import json
import os
import queue
import random
import re
import shutil
import signal
import socket
import stat
import statistics
import struct
import subprocess
import sys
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


class PidsGroup:
    """A pids cgroup of our own (v2 at /sys/fs/cgroup, or the v1 pids hierarchy) with a
    pids.max, removed by close(). PidsGroup.make returns (group, None) or (None, reason)."""

    V2 = "/sys/fs/cgroup"

    @classmethod
    def make(cls, limit):
        if os.geteuid() != 0:
            return None, "needs root"
        root, enabled = None, False
        if os.path.exists(os.path.join(cls.V2, "cgroup.controllers")):
            if "pids" not in open(os.path.join(cls.V2, "cgroup.controllers")).read().split():
                return None, "the pids controller is not in the cgroup v2 hierarchy"
            control = os.path.join(cls.V2, "cgroup.subtree_control")
            if "pids" not in open(control).read().split():
                try:
                    with open(control, "w") as f:
                        f.write("+pids")
                except OSError as e:
                    return None, f"cannot enable pids in {control}: {e.strerror}"
                enabled = True
            root = cls.V2
        else:
            with open("/proc/mounts") as f:
                for line in f:
                    fields = line.split()
                    if len(fields) >= 4 and fields[2] == "cgroup" and "pids" in fields[3].split(","):
                        root = fields[1]
                        break
            if root is None:
                return None, "no cgroup v2 at /sys/fs/cgroup and no v1 pids hierarchy mounted"
        group = cls(root, enabled)
        try:
            os.mkdir(group.path)
            group.made = True
            group.write("pids.max", str(limit))
        except OSError as e:
            group.close()
            return None, f"cannot make a pids cgroup under {root}: {e.strerror}"
        return group, None

    def __init__(self, root, enabled):
        self.root = root
        self.enabled = enabled  # we turned pids on in the v2 root: turn it off again
        self.path = os.path.join(root, f"hwbench-{os.getpid()}")
        self.made = False

    def write(self, name, text):
        with open(os.path.join(self.path, name), "w") as f:
            f.write(text)

    def refused(self):
        """Forks refused at the limit so far (the "max" count of pids.events), or None."""
        try:
            with open(os.path.join(self.path, "pids.events")) as f:
                for line in f:
                    key, _, value = line.partition(" ")
                    if key == "max":
                        return int(value)
        except OSError:
            pass
        return None

    def argv(self, argv):
        """argv started inside the group: a shell joins it, then becomes the program."""
        procs = os.path.join(self.path, "cgroup.procs")
        return ["/bin/sh", "-c", 'echo $$ > "$0" && exec "$@"', procs] + list(argv)

    def kill_all(self):
        """Ends what still runs in the group: only processes this run started are there."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                pids = [int(p) for p in open(os.path.join(self.path, "cgroup.procs")).read().split()]
            except OSError:
                return
            if not pids:
                return
            for pid in pids:
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass
            time.sleep(0.05)

    def close(self):
        if self.made:
            self.kill_all()
            deadline = time.monotonic() + 10
            while True:
                try:
                    os.rmdir(self.path)
                    break
                except OSError:
                    # A killed process leaves the group only once it has been reaped.
                    if time.monotonic() > deadline:
                        print(f"run.py: could not remove {self.path}", file=sys.stderr)
                        break
                    time.sleep(0.05)
            self.made = False
        # Another group with a pids limit (a test running beside us) would lose it: pids stays on.
        if self.enabled and not self.others_limited():
            try:
                with open(os.path.join(self.root, "cgroup.subtree_control"), "w") as f:
                    f.write("-pids")
            except OSError:
                pass
        self.enabled = False

    def others_limited(self):
        """Whether a group beside ours under the root has a pids.max below "max"."""
        try:
            names = os.listdir(self.root)
        except OSError:
            return True
        for name in names:
            if name == os.path.basename(self.path):
                continue
            try:
                with open(os.path.join(self.root, name, "pids.max")) as f:
                    if f.read().strip() != "max":
                        return True
            except OSError:
                pass
        return False


# ---------------------------------------------------------------------------------------------
# Armed cost and reaction latency: run inside private namespaces (the "inner" half)


def parse_strace_summary(path):
    """The table strace -C writes after its trace, as {syscall: calls}."""
    calls = {}
    with open(path, errors="replace") as f:
        in_table = False
        for line in f:
            if line.startswith("% time"):
                in_table = True
                continue
            parts = line.split()
            if in_table and len(parts) in (5, 6) and re.fullmatch(r"[\d.]+", parts[0]) and parts[-1] != "total":
                calls[parts[-1]] = int(parts[3])
    return calls


def sleeps_begun(path):
    """Sleeps a traced program has begun so far: strace writes each call as it enters it."""
    try:
        with open(path, errors="replace") as f:
            return f.read().count("nanosleep(")
    except OSError:
        return 0


# The order in which a poll cycle makes its calls, for showing them.
CALL_ORDER = {"openat": 0, "open": 0, "read": 1, "close": 2, "clock_nanosleep": 3, "nanosleep": 3}


def sleeps_of(calls):
    return calls.get("clock_nanosleep", 0) + calls.get("nanosleep", 0)


class UsbWorld:
    """Disk entries in a tmpfs /dev of a private mount namespace."""

    kind = "usb"

    def __init__(self):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "hwbench", "/dev"], check=True)
        for name, minor in (("null", 3), ("zero", 5), ("full", 7), ("random", 8), ("urandom", 9)):
            os.mknod("/dev/" + name, 0o666 | stat.S_IFCHR, os.makedev(1, minor))
            os.chmod("/dev/" + name, 0o666)
        os.symlink("/proc/self/fd", "/dev/fd")
        for n, name in enumerate(("stdin", "stdout", "stderr")):
            os.symlink(f"/proc/self/fd/{n}", "/dev/" + name)
        os.makedirs("/dev/disk/by-id")

    def path(self, name):
        return "/dev/disk/by-id/" + name

    def make(self, names):
        for name in names:
            with open(self.path(name), "w") as f:
                f.write("disk\n")

    def remove(self, name):
        os.unlink(self.path(name))

    def config(self, name, actions):
        return [{"name": "bench", "type": "UsbDisconnect", "options": {"deviceName": name}, "actions": actions}]

    def min_loop(self, binary, name):
        return [binary, "open", self.path(name)]

    def shell_loop(self, name):
        return ["/bin/sh", "-c", 'while [ -e "$1" ]; do sleep 1; done', "sh", self.path(name)]


class EthWorld:
    """veth pairs in a private network namespace, with a fresh sysfs."""

    kind = "eth"
    SIOCGIFFLAGS = 0x8913
    SIOCSIFFLAGS = 0x8914
    IFF_UP = 0x1

    def __init__(self):
        subprocess.run(["mount", "-t", "sysfs", "hwbench", "/sys"], check=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def path(self, name):
        return f"/sys/class/net/{name}/operstate"

    def make(self, names):
        script = "".join(f"link add {n} type veth peer name {n}p\nlink set {n}p up\nlink set {n} up\n" for n in names)
        subprocess.run(["ip", "-batch", "-"], input=script.encode(), check=True)
        deadline = time.monotonic() + 5
        for n in names:
            while open(self.path(n)).read().strip() != "up":
                if time.monotonic() > deadline:
                    raise BenchError(f"veth {n} did not come up")
                time.sleep(0.01)

    def remove(self, name):
        # An ioctl, not `ip`: the link is down when it returns, with no process start in between.
        req = struct.pack("16sH22x", name.encode(), 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(self.sock, self.SIOCGIFFLAGS, req))[1]
        fcntl.ioctl(self.sock, self.SIOCSIFFLAGS, struct.pack("16sH22x", name.encode(), flags & ~self.IFF_UP))

    def config(self, name, actions):
        return [{"name": "bench", "type": "EthernetDisconnect", "options": {"interfaceName": name}, "actions": actions}]

    def min_loop(self, binary, name):
        return [binary, "read", self.path(name)]

    def shell_loop(self, name):
        script = 'while read s < "$1" && [ "$s" != down ]; do sleep 1; done'
        return ["/bin/sh", "-c", script, "sh", self.path(name)]


def probe_env(traced):
    env = dict(os.environ, PATH=PATH_ENV)
    if traced:
        # LeakSanitizer traces the process at exit, which fails under strace.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return env


def inner_armed(world, params, tmp):
    """System calls per poll cycle (strace -f -C), threads and memory while armed.

    Two traced runs of each program: the short one's entry goes at its first sleep, the long
    one's after `cycles` pauses and once it has begun more sleeps than the short one made. The
    difference of their counts divided by the difference of their sleeps is the cost of one
    cycle, exactly: start-up and the end cancel out.
    """
    cycles = params["cycles"]
    strace = shutil.which("strace")
    probes = []  # (key, role, name, Proc)
    n = 0

    def add(key, role, argv_for_name, traced):
        nonlocal n
        name = f"hw{world.kind[0]}{n}"
        n += 1
        probes.append([key, role, name, argv_for_name(name), traced, None])

    def haltwatch_argv(hw):
        def argv(name):
            cfg = os.path.join(tmp, f"{name}.json")
            write_json(cfg, world.config(name, []))
            return [hw, "-c", cfg]

        return argv

    for variant in params["variants"]:
        v = variant["name"]
        hw = haltwatch_argv(variant["haltwatch"])
        if strace:
            add(f"hw-{v}", "short", hw, True)
            add(f"hw-{v}", "long", hw, True)
        add(f"hw-{v}", "rss", hw, False)
        add(f"min-{v}", "rss", lambda name, b=variant["min_loop"]: world.min_loop(b, name), False)
    if strace:
        add("shell", "short", world.shell_loop, True)
        add("shell", "long", world.shell_loop, True)

    world.make([p[2] for p in probes])
    for p in probes:
        key, role, name, argv, traced, _ = p
        if traced:
            out = os.path.join(tmp, f"{name}.strace")
            # -C: the trace as well as the table, so that the sleeps begun can be counted live.
            argv = [strace, "-f", "-C", "-o", out, "--"] + argv
            p.append(out)
        p[5] = Proc(argv, env=probe_env(traced), capture=False)

    result = {"variants": {}, "shell": {}}
    try:
        # Removing an entry before its first test would leave that probe waiting for ever.
        wait_sleeping([p[5] for p in probes], 60)
        for p in probes:
            if p[1] == "short":
                world.remove(p[2])
        samples = {}
        t_end = time.monotonic() + cycles * PAUSE_S
        while True:
            for p in probes:
                if p[1] == "rss":
                    now = proc_status(p[5].pid)
                    old = samples.get(p[0], (0, 0, 0, 0))
                    samples[p[0]] = tuple(max(a, b) for a, b in zip(old, now))
            if time.monotonic() >= t_end:
                break
            time.sleep(min(0.5, max(t_end - time.monotonic(), 0)))
        for p in probes:
            if p[1] == "rss":
                world.remove(p[2])

        def ended(p):
            status = p[5].wait(30)
            if status != 0:
                raise BenchError(f"{p[0]} ({p[1]}) ended with status {status}")

        # A loaded machine can hold a long run back by a whole pause: its entry goes only once it
        # has begun a sleep beyond the short run's last, however long that takes.
        shorts = {p[0]: p for p in probes if p[1] == "short"}
        for p in shorts.values():
            ended(p)
        for p in probes:
            if p[1] != "long":
                continue
            need = sleeps_of(parse_strace_summary(shorts[p[0]][6])) + 1
            deadline = time.monotonic() + 60
            while sleeps_begun(p[6]) < need:
                if p[5].popen.poll() is not None:
                    raise BenchError(f"{p[0]} (long) ended with status {p[5].popen.returncode} while armed")
                if time.monotonic() > deadline:
                    raise BenchError(f"{p[0]} (long) began {sleeps_begun(p[6])} sleeps, not {need}, in 60 s more")
                time.sleep(0.02)
            world.remove(p[2])
        for p in probes:
            if p[1] != "short":
                ended(p)
    finally:
        for p in probes:
            p[5].kill()

    counts = {}
    for p in probes:
        if p[4]:
            counts[(p[0], p[1])] = parse_strace_summary(p[6])
    for key in {p[0] for p in probes}:
        entry = {}
        if (key, "long") in counts:
            short, long_ = counts[(key, "short")], counts[(key, "long")]
            dcycles = sleeps_of(long_) - sleeps_of(short)
            if dcycles < 1:
                raise BenchError(f"{key}: the traced runs differ by {dcycles} sleeps")
            per = {}
            for name in set(short) | set(long_):
                d = long_.get(name, 0) - short.get(name, 0)
                if d:
                    per[name] = d / dcycles
            entry["cycles"] = dcycles
            entry["per_cycle"] = per
        if key in samples:
            entry["rss"], entry["anon"], entry["threads"], entry["dirty"] = samples[key]
        if key == "shell":
            result["shell"] = entry
        else:
            who, v = key.split("-", 1)
            result["variants"].setdefault(v, {})[who] = entry
    return result


def inner_latency(world, params, tmp):
    """Time from the change to "Execute Stage 1", over changes at random phases of the poll."""
    rng = random.Random()
    hw = params["variants"][0]["haltwatch"]
    actions = [{"type": "Print", "options": {"message": "fired"}, "stage": 0}]
    latencies = []
    for i in range(params["changes"]):
        name = f"hl{world.kind[0]}{i}"
        world.make([name])
        cfg = os.path.join(tmp, f"{name}.json")
        write_json(cfg, world.config(name, actions))
        proc = Proc([hw, "-c", cfg], env=probe_env(False))
        try:
            if world.kind == "usb":
                proc.wait_line("UsbDisconnect Trigger is Armed", 30)
            # The first sleep begins right after the first test: a delay spanning one whole
            # pause from there gives every phase of the poll.
            wait_sleeping([proc], 30)
            time.sleep(rng.uniform(0, PAUSE_S))
            t0 = time.perf_counter()
            world.remove(name)
            t1 = proc.wait_line("Execute Stage 1", 10)
            proc.wait(10)
        finally:
            proc.kill()
        latencies.append(t1 - t0)
    return {"latencies": latencies}


def inner_main(kind, params_path):
    with open(params_path) as f:
        params = json.load(f)
    world = UsbWorld() if kind == "usb" else EthWorld()
    tmp = tempfile.mkdtemp(prefix=f"hwbench-{kind}-")
    result = {}
    try:
        out = {}

        def armed():
            try:
                out["armed"] = inner_armed(world, params, tmp)
            except BenchError as e:
                out["armed"] = {"error": str(e)}

        # The armed probes only sleep: the latency runs go on meanwhile.
        t = threading.Thread(target=armed)
        t.start()
        try:
            result["latency"] = inner_latency(world, params, tmp)
        except BenchError as e:
            result["latency"] = {"error": str(e)}
        t.join()
        result["armed"] = out["armed"]
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    sys.stdout.write(json.dumps(result) + "\n")
    return 0


# ---------------------------------------------------------------------------------------------
# The benchmarks (the "outer" half)


class Bench:
    def __init__(self, args):
        self.args = args
        self.smoke = args.smoke
        self.table = Table(args.smoke)
        self.build = os.path.abspath(args.build_dir)
        self.static = os.path.abspath(args.static_build_dir) if args.static_build_dir else None
        self.tmp = tempfile.mkdtemp(prefix="hwbench-")
        self.haltwatch = self.program(self.build, "haltwatch")
        global SPAWN
        SPAWN = self.program(self.build, "bench_spawn")

    def program(self, build, name):
        path = os.path.join(build, name) if name == "haltwatch" else os.path.join(build, "bench", name)
        if not os.access(path, os.X_OK):
            raise SystemExit(f"run.py: {path} is missing: build the bench_programs target first")
        return path

    def variants(self):
        v = [{"name": "dynamic", "haltwatch": self.haltwatch, "min_loop": self.program(self.build, "bench_min_loop")}]
        if self.static:
            v.append(
                {
                    "name": "static",
                    "haltwatch": self.program(self.static, "haltwatch"),
                    "min_loop": self.program(self.static, "bench_min_loop"),
                }
            )
        return v

    def config_file(self, name, value):
        path = os.path.join(self.tmp, name)
        write_json(path, value)
        return path

    # 1 and 2: armed cost and latency --------------------------------------------------------

    def namespaces_usable(self):
        if os.geteuid() != 0:
            return "needs root"
        for tool in ("unshare", "mount", "ip"):
            if not shutil.which(tool):
                return f"{tool} not found"
        probe = subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True)
        if probe.returncode != 0:
            return "unshare refused: " + probe.stderr.decode(errors="replace").strip()
        return None

    def armed_and_latency(self):
        why = self.namespaces_usable()
        if why:
            for what in ("armed", "latency"):
                self.table.skip(f"{what} (USB and Ethernet)", why)
            return
        params = {
            "variants": self.variants(),
            "cycles": 1 if self.smoke else 11,
            "changes": 1 if self.smoke else 20,
        }
        params_path = self.config_file("inner.json", params)
        me = os.path.abspath(__file__)
        inners = {}
        for kind, flags in (("usb", ["--mount"]), ("eth", ["--net", "--mount"])):
            argv = ["unshare"] + flags + ["--propagation", "private", "--", sys.executable, me, "--inner", kind, params_path]
            inners[kind] = subprocess.Popen(argv, stdout=subprocess.PIPE)
        results = {}
        for kind, p in inners.items():
            out, _ = p.communicate(timeout=300)
            try:
                results[kind] = json.loads(out.decode().strip().splitlines()[-1])
            except (ValueError, IndexError):
                results[kind] = {"error": f"the {kind} namespace run failed (status {p.returncode})"}
        have_strace = shutil.which("strace") is not None
        for kind, label in (("usb", "USB"), ("eth", "Ethernet")):
            r = results[kind]
            if "error" in r:
                self.table.error(f"armed and latency {label}", r["error"])
                continue
            self.report_armed(label, kind, r["armed"], have_strace)
        for kind, label in (("usb", "USB"), ("eth", "Ethernet")):
            r = results[kind]
            if "error" not in r:
                self.report_latency(label, r["latency"])

    def report_armed(self, label, kind, armed, have_strace):
        if "error" in armed:
            self.table.error(f"armed {label}", armed["error"])
            return
        minimum = 3 if kind == "usb" else 5
        minimum_text = "openat, close, clock_nanosleep" if kind == "usb" else "openat, 2 reads, close, sleep"
        shell = armed["shell"]
        for v, data in sorted(armed["variants"].items()):
            hw, ref = data["hw"], data["min"]
            tag = f"armed {label} ({v})"
            if have_strace and "per_cycle" in hw:
                per = hw["per_cycle"]
                total = sum(per.values())
                calls = ", ".join(
                    k if abs(c - 1) < 1e-9 else (f"{k} x{c:.0f}" if abs(c - round(c)) < 1e-9 else f"{k} x{c:.2f}")
                    for k, c in sorted(per.items(), key=lambda kv: (CALL_ORDER.get(kv[0], 9), kv[0]))
                )
                if kind == "usb":
                    ok, budget = abs(total - 3) < 1e-9, "= 3"
                else:
                    ok, budget = total <= 5 + 1e-9, "<= 5"
                self.table.add(
                    f"{tag}: syscalls/cycle ({plural(hw['cycles'], 'cycle')})",
                    f"{total:.2f} ({calls})",
                    f"{minimum} (minimum: {minimum_text})",
                    total / minimum,
                    budget,
                    ok,
                )
                if v == "dynamic" and "per_cycle" in shell:
                    sh = sum(shell["per_cycle"].values())
                    self.table.add(
                        f"armed {label}: syscalls/cycle vs shell loop",
                        f"{total:.2f}",
                        f"{sh:.1f} (sh loop, {plural(shell['cycles'], 'cycle')})",
                        total / sh,
                    )
            elif v == "dynamic":
                self.table.skip(f"{tag}: syscalls/cycle", "strace not found")
            self.table.add(f"{tag}: threads", str(hw["threads"]), "1", hw["threads"] / 1, "= 1", hw["threads"] == 1)
            self.table.add(
                f"{tag}: private dirty memory",
                fmt_kib(hw["dirty"]),
                f"{fmt_kib(ref['dirty'])} (minimal C++ loop)",
                hw["dirty"] / ref["dirty"],
                # A few pages of slack, not a ratio: the reference is 48 KiB in the static build.
                f"<= ref + {DIRTY_SLACK // 1024} KiB",
                hw["dirty"] <= ref["dirty"] + DIRTY_SLACK,
            )
            # Clean text pages count here too: shown, not judged.
            self.table.add(
                f"{tag}: resident memory",
                fmt_mib(hw["rss"]),
                f"{fmt_mib(ref['rss'])} (minimal C++ loop)",
                hw["rss"] / ref["rss"],
            )
            self.table.add(
                f"{tag}: private memory (RssAnon)",
                fmt_kib(hw["anon"]),
                f"{fmt_kib(ref['anon'])} (minimal C++ loop)",
                hw["anon"] / ref["anon"],
            )

    def report_latency(self, label, lat):
        if "error" in lat:
            self.table.error(f"latency {label}", lat["error"])
            return
        values = lat["latencies"]
        worst = max(values)
        self.table.add(
            f"latency {label}: worst of {len(values)}",
            f"{fmt_ms(worst)} (median {fmt_ms(statistics.median(values))})",
            f"{fmt_ms(PAUSE_S)} (poll pause)",
            worst / PAUSE_S,
            "<= pause + 10 ms",
            worst <= PAUSE_S + 0.010,
        )

    # 3: decoding ------------------------------------------------------------------------------

    def generate_config(self, path, size):
        """About `size` bytes of valid configuration whose first entry has an unknown trigger type,
        with many triggers, many actions and long options (escapes, non-ASCII, nested values)."""
        long_text = ("a long option text with \\\"quotes\\\", \\\\ back\\/slashes, tabs\\t, "
                     "\\u00e9t\\u00e9, caf\u00e9, \\ud83d\\ude00 and more words to read " * 3)
        action_tpl = (
            '{"type": "Print", "stage": %d, "options": {"message": "%s", '
            '"numbers": [0, -1, 3.25, 6.02e23, 12345678901234], "flags": [true, false, null], '
            '"nested": {"k": ["v", {"deep": [1, [2, [3]]]}]}}}'
        )
        cmd_tpl = '{"type":"Command","options":{"command":"/bin/echo entry %d runs a rather long command line %s"},"stage":%d}'
        with open(path, "w", encoding="utf-8") as f:
            f.write("[\n")
            written = 2
            i = 0
            while written < size:
                acts = [action_tpl % (j % 4, long_text) for j in range(8)]
                acts.append(cmd_tpl % (i, "x" * 40, 9))
                ttype = "NoSuchTrigger" if i == 0 else ("Timeout" if i % 3 else "UsbDisconnect")
                entry = (
                    '  {"name": "entry %d", "type": "%s", "options": {"duration": %d, "deviceName": "usb-%08d", '
                    '"waitTillConnected": true, "note": "%s"},\n   "actions": [\n    %s\n   ]}'
                    % (i, ttype, i, i, long_text, ",\n    ".join(acts))
                )
                if i:
                    entry = ",\n" + entry
                f.write(entry)
                written += len(entry.encode())
                i += 1
            f.write("\n]\n")
        return os.path.getsize(path), i

    def decoding(self):
        sizes = [1 * MB] if self.smoke else [1 * MB, 10 * MB, 50 * MB, 100 * MB]
        ref_bin = self.program(self.build, "bench_rapidjson_sax")
        per_mb = {}
        for size in sizes:
            path = os.path.join(self.tmp, f"decode-{size // MB}MB.json")
            actual, entries = self.generate_config(path, size)
            out = os.path.join(self.tmp, "decode.out")
            reps = 1 if self.smoke else (5 if size <= 10 * MB else 3)
            hw_times, ref_times, peak = [], [], 0
            for _ in range(reps):
                t, status, rss = spawn_wait([self.haltwatch, "-c", path], stdout=out)
                text = open(out, errors="replace").read()
                if "NoSuchTrigger" not in text or "error at" in text:
                    raise BenchError(f"decoding {size // MB} MB did not end at the unknown type: {text[:200]!r}")
                hw_times.append(t)
                peak = max(peak, rss)
                t, status, _ = spawn_wait([ref_bin, path])
                if status != 0:
                    raise BenchError(f"RapidJSON refused the {size // MB} MB file")
                ref_times.append(t)
            os.unlink(path)
            hw_t, ref_t = min(hw_times), min(ref_times)
            per_mb[size] = hw_t / (actual / MB)
            judged = size == 50 * MB or self.smoke
            self.table.add(
                f"decode {actual / MB:.0f} MB ({entries} entries)",
                fmt_ms(hw_t),
                f"{fmt_ms(ref_t)} (RapidJSON SAX)",
                hw_t / ref_t,
                "<= 2" if judged else "-",
                hw_t <= 2 * ref_t if judged else None,
            )
            if judged:
                self.table.add(
                    f"decode {actual / MB:.0f} MB: peak memory",
                    fmt_mib(peak),
                    f"{fmt_mib(actual)} (file size)",
                    peak / actual,
                    "<= 3x + 4 MiB",
                    peak <= 3 * actual + 4 * MiB,
                )
        if 100 * MB in per_mb and 10 * MB in per_mb:
            a, b = per_mb[100 * MB], per_mb[10 * MB]
            self.table.add(
                "decode growth: time/MB at 100 MB vs 10 MB",
                f"{a * 1000:.2f} ms/MB",
                f"{b * 1000:.2f} ms/MB",
                a / b,
                "<= 1.25 (linear)",
                a <= 1.25 * b,
            )

    # 4: stage fan-out -------------------------------------------------------------------------

    def fanout(self):
        binary = self.program(self.build, "bench_fanout")
        out = os.path.join(self.tmp, "fanout.json")
        argv = [binary, f"--benchmark_out={out}", "--benchmark_out_format=json"]
        if self.smoke:
            argv += ["--benchmark_filter=/10/", "--benchmark_min_time=0.001"]
        else:
            argv += ["--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.5"]
        t, status, _ = spawn_wait(argv)
        if status != 0:
            raise BenchError(f"bench_fanout ended with status {status}")
        with open(out) as f:
            data = json.load(f)
        times = {}
        for b in data["benchmarks"]:
            if b.get("error_occurred"):
                raise BenchError(f"{b['name']}: {b.get('error_message')}")
            if self.smoke or b.get("aggregate_name") == "median":
                m = re.match(r"BM_(\w+)/(\d+)", b["name"])
                scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
                times[(m.group(1), int(m.group(2)))] = b["real_time"] * scale
        for n in sorted({k[1] for k in times}):
            stage, bare = times[("StageFanout", n)] / n, times[("BareThreads", n)] / n
            judged = n == 10000
            self.table.add(
                f"fan-out {n:,} no-op actions (per action)",
                fmt_us(stage),
                f"{fmt_us(bare)} (bare std::thread)",
                stage / bare,
                "<= 2" if judged else "-",
                stage <= 2 * bare if judged else None,
            )
        # The real binary: one stage of Print actions, output to /dev/null, then once more to a
        # file to see that every action ran and none failed.
        n = 10 if self.smoke else 10000
        actions = [{"type": "Print", "options": {"message": f"action {i}"}, "stage": 0} for i in range(n)]
        cfg = self.config_file("fanout-print.json", [{"name": "fan-out", "type": "Timeout", "options": {"duration": 0}, "actions": actions}])
        timed, status, _ = spawn_wait([self.haltwatch, "-c", cfg])
        out = os.path.join(self.tmp, "fanout-print.out")
        spawn_wait([self.haltwatch, "-c", cfg], stdout=out)
        lines = open(out, errors="replace").read().splitlines()
        ran = sum(1 for line in lines if line.startswith("Print action fires. Message: action "))
        failed = sum(1 for line in lines if line.startswith("Error occured on Stage"))
        if lines.count("Execute Stage 1") != 1:
            raise BenchError(f"fan-out of {n} Print actions: no single stage line (saw {lines[:4]!r})")
        self.table.add(
            f"fan-out {n:,} Print actions (binary, {fmt_ms(timed)})",
            f"{ran:,} ran, {failed} failed",
            f"{n:,}",
            ran / n,
            "all run, none fails",
            ran == n and failed == 0 and status == 0,
        )
        self.fanout_mixed(times)

    def fanout_mixed(self, times):
        """The binary running one stage of Prints and 0 s Timeout actions, per action, against the
        bare std::thread per action of the largest fan-out above (10,000 in the full run)."""
        top = max(k[1] for k in times if k[0] == "BareThreads")
        bare = times[("BareThreads", top)] / top
        prints, waits = (5, 10) if self.smoke else (5000, 10000)
        n = prints + waits
        actions = [{"type": "Print", "options": {"message": "m"}, "stage": 0} for _ in range(prints)]
        actions += [{"type": "Timeout", "options": {"duration": 0}, "stage": 0} for _ in range(waits)]
        cfg = self.config_file("fanout-mixed.json", [{"name": "mixed", "type": "Timeout", "options": {"duration": 0}, "actions": actions}])
        runs = []
        for _ in range(1 if self.smoke else 3):
            t, status, _ = spawn_wait([self.haltwatch, "-c", cfg])
            if status != 0:
                raise BenchError(f"the stage of {n} Prints and Timeouts ended with status {status}")
            runs.append(t)
        per = min(runs) / n
        self.table.add(
            f"fan-out {prints:,} Print + {waits:,} Timeout 0 s (binary, per action)",
            f"{fmt_us(per)} ({fmt_ms(min(runs))} in all)",
            f"{fmt_us(bare)} (bare std::thread, fan-out {top:,})",
            per / bare,
            "<= 1",
            per <= bare,
        )
        out = os.path.join(self.tmp, "fanout-mixed.out")
        _, status, _ = spawn_wait([self.haltwatch, "-c", cfg], stdout=out)
        lines = open(out, errors="replace").read().splitlines()
        printed = lines.count("Print action fires. Message: m")
        waited = lines.count("Waiting 0 seconds")
        failed = sum(1 for line in lines if line.startswith("Error occured on Stage"))
        if lines.count("Execute Stage 1") != 1:
            raise BenchError(f"the stage of {n} Prints and Timeouts: no single stage line (saw {lines[:4]!r})")
        self.table.add(
            f"fan-out {prints:,} Print + {waits:,} Timeout 0 s (binary, to a file)",
            f"{printed + waited:,} ran ({printed:,} + {waited:,}), {failed} failed",
            f"{n:,}",
            (printed + waited) / n,
            "all run, none fails",
            printed == prints and waited == waits and failed == 0 and status == 0,
        )

    # 5: stages of Commands --------------------------------------------------------------------

    def commands(self):
        for name, row in (("commands under pids.max", self.commands_limited), ("threads firing Commands", self.commands_threads)):
            try:
                row()
            except BenchError as e:
                self.table.error(name, str(e))

    def command_stage(self, name, command, n):
        action = {"type": "Command", "options": {"command": command}, "stage": 0}
        return self.config_file(name, [{"name": "commands", "type": "Timeout", "options": {"duration": 0}, "actions": [action] * n}])

    def command_outcome(self, path, command):
        """(Commands started, failures) from the output of a stage of Commands."""
        lines = open(path, errors="replace").read().splitlines()
        if lines.count("Execute Stage 1") != 1:
            raise BenchError(f"a stage of Commands: no single stage line (saw {lines[:4]!r})")
        started = lines.count("Executing command:  " + command)
        failed = sum(1 for line in lines if line.startswith("Error occured on Stage"))
        return started, failed

    def commands_limited(self):
        """A stage of sleeps under pids.max 10, against xargs -P 8 over the same sleeps under the
        same limit: forks the kernel refuses must wait for a child to end, not fail the action."""
        limit, parallel = 10, 8
        n, seconds = (20, "0.1") if self.smoke else (60, "1")
        command = f"/bin/sleep {seconds}"
        name = f"stage of {n} x {command}, pids.max {limit}"
        group, why = PidsGroup.make(limit)
        if group is None:
            self.table.skip(name, why)
            return
        try:
            cfg = self.command_stage("limited.json", command, n)
            args = os.path.join(self.tmp, "limited.args")
            with open(args, "w") as f:
                f.write(f"{seconds}\n" * n)
            out = os.path.join(self.tmp, "limited.out")
            budget = n * float(seconds) + 30

            def run(argv, **kw):
                before = group.refused()
                what = f"{os.path.basename(argv[0])} under pids.max {limit}"
                t, status, _ = spawn_wait(group.argv(argv), timeout=budget, on_timeout=group.kill_all, name=what, **kw)
                after = group.refused()
                return t, status, None if before is None or after is None else after - before

            hw, ref = [], []
            for _ in range(1 if self.smoke else 2):  # interleaved, so that drift hits both alike
                t, status, refused = run([self.haltwatch, "-c", cfg], stdout=out)
                started, failed = self.command_outcome(out, command)
                hw.append((t, status, refused, started, failed))
                t, status, refused = run(["/usr/bin/xargs", "-P", str(parallel), "-n", "1", "/bin/sleep"], stdin=args)
                if status != 0:
                    raise BenchError(f"xargs ended with status {status} under pids.max {limit}")
                ref.append((t, refused))
        finally:
            group.close()

        def count(refused):
            return "? refused forks" if refused is None else plural(refused, "refused fork")

        best = min(hw, key=lambda r: r[0])
        t, status, refused, started, failed = best
        bad = [r for r in hw if r[1] != 0 or r[3] != n or r[4] != 0]
        ref_t, ref_refused = min(ref, key=lambda r: r[0])
        figure = f"{t:.2f} s ({count(refused)})"
        if bad:
            _, b_status, _, b_started, b_failed = bad[0]
            figure += f"; a run: status {b_status}, {b_started} of {n} started, {b_failed} failed"
        self.table.add(
            name,
            figure,
            f"{ref_t:.2f} s (xargs -P {parallel}, {count(ref_refused)})",
            t / ref_t,
            "<= 1.2, all run",
            t <= 1.2 * ref_t and not bad,
        )

    def commands_threads(self):
        """The most threads haltwatch has while it fires a stage of many Commands, sampled from
        /proc/PID/task from its start to its end."""
        n, command = (20, "/bin/sleep 0.2") if self.smoke else (1000, "/bin/sleep 1")
        cfg = self.command_stage("threads.json", command, n)
        out = os.path.join(self.tmp, "threads.out")
        with open(out, "w") as f:
            p = subprocess.Popen([self.haltwatch, "-c", cfg], stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.DEVNULL)
        most, samples = 0, 0
        start = time.monotonic()
        try:
            while p.poll() is None:
                if time.monotonic() - start > 120:
                    raise BenchError(f"the stage of {n} Commands did not end within 120 s")
                try:
                    most = max(most, len(os.listdir(f"/proc/{p.pid}/task")))
                    samples += 1
                except OSError:
                    pass
                time.sleep(0.001)
        finally:
            if p.poll() is None:
                p.kill()
            p.wait()
        started, failed = self.command_outcome(out, command)
        if p.returncode != 0 or started != n or failed:
            raise BenchError(f"the stage of {n} Commands: status {p.returncode}, {started} started, {failed} failed")
        self.table.add(
            f"threads firing {n:,} x {command}",
            f"{most} (most of {samples:,} samples)",
            f"{n:,} (one per action)",
            most / n,
            "<= 2",
            most <= 2,
        )

    # 6: output capture ------------------------------------------------------------------------

    def capture(self):
        emit = self.program(self.build, "bench_emit")
        if re.search(r"\s", emit):
            raise BenchError(f"the path {emit!r} holds white space, which Command splits at")

        def config(n):
            cmd = {"type": "Command", "options": {"command": f"{emit} {n}"}, "stage": 0}
            return self.config_file(f"capture-{n}.json", [{"name": "capture", "type": "Timeout", "options": {"duration": 0}, "actions": [cmd]}])

        # First what comes out must be right: the collected output whole, then one line end.
        n = MiB
        out = os.path.join(self.tmp, "capture.out")
        spawn_wait([self.haltwatch, "-c", config(n)], stdout=out)
        data = open(out, "rb").read()
        expected = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-\n" * (n // 64)
        marker = f"Executing command:  {emit} {n}\n".encode()
        at = data.find(marker)
        if at < 0 or data[at + len(marker) : at + len(marker) + n + 1] != expected + b"\n":
            raise BenchError(f"the Command's output was not printed whole (got {len(data)} bytes: {data[:160]!r})")

        n = MiB if self.smoke else 256 * MiB
        cfg = config(n)
        reps = 1 if self.smoke else 3
        hw_times, ref_times, peak = [], [], 0
        for _ in range(reps):
            t, status, rss = spawn_wait([self.haltwatch, "-c", cfg])
            if status != 0:
                raise BenchError(f"haltwatch ended with status {status}")
            hw_times.append(t)
            peak = max(peak, rss)
            t, status, _ = spawn_wait(["/bin/sh", "-c", '"$0" "$1" | cat > /dev/null', emit, str(n)], env=dict(os.environ, PATH=PATH_ENV))
            ref_times.append(t)
        hw_rate, ref_rate = n / min(hw_times), n / min(ref_times)
        self.table.add(
            f"output capture {n // MiB} MiB: throughput",
            f"{hw_rate / MiB:.0f} MiB/s",
            f"{ref_rate / MiB:.0f} MiB/s (pipe to cat > /dev/null)",
            hw_rate / ref_rate,
            ">= 0.5",
            hw_rate >= 0.5 * ref_rate,
        )
        kept = min(n, 32 * MiB)  # what haltwatch keeps of one program's output
        self.table.add(
            f"output capture {n // MiB} MiB: peak memory",
            fmt_mib(peak),
            f"{fmt_mib(kept)} (the output kept)",
            peak / kept,
            "<= 2.2",
            peak <= 2.2 * kept,
        )

    # 6b: draining an endless writer -----------------------------------------------------------

    def drain(self):
        """The CPU haltwatch spends on a descendant that never stops writing into the output of
        a script that ended, while the next entry is armed: sampled from /proc/PID/stat."""
        script = os.path.join(self.tmp, "endless.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\n(yes &)\n")
        os.chmod(script, 0o755)
        window = 1.0 if self.smoke else 5.0
        cfg = self.config_file(
            "drain.json",
            [
                {"type": "Timeout", "options": {"duration": 0}, "actions": [{"type": "ShellScript", "options": {"path": script}}]},
                {"type": "Timeout", "options": {"duration": int(window) + 30}, "actions": []},
            ],
        )
        p = subprocess.Popen([self.haltwatch, "-c", cfg], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
        ticks_per_second = os.sysconf("SC_CLK_TCK")

        def ticks():
            with open(f"/proc/{p.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return int(fields[11]) + int(fields[12])  # utime, stime

        try:
            time.sleep(2.0)  # the script's grace is over: its pipe is drained
            if p.poll() is not None:
                raise BenchError(f"haltwatch ended early with status {p.returncode}")
            if not any(name == "yes" for name in (open(f"/proc/{d}/comm").read().strip() for d in os.listdir("/proc") if d.isdigit() and os.path.exists(f"/proc/{d}/comm") and self._in_session(d, p.pid))):
                raise BenchError("the endless writer did not start")
            t0, start = ticks(), time.monotonic()
            time.sleep(window)
            used = (ticks() - t0) / ticks_per_second / (time.monotonic() - start)
        finally:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except OSError:
                pass
            p.wait()
        self.table.add(
            "draining an endless writer: CPU",
            f"{100 * used:.1f} % of a CPU",
            "100 % (reading as fast as it writes)",
            used,
            "<= 5 %",
            used <= 0.05,
        )

    @staticmethod
    def _in_session(pid, session):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return int(f.read().rsplit(")", 1)[1].split()[3]) == session
        except (OSError, ValueError, IndexError):
            return False

    # 7: start-up ------------------------------------------------------------------------------

    def startup(self):
        empty = self.config_file("empty.json", [])
        cases = [("true", ["/bin/true"])]
        for v in self.variants():
            cases.append((f"-d ({v['name']})", [v["haltwatch"], "-d"]))
            cases.append((f"empty configuration ({v['name']})", [v["haltwatch"], "-c", empty]))
        reps = 3 if self.smoke else 200
        times = {name: [] for name, _ in cases}
        for _ in range(reps):  # interleaved, so that drift hits every case alike
            for name, argv in cases:
                t, status, _ = spawn_wait(argv)
                if status != 0:
                    raise BenchError(f"{' '.join(argv)} ended with status {status}")
                times[name].append(t)
        base = min(times["true"])
        for name, _ in cases[1:]:
            t = min(times[name])
            self.table.add(f"start-up {name}", fmt_ms(t), f"{fmt_ms(base)} (/bin/true)", t / base, "<= 3", t <= 3 * base)

    # ------------------------------------------------------------------------------------------

    def machine(self):
        model = "unknown CPU"
        try:
            for line in open("/proc/cpuinfo"):
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
        except OSError:
            pass
        compiler = "unknown compiler"
        build_type = ""
        try:
            for line in open(os.path.join(self.build, "CMakeCache.txt")):
                if line.startswith("CMAKE_CXX_COMPILER:"):
                    cxx = line.split("=", 1)[1].strip()
                    compiler = subprocess.run([cxx, "--version"], capture_output=True, text=True).stdout.splitlines()[0]
                elif line.startswith("CMAKE_BUILD_TYPE:"):
                    build_type = line.split("=", 1)[1].strip()
        except (OSError, IndexError):
            pass
        mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / (1 << 30)
        return (f"machine: {os.cpu_count()} cores ({model}), {mem:.0f} GiB, Linux {os.uname().release}; "
                f"compiler: {compiler}; build: {build_type or 'unknown'}"
                + ("; static build too" if self.static else ""))

    def run(self):
        steps = [
            ("armed", self.armed_and_latency),
            ("decode", self.decoding),
            ("fanout", self.fanout),
            ("commands", self.commands),
            ("capture", self.capture),
            ("drain", self.drain),
            ("startup", self.startup),
        ]
        only = set(self.args.only.split(",")) if self.args.only else None
        try:
            for name, step in steps:
                if only and name not in only:
                    continue
                try:
                    step()
                except BenchError as e:
                    self.table.error(name, str(e))
        finally:
            shutil.rmtree(self.tmp, ignore_errors=True)
        print(("haltwatch benchmarks (smoke: one cycle of each, budgets not judged)" if self.smoke else "haltwatch benchmarks"))
        print(self.machine())
        print()
        print(self.table.render())
        errors, fails = self.table.count("ERROR"), self.table.count("FAIL")
        print()
        print(f"{errors} errors, {fails} budgets missed")
        if errors or (fails and not self.smoke):
            return 1
        return 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--inner":
        return inner_main(sys.argv[2], sys.argv[3])
    parser = argparse.ArgumentParser(description="Runs the haltwatch benchmarks and prints one table.")
    parser.add_argument("--build-dir", required=True, help="the (release) build directory")
    parser.add_argument("--static-build-dir", help="a build directory configured with -DHALTWATCH_STATIC=ON")
    parser.add_argument("--smoke", action="store_true", help="one cycle of each benchmark; no budgets judged")
    parser.add_argument("--only", help="comma-separated: armed,decode,fanout,commands,capture,startup")
    args = parser.parse_args()
    return Bench(args).run()


if __name__ == "__main__":
    sys.exit(main())
