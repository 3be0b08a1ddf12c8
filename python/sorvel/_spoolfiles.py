"""Reading the spool back: its files grouped into one stream per writing
thread, and the lines of all of them merged in time order.

Used by `python -m sorvel tail` and `imports`; nothing here is loaded by
`import sorvel`.
"""

from __future__ import annotations

import heapq
import json
import os
import re
from typing import Any, Dict, Iterable, Iterator, List, NamedTuple, Optional, Tuple

# python-<pid>-<thread>.<generation>.ndjson
NAME = re.compile(r"^python-(-?\d+)-(-?\d+)\.(\d+)\.ndjson$")
SUFFIX = ".ndjson"
_TS = b'"ts":"'


class SpoolFile(NamedTuple):
    name: str
    pid: Optional[int]  # None for a .ndjson file of another naming
    thread: Optional[int]
    generation: int

    @property
    def writer(self) -> Tuple[Any, ...]:
        """What a stream is made of: one thread's files, in generation order."""
        return ("", self.name) if self.pid is None else (self.pid, self.thread)


class Line(NamedTuple):
    key: str  # the time, comparable as text
    file: SpoolFile
    raw: bytes  # without its line feed


def parse_name(name: str) -> Optional[SpoolFile]:
    if not name.endswith(SUFFIX):
        return None
    m = NAME.match(name)
    if m is None:
        return SpoolFile(name, None, None, 0)
    return SpoolFile(name, int(m.group(1)), int(m.group(2)), int(m.group(3)))


def list_files(directory: str) -> List[SpoolFile]:
    """The spool's files, each thread's in generation order."""
    files = [f for f in (parse_name(n) for n in os.listdir(directory)) if f is not None]
    files.sort(key=lambda f: (f.writer, f.generation))
    return files


def ts_key(raw: bytes) -> Optional[str]:
    """The record's time as text that sorts as the time does, or None.

    The envelope's keys are in byte order, so "ts" is its last member: the
    line ends `"ts":"2024-05-06T07:08:09.123+00:00"}`. Its fraction has 0, 3,
    6 or 9 digits; padded to 9 the texts compare as the times."""
    at = raw.rfind(_TS)
    if at < 0:
        return None
    end = raw.find(b'"', at + len(_TS))
    if end < 0:
        return None
    try:
        ts = raw[at + len(_TS) : end].decode("ascii")
    except UnicodeDecodeError:
        return None
    stamp = ts[:19]
    rest = ts[19:]
    fraction = ""
    if rest.startswith("."):
        digits = rest[1:]
        n = len(digits) - len(digits.lstrip("0123456789"))
        fraction = digits[:n]
    return "%s.%s" % (stamp, fraction.ljust(9, "0"))


def split_lines(file: SpoolFile, data: bytes, previous: str = "") -> Tuple[List[Line], str]:
    """The whole lines of `data` (a line without its line feed is left for
    later by the caller) and the key of the last one. A line without a
    readable time sorts with the line before it in its stream."""
    out: List[Line] = []
    key = previous
    for raw in data.split(b"\n")[:-1]:
        if not raw:
            continue
        key = ts_key(raw) or key
        out.append(Line(key, file, raw))
    return out, key


def merge(streams: Iterable[List[Line]]) -> Iterator[Line]:
    """The lines of every stream in time order; each stream keeps its own
    order, so one thread's records come out as it wrote them even when the
    clock stepped back."""
    return heapq.merge(*streams, key=lambda line: line.key)


def event_of(raw: bytes) -> Any:
    """The record's "event" member, or None for a line that is not a record."""
    try:
        record = json.loads(raw)
    except ValueError:
        return None
    return record.get("event") if isinstance(record, dict) else None


def kind_of(event: Any) -> str:
    """An event's kind: its "kind" member; the startup record's name; else "-"."""
    if isinstance(event, dict):
        kind = event.get("kind")
        if isinstance(kind, str):
            return kind
        meta = event.get("meta")
        if isinstance(meta, dict) and isinstance(meta.get("name"), str):
            return str(meta["name"])
    return "-"


def read_all(directory: str) -> Tuple[List[List[Line]], Dict[str, Tuple[int, int]]]:
    """Every whole line of the spool, one stream per writing thread, and for
    each file the (inode, offset) just past its last whole line."""
    streams: Dict[Tuple[Any, ...], List[Line]] = {}
    positions: Dict[str, Tuple[int, int]] = {}
    last: Dict[Tuple[Any, ...], str] = {}
    try:
        files = list_files(directory)
    except FileNotFoundError:
        return [], positions
    for f in files:
        try:
            with open(os.path.join(directory, f.name), "rb") as fh:
                inode = os.fstat(fh.fileno()).st_ino
                data = fh.read()
        except (FileNotFoundError, IsADirectoryError, PermissionError):
            continue
        end = data.rfind(b"\n") + 1
        lines, last[f.writer] = split_lines(f, data[:end], last.get(f.writer, ""))
        streams.setdefault(f.writer, []).extend(lines)
        positions[f.name] = (inode, end)
    return list(streams.values()), positions
