"""sorvel_event as a host drives it: the record line, statuses and messages,
real file-system faults, many threads, fork, and spool files that must never
follow a planted symbolic link."""

import datetime
import json
import os
import re
import shutil
import subprocess
import textwrap
import time
import unittest

import sorvel_host as h

TS = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d{3}|\.\d{6}|\.\d{9})?\+00:00"


def parse_ts(text):
    """An RFC 3339 UTC text as a POSIX time in nanoseconds."""
    m = re.fullmatch(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?\+00:00", text)
    whole = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    frac = (m.group(2) or "").ljust(9, "0")
    return int(whole.timestamp()) * 10**9 + int(frac)


class RecordLine(h.HomeTestCase):
    def test_envelope_text(self):
        rows = [
            # (event text, the "event" member as written)
            (b'{"b": 1, "a": [true, null]}', '{"a":[true,null],"b":1}'),
            (b"42", "42"),
            (b'"42"', '"42"'),
            (b"1E2", "100.0"),
            (b"1e2", "100.0"),
            (b"1.50", "1.5"),
            (b"-12", "-12"),
            (b'{"a": 1, "a": 2}', '{"a":2}'),
            (b'{"z": {"y": 1, "x": 2}}', '{"z":{"x":2,"y":1}}'),
            (
                b'"tab\\there \\n \\u0001 \\" \\\\ / \\u00e9 \\u0000"',
                '"tab\\there \\n \\u0001 \\" \\\\ / \u00e9 \\u0000"',
            ),
            (b" [ ] \n", "[]"),
            (b"null", "null"),
        ]

        def run():
            before = time.time_ns()
            results = [h.event(self.lib, text) for text, _ in rows]
            after = time.time_ns()
            return results, before, after, h.own_file_name()

        results, before, after, name = h.on_fresh_thread(run)
        self.assertEqual(results, [(0, 0)] * len(rows))
        data = h.read_bytes(os.path.join(self.spool, name)).decode("utf-8")
        self.assertTrue(data.endswith("\n"))
        lines = data.split("\n")[:-1]
        self.assertEqual(len(lines), len(rows))  # one line per record, in call order
        for line, (text, event) in zip(lines, rows):
            with self.subTest(event=text):
                m = re.fullmatch(r'\{"event":(.*),"ts":"(%s)"\}' % TS, line)
                self.assertIsNotNone(m, line)
                self.assertEqual(m.group(1), event)
                # Taken during the call; the clock's text keeps nanoseconds.
                self.assertTrue(before <= parse_ts(m.group(2)) <= after, line)

    def test_invalid_json_creates_nothing(self):
        for text in (b"", b"[1]x", b"{", b"\xff", b"1 2"):
            with self.subTest(text=text):
                self.assertEqual(h.event(self.lib, text), (2, 77))
                self.assertFalse(os.path.exists(os.path.join(self.home, ".kelvane")))


class Failures(h.HomeTestCase):
    def test_status_and_message(self):
        rows = [
            # (name, set-up, event text, status, message)
            ("empty text", None, b"", 2, "Invalid arguments: EOF while parsing a value at line 1 column 0"),
            ("trailing byte", None, b"[1]x", 2, "Invalid arguments: trailing characters at line 1 column 4"),
            (
                "plain file where the spool directory goes",
                lambda: h.plain_file(self.spool),
                b"{}",
                4,
                "I/O error: File exists (os error 17)",
            ),
            (
                "plain file where a parent goes",
                lambda: h.plain_file(os.path.join(self.home, ".kelvane")),
                b"{}",
                4,
                "I/O error: Not a directory (os error 20)",
            ),
            (
                "directory at the spool file's name",
                lambda: os.makedirs(os.path.join(self.spool, h.own_file_name())),
                b"{}",
                4,
                "I/O error: Is a directory (os error 21)",
            ),
            (
                "symbolic link at the spool file's name",
                lambda: (
                    os.makedirs(self.spool, exist_ok=True),
                    os.symlink(os.path.join(self.home, "target"), os.path.join(self.spool, h.own_file_name())),
                ),
                b"{}",
                4,
                "I/O error: Too many levels of symbolic links (os error 40)",
            ),
        ]
        for name, setup, text, status, message in rows:
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.home, ".kelvane"), ignore_errors=True)
                for leftover in ("target", ".kelvane"):
                    p = os.path.join(self.home, leftover)
                    if os.path.isfile(p):
                        os.unlink(p)

                def run():
                    if setup:
                        setup()
                    # Every call fails alike, and the third argument stays put.
                    return [(h.event(self.lib, text), h.last(self.lib, "sorvel_last_error_msg")) for _ in range(2)]

                self.assertEqual(h.on_fresh_thread(run), [((status, 77), message)] * 2)
                # The symbolic link's target is never created or written.
                self.assertFalse(os.path.exists(os.path.join(self.home, "target")))

    def test_success_after_failure_clears_the_message(self):
        def run():
            os.makedirs(os.path.join(self.spool, h.own_file_name()))
            first = h.event(self.lib, b"1")
            os.rmdir(os.path.join(self.spool, h.own_file_name()))
            second = h.event(self.lib, b"2")
            return first, second, h.getter_raw(self.lib, "sorvel_last_error_msg")

        self.assertEqual(h.on_fresh_thread(run), ((4, 77), (0, 0), 0))

    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0, "needs root to drop to another user")
    def test_no_permission_to_create_the_spool(self):
        os.chmod(self.home, 0o755)  # others may look in, but not create
        code = textwrap.dedent(
            """
            import os, sorvel_host as h
            os.setgid(65534)
            os.setuid(65534)
            lib = h.load()
            print(h.event(lib, b"{}"), h.last(lib, "sorvel_last_error_msg"))
            """
        )
        proc = h.run_python(code, home=self.home, env=h.readable_copy(self))
        self.assertEqual(proc.stdout.decode().strip(), "(4, 77) I/O error: Permission denied (os error 13)")
        self.assertFalse(os.path.exists(os.path.join(self.home, ".kelvane")))


# A child that writes one record, then limits its file size so that the next
# record stops after `keep` of its bytes; SIGXFSZ is ignored so the write fails
# with EFBIG instead of killing the process.
HALF_WRITE = textwrap.dedent(
    """
    import json, os, resource, signal, sys, time, sorvel_host as h
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    lib = h.load()
    spool = h.spool_dir(os.environ["HOME"])
    name = os.path.join(spool, "python-%d-%d.0.ndjson" % (os.getpid(), os.getpid()))
    big = json.dumps({"k": "x" * 300}, separators=(",", ":")).encode()
    assert h.event(lib, b'"first"') == (0, 0)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    # Room for the JSON text but not its line feed, or for only part of it.
    missing = int(sys.argv[1])
    ts_len = len("2024-05-06T07:08:09.123456789+00:00")
    line_len = len('{"event":,"ts":""}\\n') + len(big) + ts_len
    for attempt in range(20):
        before = open(name, "rb").read()
        resource.setrlimit(resource.RLIMIT_FSIZE, (len(before) + line_len - missing, hard))
        result = h.event(lib, big), h.last(lib, "sorvel_last_error_msg")
        resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
        if result[0] != (0, 0):
            break
        # The clock gave a shorter fraction and the line fit; try again.
    after_failure = open(name, "rb").read()
    assert h.event(lib, b'"last"') == (0, 0)
    print(json.dumps({"result": result, "before": before.decode(), "after_failure": after_failure.decode(),
                      "final": open(name, "rb").read().decode()}))
    """
)


class HalfWrittenRecord(h.HomeTestCase):
    def run_half_write(self, missing):
        proc = h.run_python(HALF_WRITE.replace("sys.argv[1]", str(missing)), home=self.home)
        return json.loads(proc.stdout)

    def test_failed_write_leaves_no_fragment(self):
        rows = [
            # (bytes of the line that do not fit, status, message)
            (100, 2, "Invalid arguments: File too large (os error 27)"),
            (2, 2, "Invalid arguments: File too large (os error 27)"),
            (1, 4, "I/O error: File too large (os error 27)"),
        ]
        for missing, status, message in rows:
            with self.subTest(missing=missing):
                shutil.rmtree(os.path.join(self.home, ".kelvane"), ignore_errors=True)
                out = self.run_half_write(missing)
                self.assertEqual(out["result"], [[status, 77], message])
                self.assertEqual(out["after_failure"], out["before"])
                lines = out["final"].split("\n")
                self.assertEqual(lines[-1], "")
                events = [json.loads(l)["event"] for l in lines[:-1]]
                # (A retry after a short clock fraction adds whole records only.)
                self.assertEqual((events[0], events[-1]), ("first", "last"))

    @unittest.skipUnless(
        hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("chattr"),
        "needs root and chattr for an append-only file",
    )
    def test_fragment_that_cannot_be_cut_stays_on_its_own_line(self):
        # An append-only file takes appends but refuses to be cut back, so the
        # fragment stays; the next record must start on a fresh line.
        probe = os.path.join(self.home, "probe")
        open(probe, "w").close()
        if subprocess.run(["chattr", "+a", probe], capture_output=True).returncode != 0:
            self.skipTest("this file system has no append-only attribute")
        subprocess.run(["chattr", "-a", probe], check=True)
        os.unlink(probe)
        self.addCleanup(self.clear_append_only)

        script = HALF_WRITE.replace("sys.argv[1]", "100").replace(
            "soft, hard =", "import subprocess; subprocess.run(['chattr', '+a', name], check=True)\nsoft, hard ="
        )
        # The extra record shows the fresh line is used once, not for good.
        script = script.replace("print(json.dumps(", "assert h.event(lib, b'\"more\"') == (0, 0)\nprint(json.dumps(")
        out = json.loads(h.run_python(script, home=self.home).stdout)
        self.assertEqual(out["result"], [[2, 77], "Invalid arguments: File too large (os error 27)"])
        self.assertGreater(len(out["after_failure"]), len(out["before"]))
        lines = out["final"].split("\n")
        self.assertEqual(lines[-1], "")
        self.assertEqual(json.loads(lines[0])["event"], "first")
        self.assertTrue(lines[1].startswith('{"event":{"k":"xxx'), lines[1])
        with self.assertRaises(ValueError):
            json.loads(lines[1])
        self.assertEqual([json.loads(l)["event"] for l in lines[2:-1]], ["last", "more"])

    def clear_append_only(self):
        if os.path.isdir(self.spool):
            for name in os.listdir(self.spool):
                subprocess.run(["chattr", "-a", os.path.join(self.spool, name)], capture_output=True)


class ManyThreads(h.HomeTestCase):
    def test_every_record_once_and_in_order(self):
        threads, per_thread = 8, 10000
        code = textwrap.dedent(
            """
            import json, threading, sorvel_host as h
            lib = h.load()
            ids, failures = {}, []
            start = threading.Barrier(%d)

            def body(t):
                ids[t] = threading.get_native_id()
                start.wait()
                for n in range(%d):
                    rc = h.event(lib, b'{"t":%%d,"n":%%d}' %% (t, n))
                    if rc != (0, 0):
                        failures.append((t, n, rc))

            ts = [threading.Thread(target=body, args=(t,)) for t in range(%d)]
            for t in ts: t.start()
            for t in ts: t.join()
            print(json.dumps({"ids": ids, "failures": failures[:5]}))
            """
        ) % (threads, per_thread, threads)
        proc = h.run_python(code, home=self.home, timeout=600)
        out = json.loads(proc.stdout)
        self.assertEqual(out["failures"], [])
        files = h.spool_lines(self.home)
        total = 0
        for t, native in out["ids"].items():
            names = [n for n in files if n.endswith("-%d.0.ndjson" % h.thread_number(native))]
            self.assertEqual(len(names), 1, names)
            records = [json.loads(l) for l in files[names[0]]]
            total += len(records)
            self.assertEqual([r["event"] for r in records], [{"n": n, "t": int(t)} for n in range(per_thread)])
        self.assertEqual(total, threads * per_thread)
        self.assertEqual(sum(len(v) for v in files.values()), threads * per_thread)


class Fork(h.HomeTestCase):
    def test_child_writes_under_its_own_process_id(self):
        code = textwrap.dedent(
            """
            import json, os, threading, sorvel_host as h
            lib = h.load()
            assert h.event(lib, b'"parent before"') == (0, 0)

            def fork_and_write(label):
                pid = os.fork()
                if pid == 0:
                    os._exit(0 if h.event(lib, b'"child of %s"' % label) == (0, 0) else 1)
                assert os.waitpid(pid, 0)[1] == 0
                return pid

            children = {"main": fork_and_write(b"main")}
            # A worker thread with its numbers already cached forks too.
            def worker():
                assert h.event(lib, b'"worker before"') == (0, 0)
                children["worker"] = fork_and_write(b"worker")
                children["worker_tid"] = threading.get_native_id()
            t = threading.Thread(target=worker)
            t.start()
            t.join()
            assert h.event(lib, b'"parent after"') == (0, 0)
            print(json.dumps({"pid": os.getpid(), "children": children}))
            """
        )
        out = json.loads(h.run_python(code, home=self.home).stdout)
        pid, children = out["pid"], out["children"]

        def events(name):
            return [json.loads(l)["event"] for l in h.spool_lines(self.home)[name]]

        # A forked child's only thread has the child's process id as its id.
        self.assertEqual(events("python-%d-%d.0.ndjson" % (pid, pid)), ["parent before", "parent after"])
        self.assertEqual(events("python-%d-%d.0.ndjson" % (children["main"], children["main"])), ["child of main"])
        self.assertEqual(
            events("python-%d-%d.0.ndjson" % (children["worker"], children["worker"])), ["child of worker"]
        )
        self.assertEqual(
            events("python-%d-%d.0.ndjson" % (pid, h.thread_number(children["worker_tid"]))), ["worker before"]
        )
        self.assertEqual(len(h.spool_lines(self.home)), 4)


class SharedTmp(unittest.TestCase):
    """HOME unset or not UTF-8 puts the spool under the shared /tmp, where a
    planted symbolic link must not redirect the writes. Runs in a child with
    its own environment and removes exactly what it made."""

    def test_link_planted_in_tmp_is_refused(self):
        code = textwrap.dedent(
            """
            import json, os, tempfile, sorvel_host as h
            lib = h.load()
            spool = "/tmp/.kelvane/event-spool"
            made = [d for d in ("/tmp/.kelvane", spool) if not os.path.isdir(d)]
            os.makedirs(spool, exist_ok=True)
            name = os.path.join(spool, "python-%d-%d.0.ndjson" % (os.getpid(), os.getpid()))
            outside = tempfile.mkdtemp(prefix="sorvel-target-")
            target = os.path.join(outside, "victim")
            with open(target, "w") as f:
                f.write("untouched")
            os.symlink(target, name)
            try:
                refused = h.event(lib, b"{}"), h.last(lib, "sorvel_last_error_msg")
                victim = open(target).read()
                os.unlink(name)
                written = h.event(lib, b'"tmp"')
                line = open(name).read()
            finally:
                for p in (name, target):
                    if os.path.lexists(p):
                        os.unlink(p)
                os.rmdir(outside)
                for d in reversed(made):
                    try:
                        os.rmdir(d)
                    except OSError:
                        pass  # someone else's files arrived meanwhile
            print(json.dumps({"refused": refused, "victim": victim, "written": written, "line": line}))
            """
        )
        for home in (None, "/nonexistent\udcff"):  # unset; bytes that are not UTF-8
            with self.subTest(home=home):
                out = json.loads(h.run_python(code, env={"HOME": home}).stdout)
                self.assertEqual(
                    out["refused"], [[4, 77], "I/O error: Too many levels of symbolic links (os error 40)"]
                )
                self.assertEqual(out["victim"], "untouched")
                self.assertEqual(out["written"], [0, 0])
                self.assertRegex(out["line"], r'^\{"event":"tmp","ts":"%s"\}\n$' % TS)


if __name__ == "__main__":
    unittest.main()
