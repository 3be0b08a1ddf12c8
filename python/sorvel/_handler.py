"""A logging handler that records each log record as a sorvel event, so a
host can route its existing logging through the sensor."""

from __future__ import annotations

import logging
from typing import Any, Dict

from . import _config

_FORMATTER = logging.Formatter()


class SpoolHandler(logging.Handler):
    """Records {"kind": "log", "logger", "level", "message"} and, when the
    record carries one, "exception" (the formatted traceback)."""

    __module__ = "sorvel"

    def __init__(self, level: int = logging.NOTSET, kind: str = "log") -> None:
        super().__init__(level)
        self.kind = kind

    def emit(self, record: logging.LogRecord) -> None:
        if not _config.recording:
            return
        from . import event  # the package imports this module first

        try:
            data: Dict[str, Any] = {
                "kind": self.kind,
                "logger": record.name,
                "level": record.levelname,
                "message": record.getMessage(),
            }
            formatter = self.formatter or _FORMATTER
            if record.exc_info:
                data["exception"] = formatter.formatException(record.exc_info)
            elif record.exc_text:
                data["exception"] = record.exc_text
            event(data)
        except Exception:
            self.handleError(record)
