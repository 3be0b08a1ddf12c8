"""Real faults around the event path: the spool directory removed or replaced
while a host writes, permissions, a full disk, HOME pointing at the root,
thousands of short-lived threads, fork() under load, and hostile event
texts. Each case ends in the right status and message, and loses nothing
that could have been kept."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

import sorvel_host as h

IS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0
# Set when the library under test is a sanitizer build.
SANITIZED = bool(os.environ.get("SORVEL_PRELOAD"))
# Set by tools/build_wheels.py when another processor's wheel runs under
# qemu-user, whose own memory grows with every thread a process has had
# (2.5 GB over 9,000 threads of a plain Python) and whose forked children of
# a threaded process can fail its own assertions.
EMULATED = os.environ.get("SORVEL_EMULATED")
ROLL = 1024 * 1024
MSG = "sorvel_last_error_msg"


class SpoolDirectoryChanges(h.HomeTestCase):
    def test_directory_removed_between_events(self):
        rows = [
            # (what is removed, roll first: the thread's generation must survive)
            ("spool directory", False),
            ("whole .kelvane tree", False),
            ("whole .kelvane tree after a roll", True),
        ]
        for what, roll in rows:
            with self.subTest(what):
                shutil.rmtree(os.path.join(self.home, ".kelvane"), ignore_errors=True)

                def run():
                    self.assertEqual(self.event(b'{"n":0}'), (0, 0))
                    generation = 0
                    if roll:
                        os.truncate(os.path.join(self.spool, h.own_file_name(0)), ROLL)
                        self.assertEqual(self.event(b'{"n":1}'), (0, 0))
                        generation = 1
                    shutil.rmtree(self.spool if what == "spool directory" else os.path.join(self.home, ".kelvane"))
                    results = [self.event(b'{"n":%d}' % n) for n in (2, 3)]
                    return results, h.own_file_name(generation)

                results, name = h.on_fresh_thread(run)
                self.assertEqual(results, [(0, 0), (0, 0)])
                # Recreated; the next events land in the thread's current file.
                self.assertEqual(os.listdir(self.spool), [name])
                self.assertEqual(h.events_in(os.path.join(self.spool, name)), [{"n": 2}, {"n": 3}])

    def test_directory_replaced_by_a_plain_file(self):
        rows = [
            # (path that becomes a plain file, message while it is there)
            ("event-spool", "I/O error: File exists (os error 17)"),
            (".kelvane", "I/O error: Not a directory (os error 20)"),
        ]
        for what, message in rows:
            with self.subTest(what):
                shutil.rmtree(os.path.join(self.home, ".kelvane"), ignore_errors=True)
                blocker = self.spool if what == "event-spool" else os.path.join(self.home, ".kelvane")

                def run():
                    self.assertEqual(self.event(b'{"n":0}'), (0, 0))
                    shutil.rmtree(os.path.join(self.home, ".kelvane"))
                    os.makedirs(os.path.dirname(blocker), exist_ok=True)
                    with open(blocker, "w") as f:
                        f.write("in the way")
                    failed = [(self.event(b'{"n":%d}' % n), h.last(self.lib, MSG)) for n in (1, 2, 3)]
                    with open(blocker) as f:
                        untouched = f.read() == "in the way"
                    os.unlink(blocker)
                    recovered = self.event(b'{"n":4}'), h.getter_raw(self.lib, MSG)
                    return failed, untouched, recovered, h.own_file_name()

                failed, untouched, recovered, name = h.on_fresh_thread(run)
                self.assertEqual(failed, [((4, 77), message)] * 3)
                self.assertTrue(untouched)
                self.assertEqual(recovered, ((0, 0), 0))
                self.assertEqual(h.events_in(os.path.join(self.spool, name)), [{"n": 4}])


@unittest.skipUnless(IS_ROOT, "needs root to act as an unprivileged user")
class PermissionDenied(h.HomeTestCase):
    # The child keeps root as its saved user id, so it can step back up to
    # repair the permissions and then try again as the unprivileged user.
    CHILD = textwrap.dedent(
        """
        import json, os, sys, sorvel_host as h
        lib = h.load()
        spool = h.spool_dir(os.environ["HOME"])
        own = os.path.join(spool, "python-%d-%d.0.ndjson" % (os.getpid(), os.getpid()))
        assert h.event(lib, b'"as root"') == (0, 0)
        if sys.argv[1] == "file":
            os.chmod(own, 0o644)
        else:
            os.unlink(own)
            os.chmod(spool, 0o755)

        def as_nobody(fn):
            os.setresgid(65534, 65534, 0)
            os.setresuid(65534, 65534, 0)
            try:
                return fn()
            finally:
                os.setresuid(0, 0, 0)
                os.setresgid(0, 0, 0)

        denied = as_nobody(lambda: [(h.event(lib, b'"denied"'), h.last(lib, "sorvel_last_error_msg"))
                                    for _ in range(2)])
        os.chmod(own if sys.argv[1] == "file" else spool, 0o777 if sys.argv[1] == "dir" else 0o666)
        recovered = as_nobody(lambda: h.event(lib, b'"as nobody"'))
        print(json.dumps({"denied": denied, "recovered": recovered, "lines": open(own).read().splitlines()}))
        """
    )

    def test_spool_not_writable_by_the_user(self):
        os.chmod(self.home, 0o755)
        rows = [
            # (what the user may not write, records in the thread's file at the end)
            ("file", ["as root", "as nobody"]),  # its own spool file, made earlier by root
            ("dir", ["as nobody"]),  # the spool directory, where the file must be created
        ]
        for what, records in rows:
            with self.subTest(what):
                shutil.rmtree(os.path.join(self.home, ".kelvane"), ignore_errors=True)
                out = subprocess.run(
                    [sys.executable, "-c", self.CHILD, what], env=h.child_env(), capture_output=True, timeout=60
                )
                self.assertEqual(out.returncode, 0, out.stderr.decode(errors="replace"))
                result = json.loads(out.stdout)
                self.assertEqual(result["denied"], [[[4, 77], "I/O error: Permission denied (os error 13)"]] * 2)
                self.assertEqual(result["recovered"], [0, 0])
                self.assertEqual([json.loads(l)["event"] for l in result["lines"]], records)


def run_in_private_mounts(testcase, code, *args):
    """Runs `code` as root in a private mount namespace, so that its mounts
    vanish with it and never reach the rest of the machine."""
    if not IS_ROOT or not shutil.which("unshare") or not shutil.which("mount"):
        testcase.skipTest("needs root, unshare and mount for a private mount namespace")
    proc = subprocess.run(
        ["unshare", "-m", "--propagation", "private", sys.executable, "-c", code, *args],
        env=h.child_env(),
        capture_output=True,
        timeout=120,
    )
    err = proc.stderr.decode(errors="replace")
    if proc.returncode != 0 and ("unshare failed" in err or "permission denied" in err.lower()):
        testcase.skipTest("no private mount namespace here: " + err.strip())
    testcase.assertEqual(proc.returncode, 0, err)
    return json.loads(proc.stdout)


class RootAsHome(unittest.TestCase):
    # The library is loaded first; then the process turns an empty tmpfs into
    # its root directory, so "/.kelvane/event-spool" lands there and nowhere
    # else. Only /proc is brought along, for the sanitizer runtimes.
    CHILD = textwrap.dedent(
        """
        import json, os, subprocess, sys, sorvel_host as h
        root, home = sys.argv[1], sys.argv[2]
        lib = h.load()
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", root], check=True)
        os.mkdir(os.path.join(root, "proc"))
        subprocess.run(["mount", "--rbind", "/proc", os.path.join(root, "proc")], check=True)
        os.chroot(root)
        os.chdir("/")
        os.environ["HOME"] = home
        rc = h.event(lib, b'"at the root"')
        spool = "/.kelvane/event-spool"
        names = os.listdir(spool) if os.path.isdir(spool) else []
        lines = [open(os.path.join(spool, n)).read() for n in names]
        print(json.dumps({"rc": rc, "names": names, "lines": lines}))
        sys.stdout.flush()
        os._exit(0)
        """
    )

    def test_home_empty_or_slash_writes_under_the_root(self):
        existed = os.path.lexists("/.kelvane")
        for home in ("", "/"):  # "/.kelvane/event-spool" and "//.kelvane/event-spool"
            with self.subTest(home=home):
                scratch = tempfile.mkdtemp(prefix="sorvel-root-")
                self.addCleanup(os.rmdir, scratch)
                out = run_in_private_mounts(self, self.CHILD, scratch, home)
                self.assertEqual(out["rc"], [0, 0])
                self.assertEqual(len(out["names"]), 1, out["names"])
                self.assertRegex(out["lines"][0], r'^\{"event":"at the root","ts":"[^"]+"\}\n$')
                # The real root and the scratch directory saw nothing.
                self.assertEqual(os.path.lexists("/.kelvane"), existed)
                self.assertEqual(os.listdir(scratch), [])


class DiskFull(unittest.TestCase):
    # HOME on a tiny tmpfs: one record, then a filler takes every free page;
    # a record larger than the rest of its file's last page is written in part
    # and then refused. Once the filler is gone, recording resumes.
    CHILD = textwrap.dedent(
        """
        import json, os, subprocess, sys, sorvel_host as h
        home = sys.argv[1]
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", home], check=True)
        os.environ["HOME"] = home
        lib = h.load()
        spool = h.spool_dir(home)
        own = os.path.join(spool, "python-%d-%d.0.ndjson" % (os.getpid(), os.getpid()))
        assert h.event(lib, b'"first"') == (0, 0)
        before = open(own, "rb").read()
        filler = os.path.join(home, "filler")
        with open(filler, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"f" * 4096)
            except OSError:
                pass
        big = b'"' + b"x" * 20000 + b'"'
        full = [(h.event(lib, big), h.last(lib, "sorvel_last_error_msg")) for _ in range(2)]
        after_failure = open(own, "rb").read()
        os.unlink(filler)
        resumed = h.event(lib, big)
        final = open(own, "rb").read()
        subprocess.run(["umount", home], check=True)
        print(json.dumps({"full": full, "cut_back": after_failure == before, "resumed": resumed,
                          "events": [json.loads(l)["event"][:5] for l in final.decode().splitlines()],
                          "ends_with_newline": final.endswith(b"\\n")}))
        """
    )

    def test_no_space_left_mid_line(self):
        home = tempfile.mkdtemp(prefix="sorvel-full-")
        self.addCleanup(os.rmdir, home)
        out = run_in_private_mounts(self, self.CHILD, home)
        self.assertEqual(out["full"], [[[2, 77], "Invalid arguments: No space left on device (os error 28)"]] * 2)
        self.assertTrue(out["cut_back"])  # no fragment left behind
        self.assertEqual(out["resumed"], [0, 0])
        self.assertEqual(out["events"], ["first", "xxxxx"])
        self.assertTrue(out["ends_with_newline"])


class ShortLivedThreads(unittest.TestCase):
    CHILD = textwrap.dedent(
        """
        import json, os, threading, sorvel_host as h
        lib = h.load()
        pad = b"x" * 4000  # a per-thread buffer kept by mistake would show
        failures = []

        def body(i):
            rc = h.event(lib, b'{"i":%d,"pad":"%s"}' % (i, pad))
            if rc != (0, 0):
                failures.append((i, rc, h.last(lib, "sorvel_last_error_msg")))
            lib.sorvel_get_runtime_info()  # the slot holds a text when the thread ends

        def rss_kib():
            with open("/proc/self/status") as f:
                return int(next(l for l in f if l.startswith("VmRSS:")).split()[1])

        def run(first, last):
            for base in range(first, last, 16):
                batch = [threading.Thread(target=body, args=(i,)) for i in range(base, min(base + 16, last))]
                for t in batch: t.start()
                for t in batch: t.join()

        run(0, 1000)
        after_1000 = rss_kib()
        run(1000, 10000)
        after_10000 = rss_kib()
        print(json.dumps({"failures": failures[:5], "after_1000": after_1000, "after_10000": after_10000}))
        """
    )

    def test_ten_thousand_threads_one_event_each(self):
        home = h.temp_home(self)
        out = json.loads(h.run_python(self.CHILD, home=home, timeout=600).stdout)
        self.assertEqual(out["failures"], [])
        seen = []
        for lines in h.spool_lines(home).values():
            seen += [json.loads(l)["event"]["i"] for l in lines]
        self.assertEqual(sorted(seen), list(range(10000)))
        # 9,000 more threads, each with a 4 KB record behind it, and memory
        # stays where it was after the first thousand.
        sys.stderr.write(
            "\nshort-lived threads: RSS %d KiB after 1,000, %d KiB after 10,000\n"
            % (out["after_1000"], out["after_10000"])
        )
        with self.subTest("memory"):
            if SANITIZED:
                # Its quarantine keeps freed memory on purpose; the threaded
                # stress program checks for leaks in that build instead.
                self.skipTest("memory use is the sanitizer's own in this build")
            if EMULATED:
                self.skipTest("memory use is the emulator's own under " + EMULATED)
            self.assertLess(out["after_10000"] - out["after_1000"], 8 * 1024, out)


@unittest.skipIf(
    SANITIZED,
    "the sanitizer's allocator is not fork-safe: a child forked while other threads "
    "allocate can block for good on its lock",
)
class ForkUnderLoad(unittest.TestCase):
    CHILD = textwrap.dedent(
        """
        import json, os, threading, time, sorvel_host as h
        lib = h.load()
        stop = threading.Event()
        counts, bad = {}, []

        def writer(t):
            n = 0
            while not stop.is_set():
                rc = h.event(lib, b'{"w":"p%d","n":%d}' % (t, n))
                if rc != (0, 0):
                    bad.append((t, n, rc))
                n += 1
            counts["p%d" % t] = n

        threads = [threading.Thread(target=writer, args=(t,)) for t in range(4)]
        for t in threads: t.start()
        children = {}
        for k in range(25):
            time.sleep(0.004)
            # The forking thread has written too: its cached numbers must
            # not follow it into the child.
            if h.event(lib, b'{"w":"m","n":%d}' % k) != (0, 0):
                bad.append(("m", k))
            pid = os.fork()
            if pid == 0:
                # The forking thread is the child's only thread; it and a
                # thread of the child's own both write.
                ok = [h.event(lib, b'{"w":"c%d","n":%d}' % (k, n)) == (0, 0) for n in range(20)]
                def child_thread():
                    ok.extend(h.event(lib, b'{"w":"c%dt","n":%d}' % (k, n)) == (0, 0) for n in range(20))
                t = threading.Thread(target=child_thread)
                t.start()
                t.join()
                os._exit(0 if all(ok) else 1)
            children["c%d" % k] = pid
        stop.set()
        for t in threads: t.join()
        statuses = {}
        deadline = time.time() + 60
        for k, pid in children.items():
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    statuses[k] = status
                    break
                if time.time() > deadline:
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                    statuses[k] = "hung"
                    break
                time.sleep(0.01)
        counts["m"] = 25
        print(json.dumps({"pid": os.getpid(), "counts": counts, "children": children,
                          "statuses": statuses, "bad": bad[:5]}))
        """
    )

    @unittest.skipIf(EMULATED, "the emulator's own forks of a threaded process fail under qemu-user")
    def test_fork_while_other_threads_write(self):
        home = h.temp_home(self)
        out = json.loads(h.run_python(self.CHILD, home=home, timeout=300).stdout)
        self.assertEqual(out["bad"], [])
        self.assertEqual(out["statuses"], {k: 0 for k in out["children"]})
        expected = dict(out["counts"])
        for k in out["children"]:
            expected[k] = expected[k + "t"] = 20
        pid_of = {w: out["pid"] for w in out["counts"]}
        for k, pid in out["children"].items():
            pid_of[k] = pid_of[k + "t"] = pid

        seqs = {}
        spool = h.spool_dir(home)
        names = sorted(os.listdir(spool), key=lambda n: (n.rsplit(".", 2)[0], int(n.rsplit(".", 2)[1])))
        for name in names:
            writers = set()
            for event in h.events_in(os.path.join(spool, name)):
                writers.add(event["w"])
                seqs.setdefault(event["w"], []).append(event["n"])
            # One writer per file, named with that writer's own process id.
            self.assertEqual(len(writers), 1, (name, writers))
            self.assertTrue(name.startswith("python-%d-" % pid_of[writers.pop()]), name)
        # Every record once, in call order; none lost, none duplicated.
        self.assertEqual(seqs, {w: list(range(n)) for w, n in expected.items()})


class HostileInput(h.HomeTestCase):
    def test_event_texts(self):
        deep_mixed = b'[{"a":' * 63 + b"[1]" + b"}]" * 63  # 127 open at the deepest point
        deep_objects = b'{"a":[' * 63 + b"{}" + b"]}" * 63
        rows = [
            # (name, event text, status, message or the "event" member as written)
            ("127 levels, arrays first", deep_mixed, 0, deep_mixed.decode()),
            ("127 levels, objects first", deep_objects, 0, deep_objects.decode()),
            (
                "128 levels, arrays first",
                b'[{"a":' * 64 + b"1" + b"}]" * 64,
                2,
                "recursion limit exceeded at line 1 column 380",
            ),
            (
                "128 levels, objects first",
                b'{"a":[' * 64 + b"1" + b"]}" * 64,
                2,
                "recursion limit exceeded at line 1 column 384",
            ),
            (
                "128th level is an object",
                b"[" * 127 + b"{}" + b"]" * 127,
                2,
                "recursion limit exceeded at line 1 column 128",
            ),
            ("far too deep", b"[" * 100000, 2, "recursion limit exceeded at line 1 column 128"),
            ("key with a stray byte", b'{"\xff":1}', 2, "invalid unicode code point at line 1 column 4"),
            (
                "nested key, overlong form",
                b'{"ok":{"a\xc0\xafb":2}}',
                2,
                "invalid unicode code point at line 1 column 13",
            ),
            (
                "key with an encoded surrogate",
                b'{"\xed\xa0\x80":1}',
                2,
                "invalid unicode code point at line 1 column 6",
            ),
            ("key above U+10FFFF", b'{"a\xf4\x90\x80\x80":1}', 2, "invalid unicode code point at line 1 column 8"),
            ("key with a cut sequence", b'{"\xe2\x82":1}', 2, "invalid unicode code point at line 1 column 5"),
            (
                "NUL inside a string",
                b'"a\x00b"',
                2,
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3",
            ),
            (
                "NUL inside a key",
                b'{"a\x00":1}',
                2,
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4",
            ),
            ("NUL after the document", b'{"a":1}\x00', 2, "trailing characters at line 1 column 8"),
            ("NUL alone", b"\x00", 2, "expected value at line 1 column 1"),
            ("NUL as an element", b"[1,\x00]", 2, "expected value at line 1 column 4"),
            ("escaped NUL", b'"a\\u0000b"', 0, '"a\\u0000b"'),
            ("escaped NUL as a key", b'{"\\u0000":0}', 0, '{"\\u0000":0}'),
        ]

        def run():
            return [(self.event(text), h.last(self.lib, MSG)) for _, text, _, _ in rows], h.own_file_name()

        results, name = h.on_fresh_thread(run)
        for (what, _, status, expected), (rc, message) in zip(rows, results):
            with self.subTest(what):
                if status == 0:
                    self.assertEqual((rc, message), ((0, 0), None))
                else:
                    self.assertEqual((rc, message), ((status, 77), "Invalid arguments: " + expected))
        # The accepted ones, and only those, as written.
        lines = h.read_bytes(os.path.join(self.spool, name)).decode().splitlines()
        written = [line[len('{"event":') : line.rindex(',"ts":"')] for line in lines]
        self.assertEqual(written, [expected for _, _, status, expected in rows if status == 0])

    def test_64_mib_string(self):
        size = 64 * 1024 * 1024
        text = b'"' + b"\xc3\xa9" * (size // 4) + b"z" * (size // 2) + b'"'

        def run():
            return self.event(text), h.own_file_name()  # noqa: F821 (deleted after the closure ran)

        rc, name = h.on_fresh_thread(run)
        self.assertEqual(rc, (0, 0))
        data = h.read_bytes(os.path.join(self.spool, name))
        self.assertEqual(data.count(b"\n"), 1)
        self.assertTrue(data.startswith(b'{"event":' + text + b',"ts":"'), data[:100])
        del text, data


if __name__ == "__main__":
    unittest.main()
