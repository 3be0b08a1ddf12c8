"""python -m sorvel info | spool | tail | imports: what the sensor sees from this machine."""

from __future__ import annotations

import argparse
import json
import os
import re
import sys
from typing import Any, List, Optional, Tuple, Union

import sorvel

# The library trims the spool to this size when a thread rolls.
SPOOL_CAP = 10 * 1024 * 1024
_NAME = re.compile(r"^(python-(-?\d+)-(-?\d+))\.(\d+)\.ndjson$")


def _size(n: int) -> str:
    if n < 1024:
        return "%d B" % n
    if n < 1024 * 1024:
        return "%.1f KiB" % (n / 1024)
    return "%.1f MiB" % (n / (1024 * 1024))


def info(config_dir: Optional[str]) -> int:
    print("library:       %s" % sorvel.library_path())
    print("spool:         %s" % sorvel.spool_dir())
    print("runtime info:  %s" % json.dumps(sorvel.runtime_info()))
    if config_dir is None:
        print(
            "configuration: not initialised in this process "
            "(--config-dir DIR loads DIR/kelvane-oss.json; that appends a startup record)"
        )
    else:
        sorvel.init(config_dir)
        print("configuration: %s" % json.dumps(sorvel.sensor_config(), separators=(",", ":")))
    return 0


def spool(directory: Optional[str]) -> int:
    path = directory or str(sorvel.spool_dir())
    print("spool %s" % path)
    try:
        names = sorted(os.listdir(path))
    except FileNotFoundError:
        print("(no spool yet)")
        return 0
    rows: List[Tuple[str, Union[int, str], int, int]] = []
    total = 0
    for name in names:
        m = _NAME.match(name)
        full = os.path.join(path, name)
        if not os.path.isfile(full):
            continue
        with open(full, "rb") as f:
            data = f.read()
        total += len(data)
        if m:
            rows.append((m.group(1), int(m.group(4)), len(data), data.count(b"\n")))
        else:
            rows.append((name, "-", len(data), data.count(b"\n")))
    rows.sort(key=lambda r: (r[0], r[1] if isinstance(r[1], int) else -1))
    width = max([len("writer")] + [len(r[0]) for r in rows])
    print("%-*s  %10s  %10s  %8s" % (width, "writer", "generation", "size", "records"))
    for writer, generation, size, records in rows:
        print("%-*s  %10s  %10s  %8d" % (width, writer, generation, _size(size), records))
    print(
        "total %s in %d file%s, cap %s (%.1f%%)"
        % (_size(total), len(rows), "" if len(rows) == 1 else "s", _size(SPOOL_CAP), 100.0 * total / SPOOL_CAP)
    )
    return 0


def _add_readers(sub: Any) -> None:
    p = sub.add_parser("tail", help="the spool's last records in time order; --follow for new ones")
    p.add_argument("directory", nargs="?", help="a spool directory other than this process's")
    p.add_argument("-n", type=int, default=10, metavar="N", help="how many records to show first (default 10)")
    p.add_argument("-f", "--follow", action="store_true", help="keep printing records as they are written")
    p.add_argument("--pid", type=int, action="append", default=[], help="only this process's records (repeatable)")
    p.add_argument("--kind", action="append", default=[], help="only events of this kind (repeatable)")
    p.add_argument("--json", action="store_true", help="the spool's lines as they are")
    p = sub.add_parser("imports", help="one process's recorded imports as a tree; --svg FILE draws it")
    p.add_argument("directory", nargs="?", help="a spool directory other than this process's")
    p.add_argument("--pid", type=int, help="this process (default: the one whose imports were recorded last)")
    p.add_argument("--svg", metavar="FILE", help="also draw the tree as an icicle chart into FILE")


def _run_reader(args: Any) -> int:
    # Loaded only for these commands: `import sorvel` never pays for them.
    directory = args.directory or str(sorvel.spool_dir())
    if args.command == "tail":
        from . import _tail

        return _tail.main(directory, args.n, args.follow, args.pid, args.kind, args.json)
    from . import _importtree

    return _importtree.main(directory, args.pid, args.svg)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m sorvel", description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    p_info = sub.add_parser("info", help="library path, spool directory, runtime information, configuration")
    p_info.add_argument("--config-dir", help="initialise with this configuration directory")
    p_spool = sub.add_parser("spool", help="the spool's files: writer, generation, size, records; total and cap")
    p_spool.add_argument("directory", nargs="?", help="a spool directory other than this process's")
    _add_readers(sub)
    args = parser.parse_args(argv)
    try:
        if args.command == "info":
            return info(args.config_dir)
        if args.command in ("tail", "imports"):
            return _run_reader(args)
        return spool(args.directory)
    except sorvel.LibraryNotFound as e:
        print(e, file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader went away (`| head`): nothing more to say. Point stdout
        # at /dev/null so the interpreter's last flush does not fail again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1


if __name__ == "__main__":
    sys.exit(main())
