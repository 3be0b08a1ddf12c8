"""A logging handler that records each log record as a sorvel event, so a
host can route its existing logging through the sensor."""

from __future__ import annotations

import json
import logging
from typing import Any, Dict, FrozenSet

from . import _config

# What every LogRecord carries; anything else in its __dict__ came from
# `extra=` (or a filter) and is recorded under "extra".
_STANDARD: FrozenSet[str] = frozenset(logging.LogRecord("", 0, "", 0, "", (), None).__dict__) | {
    "message",
    "asctime",
    "taskName",
}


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
        from . import event  # the package imports this module first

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
                data["exception"] = (formatter or logging.Formatter()).formatException(record.exc_info)
            elif record.exc_text:
                data["exception"] = record.exc_text
            if record.stack_info:
                data["stack_info"] = record.stack_info
            extra = {k: _json_value(v) for k, v in record.__dict__.items() if k not in _STANDARD}
            if extra:
                data["extra"] = extra
            event(data)
        except Exception:
            self.handleError(record)
