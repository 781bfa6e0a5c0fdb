"""Decoding: generated configurations against RapidJSON's SAX reader, the peak memory, and how
the time per MB grows with the size."""

import os

from common import MB, BenchError, MiB, fmt_mib, fmt_ms, spawn_wait

# The largest file decoded: a configuration may be 64 MiB at most, and the generator writes up
# to one entry past the size it is asked for.
LARGEST = 64 * MB


class DecodeBench:
    """The Bench's step decoding."""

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
        sizes = [1 * MB] if self.smoke else [1 * MB, 10 * MB, 50 * MB, LARGEST]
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
        if LARGEST in per_mb and 10 * MB in per_mb:
            a, b = per_mb[LARGEST], per_mb[10 * MB]
            self.table.add(
                f"decode growth: time/MB at {LARGEST // MB} MB vs 10 MB",
                f"{a * 1000:.2f} ms/MB",
                f"{b * 1000:.2f} ms/MB",
                a / b,
                "<= 1.25 (linear)",
                a <= 1.25 * b,
            )
