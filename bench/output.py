"""Programs' output: the capture of a Command's output (throughput and peak memory), and the CPU
spent draining a descendant that never stops writing."""

import os
import re
import signal
import subprocess
import time

from common import BenchError, MiB, PATH_ENV, fmt_mib, spawn_wait


class OutputBench:
    """The Bench's steps capture and drain."""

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
