"""A logging handler that records each log record as a sorvel event, so a
host can route its existing logging through the sensor."""

from __future__ import annotations

import json
import logging
import sys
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


def _json_value(value: Any) -> Any:
    """`value` when it is a JSON value, else its repr."""
    if value is None or isinstance(value, (str, bool, int)):
        return value
    try:
        json.dumps(value, allow_nan=False)
    except (TypeError, ValueError, RecursionError):
        return repr(value)
    return value


class SpoolHandler(logging.Handler):
    """Records {"kind": "log", "logger", "level", "message", "pathname",
    "lineno", "funcName", "thread", "process"} and, when the record carries
    them, "exception" (the formatted traceback), "stack_info" and "extra"
    (the members given with `extra=`). "message" is the record's message, or
    the handler's formatter's text when one is set."""

    __module__ = "sorvel"

    def __init__(self, level: int = logging.NOTSET, kind: str = "log") -> None:
        super().__init__(level)
        self.kind = kind

    def emit(self, record: logging.LogRecord) -> None:
        if not _config.recording:
            return
        try:
            formatter = self.formatter
            data: Dict[str, Any] = {
                "kind": self.kind,
                "logger": record.name,
                "level": record.levelname,
                "message": record.getMessage() if formatter is None else formatter.format(record),
                "pathname": record.pathname,
                "lineno": record.lineno,
                "funcName": record.funcName,
                "thread": record.thread,
                "process": record.process,
            }
            if record.exc_info:
                data["exception"] = (formatter or _FORMATTER).formatException(record.exc_info)
            elif record.exc_text:
                data["exception"] = record.exc_text
            if record.stack_info:
                data["stack_info"] = record.stack_info
            fields = record.__dict__
            # Every record has the standard members, so one with no more than
            # that many carries no extra: most records, and no set is built.
            if len(fields) > _PLAIN_SIZE:
                extra = fields.keys() - _STANDARD
                if extra:
                    data["extra"] = {k: _json_value(fields[k]) for k in extra}
            # Through the package's attribute, so a host that replaces
            # sorvel.event is followed.
            sys.modules[_PACKAGE].event(data)
        except Exception:
            self.handleError(record)
