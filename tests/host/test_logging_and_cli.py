"""What a host's logging and a shell see: SpoolHandler's record carries the
LogRecord's place and context and honours the handler's formatter, and
`python -m sorvel` ends quietly when its reader goes away."""

from __future__ import annotations

import logging
import os
import subprocess
import sys
import threading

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

    first, second = log_on_fresh_thread(spool, sorvel.SpoolHandler(), emit)
    line = first.pop("lineno")
    assert isinstance(line, int) and line > 0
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
    [record] = log_on_fresh_thread(spool, handler, lambda log: log.error("disk %d%% full", 91))
    assert record["message"] == "ERROR:sorvel.test.fields:disk 91% full"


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
