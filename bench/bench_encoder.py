"""Python values as events: sorvel.event(value) through the native encoder,
against event(bytes) of the same text, today's json.dumps path and orjson's
sorted dumps followed by event(bytes); the encoder alone against orjson's
sorted dumps; SpoolHandler against a bare event of the same record; and the
encoder on the limited API (abi3) against the encoder on the full API, when
the build made the other kind too. Each pair is measured in alternation in
this one process.

usage: bench_encoder.py <library> <directory holding the built sorvel package> [<the other encoder module>]"""

import importlib.machinery
import importlib.util
import json
import logging
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def host_record(seq):
    from bench_host import small_event

    return json.loads(small_event(seq))


def record_batch(target):
    from bench_host import batch_event

    return json.loads(batch_event(target))


def long_float(rng):
    # Doubles whose shortest text needs all 17 digits.
    while True:
        x = rng.uniform(-1000, 1000)
        if len(repr(abs(x)).replace(".", "").lstrip("0")) == 17:
            return x


def python_trace(target):
    """A trace as a Python tracer would record it: nested spans with
    non-ASCII names and text, and timings as 17-digit floats."""
    rng = random.Random(16)
    words = ["résumé", "naïve", "Zürich", "Jörg Müller", "日本語", "Ærøskøbing", "señal", "Ελληνικά", "данные"]

    def span(depth, i):
        s = {
            "name": "handle_%s_%d" % (words[i % len(words)], i),
            "module": "app.services.%s" % words[(i + 3) % len(words)],
            "start": long_float(rng),
            "duration": long_float(rng),
            "attrs": {"user": words[(i + 1) % len(words)], "note": " ".join(words[: 2 + i % 4]), "retries": i % 3},
        }
        if depth < 2:
            s["children"] = [span(depth + 1, i * 3 + k) for k in range(2)]
        return s

    trace = {"kind": "trace", "thread": "MainThread", "spans": []}
    i = 0
    while len(json.dumps(trace, ensure_ascii=False).encode()) < target:
        trace["spans"].append(span(1, i))
        i += 1
    return trace


def timed(fn, n):
    # The thread's CPU time leaves out what other work on a shared machine
    # takes from this core.
    t0 = time.thread_time()
    fn(n)
    return time.thread_time() - t0


def compare(a, b, rounds, cleanup):
    """Median of time(a) / time(b), and the median times per call, with the
    two measured in alternation."""
    n = 1
    while timed(a, n) < 0.01:
        n *= 2
    cleanup()
    ratios, ta, tb = [], [], []
    for _ in range(rounds):
        x = timed(a, n)
        cleanup()
        y = timed(b, n)
        cleanup()
        ratios.append(x / y)
        ta.append(x / n)
        tb.append(y / n)
    med = statistics.median
    return med(ratios), med(ta), med(tb)


def row(name, ratio, goal):
    if goal is None:
        print("ROW\t%s\t%.2fx\treport\t-" % (name, ratio))
    else:
        print("ROW\t%s\t%.2fx\t<= %.2fx\t%s" % (name, ratio, goal, "yes" if ratio <= goal else "no"))
    sys.stdout.flush()


def compare_row(name, a, b, names, rounds, cleanup, goal=None):
    """The row of a against b (see compare), after a line with the time per
    call of each, named by the pair `names`."""
    ratio, ta, tb = compare(a, b, rounds, cleanup)
    print("  %s %.2f us, %s %.2f us" % (names[0], ta * 1e6, names[1], tb * 1e6))
    row(name, ratio, goal)


def set_up(usage):
    """What each Python benchmark here starts with: the library and the
    package's directory from the command line, ahead on the import path, and
    a HOME of its own for the spool. Returns the package's directory, the
    rounds to measure and the HOME, which the caller removes."""
    if len(sys.argv) < 3:
        sys.exit(usage)
    lib_path, package_dir = sys.argv[1], sys.argv[2]
    sys.path.insert(0, package_dir)
    sys.path.insert(1, HERE)
    home = tempfile.mkdtemp(prefix="sorvel-bench-")
    os.environ["HOME"] = home
    os.environ["SORVEL_LIB"] = lib_path
    return package_dir, int(os.environ.get("SORVEL_BENCH_ROUNDS", "15")), home


class DoNothing(logging.Handler):
    def emit(self, record):
        pass


def handler_cost_row(logger, event, rounds, cleanup):
    """The handler's own cost for a logger call with seven extra members: the
    call with SpoolHandler less the same call with a handler that does
    nothing, against event() of the dict the handler records for it. The
    three are measured in alternation; the ratio is the median of rounds."""
    import sorvel

    extra = {
        "request_id": "req-7f3a9c",
        "user": "ann",
        "status": 200,
        "duration_ms": 12.5,
        "cached": False,
        "tags": ["api", "v1"],
        "peer": {"host": "db-1", "port": 5432},
    }
    logger.propagate = False
    logger.setLevel(logging.INFO)
    spool_handler, nothing = sorvel.SpoolHandler(), DoNothing()
    caught = []
    sorvel.event = lambda data, **kw: caught.append(data)
    logger.addHandler(spool_handler)
    try:
        logger.info("request %s done", "GET /x", extra=extra)
    finally:
        logger.removeHandler(spool_handler)
        sorvel.event = event
    (same,) = caught
    assert len(same["extra"]) == 7

    def with_handler(handler):
        def calls(n):
            logger.addHandler(handler)
            try:
                for _ in range(n):
                    logger.info("request %s done", "GET /x", extra=extra)
            finally:
                logger.removeHandler(handler)

        return calls

    def bare_event(n):
        for _ in range(n):
            event(same)

    class EventOnly(logging.Handler):
        # The floor of any handler: event() of the finished dict, called
        # where a handler runs (after the logger's own work).
        def emit(self, record):
            event(same)

    spool_calls, empty_calls = with_handler(spool_handler), with_handler(nothing)
    floor_calls = with_handler(EventOnly())
    n = 1
    while timed(bare_event, n) < 0.01:
        n *= 2
    cleanup()
    ratios, floors, own, bare = [], [], [], []
    for _ in range(rounds):
        a = timed(spool_calls, n)
        cleanup()
        b = timed(empty_calls, n)
        c = timed(bare_event, n)
        cleanup()
        d = timed(floor_calls, n)
        cleanup()
        ratios.append((a - b) / c)
        floors.append((d - b) / c)
        own.append((a - b) / n)
        bare.append(c / n)
    med = statistics.median
    print("  SpoolHandler's own cost %.2f us, event(dict) %.2f us" % (med(own) * 1e6, med(bare) * 1e6))
    row("9. SpoolHandler's own cost / event(dict), a record with 7 extra members", med(ratios), 1.3)
    row("9. the same for a handler that only calls event(dict) (the floor)", med(floors), None)


def load_other(path):
    """The other build of the encoder, as a module of its own."""
    loader = importlib.machinery.ExtensionFileLoader("sorvel_other._encoder", path)
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def abi_rows(ours, other_path, shapes, rounds, cleanup):
    """The limited API's cost: event(value) and the encoder alone, abi3
    module against full-API module."""
    import ctypes

    import sorvel

    other = load_other(other_path)
    other.init(ctypes.cast(sorvel.load_library().sorvel_event, ctypes.c_void_p).value, sorvel.InvalidEvent)
    limited, full = (ours, other) if ours.__file__.endswith(".abi3.so") else (other, ours)
    print("limited API: %s; full API: %s" % (limited.__file__, full.__file__))
    for label, value, _ in shapes:
        assert limited.encode(value) == full.encode(value), label

        def event_limited(n, value=value):
            for _ in range(n):
                limited.event(value, None)

        def event_full(n, value=value):
            for _ in range(n):
                full.event(value, None)

        def encode_limited(n, value=value):
            for _ in range(n):
                limited.encode(value)

        def encode_full(n, value=value):
            for _ in range(n):
                full.encode(value)

        compare_row(
            "9. limited API (abi3) / full API: event(value), " + label,
            event_limited,
            event_full,
            ("event(value): limited API", "full API"),
            rounds,
            cleanup,
            1.05,
        )
        compare_row(
            "9. limited API (abi3) / full API: encoder alone, " + label,
            encode_limited,
            encode_full,
            ("encoder alone: limited API", "full API"),
            rounds,
            cleanup,
        )


# The three shapes, with the goal of event(value) / event(bytes) for each.
SHAPES = [
    ("120 B record", lambda: host_record(4217), 1.10),
    ("4 KiB batch", lambda: record_batch(4096), 1.25),
    ("4 KiB trace", lambda: python_trace(4096), 1.25),
]


def count_calls(shape, which, n):
    """The body run under callgrind: n calls of the encoder or of orjson's
    sorted dumps on one shape."""
    value = SHAPES[shape][1]()
    if which == "encoder":
        from sorvel import _encoder

        call = _encoder.encode
        for _ in range(n):
            call(value)
    else:
        import orjson

        dumps, sort_keys = orjson.dumps, orjson.OPT_SORT_KEYS
        for _ in range(n):
            dumps(value, option=sort_keys)


def instruction_rows(package_dir):
    """Instructions per call of the encoder alone and of orjson's sorted dumps
    (callgrind: the difference of two runs of 20 and 220 calls, over 200),
    side by side for each shape. Hash randomisation is fixed so that the two
    runs start alike."""
    if shutil.which("valgrind") is None:
        print("ROW\t9. instructions per call (callgrind), encoder / orjson\tno valgrind\treport\t-")
        return
    env = dict(os.environ, PYTHONHASHSEED="0", PYTHONPATH=os.pathsep.join([package_dir, HERE]))

    def per_call(shape, which):
        counts = []
        for n in (20, 220):
            proc = subprocess.run(
                ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, __file__]
                + ["--count", str(shape), which, str(n)],
                env=env,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE,
                text=True,
                check=True,
            )
            counts.append(int(re.search(r"Collected : (\d+)", proc.stderr).group(1)))
        return (counts[1] - counts[0]) / 200

    for i, (label, _, _) in enumerate(SHAPES):
        ours, theirs = per_call(i, "encoder"), per_call(i, "orjson")
        print("  instructions per call, %s: encoder %.0f, orjson sorted dumps %.0f" % (label, ours, theirs))
        print(
            "ROW\t9. instructions per call (callgrind), encoder / orjson sorted dumps, %s\t%s / %s = %.2fx\treport\t-"
            % (label, format(round(ours), ","), format(round(theirs), ","), ours / theirs)
        )
        sys.stdout.flush()


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--count":
        count_calls(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
        return
    package_dir, rounds, home = set_up(__doc__)
    other_path = sys.argv[3] if len(sys.argv) > 3 else ""
    import orjson
    import sorvel
    from sorvel import _encoder

    spool = str(sorvel.spool_dir())

    def cleanup():
        # Untimed: keeps the thread's file from growing and rolling.
        shutil.rmtree(spool, ignore_errors=True)

    sorvel.event({"warm": "up"})
    assert sorvel._record_value is _encoder.event, "the package does not use the built encoder"
    print("encoder %s, orjson %s" % (_encoder.__file__, orjson.__version__))
    event, encode, dumps, sort_keys = sorvel.event, _encoder.encode, orjson.dumps, orjson.OPT_SORT_KEYS

    shapes = [(label, make(), goal) for label, make, goal in SHAPES]
    try:
        for label, value, goal in shapes:
            text = encode(value)
            # The same text is what the library would write, so event(bytes)
            # meets the library's fastest path too.
            assert text == dumps(value, option=sort_keys) or label == "4 KiB trace", label
            print("%s: %d bytes of event text" % (label, len(text)))

            def by_value(n, value=value):
                for _ in range(n):
                    event(value)

            def by_bytes(n, text=text):
                for _ in range(n):
                    event(text)

            def by_json(n, value=value):
                for _ in range(n):
                    event(json.dumps(value, separators=(",", ":")).encode())

            def by_orjson(n, value=value):
                for _ in range(n):
                    event(dumps(value, option=sort_keys))

            def encoder_alone(n, value=value):
                for _ in range(n):
                    encode(value)

            def orjson_alone(n, value=value):
                for _ in range(n):
                    dumps(value, option=sort_keys)

            compare_row(
                "9. event(value) / event(bytes) of its text, " + label,
                by_value,
                by_bytes,
                ("event(value)", "event(bytes)"),
                rounds,
                cleanup,
                goal,
            )
            compare_row(
                "9. event(value) / json.dumps + event(bytes), " + label,
                by_value,
                by_json,
                ("event(value)", "json.dumps + event(bytes)"),
                rounds,
                cleanup,
            )
            compare_row(
                "9. event(value) / orjson sorted + event(bytes), " + label,
                by_value,
                by_orjson,
                ("event(value)", "orjson sorted + event(bytes)"),
                rounds,
                cleanup,
            )
            compare_row(
                "9. encoder alone / orjson sorted dumps, " + label,
                encoder_alone,
                orjson_alone,
                ("encoder", "orjson sorted dumps"),
                rounds,
                cleanup,
                0.9,
            )

        # The handler as logging calls it, on a record made once.
        logger = logging.getLogger("bench.encoder")
        handler = sorvel.SpoolHandler()
        record = logger.makeRecord(
            logger.name, logging.INFO, __file__, 1, "request %s done in %d ms", ("GET /x", 12), None
        )
        # The event the handler builds for it, caught on its way out.
        caught = []
        sorvel.event = lambda data, **kw: caught.append(data)
        try:
            handler.handle(record)
        finally:
            sorvel.event = event
        (same,) = caught

        def through_handler(n):
            for _ in range(n):
                handler.handle(record)

        def bare_event(n):
            for _ in range(n):
                event(same)

        compare_row(
            "9. SpoolHandler / event(dict) of the same record",
            through_handler,
            bare_event,
            ("SpoolHandler.handle", "event(dict)"),
            rounds,
            cleanup,
            1.5,
        )

        handler_cost_row(logger, event, rounds, cleanup)

        if other_path:
            abi_rows(_encoder, other_path, shapes, rounds, cleanup)
        instruction_rows(package_dir)
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
