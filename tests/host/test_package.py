"""The sorvel package as a Python host uses it: events of each accepted
type, exceptions with the library's status and message, where the library
is found, the GIL released during calls, the logging handler and
`python -m sorvel`."""

import ctypes.util
import json
import logging
import os
import shutil
import subprocess
import sys
import textwrap
import types
import unittest

import sorvel
import sorvel_host as h


def records(spool, name=None):
    """{"event"...} records of the calling thread's file (or `name`)."""
    return h.events_in(os.path.join(spool, name or h.own_file_name()))


class Events(h.HomeTestCase):
    def test_each_kind_of_data_is_recorded(self):
        rows = [
            # (data, the event as written)
            ({"kind": "x", "n": [1, 2.5, None]}, {"kind": "x", "n": [1, 2.5, None]}),
            ({"é": "ünï"}, {"é": "ünï"}),
            ('{"kind":"str"}', {"kind": "str"}),
            ('"caf\u00e9"', "caf\u00e9"),
            (b'{"kind":"bytes"}', {"kind": "bytes"}),
            (bytearray(b"[1]"), [1]),
            (memoryview(b"true"), True),
        ]

        def run():
            for data, _ in rows:
                sorvel.event(data)
            return records(self.spool)

        self.assertEqual(h.on_fresh_thread(run), [written for _, written in rows])

    def test_mapping_is_serialised_compactly(self):
        mapping = types.MappingProxyType({"b": 1, "a": " x "})  # any Mapping, not only dict
        h.on_fresh_thread(lambda: sorvel.event(mapping))
        data = h.read_bytes(os.path.join(self.spool, os.listdir(self.spool)[0]))
        self.assertTrue(data.startswith(b'{"event":{"a":" x ","b":1},"ts":"'), data)

    def test_other_types_are_refused_before_the_library(self):
        # JSON values of every kind are events; types with no JSON form are not.
        for data in (object(), {1, 2}, 1j):
            with self.subTest(data=data):
                with self.assertRaises(TypeError):
                    sorvel.event(data)
        self.assertFalse(os.path.exists(self.spool))


class Errors(h.HomeTestCase):
    def test_status_message_and_errno(self):
        rows = [
            # (set-up, data, exception, also a, status, message, errno)
            (
                None,
                b"[1]x",
                sorvel.InvalidEvent,
                ValueError,
                2,
                "Invalid arguments: trailing characters at line 1 column 4",
                None,
            ),
            (
                None,
                b"",
                sorvel.InvalidEvent,
                ValueError,
                2,
                "Invalid arguments: EOF while parsing a value at line 1 column 0",
                None,
            ),
            (
                None,
                {"x": float("nan")},
                sorvel.InvalidEvent,
                ValueError,
                2,
                "float nan at $.x: JSON has no NaN or infinity",
                None,
            ),
            (
                lambda: h.plain_file(self.spool),
                b"{}",
                sorvel.SpoolError,
                OSError,
                4,
                "I/O error: File exists (os error 17)",
                17,
            ),
            (
                lambda: h.plain_file(os.path.join(self.home, ".kelvane")),
                b"{}",
                sorvel.SpoolError,
                OSError,
                4,
                "I/O error: Not a directory (os error 20)",
                20,
            ),
        ]
        for setup, data, cls, base, status, message, errno in rows:
            with self.subTest(message):
                shutil.rmtree(os.path.join(self.home, ".kelvane"), ignore_errors=True)
                if os.path.isfile(os.path.join(self.home, ".kelvane")):
                    os.unlink(os.path.join(self.home, ".kelvane"))
                if setup:
                    setup()
                with self.assertRaises(cls) as caught:
                    sorvel.event(data)
                e = caught.exception
                self.assertIsInstance(e, base)
                self.assertIsInstance(e, sorvel.SorvelError)
                self.assertEqual((e.status, e.message, str(e), e.errno), (status, message, message, errno))

    def test_write_failure_is_an_invalid_event_with_its_errno(self):
        e = sorvel.InvalidEvent("Invalid arguments: File too large (os error 27)")
        self.assertEqual((e.status, e.errno), (2, 27))


class Queries(unittest.TestCase):
    def test_before_and_after_init(self):
        home = h.temp_home(self)
        config = h.config_dir(self, '{"mcp": false, "enable": true}')
        code = (
            textwrap.dedent(
                """
            import json, sorvel
            try:
                sorvel.sensor_config()
            except sorvel.NotInitialized as e:
                before = [type(e).__name__, e.status, str(e), isinstance(e, RuntimeError)]
            sorvel.init(%r)
            sorvel.init()  # the first configuration stays
            print(json.dumps({"before": before, "config": sorvel.sensor_config(), "id": sorvel.sensor_id(),
                              "info": sorvel.runtime_info(), "spool": str(sorvel.spool_dir())}))
            """
            )
            % config
        )
        out = json.loads(h.run_python(code, home=home, env={"KVL_COMPONENT_ID": "c/1", "KVL_PRINCIPAL": None}).stdout)
        self.assertEqual(out["before"], ["NotInitialized", 1, "Not initialized", True])
        self.assertEqual(out["config"], {"enable": True, "mcp": False})
        self.assertEqual(out["id"], 1)
        self.assertEqual(out["info"], {"component_id": "c/1", "principal": None})
        self.assertEqual(out["spool"], h.spool_dir(home))
        # Two startup records from the two init calls.
        [name] = os.listdir(h.spool_dir(home))
        self.assertEqual(len(h.events_in(os.path.join(h.spool_dir(home), name))), 2)

    def test_init_text_and_its_checks(self):
        code = textwrap.dedent(
            """
            import json, sorvel
            errors = []
            for kwargs in ({"config_dir": "/x", "init_text": "{}"}, {"init_text": b"{}\\0"}):
                try:
                    sorvel.init(**kwargs)
                except (TypeError, ValueError) as e:
                    errors.append(type(e).__name__)
            sorvel.init(init_text='{"config_dir": %s}')
            print(json.dumps({"errors": errors, "config": sorvel.sensor_config()}))
            """
        )
        config = h.config_dir(self, "[7]")
        out = json.loads(h.run_python(code % json.dumps(config), home=h.temp_home(self)).stdout)
        self.assertEqual(out, {"errors": ["TypeError", "ValueError"], "config": [7]})

    def test_spool_dir_follows_home(self):
        code = "import sorvel; print(sorvel.spool_dir())"
        rows = [
            # (HOME, spool directory)
            ("/home/a", "/home/a/.kelvane/event-spool"),
            ("/home/a/", "/home/a/.kelvane/event-spool"),
            (None, "/tmp/.kelvane/event-spool"),
            (b"/home/\xff", "/tmp/.kelvane/event-spool"),
            ("", "/.kelvane/event-spool"),
        ]
        for home, expected in rows:
            with self.subTest(home=home):
                out = h.run_python(code, env={"HOME": home}).stdout.decode().strip()
                self.assertEqual(out, expected)


class LibraryLookup(unittest.TestCase):
    """SORVEL_LIB, then the file in the package, then the system's library
    path; each case is a fresh process with its own copy of the package."""

    def place(self, with_library):
        root = h.temp_dir(self, "sorvel-pkg-")
        shutil.copytree(
            os.path.join(h.PACKAGE_ROOT, "sorvel"),
            os.path.join(root, "sorvel"),
            ignore=shutil.ignore_patterns("__pycache__", "libsorvel_oss*"),
        )
        if with_library:
            shutil.copy(h.LIB_PATH, os.path.join(root, "sorvel", sorvel.LIBRARY_NAME))
        return root

    def run_lookup(self, root, env):
        code = "import sorvel; print(sorvel.library_path()); print(sorvel.sensor_id())"
        e = dict(h.child_env(env), PYTHONPATH=root)
        return subprocess.run([sys.executable, "-c", code], env=e, capture_output=True, text=True, timeout=60)

    def test_order_of_places(self):
        system_dir = h.temp_dir(self, "sorvel-syslib-")
        shutil.copy(h.LIB_PATH, os.path.join(system_dir, sorvel.LIBRARY_NAME))
        rows = [
            # (SORVEL_LIB, library in the package, LD_LIBRARY_PATH, what is loaded)
            (h.LIB_PATH, True, system_dir, h.LIB_PATH),
            (None, True, system_dir, "package"),
            ("", True, None, "package"),
            (None, False, system_dir, sorvel.LIBRARY_NAME),
        ]
        for chosen, packaged, ld_path, expected in rows:
            with self.subTest(chosen=chosen, packaged=packaged, ld_path=ld_path):
                root = self.place(packaged)
                proc = self.run_lookup(root, {"SORVEL_LIB": chosen, "LD_LIBRARY_PATH": ld_path})
                self.assertEqual(proc.returncode, 0, proc.stderr)
                if expected == "package":
                    expected = os.path.join(root, "sorvel", sorvel.LIBRARY_NAME)
                self.assertEqual(proc.stdout.splitlines(), [expected, "1"])

    def test_nowhere_names_all_three_places(self):
        root = self.place(False)
        proc = self.run_lookup(root, {"SORVEL_LIB": None, "LD_LIBRARY_PATH": None})
        self.assertNotEqual(proc.returncode, 0)
        last = proc.stderr.strip().splitlines()
        self.assertIn("sorvel.LibraryNotFound", proc.stderr)
        for place in (
            "SORVEL_LIB",
            os.path.join(root, "sorvel", sorvel.LIBRARY_NAME),
            "system's library path",
            "pip install .",
        ):
            self.assertIn(place, proc.stderr, last)

    def test_a_wrong_sorvel_lib_is_not_replaced(self):
        root = self.place(True)
        proc = self.run_lookup(root, {"SORVEL_LIB": "/nonexistent/libsorvel.so"})
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("SORVEL_LIB=/nonexistent/libsorvel.so cannot be loaded", proc.stderr)

    def test_a_library_that_is_not_sorvels(self):
        # Loads, but lacks the sorvel_ functions: the C library itself.
        other = ctypes.util.find_library("c") or "libc.so.6"
        root = self.place(True)
        proc = self.run_lookup(root, {"SORVEL_LIB": other})
        self.assertNotEqual(proc.returncode, 0)
        last = proc.stderr.strip().splitlines()[-1]
        self.assertIn("LibraryNotFound: SORVEL_LIB=%s" % other, last)
        self.assertIn("it has no function sorvel_", last)

    def test_name_is_the_one_the_build_gives(self):
        self.assertEqual(os.path.basename(h.LIB_PATH), sorvel.LIBRARY_NAME)


# The calling thread's spool file is a FIFO and the event is larger than the
# pipe holds: the call returns only after another Python thread has read it,
# which needs the GIL while the call is still in progress.
GIL_CHILD = textwrap.dedent(
    """
    import os, threading, sorvel, sorvel_host as h
    spool = sorvel.spool_dir()
    os.makedirs(spool)
    fifo = os.path.join(spool, h.own_file_name())
    os.mkfifo(fifo)
    got = []

    def reader():
        with open(fifo, "rb") as f:
            got.append(f.read())

    t = threading.Thread(target=reader)
    t.start()
    big = b'"' + b"x" * (4 << 20) + b'"'
    RECORD
    t.join()
    print(len(got[0]), got[0].startswith(b'{"event":"xxx'), got[0].endswith(b'"}\\n'))
    """
)


def run_gil_child(testcase, record, python=None):
    try:
        proc = h.run_python(GIL_CHILD.replace("RECORD", record), home=h.temp_home(testcase), timeout=120, python=python)
    except subprocess.TimeoutExpired:
        testcase.fail("the call held the GIL: the reading thread never ran")
    size, starts, ends = proc.stdout.decode().split()
    testcase.assertGreater(int(size), 4 << 20)
    testcase.assertEqual((starts, ends), ("True", "True"))


class GilReleased(unittest.TestCase):
    def test_another_thread_runs_during_a_call(self):
        run_gil_child(self, "sorvel.event(big)")


class Handler(h.HomeTestCase):
    def test_log_records_become_events(self):
        def run():
            log = logging.getLogger("sorvel.test.app")
            log.propagate = False
            handler = sorvel.SpoolHandler()
            log.addHandler(handler)
            self.addCleanup(log.removeHandler, handler)
            log.warning("disk %d%% full", 91)
            try:
                {}["missing"]
            except KeyError:
                log.exception("lookup failed")
            log.debug("below the logger's level")
            return records(self.spool)

        plain, failed = h.on_fresh_thread(run)
        # Where each came from is the business of the logging tests.
        for record in (plain, failed):
            for field in ("pathname", "lineno", "funcName", "thread", "process", "created"):
                del record[field]
        self.assertEqual(
            plain, {"kind": "log", "logger": "sorvel.test.app", "level": "WARNING", "message": "disk 91% full"}
        )
        exception = failed.pop("exception")
        self.assertEqual(
            failed, {"kind": "log", "logger": "sorvel.test.app", "level": "ERROR", "message": "lookup failed"}
        )
        self.assertTrue(exception.startswith("Traceback (most recent call last):"), exception)
        self.assertTrue(exception.endswith("KeyError: 'missing'"), exception)

    def test_failure_goes_to_handle_error(self):
        with open(os.path.join(self.home, ".kelvane"), "w") as f:
            f.write("in the way")
        seen = []

        class Recording(sorvel.SpoolHandler):
            def handleError(self, record):
                seen.append(sys.exc_info()[1])

        record = logging.LogRecord("app", logging.INFO, __file__, 1, "hello", None, None)
        Recording().handle(record)
        self.assertEqual(len(seen), 1)
        self.assertIsInstance(seen[0], sorvel.SpoolError)
        self.assertEqual(seen[0].errno, 20)


class CommandLine(unittest.TestCase):
    def run_cli(self, home, *args):
        proc = subprocess.run(
            [sys.executable, "-m", "sorvel", *args],
            env=h.child_env(home=home),
            capture_output=True,
            text=True,
            timeout=60,
        )
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return proc.stdout

    def test_spool_table(self):
        home = h.temp_home(self)
        spool = h.spool_dir(home)
        self.assertEqual(self.run_cli(home, "spool").splitlines(), ["spool " + spool, "(no spool yet)"])
        os.makedirs(spool)
        for name, lines in (("python-10-10.0.ndjson", 3), ("python-10-10.1.ndjson", 1), ("python-7--5.0.ndjson", 2)):
            with open(os.path.join(spool, name), "w") as f:
                f.write('{"event":1,"ts":"2024-05-06T07:08:09+00:00"}\n' * lines)
        out = self.run_cli(home, "spool").splitlines()
        self.assertEqual(
            [line.split() for line in out[1:]],
            [
                ["writer", "generation", "size", "records"],
                ["python-10-10", "0", "135", "B", "3"],
                ["python-10-10", "1", "45", "B", "1"],
                ["python-7--5", "0", "90", "B", "2"],
                ["total", "270", "B", "in", "3", "files,", "cap", "10.0", "MiB", "(0.0%)"],
            ],
        )

    def test_written_record_shows_in_the_table(self):
        home = h.temp_home(self)
        h.run_python("import sorvel; sorvel.event({'kind': 'x'})", home=home)
        out = self.run_cli(home, "spool").splitlines()
        self.assertEqual(
            out[2].split()[1:],
            ["0", "%d" % os.path.getsize(os.path.join(h.spool_dir(home), os.listdir(h.spool_dir(home))[0])), "B", "1"],
        )

    def test_info(self):
        home = h.temp_home(self)
        config = h.config_dir(self, '{"enable": false}')
        out = self.run_cli(home, "info", "--config-dir", config).splitlines()
        fields = dict(line.split(":", 1) for line in out)
        self.assertEqual(fields["library"].strip(), h.LIB_PATH)
        self.assertEqual(fields["spool"].strip(), h.spool_dir(home))
        self.assertEqual(set(json.loads(fields["runtime info"])), {"component_id", "principal"})
        self.assertEqual(fields["configuration"].strip(), '{"enable":false}')
        # It says what initialising wrote, and wrote only that.
        self.assertIn("startup record", fields["startup"])
        [[line]] = h.spool_lines(home).values()
        self.assertEqual(json.loads(line)["event"]["meta"]["name"], "sensor_startup")
        self.assertIn("not initialised", self.run_cli(home, "info"))

    def test_version(self):
        self.assertEqual(self.run_cli(h.temp_home(self), "--version"), "sorvel %s\n" % sorvel.__version__)

    def test_a_path_that_is_not_a_spool(self):
        home = h.temp_home(self)
        plain = os.path.join(home, "plain")
        h.plain_file(plain)
        other = os.path.join(home, "other")
        os.makedirs(other)
        h.plain_file(os.path.join(other, "notes.txt"))
        rows = [
            (plain, "is not a directory"),
            (os.path.join(home, "missing"), "does not exist"),
            (other, "holds no spool files (python-<pid>-<thread>.<generation>.ndjson)"),
        ]
        rows += [(plain, "is not a directory", command) for command in ("tail", "imports")]
        for path, says, *command in rows:
            command = command or ["spool"]
            with self.subTest(path=path, command=command[0]):
                proc = subprocess.run(
                    [sys.executable, "-m", "sorvel", command[0], path],
                    env=h.child_env(home=home),
                    capture_output=True,
                    text=True,
                    timeout=60,
                )
                self.assertEqual(proc.returncode, 2)
                self.assertEqual(proc.stdout, "")
                self.assertEqual(proc.stderr, "python -m sorvel %s: %s %s\n" % (command[0], path, says))


if __name__ == "__main__":
    unittest.main()
