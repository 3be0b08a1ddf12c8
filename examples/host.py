#!/usr/bin/env python3
"""A small Python host for sorvel: initialises the sensor through the sorvel
package, records events from two threads and shows what reached the spool.

By default it works in a fresh temporary HOME so that it leaves nothing
behind; --home DIR uses DIR (for example your real home) instead.
"""

import argparse
import importlib
import os
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
# Run from the source tree, the package is beside this folder; installed
# with pip, it is found as any other.
sys.path.append(os.path.join(os.path.dirname(HERE), "python"))

import sorvel  # noqa: E402


def worker(name, events, failures):
    for ev in events:
        try:
            sorvel.event(ev)
        except sorvel.SorvelError as e:
            failures.append((name, e.status, str(e)))


def importer(names):
    # The configuration's "imports" member has the package record each of
    # these (and what they import) as an event of this thread.
    for name in names:
        importlib.import_module(name)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--home", help="use this HOME instead of a fresh temporary one")
    parser.add_argument("--lib", help="path of the built library (default: as the package finds it)")
    args = parser.parse_args()
    if args.lib:
        os.environ[sorvel.ENV_VAR] = args.lib

    tmp = None
    if args.home:
        os.environ["HOME"] = os.path.abspath(args.home)
    else:
        tmp = tempfile.TemporaryDirectory(prefix="sorvel-demo-")
        os.environ["HOME"] = tmp.name
    print(f"HOME = {os.environ['HOME']}")
    print(f"library = {sorvel.library_path()}")

    sorvel.init(HERE)
    print(f"\nsorvel.init({HERE!r})")
    print(f"runtime info:  {sorvel.runtime_info()}")
    print(f"configuration: {sorvel.sensor_config()}")

    # Two threads, one importing modules, one recording a few realistic
    # events; each writes its own file.
    imports = ["fractions", "shlex"]
    calls = [
        {"kind": "tool_call", "tool": "search", "args": {"q": 'ünïcode "quoted"'}, "ok": True},
        {"kind": "file_open", "path": "/data/report.csv", "mode": "r", "bytes": 1024},
        '{"kind": "metric", "name": "latency", "value": 1E2}',
    ]
    failures = []
    threads = [
        threading.Thread(target=importer, args=(imports,)),
        threading.Thread(target=worker, args=("calls", calls, failures)),
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"\n{len(imports)} imports and {len(calls)} events from 2 threads, failures: {failures or 'none'}")

    bad = '{"kind": "broken", }'
    try:
        sorvel.event(bad)
    except sorvel.InvalidEvent as e:
        print(f"invalid event {bad!r} -> {type(e).__name__} (status {e.status}): {e}")

    spool = sorvel.spool_dir()
    print(f"\nspool {spool}:")
    for path in sorted(spool.iterdir()):
        lines = path.read_text(encoding="utf-8").splitlines()
        print(f"  {path.name} ({len(lines)} lines)")
        for line in lines:
            # The list of modules loaded before init() runs to kilobytes.
            print(f"    {line if len(line) <= 300 else line[:300] + ' ...'}")
    if tmp is not None:
        tmp.cleanup()


if __name__ == "__main__":
    main()
