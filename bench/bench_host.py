"""The library from a Python host: sorvel.event (the package, over ctypes)
against the pure-Python way of doing the same job, measured in alternation;
beside it the package's bare C call, which shows the wrapper's own cost."""

import datetime
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.append(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))
import sorvel  # noqa: E402


def small_event(seq):
    """The same ~120-byte event text the C++ benchmarks use: keys in a host's
    order, not sorted."""
    return (
        '{"kind":"http.request","method":"%s","path":"/api/v1/items/%05d",'
        '"status":%d,"duration_ms":%d.%d,"ok":%s,"user":"u-%04d"}'
        % (
            "PUT" if seq % 3 == 0 else "GET",
            seq % 100000,
            404 if seq % 5 == 0 else 200,
            seq % 97 + 1,
            seq % 9 + 1,
            "false" if seq % 5 == 0 else "true",
            seq % 10000,
        )
    )


def batch_event(target):
    items = []
    size = len('{"kind":"batch","items":[]}')
    seq = 0
    while True:
        items.append(small_event(seq))
        size += len(items[-1]) + (1 if seq else 0)
        seq += 1
        if size >= target:
            break
    return '{"kind":"batch","items":[' + ",".join(items) + "]}"


def measure(text, spool_path, rounds):
    # The C function as the package declares it: the wrapper minus its checks.
    raw = sorvel.load_library().sorvel_event
    record = sorvel.event

    def through_package(n):
        for _ in range(n):
            record(text)

    def bare_call(n):
        for _ in range(n):
            data = text.encode()
            if raw(data, len(data), None) != 0:
                raise SystemExit("sorvel_event failed")

    def pure_python(n):
        for _ in range(n):
            value = json.loads(text)
            now = datetime.datetime.now(datetime.timezone.utc).isoformat()
            line = json.dumps({"event": value, "ts": now}, sort_keys=True, separators=(",", ":"))
            with open(spool_path, "a", encoding="utf-8") as f:
                f.write(line + "\n")

    # The thread's CPU time leaves out what other work on a shared machine
    # takes from this core.
    def timed(fn, n):
        t0 = time.thread_time()
        fn(n)
        return time.thread_time() - t0

    # Enough records per sample for about 20 ms of the pure-Python side.
    n = 1
    while timed(pure_python, n) < 0.02:
        n *= 2
    ratios, bare_ratios, ours, bare, theirs = [], [], [], [], []
    through_package(n)
    for _ in range(rounds):
        a = timed(through_package, n)
        b = timed(pure_python, n)
        c = timed(bare_call, n)
        os.unlink(spool_path)  # untimed: keeps the file from growing without end
        ratios.append(a / b)
        bare_ratios.append(c / b)
        ours.append(a / n)
        bare.append(c / n)
        theirs.append(b / n)
    med = statistics.median
    return med(ratios), med(bare_ratios), med(ours), med(bare), med(theirs), n


def main():
    lib_path = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("SORVEL_LIB", "")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 21
    home = tempfile.mkdtemp(prefix="sorvel-bench-")
    os.environ["HOME"] = home
    if lib_path:
        os.environ[sorvel.ENV_VAR] = lib_path
    try:
        spool_path = os.path.join(home, "pure.ndjson")
        for label, text, goal in (("120 B", small_event(4217), 0.35), ("4 KiB", batch_event(4096), None)):
            ratio, bare_ratio, ours, bare, theirs, n = measure(text, spool_path, rounds)
            print(
                "python %-6s %d records per sample: sorvel.event %.2f us, bare ctypes call %.2f us, "
                "pure Python %.2f us" % (label, n, ours * 1e6, bare * 1e6, theirs * 1e6)
            )
            name = "3. Python host: sorvel.event (ctypes) / pure Python, " + label
            beside = "%.2fx (bare call %.2fx; wrapper %+.2f us)" % (ratio, bare_ratio, (ours - bare) * 1e6)
            if goal is None:
                print("ROW\t%s\t%s\treport\t-" % (name, beside))
            else:
                print("ROW\t%s\t%s\t<= %.2fx\t%s" % (name, beside, goal, "yes" if ratio <= goal else "no"))
            sys.stdout.flush()
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
