"""Shared set-up for the host tests: load the built library as a Python host
does (ctypes) and run cases that need a fresh process."""

import ctypes
import os
import subprocess
import sys
import tempfile
import threading

LIB_PATH = os.environ.get("SORVEL_LIB", "")

EXPORTED = [
    "sorvel_event",
    "sorvel_get_runtime_info",
    "sorvel_get_sensor_config",
    "sorvel_get_sensor_id",
    "sorvel_init",
    "sorvel_init_forksafe",
    "sorvel_last_error_msg",
    "sorvel_last_modification",
    "sorvel_last_runtime_info",
    "sorvel_last_sensor_config",
    "sorvel_poll",
    "sorvel_reset",
    "sorvel_run",
    "sorvel_tracing_file",
    "sorvel_tracing_log",
    "sorvel_tracing_stderr",
]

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
    """The library with every signature declared."""
    lib = ctypes.CDLL(path or LIB_PATH)
    for name in ("sorvel_init", "sorvel_init_forksafe"):
        fn = getattr(lib, name, None)
        if fn is not None:
            fn.argtypes = [ctypes.c_size_t, ctypes.c_char_p]
            fn.restype = ctypes.c_int32
    if hasattr(lib, "sorvel_event"):
        lib.sorvel_event.argtypes = [ctypes.c_char_p, ctypes.c_uint64, ctypes.POINTER(ctypes.c_int32)]
        lib.sorvel_event.restype = ctypes.c_int32
    for name in ("sorvel_get_runtime_info", "sorvel_get_sensor_config") + tuple(NO_OPS):
        fn = getattr(lib, name, None)
        if fn is not None:
            fn.argtypes = []
            fn.restype = ctypes.c_int32
    lib.sorvel_get_sensor_id.argtypes = [ctypes.POINTER(ctypes.c_uint64)]
    lib.sorvel_get_sensor_id.restype = ctypes.c_int32
    for name in GETTERS:
        fn = getattr(lib, name)
        fn.argtypes = [ctypes.POINTER(ctypes.c_char_p)]
        fn.restype = None
    return lib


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
        with open(os.path.join(d, name), "rb") as f:
            out[name] = f.read().decode("utf-8").splitlines()
    return out


def run_python(code, env=None, home=None, timeout=120, check=True):
    """Runs `code` in a fresh interpreter (fresh process-wide state) with the
    library path in SORVEL_LIB and this folder importable."""
    e = dict(os.environ)
    if env:
        for k, v in env.items():
            if v is None:
                e.pop(k, None)
            else:
                e[k] = v
    if home is not None:
        e["HOME"] = home
    e["PYTHONPATH"] = os.path.dirname(os.path.abspath(__file__))
    proc = subprocess.run([sys.executable, "-c", code], env=e, capture_output=True, timeout=timeout)
    if check and proc.returncode != 0:
        raise AssertionError(
            "child failed (%d)\nstdout:\n%s\nstderr:\n%s"
            % (proc.returncode, proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace"))
        )
    return proc


def temp_home(testcase):
    """A fresh HOME directory removed when the test ends."""
    d = tempfile.TemporaryDirectory(prefix="sorvel-home-")
    testcase.addCleanup(d.cleanup)
    return d.name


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
