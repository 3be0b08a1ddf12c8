"""Reading back what the sensor recorded: `python -m sorvel tail` over real
spools written by the package (several threads and processes, rolled and
trimmed files, with and without --follow), and `python -m sorvel imports`
over a real recorded import of a package the test writes, as text, as SVG,
and as the SVG a browser draws."""

from __future__ import annotations

import colorsys
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time
import xml.etree.ElementTree as ET
import zlib
from collections import defaultdict
from datetime import datetime

import pytest
import sorvel_host as h
from sorvel import _importtree, _spoolfiles

# A host that writes events of its own from several threads: each event is
# {"kind": K, "writer": W, "seq": N, "pad": "..."}; the bulk writer's events
# are large enough to roll its file every 1 MiB and, with what is already in
# the spool, to make the library trim it.
WRITER = textwrap.dedent(
    """
    import sys, threading, time, sorvel
    tag, bulk_mib, small, pace = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    sorvel.init(instrument=False)

    def bulk():
        pad = "b" * 8000
        for seq in range(int(bulk_mib * 1024 * 1024 / 8050)):
            sorvel.event({"kind": "bulk", "writer": tag + "-bulk", "seq": seq, "pad": pad})
            if pace and seq % 20 == 0:
                time.sleep(pace)

    def ticks(name):
        for seq in range(small):
            sorvel.event({"kind": "tick", "writer": tag + "-" + name, "seq": seq, "note": "a b"})
            if pace and seq % 5 == 0:
                time.sleep(pace)

    threads = [threading.Thread(target=bulk)] + [threading.Thread(target=ticks, args=(n,)) for n in ("t1", "t2")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(__import__("os").getpid())
    """
)


def write(home, tag, bulk_mib, small, pace=0.0):
    """Runs the writer in a fresh process; returns its pid."""
    proc = subprocess.run(
        [sys.executable, "-c", WRITER, tag, str(bulk_mib), str(small), str(pace)],
        env=h.child_env(home=str(home)),
        capture_output=True,
        timeout=120,
        check=True,
    )
    return int(proc.stdout.decode().split()[-1])


def spool_records(home):
    """[(pid, thread, raw line)] of every spool file, each file's lines in
    order, files in name order."""
    d = h.spool_dir(str(home))
    out = []
    for name in sorted(os.listdir(d)):
        m = _spoolfiles.NAME.match(name)
        for line in h.read_bytes(os.path.join(d, name)).split(b"\n")[:-1]:
            out.append((int(m.group(1)), int(m.group(2)), int(m.group(3)), line))
    return out


def when(raw):
    # The record's time, read as a time (not as text), at whole microseconds.
    ts = json.loads(raw)["ts"]
    m = re.match(r"^(.{19})(?:\.(\d+))?\+00:00$", ts)
    return datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S"), int((m.group(2) or "0").ljust(9, "0"))


def cli(home, *args, **kw):
    return subprocess.run(
        [sys.executable, "-m", "sorvel", *args],
        env=h.child_env(home=str(home)),
        capture_output=True,
        timeout=120,
        **kw,
    )


@pytest.fixture(scope="module")
def two_processes(tmp_path_factory):
    """A spool written by two processes with three threads each, one of
    whose files rolled."""
    home = tmp_path_factory.mktemp("home")
    first = write(home, "a", 1.5, 30)
    second = write(home, "b", 0.2, 30)
    return home, first, second


def expected_tail(home, n, pid=None, kind=None):
    """The last n records by their time, from the files as written."""
    rows = []
    for p, _thread, _generation, raw in spool_records(home):
        event = json.loads(raw)["event"]
        k = event.get("kind") or event.get("meta", {}).get("name")
        if (pid is None or p == pid) and (kind is None or k == kind):
            rows.append((when(raw), raw))
    rows.sort(key=lambda r: r[0])
    return [raw for _, raw in rows[-n:]] if n else []


# (arguments, the expected lines' n, pid: "first"/"second"/None, kind)
TAIL_CASES = [
    ([], 10, None, None),
    (["-n", "3"], 3, None, None),
    (["-n", "0"], 0, None, None),
    (["-n", "100000"], 100000, None, None),
    (["-n", "7", "--kind", "tick"], 7, None, "tick"),
    (["-n", "1", "--kind", "sensor_startup"], 1, None, "sensor_startup"),
    (["-n", "25", "--pid", "first"], 25, "first", None),
    (["-n", "5", "--pid", "second", "--kind", "bulk"], 5, "second", "bulk"),
    (["--kind", "no-such-kind"], 10, None, "no-such-kind"),
]


@pytest.mark.parametrize("args, n, pid, kind", TAIL_CASES)
def test_tail_shows_the_last_records_in_time_order(two_processes, args, n, pid, kind):
    home, first, second = two_processes
    pids = {"first": first, "second": second, None: None}
    args = [str(pids[a]) if a in pids and a is not None else a for a in args]
    proc = cli(home, "tail", "--json", *args)
    assert proc.returncode == 0 and proc.stderr == b"", proc.stderr
    assert proc.stdout.split(b"\n")[:-1] == expected_tail(home, n, pids[pid], kind)


def test_the_spool_has_what_the_cases_need(two_processes):
    home, first, _ = two_processes
    names = os.listdir(h.spool_dir(str(home)))
    # The first process's bulk thread rolled into a second file.
    assert any(n.startswith("python-%d-" % first) and n.endswith(".1.ndjson") for n in names), names


def test_tail_readable_form(two_processes):
    home, first, second = two_processes
    proc = cli(home, "tail", "-n", "4", "--pid", str(second), "--kind", "tick")
    assert proc.returncode == 0 and proc.stderr == b""
    lines = proc.stdout.decode().splitlines()
    raws = expected_tail(home, 4, second, "tick")
    assert len(lines) == 4
    for line, raw in zip(lines, raws):
        event = json.loads(raw)["event"]
        key = _spoolfiles.ts_key(raw)
        pattern = r"^%s %s  %d/-?\d+  tick  note=\"a b\" seq=%d writer=%s$" % (
            re.escape(key[:10]),
            re.escape(key[11:26]),
            second,
            event["seq"],
            re.escape(event["writer"]),
        )
        assert re.match(pattern, line), (line, pattern)


def test_readable_form_of_other_records():
    def line(raw, name="python-7-8.0.ndjson"):
        f = _spoolfiles.parse_name(name)
        return _tail.readable(_spoolfiles.Line(_spoolfiles.ts_key(raw) or "", f, raw))

    from sorvel import _tail

    rows = [
        (
            b'{"event":{"meta":{"name":"sensor_startup","type":"sensor_lifecycle"},"pid":7},"ts":"2024-05-06T07:08:09+00:00"}',
            "2024-05-06 07:08:09.000000  7/8  sensor_startup  meta.type=sensor_lifecycle pid=7",
        ),
        (
            b'{"event":[1,"x"],"ts":"2024-05-06T07:08:09.5+00:00"}',
            '2024-05-06 07:08:09.500000  7/8  -  [1,"x"]',
        ),
        (
            b'{"event":{"kind":"log","message":"\\u001b[31mred","n":null},"ts":"2024-05-06T07:08:09.123456789+00:00"}',
            '2024-05-06 07:08:09.123456  7/8  log  message="\\u001b[31mred" n=null',
        ),
        (b"not json at all", "-  7/8  -  not json at all"),
    ]
    for raw, want in rows:
        assert line(raw) == want


@pytest.mark.parametrize(
    "earlier, later",
    [
        ("2024-05-06T07:08:09+00:00", "2024-05-06T07:08:09.120+00:00"),
        ("2024-05-06T07:08:09.120+00:00", "2024-05-06T07:08:09.123456+00:00"),
        ("2024-05-06T07:08:09.123456+00:00", "2024-05-06T07:08:09.123456001+00:00"),
        ("2024-05-06T07:08:09.999999999+00:00", "2024-05-06T07:08:10+00:00"),
        ("2024-05-06T23:59:59.5+00:00", "2024-05-07T00:00:00+00:00"),
    ],
)
def test_times_of_different_precision_sort_as_times(earlier, later):
    key = [_spoolfiles.ts_key(b'{"event":1,"ts":"%s"}' % t.encode()) for t in (earlier, later)]
    assert key[0] < key[1]


def test_one_threads_records_keep_their_order_when_the_clock_steps_back(tmp_path):
    spool = h.spool_dir(str(tmp_path))
    os.makedirs(spool)
    lines = {
        "python-5-5.0.ndjson": ["10", "12"],
        "python-5-5.1.ndjson": ["11", "14"],  # the clock stepped back at the roll
        "python-5-6.0.ndjson": ["13"],
    }
    for name, secs in lines.items():
        with open(os.path.join(spool, name), "w") as f:
            for s in secs:
                f.write('{"event":{"at":%s},"ts":"2024-05-06T07:08:%s+00:00"}\n' % (s, s))
    proc = cli(tmp_path, "tail", "--json")
    assert [json.loads(line)["event"]["at"] for line in proc.stdout.splitlines()] == [10, 12, 11, 13, 14]


def test_tail_without_a_spool_prints_nothing(tmp_path):
    proc = cli(tmp_path, "tail")
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"", b"")


# --follow runs in a child; "poll" takes away inotify so that the bounded
# wait carries it alone.
FOLLOW = textwrap.dedent(
    """
    import sys
    from sorvel import __main__, _tail
    if sys.argv[1] == "poll":
        _tail._Inotify.open = staticmethod(lambda directory: None)
    sys.exit(__main__.main(sys.argv[2:]))
    """
)


def start_follow(home, waiting, *args, stdout=subprocess.PIPE):
    return subprocess.Popen(
        [sys.executable, "-c", FOLLOW, waiting, "tail", "--follow", *args],
        env=h.child_env(home=str(home)),
        stdout=stdout,
        stderr=subprocess.PIPE,
    )


class Reader:
    """Collects a child's stdout lines on a thread."""

    def __init__(self, stream):
        self.lines = []
        self.thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self.thread.start()

    def _run(self, stream):
        for line in stream:
            self.lines.append(line.rstrip(b"\n"))

    def wait_for(self, predicate, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate(list(self.lines)):
                return True
            time.sleep(0.05)
        return False


def open_spool_files(pid, spool):
    """The spool files (deleted or not) the process `pid` holds open."""
    out = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith(spool):
            out.append(target)
    return out


@pytest.mark.parametrize("waiting", ["inotify", "poll"])
def test_follow_prints_every_record_once_across_new_rolled_and_trimmed_files(tmp_path, waiting):
    spool = h.spool_dir(str(tmp_path))
    # Nearly the spool's cap written before tail starts: what the writers
    # add while it follows makes the library trim these, the oldest files.
    write(tmp_path, "old", 9.6, 5)
    before = set(os.listdir(spool))
    tail = start_follow(tmp_path, waiting, "--json", "-n", "3")
    reader = Reader(tail.stdout)
    try:
        assert reader.wait_for(lambda lines: len(lines) == 3)
        shown_first = list(reader.lines)
        assert shown_first == expected_tail(tmp_path, 3)
        # Two hosts at once, three threads each, their bulk threads rolling
        # twice; paced so that tail sees them write.
        pids = []
        writers = [
            threading.Thread(target=lambda tag: pids.append(write(tmp_path, tag, 2.2, 60, 0.002)), args=(tag,))
            for tag in ("x", "y")
        ]
        for t in writers:
            t.start()
        for t in writers:
            t.join()
        assert len(pids) == 2
        # The trim removed files that were there before tail started.
        assert before - set(os.listdir(spool))
        new_ones = {raw for pid, _thread, _gen, raw in spool_records(tmp_path) if pid in pids}

        def all_in(lines):
            return new_ones <= set(lines)

        assert reader.wait_for(all_in), "missing %d records" % len(new_ones - set(reader.lines))
        time.sleep(0.5)  # anything printed twice or late shows now
        shown = reader.lines[3:]
        # Exactly once each: what the writers wrote, and their startup records.
        assert len(shown) == len(set(shown))
        assert set(shown) == new_ones
        # Each thread's records in the order it wrote them.
        by_writer = defaultdict(list)
        for raw in shown:
            event = json.loads(raw)["event"]
            if "writer" in event:
                by_writer[event["writer"]].append(event["seq"])
        assert sorted(by_writer) == ["x-bulk", "x-t1", "x-t2", "y-bulk", "y-t1", "y-t2"]
        for seqs in by_writer.values():
            assert seqs == list(range(len(seqs))), seqs[:20]
        # Idle, it holds no spool file open (a look at the files may be
        # under way: it ends within a moment).
        for _ in range(20):
            if open_spool_files(tail.pid, spool) == []:
                break
            time.sleep(0.1)
        else:
            raise AssertionError(open_spool_files(tail.pid, spool))
    finally:
        tail.send_signal(signal.SIGINT)
        _, err = tail.communicate(timeout=30)
    # Ctrl-C ends it quietly.
    assert err == b""
    assert tail.returncode == 130


@pytest.mark.parametrize("waiting", ["inotify", "poll"])
def test_follow_starts_before_the_spool_exists(tmp_path, waiting):
    tail = start_follow(tmp_path, waiting, "--kind", "tick")
    reader = Reader(tail.stdout)
    try:
        time.sleep(0.5)
        write(tmp_path, "late", 0.01, 3)
        assert reader.wait_for(lambda lines: len(lines) == 6)
        assert all(b"  tick  " in line for line in reader.lines)
    finally:
        tail.send_signal(signal.SIGINT)
        tail.communicate(timeout=30)


@pytest.mark.parametrize("follow", [False, True])
def test_a_closed_pipe_ends_it_quietly(two_processes, follow):
    home, _, _ = two_processes
    read_end, write_end = os.pipe()
    os.close(read_end)  # the reader is gone before the first line
    try:
        tail = start_follow(home, "inotify", "-n", "5", stdout=write_end) if follow else None
        if tail is None:
            tail = subprocess.Popen(
                [sys.executable, "-m", "sorvel", "tail"],
                env=h.child_env(home=str(home)),
                stdout=write_end,
                stderr=subprocess.PIPE,
            )
    finally:
        os.close(write_end)
    _, err = tail.communicate(timeout=30)
    assert err == b""
    assert tail.returncode in (0, 1)


def test_a_line_still_being_written_is_shown_once_whole(tmp_path):
    # The library writes a record's text and its line feed in two calls.
    spool = h.spool_dir(str(tmp_path))
    os.makedirs(spool)
    path = os.path.join(spool, "python-9-9.0.ndjson")
    first = b'{"event":{"n":1},"ts":"2024-05-06T07:08:09+00:00"}'
    second = b'{"event":{"n":2},"ts":"2024-05-06T07:08:10+00:00"}'
    with open(path, "wb") as f:
        f.write(first + b"\n" + second[:20])
    tail = start_follow(tmp_path, "inotify", "--json")
    reader = Reader(tail.stdout)
    try:
        assert reader.wait_for(lambda lines: lines == [first])
        with open(path, "ab") as f:
            f.write(second[20:])
        time.sleep(0.3)
        assert reader.lines == [first]
        with open(path, "ab") as f:
            f.write(b"\n")
        assert reader.wait_for(lambda lines: lines == [first, second])
        time.sleep(0.3)
        assert reader.lines == [first, second]
    finally:
        tail.send_signal(signal.SIGINT)
        tail.communicate(timeout=30)


def test_follow_ends_when_its_reader_goes_while_nothing_is_written(tmp_path):
    # No record to write, so no failed write tells it: the pipe's error does.
    read_end, write_end = os.pipe()
    tail = start_follow(tmp_path, "inotify", stdout=write_end)
    os.close(write_end)
    time.sleep(0.5)
    os.close(read_end)
    _, err = tail.communicate(timeout=10)
    assert err == b""


def test_import_sorvel_loads_none_of_the_readers(tmp_path):
    proc = h.run_python(
        "import sys, sorvel\nsorvel.init()\nimport email.mime.text\n"
        "print([m for m in sys.modules if m in ('sorvel._tail', 'sorvel._importtree', 'sorvel._spoolfiles')])",
        home=str(tmp_path),
    )
    assert proc.stdout.decode().split("\n")[-2] == "[]"


# A package the import cases write and import: the times are long enough
# to order (sleeps), a package imports its own submodule, a thread imports
# on its own, and one module comes before init().
TREE = {
    "early.py": "",
    "shop/__init__.py": "from . import cart, prices\n",
    "shop/cart.py": "import time\ntime.sleep(0.06)\nfrom . import prices\n",
    "shop/prices.py": "import time\ntime.sleep(0.02)\nimport shop_util\n",
    "shop_util.py": "import time\ntime.sleep(0.01)\n",
    "selfish/__init__.py": "import selfish.sub\n",
    "selfish/sub.py": "import time\ntime.sleep(0.005)\n",
    "threaded.py": "import time\ntime.sleep(0.03)\n",
}

IMPORTER = """
import sys, threading
sys.path.insert(0, %(tree)r)
import early
import sorvel
sorvel.init()
import shop
import selfish.sub
t = threading.Thread(target=__import__, args=("threaded",))
t.start()
t.join()
print(__import__("os").getpid())
"""

# Who imported whom in that package; None: at top level.
PARENTS = {
    "shop": None,
    "shop.cart": "shop",
    "shop.prices": "shop.cart",
    "shop_util": "shop.prices",
    "selfish": None,
    "selfish.sub": "selfish",
    "threaded": None,
}


@pytest.fixture(scope="module")
def imported(tmp_path_factory):
    """Two runs of the importer into one spool; their pids, in order."""
    root = tmp_path_factory.mktemp("imports")
    for name, text in TREE.items():
        path = root / "tree" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    pids = []
    for _ in range(2):
        proc = h.run_python(IMPORTER % {"tree": str(root / "tree")}, home=str(root))
        pids.append(int(proc.stdout.decode().split()[-1]))
    return root, pids


def recorded(home, pid):
    out = {}
    for p, _thread, _gen, raw in spool_records(home):
        event = json.loads(raw)["event"]
        if p == pid and event.get("kind") == "import":
            out[event["module"]] = event
    return out


def test_import_events_name_their_parent(imported):
    home, pids = imported
    events = recorded(home, pids[0])
    assert {m: events[m].get("parent") for m in PARENTS} == PARENTS


TREE_LINE = re.compile(r"^ *(\d+\.\d{3}) ms +(\d+\.\d{3}) ms  ( *)(\S+)$")


@pytest.mark.parametrize("which, args", [(1, []), (0, ["--pid", "first"]), (1, ["--pid", "second"])])
def test_imports_prints_the_tree_slowest_first(imported, which, args):
    home, pids = imported
    args = [str(pids[0]) if a == "first" else str(pids[1]) if a == "second" else a for a in args]
    proc = cli(home, "imports", *args)
    assert proc.returncode == 0 and proc.stderr == b"", proc.stderr
    out = proc.stdout.decode().splitlines()
    events = recorded(home, pids[which])
    assert out[0].startswith("imports of pid %d: %d modules in " % (pids[which], len(events)))
    rows = [TREE_LINE.match(line) for line in out[2:]]
    rows = [m for m in rows[: rows.index(None)]]
    # Every recorded module once, with its own times, under its parent.
    assert sorted(m.group(4) for m in rows) == sorted(events)
    stack = []
    siblings = defaultdict(list)
    for m in rows:
        depth = len(m.group(3)) // 2
        name = m.group(4)
        del stack[depth:]
        assert events[name].get("parent") == (stack[-1] if stack else None), name
        assert float(m.group(1)) == pytest.approx(events[name]["duration_us"] / 1000.0)
        assert float(m.group(2)) == pytest.approx(events[name]["self_us"] / 1000.0)
        siblings[tuple(stack)].append(events[name]["duration_us"])
        stack.append(name)
    for times in siblings.values():
        assert times == sorted(times, reverse=True)
    # The module imported before init() is shown as such, without times.
    before = out[out.index("imported before init() (no times):") + 1 :]
    assert "early" in ", ".join(before).replace(",", " ").split()
    assert "other processes with imports (--pid): %d" % pids[1 - which] in out


def test_imports_of_an_unknown_process(imported):
    home, _ = imported
    proc = cli(home, "imports", "--pid", "1")
    assert proc.returncode == 1 and proc.stdout == b""
    assert proc.stderr.decode().startswith("no import events of pid 1 in ")


def test_imports_svg_into_a_missing_directory(imported, tmp_path):
    home, _ = imported
    target = tmp_path / "no-such-dir" / "x.svg"
    proc = cli(home, "imports", "--svg", str(target))
    assert proc.returncode == 1
    assert proc.stderr.decode() == "cannot write %s: No such file or directory\n" % target


# Spools not written by this recorder: (events as (module, parent)), the
# tree printed as (depth, module).
ODD_TREES = [
    # A parent never recorded (its event was dropped): a root.
    ([("a", "gone"), ("b", "a")], [(0, "a"), (1, "b")]),
    # Parents naming each other: each module still shown once.
    ([("a", "b"), ("b", "a"), ("c", None)], [(0, "a"), (1, "b"), (0, "c")]),
    # A module its own parent.
    ([("a", "a")], [(0, "a")]),
]


@pytest.mark.parametrize("events, shown", ODD_TREES)
def test_tree_of_odd_parents(events, shown):
    proc = _importtree.Process(1)
    for i, (module, parent) in enumerate(events):
        duration = 100 * (len(events) - i)
        proc.nodes[module] = _importtree.Node(module, duration, 10, parent, None)
    rows = [TREE_LINE.match(line) for line in _importtree.text_tree(proc).splitlines()[2:]]
    assert [(len(m.group(3)) // 2, m.group(4)) for m in rows] == shown


def draw(home, pid, tmp_path):
    path = tmp_path / "imports.svg"
    proc = cli(home, "imports", "--pid", str(pid), "--svg", str(path))
    assert proc.returncode == 0, proc.stderr
    return path


SVG = "{http://www.w3.org/2000/svg}"


def test_svg_has_one_box_per_module_with_widths_by_time(imported, tmp_path):
    home, pids = imported
    events = recorded(home, pids[0])
    text = draw(home, pids[0], tmp_path).read_text()
    root = ET.fromstring(text)
    # Self-contained: nothing to run, nothing fetched.
    assert "<script" not in text and "href" not in text
    boxes = {}
    for g in root.iter(SVG + "g"):
        if g.get("class") != "module":
            continue
        title = g.find(SVG + "title").text.split("\n")
        rect = g.find(SVG + "rect")
        assert title[0] not in boxes, title[0]
        boxes[title[0]] = (float(rect.get("x")), float(rect.get("y")), float(rect.get("width")), title)
    assert sorted(boxes) == sorted(events)
    full = _importtree.WIDTH - 2 * _importtree.MARGIN
    total = sum(e["duration_us"] for e in events.values() if "parent" not in e)
    roots = [m for m, e in events.items() if "parent" not in e]
    assert sum(boxes[m][2] for m in roots) == pytest.approx(full, abs=0.01)
    for module, (x, y, width, title) in boxes.items():
        e = events[module]
        assert width == pytest.approx(full * e["duration_us"] / total, abs=0.01)
        assert title[1] == "%.3f ms cumulative, %.3f ms self" % (e["duration_us"] / 1000, e["self_us"] / 1000)
        children = [boxes[m] for m, c in events.items() if c.get("parent") == module]
        # The children side by side, inside their parent, one row below.
        assert sum(c[2] for c in children) <= width + 0.01
        for cx, cy, cw, _ in children:
            assert x - 0.01 <= cx and cx + cw <= x + width + 0.01
            assert cy == pytest.approx(y + _importtree.ROW)
    # The sleeps order the two, except under an emulator, whose first run of
    # a module's code costs more than they do.
    assert boxes["threaded"][2] > 0
    if not os.environ.get("SORVEL_EMULATED"):
        assert boxes["shop"][2] > boxes["threaded"][2]
    before = [g for g in root.iter(SVG + "g") if g.get("class") == "before-init"]
    assert len(before) == 1 and "early" in before[0].find(SVG + "title").text.split(", ")


def read_png(path):
    """(width, height, rows of RGBA tuples) of an 8-bit, non-interlaced PNG."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at : at + 8])
        body = data[at + 8 : at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and interlace == 0 and colour in (2, 6)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1 : (y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * channels : x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def test_a_browser_draws_the_svg(imported, tmp_path):
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        pytest.skip("no chromium on this machine (tools/ensure-deps installs Debian's package)")
    home, pids = imported
    svg = draw(home, pids[0], tmp_path)
    png = tmp_path / "imports.png"
    proc = subprocess.run(
        [
            browser,
            "--headless",
            "--no-sandbox",  # tests may run as root
            "--disable-gpu",
            "--hide-scrollbars",
            "--user-data-dir=%s" % (tmp_path / "profile"),
            "--window-size=1200,300",
            "--screenshot=%s" % png,
            svg.as_uri(),
        ],
        capture_output=True,
        timeout=120,
        # Not the sanitizer runtimes the sanitized build preloads into Python.
        env={k: v for k, v in dict(os.environ, HOME=str(tmp_path)).items() if k != "LD_PRELOAD"},
    )
    assert png.exists(), proc.stderr.decode(errors="replace")[-2000:]
    width, height, rows = read_png(png)
    assert (width, height) == (1200, 300)
    colours = defaultdict(int)
    for row in rows:
        for px in row:
            colours[px] += 1
    # Not blank: the widest box, the package the test imported, is drawn in
    # its colour over a good part of its area.
    hue = zlib.crc32(b"shop") % 360
    shop = tuple(round(v * 255) for v in colorsys.hls_to_rgb(hue / 360.0, 0.72, 0.65))
    near = sum(n for px, n in colours.items() if max(abs(a - b) for a, b in zip(px, shop)) <= 3)
    events = recorded(home, pids[0])
    roots = sum(e["duration_us"] for e in events.values() if "parent" not in e)
    area = (_importtree.WIDTH - 2 * _importtree.MARGIN) * events["shop"]["duration_us"] / roots * _importtree.ROW
    assert near > area / 3, (near, area, shop)
    assert len(colours) > 5
