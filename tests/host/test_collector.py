"""A real collector in front of the spool: rsyslog's imfile, run by the test
in the foreground with the configuration of docs/collectors.md, reading this
process's spool while several threads write, roll and trim."""

import json
import os
import queue
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import sorvel_host as h

SOURCE_DIR = os.environ.get("SORVEL_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
GUIDE = os.path.join(SOURCE_DIR, "docs", "collectors.md")

# The three paths of the guide's configuration that an installation changes.
GUIDE_SPOOL_GLOB = "/home/app/.kelvane/event-spool/*.ndjson"
GUIDE_WORK_DIR = "/var/lib/rsyslog-sorvel"
GUIDE_OUTPUT = "/var/log/sorvel/spool.ndjson"

THREADS = 4
PAD = 900  # about 1 KiB a line
# Every LONG_EVERY-th event is longer than rsyslog's default message size.
LONG_EVERY = 250
LONG_PADS = [9000, 40000, 150000]
# Writers wait while the collector is this far behind, so that it keeps up.
MAX_LAG = 3 * 1024 * 1024
# rsyslog keeps a deleted file open for five seconds; a file created in the
# directory this often makes it look again soon after.
NEW_FILE_EVERY = 2
# Generous: the machine may be loaded; a deadline is hit only on a failure.
DEADLINE = 180

NAME = re.compile(r"^python-(\d+)-(-?\d+)\.(\d+)\.ndjson$")


def pad_length(seq):
    if seq % LONG_EVERY == LONG_EVERY - 1:
        return LONG_PADS[(seq // LONG_EVERY) % len(LONG_PADS)]
    return PAD


class Library:
    """The only place this test calls the library."""

    def __init__(self):
        self.lib = h.load()

    def init(self):
        self.lib.sorvel_init(0, None)

    def event(self, text):
        rc = h.event(self.lib, text)
        if rc != (0, 0):
            raise AssertionError("sorvel_event: %r %s" % (rc, h.last(self.lib, "sorvel_last_error_msg")))


def find_rsyslogd():
    return shutil.which("rsyslogd") or shutil.which("rsyslogd", path="/usr/sbin:/sbin")


def guide_config():
    """The guide's one ```rsyslog block."""
    with open(GUIDE, encoding="utf-8") as f:
        blocks = re.findall(r"^```rsyslog\n(.*?)^```$", f.read(), re.M | re.S)
    if len(blocks) != 1:
        raise AssertionError("%s: expected one rsyslog block, found %d" % (GUIDE, len(blocks)))
    return blocks[0]


def guide_state_cleanup():
    """The guide's shell step run before each start of rsyslog."""
    with open(GUIDE, encoding="utf-8") as f:
        blocks = [b for b in re.findall(r"^```sh\n(.*?)^```$", f.read(), re.M | re.S) if "imfile-state" in b]
    if len(blocks) != 1:
        raise AssertionError("%s: expected one shell block for rsyslog's state files, found %d" % (GUIDE, len(blocks)))
    return blocks[0]


def rsyslog_quote(path):
    return path.replace("\\", "\\\\").replace('"', '\\"')


class Rsyslog:
    """rsyslogd in the foreground with the guide's configuration, its paths
    moved into `root`."""

    def __init__(self, testcase, root, spool):
        self.testcase = testcase
        self.work = os.path.join(root, "work")
        self.output = os.path.join(root, "out", "spool.ndjson")
        self.pidfile = os.path.join(root, "rsyslogd.pid")
        self.log = os.path.join(root, "rsyslogd.log")
        os.makedirs(self.work)
        os.makedirs(os.path.dirname(self.output))
        config = guide_config()
        for old, new in (
            (GUIDE_SPOOL_GLOB, os.path.join(spool, "*.ndjson")),
            (GUIDE_WORK_DIR, self.work),
            (GUIDE_OUTPUT, self.output),
        ):
            if config.count('"%s"' % old) != 1:
                raise AssertionError("the guide's configuration lost its path %s" % old)
            config = config.replace('"%s"' % old, '"%s"' % rsyslog_quote(new))
        self.config = os.path.join(root, "rsyslog.conf")
        with open(self.config, "w", encoding="utf-8") as f:
            f.write(config)
        # A sanitizer build preloads its runtimes into this process; rsyslogd
        # must not get them.
        self.env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
        self.proc = None
        self.dropped = set()  # state files the last clean-up removed
        testcase.addCleanup(self.kill)

    def check_config(self):
        proc = subprocess.run(
            [find_rsyslogd(), "-N1", "-f", self.config], env=self.env, capture_output=True, text=True, timeout=60
        )
        if "could not load module" in proc.stderr:
            self.testcase.skipTest("rsyslog cannot load imfile here: %s" % proc.stderr.strip())
        self.testcase.assertEqual(proc.returncode, 0, proc.stderr)

    def drop_stale_offsets(self):
        script = guide_state_cleanup()
        line = "work=%s\n" % GUIDE_WORK_DIR
        if script.count(line) != 1:
            raise AssertionError("the guide's state clean-up lost its line %r" % line)
        script = script.replace(line, "work=%s\n" % shlex.quote(self.work))
        before = set(os.listdir(self.work))
        proc = subprocess.run(["sh", "-c", script], env=self.env, capture_output=True, text=True, timeout=60)
        self.testcase.assertEqual(proc.returncode, 0, proc.stderr)
        self.dropped = before - set(os.listdir(self.work))

    def start(self):
        self.drop_stale_offsets()
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen(
                [find_rsyslogd(), "-n", "-f", self.config, "-i", self.pidfile],
                env=self.env,
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=log,
            )

    def stop(self):
        """SIGTERM, which flushes the output and saves the read offsets."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("rsyslogd did not stop on SIGTERM\n" + self.log_text()) from None
        self.proc = None
        self.testcase.assertEqual(rc, 0, self.log_text())

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc = None

    def check_running(self):
        if self.proc is None or self.proc.poll() is not None:
            raise AssertionError("rsyslogd is not running\n" + self.log_text())

    def log_text(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()[-4000:]
        except FileNotFoundError:
            return ""


class Shipped:
    """The collector's output, read as it grows: one JSON object per line with
    the spool file's path and the record."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.rest = b""
        self.lines = []  # (spool file name, record)
        self.record_bytes = 0

    def refresh(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return
        self.offset += len(data)
        data = self.rest + data
        cut = data.rfind(b"\n") + 1
        self.rest = data[cut:]
        for line in data[:cut].splitlines():
            try:
                shipped = json.loads(line)
            except ValueError:
                # A cut, torn or merged record makes the whole line unreadable.
                raise AssertionError(
                    "not one whole record (%d bytes): %r...%r" % (len(line), line[:120], line[-60:])
                ) from None
            self.lines.append((os.path.basename(shipped["spool_file"]), shipped["record"]))
            self.record_bytes += len(line) - line.find(b',"record":') - len(b',"record":')


def wait_for(condition, what, collector):
    """Waits until condition() holds; fails after DEADLINE seconds."""
    deadline = time.monotonic() + DEADLINE
    while not condition():
        collector.check_running()
        if time.monotonic() > deadline:
            raise AssertionError(
                "timed out waiting for %s\n%s" % (what() if callable(what) else what, collector.log_text())
            )
        time.sleep(0.05)


class Worker:
    """A thread that runs what it is given, so one writer keeps its thread
    (and with it its spool file names) from one phase to the next."""

    def __init__(self):
        self.jobs = queue.Queue()
        self.done = queue.Queue()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()
        self.thread_number = self.call(lambda: h.thread_number(threading.get_native_id()))

    def loop(self):
        while True:
            job = self.jobs.get()
            if job is None:
                return
            try:
                self.done.put((True, job()))
            except BaseException as e:  # handed back to the test thread
                self.done.put((False, e))

    def submit(self, job):
        self.jobs.put(job)

    def result(self):
        ok, value = self.done.get(timeout=DEADLINE * 2)
        if not ok:
            raise value
        return value

    def call(self, job):
        self.submit(job)
        return self.result()

    def stop(self):
        self.jobs.put(None)
        self.thread.join()


def spool_records(spool):
    """[(file name, record)] of every spool file present now."""
    out = []
    for name in os.listdir(spool):
        with open(os.path.join(spool, name), "rb") as f:
            out += [(name, json.loads(line)) for line in f.read().splitlines()]
    return out


@unittest.skipUnless(find_rsyslogd(), "rsyslogd not found: tools/ensure-deps installs Debian's rsyslog package")
class RsyslogShipsTheSpool(unittest.TestCase):
    def setUp(self):
        # A space in the path, as a real home directory may have.
        root = tempfile.mkdtemp(prefix="sorvel collector-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        home = os.path.join(root, "home")
        self.spool = h.spool_dir(home)
        old = os.environ.get("HOME")
        os.environ["HOME"] = home
        self.addCleanup(lambda: os.environ.__setitem__("HOME", old) if old is not None else os.environ.pop("HOME"))
        self.library = Library()
        self.collector = Rsyslog(self, root, self.spool)
        self.collector.check_config()
        self.shipped = Shipped(self.collector.output)
        # The writers, and one more thread that only initialises: its
        # generation-0 file holds nothing but startup records, the short
        # file that a host's main thread typically leaves.
        self.workers = [Worker() for _ in range(THREADS + 1)]
        self.addCleanup(lambda: [w.stop() for w in self.workers])
        self.lock = threading.Lock()
        self.events = 0  # per worker, seq 0..events-1
        self.written_bytes = 0
        self.startups = 0

    # Writing, on the workers' threads.

    def run_on_workers(self, job, workers):
        for i, w in enumerate(workers):
            w.submit(lambda i=i: job(i))
        for w in workers:
            w.result()

    def write(self, count, keep_up):
        """Each worker writes its next `count` events, tagged with its index
        and a sequence number."""
        first = self.events

        def job(i):
            for seq in range(first, first + count):
                if keep_up and seq % 50 == 0:
                    self.wait_for_collector()
                n = pad_length(seq)
                self.library.event(b'{"pad":"%s","seq":%d,"t":%d}' % (b"x" * n, seq, i))
                with self.lock:
                    self.written_bytes += n + 80

        self.run_on_workers(job, self.workers[:THREADS])
        self.events += count

    def init_on_workers(self):
        self.run_on_workers(lambda i: self.library.init(), self.workers)
        self.startups += 1

    def wait_for_collector(self):
        """Holds a writer back while the collector is more than MAX_LAG
        behind, so the cap never deletes what it has not read."""

        def caught_up():
            with self.lock:
                self.shipped.refresh()
                return self.written_bytes - self.shipped.record_bytes <= MAX_LAG

        wait_for(caught_up, "the collector to catch up", self.collector)

    # Checking.

    def key(self, name, record):
        """(worker, seq) of an event, (worker, "startup", ts) of a startup
        record; the worker is known from the file name's thread number."""
        m = NAME.match(name)
        self.assertIsNotNone(m, name)
        self.assertEqual(int(m[1]), os.getpid(), name)
        workers = [i for i, w in enumerate(self.workers) if w.thread_number == int(m[2])]
        self.assertEqual(len(workers), 1, name)
        if "meta" in record["event"]:
            return (workers[0], "startup", record["ts"])
        return (workers[0], record["event"]["seq"])

    def spool_names(self):
        return [name for name in os.listdir(self.spool) if NAME.match(name)]

    def on_disk(self):
        """{key: file name} of every record in the spool files present now."""
        return {self.key(name, record): name for name, record in spool_records(self.spool)}

    def wait_until_shipped(self, keys, new_files=False):
        """With new_files, a file is created in the spool directory every
        NEW_FILE_EVERY seconds meanwhile, as a host that goes on writing
        creates files by rolling."""
        seen = set()
        last_new_file = [time.monotonic()]

        def all_there():
            if new_files and time.monotonic() - last_new_file[0] > NEW_FILE_EVERY:
                # Not a spool file name: the library and the test leave it be.
                path = os.path.join(self.spool, "new-file-%d" % time.monotonic_ns())
                open(path, "w").close()
                os.unlink(path)
                last_new_file[0] = time.monotonic()
            self.shipped.refresh()
            seen.update(self.key(name, record) for name, record in self.shipped.lines[len(seen) :])
            return keys <= seen

        wait_for(
            all_there,
            lambda: "%d records to be shipped; missing %r" % (len(keys), sorted(keys - seen, key=repr)[:20]),
            self.collector,
        )

    def check_shipped(self):
        """Every shipped line is one whole record, from a file of the thread
        that wrote it, and arrived once; returns {key: spool file name}."""
        where = {}
        for name, record in self.shipped.lines:
            key = self.key(name, record)
            self.assertEqual(sorted(record), ["event", "ts"], name)
            event = record["event"]
            if key[1] == "startup":
                self.assertEqual(event["meta"]["name"], "sensor_startup")
                self.assertTrue(name.endswith(".0.ndjson"), "a startup record in %s" % name)
            else:
                self.assertEqual(event["t"], key[0], "a record of worker %d in %s" % (event["t"], name))
                # A line cut at the collector's size limit would not parse;
                # this catches one that lost bytes some other way.
                self.assertEqual(len(event["pad"]), pad_length(event["seq"]), (name, event["seq"]))
            self.assertNotIn(key, where, "shipped twice")
            where[key] = name
        return where

    def written_events(self):
        return {(i, seq) for i in range(THREADS) for seq in range(self.events)}

    def report(self, case, shipped, lost):
        print(
            "\ncollector, %s: %d events and %d startup records written by %d threads (%.1f MiB); "
            "%d records shipped, %d lost"
            % (
                case,
                self.events * THREADS,
                self.startups * len(self.workers),
                THREADS,
                self.written_bytes / 2**20,
                shipped,
                lost,
            )
        )

    # The cases.

    def test_collector_that_keeps_up_ships_every_record_once(self):
        self.collector.start()
        self.init_on_workers()
        self.write(3000, keep_up=True)
        # The cap deletes by modification time, so how far the threads ran
        # apart decides whether one thread's generation-0 file is still among
        # the newest; write on until the cap has deleted every one.
        for _ in range(40):
            if not any(NAME.match(name)[3] == "0" for name in self.spool_names()):
                break
            self.write(LONG_EVERY, keep_up=True)
        # This startup record creates generation 0 again, under a name the
        # collector has seen before.
        self.init_on_workers()
        on_disk = self.on_disk()
        startups = {k for k in on_disk if k[1] == "startup"}
        self.assertEqual(len(startups), len(self.workers), "generation 0 was not trimmed: the case proves less")
        # rsyslog reads a deleted file on for five seconds, and takes a file
        # created under its name meanwhile for the old one until it next
        # looks at the directory after that: only a file created there makes
        # it look.
        self.wait_until_shipped(self.written_events() | startups, new_files=True)
        self.collector.stop()
        self.shipped.refresh()

        where = self.check_shipped()
        self.assertEqual({k for k in where if k[1] != "startup"}, self.written_events())
        self.assertEqual(len([k for k in where if k[1] == "startup"]), self.startups * len(self.workers))
        # Among them, records of files the cap deleted while the collector ran.
        self.assertNotEqual(set(where.values()) - set(on_disk.values()), set())
        self.report("kept up", len(where), 0)

    def test_collector_stopped_while_trimmed_loses_only_deleted_files(self):
        self.collector.start()
        self.init_on_workers()
        self.write(500, keep_up=False)
        self.wait_until_shipped(set(self.on_disk()))
        self.collector.stop()

        # While it is stopped the cap deletes files it has not finished, and
        # startup records create generation 0 again.
        self.write(3000, keep_up=False)
        self.init_on_workers()
        on_disk = self.on_disk()

        self.collector.start()
        # The clean-up before the start dropped the offsets of files deleted
        # meanwhile: at least the idle thread's short generation-0 file,
        # whose inode a new file may have taken (the test fails without it).
        self.assertNotEqual(self.collector.dropped, set())
        self.wait_until_shipped(set(on_disk))
        self.collector.stop()
        self.shipped.refresh()

        where = self.check_shipped()
        # Every record of a file still present arrived, as from that file.
        for key, name in on_disk.items():
            self.assertEqual(where.get(key), name, key)
        # Every write succeeded and only the cap deletes, so a record that is
        # in none of the files present was in a file the cap deleted.
        lost = self.written_events() - set(where)
        self.assertNotEqual(lost, set(), "the cap deleted nothing unread: the case proves nothing")
        self.report("stopped while the spool was trimmed", len(where), len(lost))


if __name__ == "__main__":
    unittest.main()
