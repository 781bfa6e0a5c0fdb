"""Stages: the stage runner's fan-out of no-op actions against bare threads, the binary's stages
of Prints and 0 s Timeouts, and stages of Commands under a pids limit (needs root) and the threads
they take."""

import json
import os
import re
import subprocess
import sys
import time

from common import BenchError, fmt_ms, fmt_us, plural, spawn_wait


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


class StageBench:
    """The Bench's steps fanout and commands."""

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
        self.many_stages()

    def many_stages(self):
        """One entry of many stages of one Print each, standard output a file, against the same
        run to /dev/null: the output a file waits for must not hold up the stages."""
        n = 10 if self.smoke else 8000
        actions = [{"type": "Print", "options": {"message": f"m{i}"}, "stage": i} for i in range(n)]
        cfg = self.config_file("many-stages.json", [{"name": "stages", "type": "Timeout", "options": {"duration": 0}, "actions": actions}])
        out = os.path.join(self.tmp, "many-stages.out")
        to_null, to_file = [], []
        for _ in range(1 if self.smoke else 3):
            t, status, _ = spawn_wait([self.haltwatch, "-c", cfg])
            if status != 0:
                raise BenchError(f"{n} stages of one Print ended with status {status}")
            to_null.append(t)
            t, status, _ = spawn_wait([self.haltwatch, "-c", cfg], stdout=out)
            if status != 0:
                raise BenchError(f"{n} stages of one Print to a file ended with status {status}")
            to_file.append(t)
        lines = open(out, errors="replace").read().splitlines()
        if lines.count("Print action fires. Message: m0") != 1 or len(lines) != 2 * n + 3:
            raise BenchError(f"{n} stages of one Print to a file: {len(lines)} lines, not {2 * n + 3}")
        ratio = min(to_file) / min(to_null)
        self.table.add(
            f"{n:,} stages of one Print (binary, to a file)",
            fmt_ms(min(to_file)),
            f"{fmt_ms(min(to_null))} (to /dev/null)",
            ratio,
            "<= 5",
            ratio <= 5,
        )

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
