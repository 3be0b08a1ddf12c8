"""The exported interface as a host sees it: symbols, getters, sensor id,
no-op functions and one result slot per thread."""

import ctypes
import os
import re
import shutil
import subprocess
import sys
import threading
import unittest

import sorvel_host as h


class ExportedSymbols(unittest.TestCase):
    @unittest.skipUnless(shutil.which("nm"), "nm is not installed")
    def test_only_sorvel_functions_are_exported(self):
        out = subprocess.run(["nm", "-D", "--defined-only", h.LIB_PATH], capture_output=True, text=True, check=True)
        names = sorted(line.split()[-1] for line in out.stdout.splitlines() if line.strip())
        self.assertEqual(names, sorted(h.EXPORTED))

    @unittest.skipUnless(shutil.which("readelf"), "readelf is not installed")
    def test_needs_no_cxx_runtime(self):
        if os.environ.get("SORVEL_PRELOAD"):
            self.skipTest("sanitizer builds link the shared C++ runtime")
        # The library's own NEEDED entries, read from the file rather than by
        # loading it (as ldd does), so a wheel of another processor run under
        # emulation is checked too.
        out = subprocess.run(["readelf", "-d", h.LIB_PATH], capture_output=True, text=True, check=True).stdout
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)
        self.assertTrue(needed, out)
        self.assertEqual([n for n in needed if n.startswith(("libstdc++", "libc++", "libgcc_s"))], [], needed)

    @unittest.skipUnless(shutil.which("objdump"), "objdump is not installed")
    def test_glibc_floor_is_the_one_the_readme_states(self):
        if os.environ.get("SORVEL_PRELOAD"):
            self.skipTest("sanitizer builds link the sanitizer runtimes, with their own needs")
        out = subprocess.run(["objdump", "-T", h.LIB_PATH], capture_output=True, text=True, check=True).stdout
        needs = {}
        for version, name in re.findall(r"\(GLIBC_([\d.]+)\)\s+(\S+)", out):
            needs.setdefault(tuple(int(p) for p in version.split(".")), []).append(name)
        floor = max(needs)
        sys.stderr.write(
            "\nhighest glibc symbol version the library needs: %s (%s)\n"
            % (".".join(map(str, floor)), ", ".join(sorted(needs[floor])))
        )
        with open(os.path.join(h.SOURCE_DIR, "README.md"), encoding="utf-8") as f:
            stated = re.search(r"glibc\s+(\d+)\.(\d+)\s+or\s+later", f.read())
        self.assertIsNotNone(stated, "the README states no glibc floor")
        self.assertLessEqual(floor, tuple(int(p) for p in stated.groups()))


class Getters(unittest.TestCase):
    def test_fresh_thread_sees_null_everywhere(self):
        lib = h.load()
        seen = {}

        def body():
            seen.update({g: h.getter_raw(lib, g) for g in h.GETTERS})

        t = threading.Thread(target=body)
        t.start()
        t.join()
        self.assertEqual(seen, {g: 0 for g in h.GETTERS})

    def test_null_argument_is_ignored(self):
        lib = h.load()
        for g in h.GETTERS:
            getattr(lib, g)(None)  # must not crash
        self.assertEqual(lib.sorvel_get_sensor_id(None), 0)


class SensorId(unittest.TestCase):
    def test_sensor_id_is_one_before_any_init(self):
        lib = h.load()
        out = ctypes.c_uint64(99)
        self.assertEqual(lib.sorvel_get_sensor_id(ctypes.byref(out)), 0)
        self.assertEqual(out.value, 1)


class NoOps(unittest.TestCase):
    def test_no_op_functions_return_zero_and_leave_everything(self):
        home = h.temp_home(self)
        code = """
import ctypes, json, os, sorvel_host as h
lib = h.load()
rc, _ = h.event(lib, b"[1]x")
assert rc == 2, rc
before = h.getter_raw(lib, "sorvel_last_error_msg")
for name in h.NO_OPS:
    fn = getattr(lib, name)
    assert fn() == 0, name
    # A caller may pass arguments; they are ignored.
    raw = lib[name]  # undeclared: any arguments go through
    assert raw(ctypes.c_int(5), ctypes.c_char_p(b"x")) == 0, name
assert h.getter_raw(lib, "sorvel_last_error_msg") == before
assert h.last(lib, "sorvel_last_error_msg") == "Invalid arguments: trailing characters at line 1 column 4"
assert not os.path.exists(os.path.join(os.environ["HOME"], ".kelvane"))
"""
        h.run_python(code, home=home)


class ResultSlot(unittest.TestCase):
    def test_error_stays_on_its_thread(self):
        lib = h.load()
        h.use_temp_home(self)
        results = {}
        a_failed = threading.Event()
        b_done = threading.Event()

        def a():
            results["a_rc"] = h.event(lib, b"")[0]
            a_failed.set()
            b_done.wait(10)
            results["a_msg"] = h.last(lib, "sorvel_last_error_msg")

        def b():
            a_failed.wait(10)
            results["b_msg"] = h.last(lib, "sorvel_last_error_msg")
            b_done.set()

        ta, tb = threading.Thread(target=a), threading.Thread(target=b)
        ta.start()
        tb.start()
        ta.join()
        tb.join()
        self.assertEqual(results["a_rc"], 2)
        self.assertEqual(results["a_msg"], "Invalid arguments: EOF while parsing a value at line 1 column 0")
        self.assertIsNone(results["b_msg"])

    def test_same_address_twice_and_wrong_getter_is_null(self):
        lib = h.load()
        self.assertEqual(lib.sorvel_get_runtime_info(), 0)
        first = h.getter_raw(lib, "sorvel_last_runtime_info")
        self.assertNotEqual(first, 0)
        self.assertEqual(h.getter_raw(lib, "sorvel_last_runtime_info"), first)
        self.assertEqual(h.getter_raw(lib, "sorvel_last_sensor_config"), 0)
        self.assertEqual(h.getter_raw(lib, "sorvel_last_error_msg"), 0)
        self.assertEqual(h.getter_raw(lib, "sorvel_last_modification"), 0)

    def test_success_empties_the_slot(self):
        h.use_temp_home(self)
        lib = h.load()
        self.assertEqual(h.event(lib, b"{")[0], 2)
        self.assertEqual(h.event(lib, b"{}"), (0, 0))
        self.assertEqual([h.getter_raw(lib, g) for g in h.GETTERS], [0, 0, 0, 0])

    def test_null_event_pointer_reads_as_no_bytes(self):
        h.use_temp_home(self)
        lib = h.load()
        status = ctypes.c_int32(7)
        self.assertEqual(lib.sorvel_event(None, 10, ctypes.byref(status)), 2)
        self.assertEqual(status.value, 7)
        self.assertEqual(
            h.last(lib, "sorvel_last_error_msg"), "Invalid arguments: EOF while parsing a value at line 1 column 0"
        )
        self.assertEqual(lib.sorvel_event(b"1", 1, None), 0)  # null status is not written


if __name__ == "__main__":
    unittest.main()
