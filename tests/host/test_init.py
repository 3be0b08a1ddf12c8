"""sorvel_init as a host sees it: the configuration it stores and hands back,
the startup record it appends, and what it leaves alone. Each case is a
fresh process, since the configuration and identity are fixed per process."""

import json
import os
import re
import shutil
import subprocess
import sys
import unittest

import etc_env
import sorvel_host as h

DEFAULT = '{"enable":true,"imports":{"enable":true,"fileslist":true},"mcp":true}'
TS = r'"ts":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00"\}$'

# Initialises with `init` (bytes or None) through `entry`, then reports what
# the host can see: the return code, the configuration query, the process
# and thread ids and the executable path as /proc/self/exe gives it.
INIT = """
import json, os, threading
import sorvel_host as h
lib = h.load()
rcs = [getattr(lib, entry)(0, text) for text in inits]
status = lib.sorvel_get_sensor_config()
print(json.dumps({
    "rcs": rcs,
    "status": status,
    "config": h.last(lib, "sorvel_last_sensor_config"),
    "error": h.last(lib, "sorvel_last_error_msg"),
    "pid": os.getpid(),
    "tid": threading.get_native_id(),
    "exe": os.readlink(b"/proc/self/exe").decode("utf-8", "surrogateescape"),
}))
"""


def init_child(testcase, inits, entry="sorvel_init", env=None, home=None, cwd=None, executable=None):
    code = "entry = %r\ninits = %r\n" % (entry, list(inits)) + INIT
    if home is None:
        home = h.temp_home(testcase)
    out = etc_env.run(testcase, code, env=env, home=home, cwd=cwd, executable=executable)
    return json.loads(out)


def gen0_file(home, pid, tid):
    return os.path.join(h.spool_dir(home), "python-%d-%d.0.ndjson" % (pid, h.thread_number(tid)))


def without_ts(testcase, line):
    testcase.assertRegex(line, TS)
    return re.sub(TS, '"ts":TS}', line)


def meta(component_id):
    return (
        '"meta":{"component_id":%s,"name":"sensor_startup","origin":"kelvanepython",'
        '"sensor_id":1,"source_event_id":0,"type":"sensor_lifecycle"}' % json.dumps(component_id)
    )


class SensorConfig(unittest.TestCase):
    # (case, initialisation text with {dir} for a fresh directory, content of
    #  kelvane-oss.json there or None, expected configuration text)
    CASES = [
        ("empty object", b"{}", None, DEFAULT),
        ("not JSON", b"config_dir={dir}", b"[1]", DEFAULT),
        ("an array", b'["{dir}"]', b"[1]", DEFAULT),
        ("a string", b'"{dir}"', b"[1]", DEFAULT),
        ("a number", b"12", None, DEFAULT),
        ("empty text", b"", None, DEFAULT),
        ("trailing characters", b'{"config_dir":"{dir}"}]', b"[1]", DEFAULT),
        ("not UTF-8", b'{"config_dir":"{dir}","x":"\xff"}', b"[1]", DEFAULT),
        ("config_dir a number", b'{"config_dir":5}', None, DEFAULT),
        ("config_dir null", b'{"config_dir":null}', None, DEFAULT),
        ("config_dir an object", b'{"config_dir":{"path":"{dir}"}}', b"[1]", DEFAULT),
        ("other members have no effect", b'{"config_dir":"{dir}","enable":false}', None, DEFAULT),
        ("the file is the configuration", b'{"config_dir":"{dir}"}', b"[1, 2]", "[1,2]"),
        ("trailing slash", b'{"config_dir":"{dir}/"}', b"[1, 2]", "[1,2]"),
        ("file holding null", b'{"config_dir":"{dir}"}', b"null", "null"),
        ("empty file", b'{"config_dir":"{dir}"}', b"", DEFAULT),
        ("invalid JSON file", b'{"config_dir":"{dir}"}', b'{"mcp": }', DEFAULT),
        ("file not UTF-8", b'{"config_dir":"{dir}"}', b'["\xe9"]', DEFAULT),
        (
            "rewritten compactly",
            b'{"config_dir":"{dir}"}',
            b'{ "mcp" : 1.50,\n "a": [1e2, "x"] }\n',
            '{"a":[100.0,"x"],"mcp":1.5}',
        ),
        ("null pointer", None, None, DEFAULT),
    ]

    def test_configuration_table(self):
        for name, init, content, expected in self.CASES:
            with self.subTest(name):
                d = h.config_dir(self, content)
                if init is not None:
                    init = init.replace(b"{dir}", d.encode())
                got = init_child(self, [init])
                self.assertEqual((got["rcs"], got["status"], got["config"]), ([0], 0, expected))

    def test_empty_config_dir_names_the_working_directory(self):
        d = h.config_dir(self, '{"here": true}')
        got = init_child(self, [b'{"config_dir":""}'], cwd=d)
        self.assertEqual(got["config"], '{"here":true}')

    def test_default_text_is_69_characters(self):
        self.assertEqual(len(init_child(self, [b"{}"])["config"]), 69)

    def test_not_initialized_before_init(self):
        code = """
import sorvel_host as h
lib = h.load()
print(lib.sorvel_get_sensor_config())
print(h.last(lib, "sorvel_last_error_msg"))
print(h.last(lib, "sorvel_last_sensor_config"))
"""
        self.assertEqual(etc_env.run(self, code).splitlines(), ["1", "Not initialized", "None"])

    def test_second_init_keeps_the_first_configuration(self):
        dirs = []
        for content in ("[1]", "[2]"):
            d = h.config_dir(self, content)
            dirs.append(b'{"config_dir":"%s"}' % d.encode())
        home = h.temp_home(self)
        got = init_child(self, dirs, home=home)
        self.assertEqual((got["rcs"], got["config"]), ([0, 0], "[1]"))
        lines = h.spool_lines(home)[os.path.basename(gen0_file(home, got["pid"], got["tid"]))]
        self.assertEqual(len(lines), 2)
        self.assertEqual(without_ts(self, lines[0]), without_ts(self, lines[1]))

    def test_forksafe_is_the_same_function(self):
        d = h.config_dir(self, "[7]")
        home = h.temp_home(self)
        init = b'{"config_dir":"%s"}' % d.encode()
        got = init_child(self, [init, b"{}"], entry="sorvel_init_forksafe", home=home)
        self.assertEqual((got["rcs"], got["status"], got["config"]), ([0, 0], 0, "[7]"))
        self.assertEqual(len(h.spool_lines(home)[os.path.basename(gen0_file(home, got["pid"], got["tid"]))]), 2)


class StartupRecord(unittest.TestCase):
    def record_lines(self, home, got):
        files = h.spool_lines(home)
        name = os.path.basename(gen0_file(home, got["pid"], got["tid"]))
        self.assertEqual(list(files), [name])
        return files[name]

    def test_record_with_principal(self):
        home = h.temp_home(self)
        env = {"KVL_COMPONENT_ID": 'comp "1"', "KVL_PRINCIPAL": "svc\\batch"}
        got = init_child(self, [b"{}"], env=env, home=home)
        [line] = self.record_lines(home, got)
        self.assertEqual(
            without_ts(self, line),
            '{"event":{"file_path":%s,%s,"pid":%d,"principal":"svc\\\\batch"},"ts":TS}'
            % (json.dumps(got["exe"]), meta('comp "1"'), got["pid"]),
        )

    def test_record_without_principal_has_a_generated_id(self):
        home = h.temp_home(self)
        got = init_child(self, [b"{}"], home=home)
        [line] = self.record_lines(home, got)
        event = json.loads(line)["event"]
        self.assertRegex(
            event["meta"]["component_id"],
            "^default/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$",
        )
        self.assertEqual(
            without_ts(self, line),
            '{"event":{"file_path":%s,%s,"pid":%d},"ts":TS}'
            % (json.dumps(got["exe"]), meta(event["meta"]["component_id"]), got["pid"]),
        )

    def test_executable_path_not_utf8_is_left_out(self):
        real = os.path.realpath(sys.executable)
        with open(real, "rb") as f:
            if f.read(4) != b"\x7fELF":
                # A wrapper script (an emulated interpreter's) runs the real
                # binary, so the copy's name never becomes the process's.
                self.skipTest("the interpreter is a wrapper, not the binary that runs")
        d = h.temp_dir(self, "sorvel-exe-")
        exe = os.path.join(d.encode(), b"python\xff")
        shutil.copy2(real, exe)
        env = {"PYTHONHOME": sys.base_prefix, "KVL_COMPONENT_ID": "c"}
        probe = subprocess.run([exe, "-c", "pass"], env=dict(os.environ, **env), capture_output=True)
        if probe.returncode != 0:
            self.skipTest("a copy of the interpreter does not run: " + probe.stderr.decode(errors="replace"))
        home = h.temp_home(self)
        got = init_child(self, [b"{}"], env=env, home=home, executable=exe)
        self.assertTrue(got["exe"].endswith("python\udcff"))
        [line] = self.record_lines(home, got)
        self.assertEqual(without_ts(self, line), '{"event":{%s,"pid":%d},"ts":TS}' % (meta("c"), got["pid"]))

    def test_spool_directory_impossible(self):
        home = h.temp_home(self)
        with open(os.path.join(home, ".kelvane"), "w") as f:
            f.write("in the way")
        got = init_child(self, [b"{}"], home=home)
        self.assertEqual((got["rcs"], got["status"], got["config"]), ([0], 0, DEFAULT))
        self.assertEqual(os.listdir(home), [".kelvane"])
        with open(os.path.join(home, ".kelvane")) as f:
            self.assertEqual(f.read(), "in the way")
        # Not even in the fallback location for an unusable HOME.
        self.assertFalse(os.path.exists(gen0_file("/tmp", got["pid"], got["tid"])))

    def test_init_leaves_an_earlier_error_in_the_slot(self):
        code = """
import sorvel_host as h
lib = h.load()
print(h.event(lib, "[1]x")[0])
before = h.getter_raw(lib, "sorvel_last_error_msg")
print(lib.sorvel_init(0, b"{}"), lib.sorvel_init_forksafe(0, b"{}"))
print(h.getter_raw(lib, "sorvel_last_error_msg") == before)
print(h.last(lib, "sorvel_last_error_msg"))
"""
        out = etc_env.run(self, code, home=h.temp_home(self)).splitlines()
        self.assertEqual(out, ["2", "0 0", "True", "Invalid arguments: trailing characters at line 1 column 4"])

    def test_concurrent_inits_write_one_record_per_thread(self):
        code = """
import json, os, threading
import sorvel_host as h
lib = h.load()
tids = []
def body(i):
    lib.sorvel_init(0, b'{"config_dir":"/nonexistent/%d"}' % i)
    tids.append(threading.get_native_id())
threads = [threading.Thread(target=body, args=(i,)) for i in range(6)]
for t in threads: t.start()
for t in threads: t.join()
lib.sorvel_get_sensor_config()
print(json.dumps({"pid": os.getpid(), "tids": tids, "config": h.last(lib, "sorvel_last_sensor_config")}))
"""
        home = h.temp_home(self)
        got = json.loads(etc_env.run(self, code, home=home))
        self.assertEqual(got["config"], DEFAULT)
        files = h.spool_lines(home)
        expected = {os.path.basename(gen0_file(home, got["pid"], t)) for t in got["tids"]}
        self.assertEqual(set(files), expected)
        ids = {json.loads(lines[0])["event"]["meta"]["component_id"] for lines in files.values()}
        self.assertEqual([len(v) for v in files.values()], [1] * len(files))
        self.assertEqual(len(ids), 1)


if __name__ == "__main__":
    unittest.main()
