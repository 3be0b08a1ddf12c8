"""What starting the sensor adds to a process's start-up: whole interpreter
starts, side by side, the kinds of run alternating.

- `import sorvel; sorvel.init()` (the default configuration: the import
  recorder on) against an interpreter that does nothing: the difference, in
  ms, goal at most 5 ms;
- a program importing about a hundred standard-library modules, with the
  sensor and its import recorder started first and without sorvel at all:
  the ratio, goal at most 1.10x.

Each run is a fresh `python -I -c ...`; its cost is the CPU time (user and
system) the child used, from getrusage, which other load on the machine
disturbs far less than wall-clock time. Wall-clock medians are printed
beside it, and, when valgrind is installed, each side's instructions
(callgrind's total, one run each), which do not depend on the machine.

usage: bench_startup.py <library> <package's directory> [rounds]"""

import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bench_imports import MODULES, importable  # noqa: E402


def child_code(root, sensor, names):
    # The package as the build staged it: with its encoder, as installed.
    code = "import sys\nsys.path.insert(0, %r)\n" % root
    if sensor:
        code += "import sorvel\nsorvel.init()\n"
    for name in names:
        code += "import %s\n" % name
    return code


def run(code, env):
    """(CPU seconds, wall seconds) of one whole interpreter run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run([sys.executable, "-I", "-c", code], env=env, check=True, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return cpu, wall


def instructions(code, env):
    """User-space instructions of one whole run under callgrind, or None
    without valgrind."""
    if shutil.which("valgrind") is None:
        return None
    proc = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, "-I", "-c", code],
        env=env,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        check=True,
    )
    match = re.search(r"Collected : (\d+)", proc.stderr)
    return int(match.group(1)) if match else None


def instruction_note(codes, env, first, second):
    counts = {side: instructions(codes[side], env) for side in (first, second)}
    if None in counts.values():
        return ""
    extra = counts[second] - counts[first]
    return " (instructions %+.1fM, %.2fx)" % (extra / 1e6, counts[second] / counts[first])


def side_by_side(codes, rounds, env, spool):
    """{side: [(cpu, wall), ...]}, the sides alternating in order each round."""
    got = {side: [] for side in codes}
    for code in codes.values():
        run(code, env)  # warms the page cache and the bytecode caches
    sides = list(codes)
    for i in range(rounds):
        for side in sides if i % 2 == 0 else reversed(sides):
            got[side].append(run(codes[side], env))
            shutil.rmtree(spool, ignore_errors=True)  # untimed: an equal, small spool for every run
    return got


def median(runs, which):
    return statistics.median(r[which] for r in runs)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    root = os.path.abspath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 31
    home = tempfile.mkdtemp(prefix="sorvel-bench-startup-")
    env = dict(os.environ, HOME=home, SORVEL_LIB=os.path.abspath(sys.argv[1]))
    spool = os.path.join(home, ".kelvane", "event-spool")
    try:
        print("load average %.2f" % os.getloadavg()[0])
        codes = {"pass": child_code(root, False, []), "sensor": child_code(root, True, [])}
        got = side_by_side(codes, rounds, env, spool)
        # Paired differences: each round's two runs ran next to each other.
        extra = statistics.median(s[0] - p[0] for s, p in zip(got["sensor"], got["pass"])) * 1e3
        print(
            "nothing: CPU %.1f ms, wall %.1f ms; import sorvel; sorvel.init(): CPU %.1f ms, wall %.1f ms"
            % tuple(median(got[side], k) * 1e3 for side in ("pass", "sensor") for k in (0, 1))
        )
        goal = 5.0
        name = "10. start-up: python -c 'import sorvel; sorvel.init()' minus python -c pass (CPU ms)"
        note = instruction_note(codes, env, "pass", "sensor")
        shutil.rmtree(spool, ignore_errors=True)
        print("ROW\t%s\t%+.1f ms%s\t<= %.0f ms\t%s" % (name, extra, note, goal, "yes" if extra <= goal else "no"))

        names = importable(MODULES, env)
        codes = {"plain": child_code(root, False, names), "sensor": child_code(root, True, names)}
        # Ten times longer runs, a third of the rounds: the same time in all.
        got = side_by_side(codes, rounds // 3 + 1, env, spool)
        ratio = statistics.median(s[0] / p[0] for s, p in zip(got["sensor"], got["plain"]))
        print(
            "%d modules: CPU %.1f ms, wall %.1f ms; with the sensor and its import recorder: CPU %.1f ms, wall %.1f ms"
            % ((len(names),) + tuple(median(got[side], k) * 1e3 for side in ("plain", "sensor") for k in (0, 1)))
        )
        goal = 1.10
        name = "10. start-up importing %d stdlib modules, sensor and import recorder / no sorvel" % len(names)
        note = instruction_note(codes, env, "plain", "sensor")
        shutil.rmtree(spool, ignore_errors=True)
        print("ROW\t%s\t%.3fx%s\t<= %.2fx\t%s" % (name, ratio, note, goal, "yes" if ratio <= goal else "no"))
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
