"""The library from a Python host: sorvel_event through ctypes against the
pure-Python way of doing the same job, measured in alternation."""

import ctypes
import datetime
import json
import os
import shutil
import statistics
import sys
import tempfile
import time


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


def load(path):
    lib = ctypes.CDLL(path)
    lib.sorvel_event.argtypes = [ctypes.c_char_p, ctypes.c_uint64, ctypes.POINTER(ctypes.c_int32)]
    lib.sorvel_event.restype = ctypes.c_int32
    return lib


def measure(lib, text, spool_path, rounds):
    status = ctypes.c_int32(-1)
    status_ref = ctypes.byref(status)
    event = lib.sorvel_event

    def through_library(n):
        for _ in range(n):
            data = text.encode()
            if event(data, len(data), status_ref) != 0:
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
    ratios, ours, theirs = [], [], []
    through_library(n)
    for _ in range(rounds):
        a = timed(through_library, n)
        b = timed(pure_python, n)
        os.unlink(spool_path)  # untimed: keeps the file from growing without end
        ratios.append(a / b)
        ours.append(a / n)
        theirs.append(b / n)
    return statistics.median(ratios), statistics.median(ours), statistics.median(theirs), n


def main():
    lib_path = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("SORVEL_LIB", "")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 21
    home = tempfile.mkdtemp(prefix="sorvel-bench-")
    os.environ["HOME"] = home
    try:
        lib = load(lib_path)
        spool_path = os.path.join(home, "pure.ndjson")
        for label, text, goal in (("120 B", small_event(4217), 0.35), ("4 KiB", batch_event(4096), None)):
            ratio, ours, theirs, n = measure(lib, text, spool_path, rounds)
            print(
                "python %-6s %d records per sample: ctypes %.2f us, pure Python %.2f us"
                % (label, n, ours * 1e6, theirs * 1e6)
            )
            name = "3. Python host: ctypes / pure Python, " + label
            if goal is None:
                print("ROW\t%s\t%.2fx\treport\t-" % (name, ratio))
            else:
                print("ROW\t%s\t%.2fx\t<= %.2fx\t%s" % (name, ratio, goal, "yes" if ratio <= goal else "no"))
            sys.stdout.flush()
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
