#!/usr/bin/env python3
"""A small Python host for sorvel: loads the library with ctypes, initialises
the sensor, records events from two threads and shows what reached the spool.

By default it works in a fresh temporary HOME so that it leaves nothing
behind; --home DIR uses DIR (for example your real home) instead.
"""

import argparse
import ctypes
import json
import os
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))


def load(path):
    lib = ctypes.CDLL(path)
    lib.sorvel_init.argtypes = [ctypes.c_size_t, ctypes.c_char_p]
    lib.sorvel_init.restype = ctypes.c_int32
    lib.sorvel_event.argtypes = [ctypes.c_char_p, ctypes.c_uint64, ctypes.POINTER(ctypes.c_int32)]
    lib.sorvel_event.restype = ctypes.c_int32
    for name in ("sorvel_get_runtime_info", "sorvel_get_sensor_config"):
        getattr(lib, name).restype = ctypes.c_int32
    for name in ("sorvel_last_error_msg", "sorvel_last_runtime_info", "sorvel_last_sensor_config"):
        getattr(lib, name).argtypes = [ctypes.POINTER(ctypes.c_char_p)]
        getattr(lib, name).restype = None
    return lib


def last(lib, getter):
    out = ctypes.c_char_p()
    getattr(lib, getter)(ctypes.byref(out))
    return None if out.value is None else out.value.decode()


def record(lib, text):
    data = text.encode()
    status = ctypes.c_int32(-1)
    rc = lib.sorvel_event(data, len(data), ctypes.byref(status))
    return rc, (None if rc == 0 else last(lib, "sorvel_last_error_msg"))


def worker(lib, name, events, failures):
    for ev in events:
        rc, msg = record(lib, json.dumps(ev))
        if rc != 0:
            failures.append((name, rc, msg))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--home", help="use this HOME instead of a fresh temporary one")
    parser.add_argument("--lib", default=os.environ.get("SORVEL_LIB"), help="path of the built library")
    args = parser.parse_args()
    if not args.lib:
        parser.error("no library: pass --lib or set SORVEL_LIB (make demo does)")

    tmp = None
    if args.home:
        os.environ["HOME"] = os.path.abspath(args.home)
    else:
        tmp = tempfile.TemporaryDirectory(prefix="sorvel-demo-")
        os.environ["HOME"] = tmp.name
    home = os.environ["HOME"]
    print(f"HOME = {home}")

    lib = load(args.lib)
    init_text = json.dumps({"config_dir": HERE})
    print(f"\nsorvel_init({init_text}) -> {lib.sorvel_init(0, init_text.encode())}")

    lib.sorvel_get_runtime_info()
    print(f"runtime info:  {last(lib, 'sorvel_last_runtime_info')}")
    rc = lib.sorvel_get_sensor_config()
    print(f"configuration: {last(lib, 'sorvel_last_sensor_config')} (status {rc})")

    # Two threads, each with a few realistic events; each writes its own file.
    imports = [{"kind": "import", "module": m, "elapsed_ms": t}
               for m, t in (("numpy", 41.5), ("pandas", 120.25), ("requests", 8))]
    calls = [{"kind": "tool_call", "tool": "search", "args": {"q": "ünïcode \"quoted\""}, "ok": True},
             {"kind": "file_open", "path": "/data/report.csv", "mode": "r", "bytes": 1024},
             {"kind": "metric", "name": "latency", "value": 1E2}]
    failures = []
    threads = [threading.Thread(target=worker, args=(lib, "imports", imports, failures)),
               threading.Thread(target=worker, args=(lib, "calls", calls, failures))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"\n{len(imports) + len(calls)} events from 2 threads, failures: {failures or 'none'}")

    bad = '{"kind": "broken", }'
    rc, msg = record(lib, bad)
    print(f"invalid event {bad!r} -> status {rc}: {msg}")

    spool = os.path.join(home, ".kelvane", "event-spool")
    print(f"\nspool {spool}:")
    for name in sorted(os.listdir(spool)):
        with open(os.path.join(spool, name), encoding="utf-8") as f:
            lines = f.read().splitlines()
        print(f"  {name} ({len(lines)} lines)")
        for line in lines:
            print(f"    {line}")
    if tmp is not None:
        tmp.cleanup()


if __name__ == "__main__":
    main()
