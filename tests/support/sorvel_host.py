"""Helpers for the host tests, written once: the library loaded through the
sorvel package exactly as a host loads it, fresh HOME directories, spool
files, and children that run in a fresh process (also as another user)."""

import ctypes
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import unittest

import sorvel
from sorvel import _declarations

SUPPORT_DIR = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(sorvel.__file__)))
# The checkout: CTest says where it is; otherwise this file's place in it.
SOURCE_DIR = os.environ.get("SORVEL_SOURCE_DIR") or os.path.dirname(os.path.dirname(SUPPORT_DIR))
LIB_PATH = sorvel.library_path()

EXPORTED = sorted(fn.name for fn in _declarations.functions())

GETTERS = [
    "sorvel_last_error_msg",
    "sorvel_last_modification",
    "sorvel_last_runtime_info",
    "sorvel_last_sensor_config",
]

NO_OPS = [
    "sorvel_poll",
    "sorvel_run",
    "sorvel_reset",
    "sorvel_tracing_stderr",
    "sorvel_tracing_file",
    "sorvel_tracing_log",
]


def load(path=None):
    """The library with every signature declared, as the package declares it."""
    return sorvel.load_library(path)


def getter_raw(lib, name):
    """The address a getter lends (0 for a null pointer)."""
    out = ctypes.c_void_p()
    getattr(lib, name)(ctypes.cast(ctypes.byref(out), ctypes.POINTER(ctypes.c_char_p)))
    return out.value or 0


def last(lib, name):
    """A getter's text as str, or None for a null pointer."""
    out = ctypes.c_char_p()
    getattr(lib, name)(ctypes.byref(out))
    return None if out.value is None else out.value.decode("utf-8")


def event(lib, data):
    """(status, third argument) of one sorvel_event call; the third argument
    starts at 77 so that an untouched value is visible."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    status = ctypes.c_int32(77)
    rc = lib.sorvel_event(data, len(data), ctypes.byref(status))
    return rc, status.value


def spool_dir(home):
    return os.path.join(home, ".kelvane", "event-spool")


def spool_lines(home):
    """{file name: [lines]} of every spool file under `home`."""
    d = spool_dir(home)
    out = {}
    if not os.path.isdir(d):
        return out
    for name in sorted(os.listdir(d)):
        out[name] = read_bytes(os.path.join(d, name)).decode("utf-8").splitlines()
    return out


def child_env(env=None, home=None):
    """This process's environment for a child that imports the package and
    these helpers; `env` entries override it (None removes one)."""
    e = dict(os.environ, PYTHONPATH=os.pathsep.join([SUPPORT_DIR, PACKAGE_ROOT]))
    for k, v in (env or {}).items():
        if v is None:
            e.pop(k, None)
        else:
            e[k] = v
    if home is not None:
        e["HOME"] = home
    return e


def run_python(code, env=None, home=None, timeout=120, check=True, python=None):
    """Runs `code` in a fresh interpreter (fresh process-wide state) that
    imports the package and these helpers."""
    e = child_env(env, home)
    proc = subprocess.run([python or sys.executable, "-c", code], env=e, capture_output=True, timeout=timeout)
    if check and proc.returncode != 0:
        raise AssertionError(
            "child failed (%d)\nstdout:\n%s\nstderr:\n%s"
            % (proc.returncode, proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace"))
        )
    return proc


def temp_dir(testcase, prefix="sorvel-"):
    """A fresh directory removed with all it holds when the test ends."""
    d = tempfile.mkdtemp(prefix=prefix)
    testcase.addCleanup(shutil.rmtree, d, True)
    return d


def temp_home(testcase):
    """A fresh HOME directory removed when the test ends."""
    return temp_dir(testcase, "sorvel-home-")


def config_dir(testcase, content=None):
    """A fresh directory holding kelvane-oss.json with `content` (str or
    bytes; None for no file)."""
    d = temp_dir(testcase, "sorvel-cfg-")
    if content is not None:
        with open(os.path.join(d, "kelvane-oss.json"), "wb") as f:
            f.write(content.encode("utf-8") if isinstance(content, str) else content)
    return d


def plain_file(path):
    """A regular file at `path`, where the library expects a directory or its
    own spool file."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("in the way")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def events_in(path):
    """The "event" members of a spool file, which must end with a whole line."""
    data = read_bytes(path)
    assert data.endswith(b"\n") or not data, data[-100:]
    return [json.loads(line)["event"] for line in data.split(b"\n")[:-1]]


def use_temp_home(testcase):
    """Points this process's HOME at a fresh directory until the test ends."""
    home = temp_home(testcase)
    old = os.environ.get("HOME")

    def restore():
        if old is None:
            os.environ.pop("HOME", None)
        else:
            os.environ["HOME"] = old

    testcase.addCleanup(restore)
    os.environ["HOME"] = home
    return home


def thread_number(native_id):
    """The low 32 bits of a kernel thread id as a signed number."""
    low = native_id & 0xFFFFFFFF
    return low - (1 << 32) if low & 0x80000000 else low


def own_file_name(generation=0):
    return "python-%d-%d.%d.ndjson" % (os.getpid(), thread_number(threading.get_native_id()), generation)


def on_fresh_thread(fn):
    """Runs fn on a new thread (generation 0, empty slot) and returns its
    result or re-raises its exception."""
    box = {}

    def body():
        try:
            box["value"] = fn()
        except BaseException as e:  # handed back to the test thread
            box["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join()
    if "error" in box:
        raise box["error"]
    return box.get("value")


class HomeTestCase(unittest.TestCase):
    """Each case gets a fresh HOME, set in this process (HOME is read on every
    call) and restored afterwards, and the library."""

    def setUp(self):
        self.home = use_temp_home(self)
        self.spool = spool_dir(self.home)
        self.lib = load()

    def event(self, text):
        return event(self.lib, text)


def readable_copy(testcase):
    """Environment entries for a child that drops to an unprivileged user: the
    checkout may sit where that user cannot enter, so the library, the package
    and these helpers are copied into a directory every user can read."""
    root = temp_dir(testcase, "sorvel-shared-")
    lib = os.path.join(root, os.path.basename(LIB_PATH))
    shutil.copy(LIB_PATH, lib)
    shutil.copytree(
        os.path.join(PACKAGE_ROOT, "sorvel"),
        os.path.join(root, "sorvel"),
        ignore=shutil.ignore_patterns("__pycache__", "libsorvel_oss*"),
    )
    for name in os.listdir(SUPPORT_DIR):
        if name.endswith(".py"):
            shutil.copy(os.path.join(SUPPORT_DIR, name), root)
    for dirpath, _dirnames, filenames in os.walk(root):
        os.chmod(dirpath, 0o755)
        for name in filenames:
            os.chmod(os.path.join(dirpath, name), stat.S_IMODE(os.stat(os.path.join(dirpath, name)).st_mode) | 0o444)
    return {"SORVEL_LIB": lib, "PYTHONPATH": root}
