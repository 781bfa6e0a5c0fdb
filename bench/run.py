#!/usr/bin/env python3
"""haltwatch benchmarks: runs every benchmark from a build directory and prints one table.

Every figure is compared with a reference measured in the same run on the same machine, so
that a noisy machine changes both sides and not the verdict. This driver builds nothing: it
runs the programs that CMake built (haltwatch and bench/*) from the build directories given.

  run.py --build-dir build/release [--static-build-dir build/bench-static]   # the full run
  run.py --smoke --build-dir DIR     # one cycle of each: checks that the benchmarks still work

The full run exits 1 when a budget is missed or a benchmark could not produce its figure; the
smoke run judges no budget and exits 1 only when a benchmark could not produce its figure.
The armed and latency benchmarks need root: they run in private mount and network namespaces
(unshare), on a tmpfs /dev/disk/by-id and on veth pairs, and are skipped otherwise. The stage of
Commands under a pids limit needs root too: it makes a pids cgroup of its own (v2 at
/sys/fs/cgroup or the v1 pids hierarchy), removes it after, and is skipped when it cannot.

Each file beside this one measures one thing: armed.py the armed cost and the latency,
decode.py the decoding, stages.py the stages of actions and of Commands, output.py the capture
and draining of programs' output; common.py holds the table and the running of programs.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

# The modules beside this one are imported from the source tree: leave no bytecode there.
sys.dont_write_bytecode = True
import common
from armed import ArmedBench
from common import BenchError, Table, fmt_ms, spawn_wait, write_json
from decode import DecodeBench
from output import OutputBench
from stages import StageBench


class Bench(ArmedBench, DecodeBench, StageBench, OutputBench):
    def __init__(self, args):
        self.args = args
        self.smoke = args.smoke
        self.table = Table(args.smoke)
        self.build = os.path.abspath(args.build_dir)
        self.static = os.path.abspath(args.static_build_dir) if args.static_build_dir else None
        self.tmp = tempfile.mkdtemp(prefix="hwbench-")
        self.haltwatch = self.program(self.build, "haltwatch")
        common.SPAWN = self.program(self.build, "bench_spawn")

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
    parser = argparse.ArgumentParser(description="Runs the haltwatch benchmarks and prints one table.")
    parser.add_argument("--build-dir", required=True, help="the (release) build directory")
    parser.add_argument("--static-build-dir", help="a build directory configured with -DHALTWATCH_STATIC=ON")
    parser.add_argument("--smoke", action="store_true", help="one cycle of each benchmark; no budgets judged")
    parser.add_argument("--only", help="comma-separated: armed,decode,fanout,commands,capture,drain,startup")
    args = parser.parse_args()
    return Bench(args).run()


if __name__ == "__main__":
    sys.exit(main())
