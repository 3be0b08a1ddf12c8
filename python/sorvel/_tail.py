"""python -m sorvel tail: the spool's records in time order across all its
files, and with --follow each new one as any thread writes it.

Following reads by file and offset: every file is opened, read past the last
whole line seen and closed again within one pass, so the trim can delete any
file at any time and no file is held open between passes. A pass starts when
the directory changes (inotify, through the C library, where the system has
it) or after a bounded wait otherwise; a burst of writes is taken as one
pass.
"""

from __future__ import annotations

import collections
import ctypes
import ctypes.util
import json
import os
import select
import struct
import sys
import time
from typing import IO, Any, Callable, Dict, List, Optional, Sequence, Tuple

from . import _spoolfiles as sf

# How long to wait between passes without inotify, and at most with it (a
# safety net for a dropped notification).
POLL_SECONDS = 0.25
WATCH_SECONDS = 1.0
# After a notification, the time given to the rest of a burst of writes.
SETTLE_SECONDS = 0.02

_IN_NONBLOCK = os.O_NONBLOCK
_IN_CLOEXEC = 0o2000000
# IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE |
# IN_DELETE_SELF | IN_MOVE_SELF
_IN_MASK = 0x2 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x800
# The watch is gone (directory deleted or moved, file system unmounted).
_IN_IGNORED = 0x8000
_EVENT = struct.Struct("iIII")


class Filter:
    def __init__(self, pids: Sequence[int], kinds: Sequence[str]) -> None:
        self.pids = set(pids)
        self.kinds = set(kinds)

    def keeps(self, line: sf.Line) -> bool:
        if self.pids and line.file.pid not in self.pids:
            return False
        return not self.kinds or sf.kind_of(sf.event_of(line.raw)) in self.kinds


def _value(v: Any) -> str:
    # Bare when it reads unambiguously; JSON (which escapes control
    # characters, so nothing reaches the terminal raw) otherwise.
    if isinstance(v, str) and v and all(c.isprintable() and c not in ' "=' for c in v):
        return v
    return json.dumps(v, ensure_ascii=False, separators=(",", ":"))


def _members(event: Dict[str, Any], kind: str) -> List[Tuple[str, Any]]:
    # The members but the one that named the kind; an object member's own
    # members one level down, as "meta.type=...".
    out: List[Tuple[str, Any]] = []
    for k, v in event.items():
        if k == "kind" and v == kind:
            continue
        if isinstance(v, dict) and v:
            out.extend(("%s.%s" % (k, k2), v2) for k2, v2 in v.items() if not (k2 == "name" and v2 == kind))
        else:
            out.append((k, v))
    return out


def readable(line: sf.Line) -> str:
    """One record on one line: time, pid/thread, kind and the other members."""
    key = line.key
    when = "%s %s" % (key[:10], key[11:26]) if len(key) >= 26 else "-"
    f = line.file
    who = f.name if f.pid is None else "%d/%d" % (f.pid, f.thread or 0)
    event = sf.event_of(line.raw)
    kind = sf.kind_of(event)
    if isinstance(event, dict):
        rest = " ".join("%s=%s" % (k, _value(v)) for k, v in _members(event, kind))
    else:
        rest = _value(event) if event is not None else line.raw.decode("utf-8", "replace")
    return "%s  %s  %s  %s" % (when, who, kind, rest)


class Printer:
    def __init__(self, out: IO[bytes], as_json: bool, keep: Filter) -> None:
        self.out = out
        self.as_json = as_json
        self.keep = keep

    def text(self, line: sf.Line) -> bytes:
        if self.as_json:
            return line.raw + b"\n"
        return (readable(line) + "\n").encode("utf-8", "replace")

    def write(self, lines: List[sf.Line]) -> None:
        if lines:
            self.out.write(b"".join(self.text(line) for line in lines))
            self.out.flush()


class Follower:
    """Where each file was read to, and the lines written past that."""

    def __init__(self, directory: str, positions: Dict[str, Tuple[int, int]]) -> None:
        self.directory = directory
        self.positions = positions
        self.last: Dict[Tuple[Any, ...], str] = {}

    def new_lines(self) -> List[List[sf.Line]]:
        try:
            files = sf.list_files(self.directory)
        except (FileNotFoundError, NotADirectoryError):
            files = []
        present = {f.name for f in files}
        for gone in [n for n in self.positions if n not in present]:
            del self.positions[gone]
        streams: Dict[Tuple[Any, ...], List[sf.Line]] = {}
        for f in files:
            lines = self._read(f)
            if lines:
                streams.setdefault(f.writer, []).extend(lines)
        return list(streams.values())

    def _read(self, f: sf.SpoolFile) -> List[sf.Line]:
        inode, offset = self.positions.get(f.name, (-1, 0))
        path = os.path.join(self.directory, f.name)
        try:
            # Most files have not changed: they are not even opened.
            st = os.stat(path)
            if st.st_ino == inode and st.st_size == offset:
                return []
            with open(path, "rb") as fh:
                st = os.fstat(fh.fileno())
                if st.st_ino != inode or st.st_size < offset:
                    offset = 0  # a file new under this name
                if st.st_size == offset:
                    self.positions[f.name] = (st.st_ino, offset)
                    return []
                fh.seek(offset)
                data = fh.read()
        except (FileNotFoundError, IsADirectoryError, PermissionError):
            return []
        end = data.rfind(b"\n") + 1
        self.positions[f.name] = (st.st_ino, offset + end)
        lines, self.last[f.writer] = sf.split_lines(f, data[:end], self.last.get(f.writer, ""))
        return lines


class _Inotify:
    """A watch on the spool directory; None when the system offers none."""

    def __init__(self, fd: int) -> None:
        self.fd = fd

    @staticmethod
    def open(directory: str) -> Optional[_Inotify]:
        try:
            libc = ctypes.CDLL(ctypes.util.find_library("c") or None, use_errno=True)
            init1 = libc.inotify_init1
            add_watch = libc.inotify_add_watch
        except (OSError, AttributeError):
            return None
        init1.argtypes = [ctypes.c_int]
        init1.restype = ctypes.c_int
        add_watch.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32]
        add_watch.restype = ctypes.c_int
        fd = init1(_IN_NONBLOCK | _IN_CLOEXEC)
        if fd < 0:
            return None
        if add_watch(fd, os.fsencode(directory), _IN_MASK) < 0:
            os.close(fd)
            return None
        return _Inotify(fd)

    def drain(self) -> bool:
        """Reads what is queued; False once the watch is gone."""
        alive = True
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return alive
            if not data:
                return alive
            at = 0
            while at + _EVENT.size <= len(data):
                _wd, mask, _cookie, length = _EVENT.unpack_from(data, at)
                if mask & _IN_IGNORED:
                    alive = False
                at += _EVENT.size + length

    def close(self) -> None:
        os.close(self.fd)


class Waiter:
    """Blocks until the spool may have changed: an inotify notification or a
    bounded wait. Never spins."""

    def __init__(self, directory: str, out_fd: Optional[int], use_inotify: bool = True) -> None:
        self.directory = directory
        self.out_fd = out_fd
        self.use_inotify = use_inotify
        self.watch: Optional[_Inotify] = None

    def open(self) -> None:
        if self.watch is None and self.use_inotify and os.path.isdir(self.directory):
            self.watch = _Inotify.open(self.directory)

    def wait(self) -> bool:
        """False when the output has gone and following should end."""
        self.open()
        p = select.poll()
        if self.out_fd is not None:
            # A pipe whose reader went away reports an error on our end: end
            # then, not at the next record, which may be long in coming.
            p.register(self.out_fd, 0)
        if self.watch is None:
            ready = p.poll(POLL_SECONDS * 1000)
        else:
            p.register(self.watch.fd, select.POLLIN)
            ready = p.poll(WATCH_SECONDS * 1000)
        for fd, ev in ready:
            if fd == self.out_fd and ev & (select.POLLERR | select.POLLHUP | select.POLLNVAL):
                return False
        if self.watch is not None and ready:
            time.sleep(SETTLE_SECONDS)
            if not self.watch.drain():
                self.watch.close()
                self.watch = None
        return True

    def close(self) -> None:
        if self.watch is not None:
            self.watch.close()
            self.watch = None


def _out_fd(out: IO[bytes]) -> Optional[int]:
    try:
        return out.fileno()
    except (AttributeError, OSError, ValueError):
        return None


def tail(
    directory: str,
    count: int,
    follow: bool,
    keep: Filter,
    as_json: bool,
    out: IO[bytes],
    use_inotify: bool = True,
    until: Optional[Callable[[], bool]] = None,
) -> int:
    # Watching starts before the first read, so that a change made while
    # reading ends the first wait at once.
    waiter = Waiter(directory, _out_fd(out), use_inotify) if follow else None
    try:
        return _tail(directory, count, keep, Printer(out, as_json, keep), waiter, until)
    finally:
        if waiter is not None:
            waiter.close()


def _tail(
    directory: str,
    count: int,
    keep: Filter,
    printer: Printer,
    waiter: Optional[Waiter],
    until: Optional[Callable[[], bool]],
) -> int:
    if waiter is not None:
        waiter.open()
    streams, positions = sf.read_all(directory)
    shown: collections.deque[sf.Line] = collections.deque(maxlen=max(count, 0))
    if count > 0:
        for line in sf.merge(streams):
            if keep.keeps(line):
                shown.append(line)
    printer.write(list(shown))
    if waiter is None:
        return 0
    follower = Follower(directory, positions)
    while until is None or not until():
        if not waiter.wait():
            return 0
        printer.write([line for line in sf.merge(follower.new_lines()) if keep.keeps(line)])
    return 0


def main(directory: str, count: int, follow: bool, pids: List[int], kinds: List[str], as_json: bool) -> int:
    try:
        return tail(directory, count, follow, Filter(pids, kinds), as_json, sys.stdout.buffer)
    except KeyboardInterrupt:
        return 130
