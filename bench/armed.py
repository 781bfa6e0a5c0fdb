#!/usr/bin/env python3
"""Armed cost and reaction latency (needs root). The inner half runs inside private mount and
network namespaces (unshare), on a tmpfs /dev/disk/by-id and on veth pairs: the outer half starts
it as `armed.py --inner KIND PARAMS` and reports the rows."""

import fcntl
import json
import os
import random
import re
import shutil
import socket
import stat
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

# The modules beside this one are imported from the source tree: leave no bytecode there.
sys.dont_write_bytecode = True
from common import (
    DIRTY_SLACK,
    PATH_ENV,
    PAUSE_S,
    BenchError,
    Proc,
    fmt_kib,
    fmt_mib,
    fmt_ms,
    plural,
    proc_status,
    wait_sleeping,
    write_json,
)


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
# The outer half


class ArmedBench:
    """The Bench's steps armed_and_latency."""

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


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] != "--inner":
        sys.exit("usage: armed.py --inner usb|eth PARAMS.json (bench/run.py starts it)")
    sys.exit(inner_main(sys.argv[2], sys.argv[3]))
