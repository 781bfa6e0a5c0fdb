#!/usr/bin/env python3
"""Writes fuzz/seeds/stage/: the stage fuzzer's seeds, one per fault the
loop's tests play, in the input format stage_fuzz.cpp reads."""
import math
import os

SHORTAGE = {"EAGAIN": 0, "EMFILE": 1, "ENFILE": 2, "ENOMEM": 3}
PERMANENT = {"ENOENT": 0, "EACCES": 1, "ENOEXEC": 2, "EPERM": 3}
PRINT, TIMEOUT, COMMAND, SCRIPT, SHUTDOWN = range(5)


def header(test=False, stalls=()):
    """stalls: (from, length) in 100 ms each."""
    out = [(1 if test else 0) | (len(stalls) << 1)]
    for start, length in stalls:
        out += [start, length - 1]
    return out


def status_byte(exit=0, signal=0, core=False, wait_fails=False):
    if wait_fails:
        return 255
    if signal:
        return next(b for b in range(192, 255)
                    if 1 + b % 31 == signal and bool(b & 1) == core)
    return 0 if exit == 0 else exit + 127


def program(refusals=(), always=None, until_s=0.0, fails=None, ms=0, status=0,
            chunks=0, size_class=0, chunk_at=(), descendant=False, holds=0,
            late=False):
    """holds: 0-62 (h*h*10 ms) or 63 (never); chunk_at: 0-255 of the run."""
    r = len(refusals) | (8 if always else 0) | (16 if fails else 0)
    out = [r] + [SHORTAGE[e] for e in refusals]
    if always:
        out += [SHORTAGE[always], round(until_s * 2)]
    if fails:
        out.append(PERMANENT[fails])
    out += [round(math.sqrt(ms)), status, chunks | (size_class << 3)]
    out += [chunk_at[k] if k < len(chunk_at) else 255 * k // max(chunks, 1)
            for k in range(chunks)]
    out.append((1 if descendant else 0) | (holds << 1) | (128 if late else 0))
    return out


def printer():
    return [PRINT]


def timeout(seconds):
    return [TIMEOUT, seconds]


def command(odd=False, **kw):
    return [COMMAND + 5 * (15 if odd else 0)] + program(**kw)


def script(missing=False, **kw):
    return [SCRIPT + 5 * (7 if missing else 0)] + program(**kw)


def shutdown(**kw):
    return [SHUTDOWN] + program(**kw)


OUT_1 = dict(chunks=1, size_class=1)

SEEDS = [
    # A passing shortage costs nothing.
    header() + command(refusals=["EAGAIN", "ENOMEM", "ENFILE"], **OUT_1),
    # A shortage that never passes is the error after a minute.
    header() + command(always="EAGAIN"),
    # Too many open files with nothing else running is the error at once.
    header() + command(always="EMFILE"),
    # Too many open files waits for the stage's other programs.
    header() + command(ms=200) + command(refusals=["EMFILE"], **OUT_1),
    # A start behind a refusal waits its turn.
    header() + command(**OUT_1) + command(refusals=["EAGAIN"], **OUT_1) + command(**OUT_1),
    # Progress keeps a waiting start alive.
    header() + command(always="EAGAIN", until_s=45, **OUT_1)
    + command(always="EAGAIN", until_s=90),
    # The Shutdown keeps trying while others give up: 75 s, and as long as
    # a seed goes.
    header() + shutdown(always="EAGAIN", until_s=75) + command(always="EAGAIN"),
    header() + shutdown(always="ENOMEM", until_s=127) + command(always="ENFILE"),
    header() + shutdown(refusals=["EAGAIN"] * 5) + command(),
    # EMFILE with only a descendant's drained pipe left: it closes after
    # about 5 s, or outlasts the minute.
    header() + command(descendant=True, holds=22) + command(always="EMFILE", until_s=6),
    header() + command(descendant=True, holds=63) + command(always="EMFILE"),
    # The order the actions finish in: sleep 0.6, false, sleep 0.3.
    header() + command(ms=600) + command(status=status_byte(exit=1)) + command(ms=300),
    # A slow reader: standard output stalls while programs write much.
    header(stalls=[(0, 50), (80, 20)])
    + command(ms=1000, chunks=3, size_class=31) + command(chunks=7, size_class=20)
    + printer() + command(ms=400, chunks=2, size_class=31),
    # Descendants that hold the pipe and write in the grace.
    header() + command(ms=100, chunks=2, size_class=4, descendant=True, holds=5, late=True)
    + command(chunks=1, size_class=2, descendant=True, holds=63, late=True)
    + script(descendant=True, holds=1, **OUT_1),
    # Memory short for a start, for good and for a while.
    header() + command(refusals=["ENOMEM"] * 7, always="ENOMEM", until_s=20, **OUT_1)
    + shutdown(refusals=["ENOMEM"] * 3),
    # Ends of every kind: signals, a failed wait, a start that fails for good.
    header() + command(status=status_byte(signal=9)) + command(status=status_byte(
        signal=11, core=True)) + script(status=status_byte(wait_fails=True))
    + command(fails="ENOENT") + shutdown(status=status_byte(exit=1))
    + shutdown(fails="EACCES") + command(odd=True) + script(missing=True),
    # The test form: lookups that fail, scripts that are missing.
    header(test=True) + command(status=status_byte(exit=1)) + command(refusals=["EAGAIN"])
    + script(missing=True) + script() + shutdown() + printer() + timeout(2)
    + command(odd=True),
    # Actions that need no program, and waits.
    header() + printer() + timeout(3) + timeout(0) + timeout(255) + printer(),
]

# Two hundred actions of every type at once.
MANY = header(stalls=[(5, 30)])
for i in range(200):
    kind = i % 6
    if kind == 0:
        MANY += printer()
    elif kind == 1:
        MANY += timeout(i % 7)
    elif kind == 2:
        MANY += command(ms=i * 10, **OUT_1)
    elif kind == 3:
        MANY += command(refusals=["EAGAIN"] * (i % 4), ms=50)
    elif kind == 4:
        MANY += script(ms=i, chunks=2, size_class=3)
    else:
        MANY += shutdown() if i % 60 == 5 else command(status=status_byte(exit=2))
SEEDS.append(MANY)


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "stage")
    os.makedirs(folder, exist_ok=True)
    for n, seed in enumerate(SEEDS):
        with open(os.path.join(folder, "seed-%02d" % n), "wb") as f:
            f.write(bytes(seed))


if __name__ == "__main__":
    main()
