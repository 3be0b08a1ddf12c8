"""Exceptions for the library's failure statuses. Each carries the status and
the library's message exactly as it was left in the result slot."""

from __future__ import annotations

import re
from typing import Optional

OK = 0
NOT_INITIALIZED = 1
INVALID_ARGS = 2
IO_ERROR = 4

_OS_ERROR = re.compile(r"\(os error (\d+)\)$")


def _errno_of(message: str) -> Optional[int]:
    m = _OS_ERROR.search(message)
    return int(m.group(1)) if m else None


class SorvelError(Exception):
    """A sorvel_ call returned a failure status."""

    __module__ = "sorvel"

    status: int
    message: str

    def __init__(self, message: str, status: int) -> None:
        super().__init__(message)
        self.status = status
        self.message = message

    def __str__(self) -> str:
        return self.message


class NotInitialized(SorvelError, RuntimeError):
    """Status 1: the configuration was asked for before init()."""

    __module__ = "sorvel"


class InvalidEvent(SorvelError, ValueError):
    """Status 2: the event is not one JSON document, or writing its JSON text
    failed (then `errno` is the system's error number)."""

    __module__ = "sorvel"

    errno: Optional[int]

    def __init__(self, message: str, status: int = INVALID_ARGS) -> None:
        super().__init__(message, status)
        self.errno = _errno_of(message)


class SpoolError(SorvelError, OSError):
    """Status 4: the spool directory or file could not be made or opened, or
    the record's line feed not written; `errno` is the system's number."""

    __module__ = "sorvel"

    def __init__(self, message: str, status: int = IO_ERROR) -> None:
        # OSError keeps errno and strerror; its own text would add "[Errno N]".
        OSError.__init__(self, _errno_of(message), message)
        self.status = status
        self.message = message

    def __str__(self) -> str:
        return self.message

    def __reduce__(self):  # type: ignore[no-untyped-def]
        return (type(self), (self.message, self.status))


_BY_STATUS = {NOT_INITIALIZED: NotInitialized, INVALID_ARGS: InvalidEvent, IO_ERROR: SpoolError}


def error_for(status: int, message: Optional[str]) -> SorvelError:
    """The exception for a failure status and the slot's message."""
    text = message if message is not None else "status %d without a message" % status
    cls = _BY_STATUS.get(status)
    if cls is None:
        return SorvelError(text, status)
    return cls(text, status)
