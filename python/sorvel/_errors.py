"""Exceptions for the library's failure statuses. Each carries the status and
the library's message exactly as it was left in the result slot; those that
report a system error are also the OSError subclass Python itself raises for
that errno, with `errno`, `strerror` and `filename` set."""

from __future__ import annotations

import _thread

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Dict, Optional, Tuple, Type

OK = 0
NOT_INITIALIZED = 1
INVALID_ARGS = 2
IO_ERROR = 4

# "I/O error: Permission denied (os error 13)", and the same after
# "Invalid arguments: " when the event's text could not be written.
# Read without regular expressions: they are slow to import, and an error
# must be made even where nothing can be imported any more (a process that
# dropped its privileges or changed its root after loading the package).
_OS_ERROR_PREFIXES = ("I/O error: ", "Invalid arguments: ")
_OS_ERROR_NUMBER = " (os error "


def _system_error(message: str) -> Tuple[Optional[int], Optional[str]]:
    for prefix in _OS_ERROR_PREFIXES:
        if message.startswith(prefix) and message.endswith(")"):
            rest = message[len(prefix) : -1]
            at = rest.rfind(_OS_ERROR_NUMBER)
            digits = rest[at + len(_OS_ERROR_NUMBER) :]
            if at >= 0 and digits.isdecimal():
                return int(digits), rest[:at]
    return None, None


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

    def __reduce__(self) -> Tuple[Any, ...]:
        # A pickle names the public class; reading it back picks the OSError
        # subclass for the errno again.
        public = getattr(type(self), "_public", type(self))
        return (public, (self.message, self.status) + self._more_args())

    def _more_args(self) -> Tuple[Any, ...]:
        return ()


class NotInitialized(SorvelError, RuntimeError):
    """Status 1: the configuration was asked for before init()."""

    __module__ = "sorvel"

    def __init__(self, message: str, status: int = NOT_INITIALIZED) -> None:
        super().__init__(message, status)


class _SystemError(SorvelError):
    """A failure that may carry the system's error number in its message:
    then the instance is also of the OSError subclass Python raises for that
    errno, as OSError(errno, text) itself is."""

    errno: Optional[int]
    strerror: Optional[str]
    filename: Optional[str]

    def __new__(cls, message: str, status: int = 0, filename: Optional[str] = None) -> Any:
        errno, _ = _system_error(message)
        actual = cls if errno is None else _with_os_class(cls, errno)
        # The built-in whose instance layout the class has must make it.
        maker = OSError if issubclass(actual, OSError) else Exception
        return maker.__new__(actual, message, status)

    def __init__(self, message: str, status: int, filename: Optional[str] = None) -> None:
        SorvelError.__init__(self, message, status)
        self.args = (message,)
        # An OSError's constructor took (message, status) for (errno,
        # strerror): put the real ones in their place.
        self.errno, self.strerror = _system_error(message)
        self.filename = filename

    def _more_args(self) -> Tuple[Any, ...]:
        return (self.filename,)


class InvalidEvent(_SystemError, ValueError):
    """Status 2: the event is not one JSON document, or writing its JSON text
    failed. In the second case the exception is also an OSError with the
    system's `errno`, so `except OSError` sees a full disk too."""

    __module__ = "sorvel"

    def __init__(self, message: str, status: int = INVALID_ARGS, filename: Optional[str] = None) -> None:
        super().__init__(message, status, filename)


class SpoolError(_SystemError, OSError):
    """Status 4: the spool directory or file could not be made or opened, or
    the record's line feed not written. It is also the OSError subclass that
    Python raises for its errno (PermissionError, FileNotFoundError, ...);
    `strerror` is the system's text and `filename` the spool directory."""

    __module__ = "sorvel"

    def __init__(self, message: str, status: int = IO_ERROR, filename: Optional[str] = None) -> None:
        super().__init__(message, status, filename)


_combined: Dict[Tuple[type, type], type] = {}
_combined_lock = _thread.allocate_lock()


def _with_os_class(base: type, errno: int) -> type:
    """`base` joined with the OSError subclass Python raises for `errno`."""
    os_class = type(OSError(errno, ""))
    if issubclass(base, os_class):
        return base
    with _combined_lock:
        cls = _combined.get((base, os_class))
        if cls is None:
            namespace = {"__module__": "sorvel", "__qualname__": base.__qualname__, "_public": base}
            cls = type(base.__name__, (base, os_class), namespace)
            _combined[(base, os_class)] = cls
    return cls


_BY_STATUS: Dict[int, Type[SorvelError]] = {
    NOT_INITIALIZED: NotInitialized,
    INVALID_ARGS: InvalidEvent,
    IO_ERROR: SpoolError,
}


def error_for(status: int, message: Optional[str], filename: Optional[str] = None) -> SorvelError:
    """The exception for a failure status and the slot's message; `filename`
    is the spool directory, kept by the errors the system reported."""
    text = message if message is not None else "status %d without a message" % status
    cls = _BY_STATUS.get(status)
    if cls is None:
        return SorvelError(text, status)
    if issubclass(cls, _SystemError):
        return cls(text, status, filename)
    return cls(text, status)
