"""What a host's logging and a shell see: SpoolHandler's record carries the
LogRecord's place and context and honours the handler's formatter, and
`python -m sorvel` ends quietly when its reader goes away."""

from __future__ import annotations

import dataclasses
import datetime
import enum
import logging
import os
import re
import subprocess
import sys
import threading
import time
import uuid

import pytest
import sorvel
import sorvel_host as h


@pytest.fixture
def spool(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    return h.spool_dir(str(tmp_path))


def log_on_fresh_thread(spool, handler, emit):
    """Runs `emit(logger)` on a new thread with `handler` attached; returns
    that thread's records."""
    log = logging.getLogger("sorvel.test.fields")
    log.propagate = False
    log.setLevel(logging.DEBUG)
    log.addHandler(handler)
    try:
        return h.on_fresh_thread(lambda: (emit(log), h.events_in(os.path.join(spool, h.own_file_name())))[1])
    finally:
        log.removeHandler(handler)


class Opaque:
    def __repr__(self) -> str:
        return "<opaque>"


def test_record_fields_and_extra(spool):
    def emit(log):
        log.info("user %s", "ann", extra={"request": {"id": 7, "tags": ["a"]}, "obj": Opaque(), "n": 1.5})
        log.warning("with stack", stack_info=True)

    before = time.time()
    first, second = log_on_fresh_thread(spool, sorvel.SpoolHandler(), emit)
    line = first.pop("lineno")
    assert isinstance(line, int) and line > 0
    assert before <= first.pop("created") <= second.pop("created") <= time.time()
    assert first == {
        "kind": "log",
        "logger": "sorvel.test.fields",
        "level": "INFO",
        "message": "user ann",
        "pathname": __file__,
        "funcName": "emit",
        "thread": first["thread"],
        "process": os.getpid(),
        "extra": {"request": {"id": 7, "tags": ["a"]}, "obj": "<opaque>", "n": 1.5},
    }
    assert first["thread"] != threading.get_ident()  # the emitting thread's, not the test's
    assert "extra" not in second
    assert second["stack_info"].startswith("Stack (most recent call last):")


def test_the_handlers_formatter_makes_the_message(spool):
    handler = sorvel.SpoolHandler()
    handler.setFormatter(logging.Formatter("%(levelname)s:%(name)s:%(message)s"))

    def emit(log):
        log.error("disk %d%% full", 91)
        try:
            {}["missing"]
        except KeyError:
            log.exception("lookup failed", stack_info=True)

    plain, failed = log_on_fresh_thread(spool, handler, emit)
    assert plain["message"] == "ERROR:sorvel.test.fields:disk 91% full"
    # The traceback and the stack once each, in their own members.
    assert failed["message"] == "ERROR:sorvel.test.fields:lookup failed"
    assert failed["exception"].startswith("Traceback (most recent call last):")
    assert failed["exception"].endswith("KeyError: 'missing'")
    assert failed["stack_info"].startswith("Stack (most recent call last):")


class Unprintable:
    def __repr__(self) -> str:
        raise RuntimeError("no repr")


class Colour(enum.Enum):
    RED = "red"


@dataclasses.dataclass
class Where:
    host: str
    port: int


deep: list = []
for _ in range(130):
    deep = [deep]

EXTRA = [
    # (extra value, what is recorded)
    (datetime.datetime(2024, 5, 6, 7, 8, 9, tzinfo=datetime.timezone.utc), "2024-05-06T07:08:09+00:00"),
    (uuid.UUID(int=1), "00000000-0000-0000-0000-000000000001"),
    (Colour.RED, "red"),
    (Where("db", 5432), {"host": "db", "port": 5432}),
    ({"when": datetime.date(2024, 1, 2)}, {"when": "2024-01-02"}),
    (Opaque(), "<opaque>"),
    ({3}, "{3}"),
    # What the encoder refuses becomes its repr; the record stays.
    (float("nan"), "nan"),
    ([1.0, float("inf")], "[1.0, inf]"),
    (10**400, repr(10**400)),
    (deep, repr(deep)),
    ("bad\udcff", "bad\\udcff"),
    (Unprintable(), "<Unprintable object>"),
]


@pytest.mark.parametrize(("value", "written"), EXTRA)
def test_extra_values_never_lose_the_record(spool, value, written):
    def emit(log):
        log.info("with extra", extra={"v": value, "n": 1})

    [record] = log_on_fresh_thread(spool, sorvel.SpoolHandler(), emit)
    assert record["extra"] == {"v": written, "n": 1}
    assert record["message"] == "with extra"


def test_message_with_a_lone_surrogate_is_kept(spool):
    [record] = log_on_fresh_thread(spool, sorvel.SpoolHandler(), lambda log: log.warning("file %s", "b\udcffd"))
    assert record["message"] == "file b\\udcffd"


def test_task_name_when_logged_from_a_task(spool):
    import asyncio

    async def task():
        logging.getLogger("sorvel.test.fields").info("in a task")

    def emit(log):
        asyncio.run(task())

    [record] = log_on_fresh_thread(spool, sorvel.SpoolHandler(), emit)
    if sys.version_info >= (3, 12):
        assert re.fullmatch(r"Task-\d+", record["taskName"])
    else:
        assert "taskName" not in record


def test_spool_listing_into_a_closed_pipe_is_quiet(tmp_path):
    spool = h.spool_dir(str(tmp_path))
    os.makedirs(spool)
    open(os.path.join(spool, "python-1-1.0.ndjson"), "w").close()
    read_end, write_end = os.pipe()
    os.close(read_end)  # the reader has gone before the first line
    try:
        proc = subprocess.run(
            [sys.executable, "-m", "sorvel", "spool"],
            stdout=write_end,
            stderr=subprocess.PIPE,
            env=h.child_env(home=str(tmp_path)),
            timeout=60,
        )
    finally:
        os.close(write_end)
    assert proc.stderr == b""
    assert proc.returncode == 1
