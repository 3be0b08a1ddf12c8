"""A logging handler that records each log record as a sorvel event, so a
host can route its existing logging through the sensor."""

from __future__ import annotations

import logging
import sys
from itertools import islice
from typing import Any, Dict, FrozenSet

from . import _config

# What every LogRecord carries; anything else in its __dict__ came from
# `extra=` (or a filter) and is recorded under "extra".
_PLAIN = logging.LogRecord("", 0, "", 0, "", (), None).__dict__
_PLAIN_SIZE = len(_PLAIN)
_STANDARD: FrozenSet[str] = frozenset(_PLAIN) | {
    "message",
    "asctime",
    "taskName",
}


_FORMATTER = logging.Formatter()
_PACKAGE = __name__.rpartition(".")[0]


def _as_text(value: Any) -> Any:
    # What the encoder cannot write becomes its repr, rather than failing
    # the record.
    return repr(value)


def _writable(value: Any, encode: Any) -> Any:
    """`value` when the encoder writes it (conversions included), else its
    repr; a str with a lone surrogate keeps its text with the surrogate
    escaped."""
    try:
        encode(value, default=_as_text)
    except Exception:
        if isinstance(value, str):
            return value.encode("utf-8", "backslashreplace").decode("utf-8")
        try:
            return repr(value)
        except Exception:
            return "<%s object>" % type(value).__name__
    return value


class SpoolHandler(logging.Handler):
    """Records {"kind": "log", "logger", "level", "message", "pathname",
    "lineno", "funcName", "thread", "process", "created"} and, when the
    record carries them, "taskName", "exception" (the formatted traceback),
    "stack_info" and "extra" (the members given with `extra=`, written as
    event() writes them; what it cannot write, as its repr). "message" is the
    record's message, or the handler's formatter's text when one is set (the
    traceback and stack then stay in their own members)."""

    __module__ = "sorvel"

    def __init__(self, level: int = logging.NOTSET, kind: str = "log") -> None:
        super().__init__(level)
        self.kind = kind

    def emit(self, record: logging.LogRecord) -> None:
        if not _config.recording:
            return
        try:
            data = self._event(record)
            package = sys.modules[_PACKAGE]
            # Through the package's attribute, so a host that replaces
            # sorvel.event is followed.
            try:
                package.event(data, default=_as_text)
            except Exception as e:
                if isinstance(e, OSError) and e.errno is not None:
                    raise  # the spool failed, not the value
                # A member the encoder refuses (NaN, a lone surrogate, too
                # deep, too large, a repr that raises) is replaced by its
                # text; the record stays.
                encode = package.encode
                for key, value in list(data.items()):
                    if key == "extra":
                        data[key] = {k: _writable(v, encode) for k, v in value.items()}
                    else:
                        data[key] = _writable(value, encode)
                package.event(data, default=_as_text)
        except Exception:
            self.handleError(record)

    def _event(self, record: logging.LogRecord) -> Dict[str, Any]:
        formatter = self.formatter
        if formatter is None:
            message = record.getMessage()
        else:
            message = _formatted_alone(formatter, record)
        fields = record.__dict__
        data: Dict[str, Any] = {
            "kind": self.kind,
            "logger": record.name,
            "level": record.levelname,
            "message": message,
            "pathname": record.pathname,
            "lineno": record.lineno,
            "funcName": record.funcName,
            "thread": record.thread,
            "process": record.process,
            "created": record.created,
        }
        task = fields.get("taskName")
        if task is not None:
            data["taskName"] = task
        if record.exc_info:
            data["exception"] = (formatter or _FORMATTER).formatException(record.exc_info)
        elif record.exc_text:
            data["exception"] = record.exc_text
        if record.stack_info:
            data["stack_info"] = record.stack_info
        # Every record has the standard members, so one with no more than
        # that many carries no extra: most records. LogRecord's constructor
        # sets them first, name first, so members added later (by makeRecord
        # from `extra=`, a filter, a formatter) come after them; a subclass
        # that set its own before is read from the start.
        if len(fields) > _PLAIN_SIZE:
            start = _PLAIN_SIZE if next(iter(fields)) == "name" else 0
            extra = {k: v for k, v in islice(fields.items(), start, None) if k not in _STANDARD}
            if extra:
                data["extra"] = extra
        return data


def _formatted_alone(formatter: logging.Formatter, record: logging.LogRecord) -> str:
    """The formatter's text for the record without the traceback and stack
    it would append: those are members of their own."""
    if not (record.exc_info or record.exc_text or record.stack_info):
        return formatter.format(record)
    saved = record.exc_info, record.exc_text, record.stack_info
    record.exc_info, record.exc_text, record.stack_info = None, None, None
    try:
        return formatter.format(record)
    finally:
        record.exc_info, record.exc_text, record.stack_info = saved
