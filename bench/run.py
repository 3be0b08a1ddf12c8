"""Runs every benchmark of a release build and prints one table: each row a
ratio measured side by side in this run, its goal, and whether it is met.

usage: run.py <build dir>
The table also goes to <build dir>/bench-results.md, dated."""

import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def run_program(argv, rows, env=None):
    """Runs one benchmark, echoing its detail lines and keeping its rows."""
    print("$ " + " ".join(os.path.basename(a) if i == 0 else a for i, a in enumerate(argv)), flush=True)
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True, env=env)
    got = False
    for line in proc.stdout:
        if line.startswith("ROW\t"):
            rows.append(line.rstrip("\n").split("\t")[1:5])
            got = True
        else:
            print("  " + line.rstrip("\n"), flush=True)
    if proc.wait() != 0:
        rows.append([os.path.basename(argv[-1] if argv[0] == sys.executable else argv[0]), "failed", "", "no"])
    elif not got:
        rows.append([os.path.basename(argv[0]), "no result", "", "no"])


def strace_counts(program, records):
    """Calls per system call name for one run of the plain event loop."""
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
        subprocess.run(
            ["strace", "-f", "-c", "-o", out.name, "--", program, "loop", str(records)],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        counts = {}
        for line in out.read().splitlines():
            fields = line.split()
            if len(fields) < 5 or not re.match(r"^[\d.]+$", fields[0]):
                continue
            name = fields[-1]
            if name == "total":
                continue
            counts[name] = int(fields[3])
        return counts


def syscall_row(program, rows):
    if shutil.which("strace") is None:
        rows.append(["6. system calls per event (steady state)", "no strace", "4", "-"])
        return
    # Two runs that differ only in the number of records: set-up and teardown
    # cancel, what is left is the steady state.
    short, long_ = 1000, 3000
    a = strace_counts(program, short)
    b = strace_counts(program, long_)
    per_event = {}
    for name in set(a) | set(b):
        delta = (b.get(name, 0) - a.get(name, 0)) / (long_ - short)
        if abs(delta) >= 0.005:
            per_event[name] = delta
    total = sum(per_event.values())
    detail = ", ".join("%s %.2f" % (k, v) for k, v in sorted(per_event.items()))
    print("  system calls per event: %s" % detail, flush=True)
    rows.append(
        [
            "6. system calls per event (steady state)",
            "%.2f (%s)" % (total, detail),
            "4",
            "yes" if round(total, 2) <= 4 else "no",
        ]
    )


# What every call costs around its event (reading HOME, the clock and the
# timestamp, the four system calls, the per-thread state), on the smallest
# event, the empty object ("min"): half of the 835 it once took.
FIXED_COST_GOAL = 418


def fixed_cost_row(program, rows):
    if shutil.which("valgrind") is None:
        rows.append(["7. user-space instructions per event (callgrind), min", "no valgrind", "report", "-"])
        return
    short, long_ = 100, 600
    per = {}
    for mode in ("loop", "floorloop"):
        a = callgrind_instructions([program, mode, str(short), "min"])
        b = callgrind_instructions([program, mode, str(long_), "min"])
        per[mode] = (b - a) / (long_ - short)
    print("  instructions per event, min: library %.0f, floor %.0f" % (per["loop"], per["floorloop"]), flush=True)
    rows.append(
        [
            "7. user-space instructions per event (callgrind), min: the fixed cost of a call",
            "{:,.0f} (floor {:,.0f})".format(per["loop"], per["floorloop"]),
            f"<= {FIXED_COST_GOAL:,}",
            "yes" if per["loop"] <= FIXED_COST_GOAL else "no",
        ]
    )


# Every event reads HOME by walking the environment, so its count moves with
# the number of variables before HOME (about six instructions each) and the
# length of its value: the runs get the same small environment wherever the
# table is made, and HOME is set by the program itself.
CALLGRIND_ENV = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/tmp"}


def callgrind_instructions(argv):
    """User-space instructions of one run under callgrind (its total Ir)."""
    proc = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + argv,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        check=True,
        env=CALLGRIND_ENV,
    )
    match = re.search(r"Collected : (\d+)", proc.stderr)
    if match is None:
        raise RuntimeError("no instruction count in callgrind's output")
    return int(match.group(1))


# Instructions per event each shape should stay within (the library's loop,
# which is sorvel_event and a loop step around it). An upper-case label is
# the shape in the writer's form (sorted keys, compact, the writer's escapes
# and numbers), which the library checks and copies; t, l and g are shapes
# of our own (a trace with text in several scripts and long doubles, a small
# log record, a deep configuration), reported beside the handed-over ones. A
# goal ("per byte", n) is n instructions per byte of the event.
INSTRUCTION_GOALS = {
    "a": 2000,
    "b": 40000,
    "c": 9000,
    "d": 40000,
    "p": 5000,
    "A": 1500,
    "B": 20000,
    "C": 11268,
    "D": 20000,
    "P": 9304,
    "t": None,
    "T": ("per byte", 5),
    "l": None,
    "L": None,
    "g": None,
    "G": None,
}


def instruction_rows(program, rows):
    """Instructions per event, library and floor, for every event shape:
    two runs that differ only in the number of records, subtracted, so
    start-up and the first record cancel."""
    if shutil.which("valgrind") is None:
        rows.append(["7. user-space instructions per event (callgrind)", "no valgrind", "report", "-"])
        return
    short, long_ = 100, 600
    for shape, goal in INSTRUCTION_GOALS.items():
        per = {}
        for mode in ("loop", "floorloop"):
            a = callgrind_instructions([program, mode, str(short), shape])
            b = callgrind_instructions([program, mode, str(long_), shape])
            per[mode] = (b - a) / (long_ - short)
        print(
            "  instructions per event, %s: library %.0f, floor %.0f" % (shape, per["loop"], per["floorloop"]),
            flush=True,
        )
        size = int(subprocess.run([program, "size", shape], capture_output=True, text=True, check=True).stdout)
        result = "{:,.0f} (floor {:,.0f}; {:.1f} a byte of {:,})".format(
            per["loop"], per["floorloop"], per["loop"] / size, size
        )
        if isinstance(goal, tuple):
            goal = goal[1] * size
        rows.append(
            [
                "7. user-space instructions per event (callgrind), " + shape,
                result,
                "report" if goal is None else f"<= {goal:,}",
                "-" if goal is None else ("yes" if per["loop"] <= goal else "no"),
            ]
        )


def table(rows):
    head = ["row", "ratio", "goal", "met?"]
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    for r in rows:
        lines.append("| " + " | ".join(r) + " |")
    return "\n".join(lines)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    with open(os.path.join(build, "bench", "bench_paths.json")) as f:
        paths = json.load(f)

    started = datetime.datetime.now(datetime.timezone.utc)
    load = os.getloadavg()
    context = "%s UTC, %s, %d cores, load average %.2f at start" % (
        started.strftime("%Y-%m-%d %H:%M"),
        os.uname().release,
        os.cpu_count() or 0,
        load[0],
    )
    print(context, flush=True)

    rows = []
    for size in ("120", "4", "64"):
        run_program([paths["bench_event"], "floor", "31", size], rows)
    for shape in ("a", "b", "c", "d", "p"):
        run_program([paths["bench_event"], "shape", "31", shape], rows)
    run_program([paths["bench_json"]], rows)
    run_program([sys.executable, os.path.join(HERE, "bench_host.py"), paths["library"]], rows)
    encoder_bench = os.path.join(HERE, "bench_encoder.py")
    run_program([sys.executable, encoder_bench, paths["library"], paths["package"], paths["encoder_other"]], rows)
    run_program([sys.executable, os.path.join(HERE, "bench_peers.py"), paths["library"], paths["package"]], rows)
    run_program([sys.executable, os.path.join(HERE, "bench_imports.py"), paths["library"]], rows)
    run_program([sys.executable, os.path.join(HERE, "bench_startup.py"), paths["library"], paths["package"]], rows)
    run_program([paths["bench_event"], "threads"], rows)
    for shape in ("records", "strings", "numbers"):
        run_program([paths["bench_memory"], shape], rows)
    syscall_row(paths["bench_event"], rows)
    instruction_rows(paths["bench_event"], rows)
    fixed_cost_row(paths["bench_event"], rows)

    # Rows in the order of their numbers, the measurements' order within one.
    rows.sort(key=lambda r: r[0].split(".")[0])
    finished = datetime.datetime.now(datetime.timezone.utc)
    text = table(rows)
    print()
    print(text)
    print("\n%s; %d s" % (context, (finished - started).total_seconds()))
    with open(os.path.join(build, "bench-results.md"), "w") as f:
        f.write("%s\n\n%s\n" % (context, text))
    # A missed goal is a finding, not a failure; a program that broke is.
    return 1 if any(r[1] in ("failed", "no result") for r in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
