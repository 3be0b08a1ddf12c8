"""sorvel for Python hosts: record events into the spool, read the sensor's
identity and configuration.

    import sorvel
    sorvel.init()
    sorvel.event({"kind": "import", "module": "numpy"})

Every call goes to the native library (found through SORVEL_LIB, the file
shipped in this package, or the system's library path) with the GIL released,
so other threads run meanwhile. Values other than JSON text are written by the
package's native encoder (`json.dumps` when it cannot be imported). Failures
raise `InvalidEvent`, `SpoolError` or `NotInitialized` with the library's own
message.
"""

from __future__ import annotations

import ctypes
import os

from . import _config
from ._config import enabled, uninstrument
from ._declarations import CDEF
from ._errors import (
    INVALID_ARGS,
    IO_ERROR,
    NOT_INITIALIZED,
    OK,
    InvalidEvent,
    NotInitialized,
    SorvelError,
    SpoolError,
    error_for,
)
from ._library import ENV_VAR, LIBRARY_NAME, VERSION, LibraryNotFound, library_path, load_library

# Programs load the package into every process, often at start-up: typing,
# pathlib, json and logging (the handler) load on first use, not here.
TYPE_CHECKING = False
if TYPE_CHECKING:
    import pathlib
    from typing import Any, Callable, Optional, Union, overload

    from ._handler import SpoolHandler
    from ._types import Default, EventData, PathLike, RuntimeInfo, Value
else:
    _LAZY = {
        "SpoolHandler": "_handler",
        "RuntimeInfo": "_types",
        "Value": "_types",
        "EventData": "_types",
        "Default": "_types",
        "PathLike": "_types",
    }

    def __getattr__(name):
        where = _LAZY.get(name)
        if where is None:
            raise AttributeError("module %r has no attribute %r" % (__name__, name))
        value = getattr(__import__(where, globals(), None, [name], 1), name)
        globals()[name] = value
        return value

    def __dir__():
        return sorted(set(globals()) | set(_LAZY))


__all__ = [
    "CDEF",
    "ENV_VAR",
    "INVALID_ARGS",
    "IO_ERROR",
    "LIBRARY_NAME",
    "NOT_INITIALIZED",
    "OK",
    "EventData",
    "Value",
    "InvalidEvent",
    "LibraryNotFound",
    "NotInitialized",
    "RuntimeInfo",
    "SorvelError",
    "SpoolError",
    "SpoolHandler",
    "enabled",
    "encode",
    "event",
    "init",
    "library_path",
    "load_library",
    "runtime_info",
    "sensor_config",
    "sensor_id",
    "set_default",
    "spool_dir",
    "uninstrument",
]

__version__ = VERSION

try:
    from . import _encoder
except ImportError:  # not built for this Python: json.dumps writes the same lines
    _encoder = None  # type: ignore[assignment]
else:
    # encode() refuses values with InvalidEvent before any library is loaded.
    _encoder.init(None, InvalidEvent)


if _encoder is None:
    # Then every value is written through json: loaded now, as before.
    from ._fallback import encode_with_json
else:

    def encode_with_json(value: Any, default: Optional[Default]) -> bytes:
        from ._fallback import encode_with_json

        return encode_with_json(value, default)


def _lib() -> ctypes.CDLL:
    return load_library()


def _message() -> Optional[str]:
    out = ctypes.c_char_p()
    _lib().sorvel_last_error_msg(ctypes.byref(out))
    return None if out.value is None else out.value.decode("utf-8", "surrogateescape")


def _slot_json(getter: str) -> Any:
    out = ctypes.c_char_p()
    getattr(_lib(), getter)(ctypes.byref(out))
    if out.value is None:
        raise SorvelError("%s lent no text" % getter, OK)
    return _config.parse(out.value.decode("utf-8"))


def _first_call(data: bytes, length: int, status: None) -> int:
    # Loads the library on the first event, then binds the C function itself
    # so that later events pay for nothing but the call.
    global _sorvel_event
    _sorvel_event = _lib().sorvel_event
    rc: int = _sorvel_event(data, length, status)
    return rc


_sorvel_event = _first_call


def _json_event(value: Any, default: Optional[Default]) -> int:
    text = encode_with_json(value, default)
    return int(_sorvel_event(text, len(text), None))


def _first_value(value: Any, default: Optional[Default]) -> int:
    # Hands the encoder the C function the package looked up (so SORVEL_LIB
    # holds for it too), then binds it for later events.
    global _record_value
    if _encoder is None:
        _record_value = _json_event
    else:
        _encoder.init(ctypes.cast(_lib().sorvel_event, ctypes.c_void_p).value, InvalidEvent)
        _record_value = _encoder.event
    return _record_value(value, default)


_record_value: Callable[[Any, Optional[Default]], int] = _first_value
_default: Optional[Default] = None


def set_default(fn: Optional[Default]) -> Optional[Default]:
    """Sets the function that turns a value of a type events cannot hold
    into one they can, for every event() without its own `default`; None
    removes it. Returns the one set before."""
    global _default
    previous, _default = _default, fn
    return previous


if TYPE_CHECKING:

    @overload
    def encode(value: Value, *, default: None = None) -> bytes: ...
    @overload
    def encode(value: Any, *, default: Default) -> bytes: ...


def encode(value: Any, *, default: Optional[Default] = None) -> bytes:
    """The JSON text (UTF-8) that event(value) hands the library for a value
    that is not JSON text itself: the same encoder, the same conversions
    (`default`, else the one set_default set) and the same refusals. Useful
    to see, or test, what an event will record; the library adds only the
    envelope and the time."""
    fn = _default if default is None else default
    if _encoder is None:
        return encode_with_json(value, fn)
    return _encoder.encode(value, fn)


if TYPE_CHECKING:

    @overload
    def event(data: EventData, *, default: None = None) -> None: ...
    @overload
    def event(data: Any, *, default: Default) -> None: ...


def event(data: Any, *, default: Optional[Default] = None) -> None:
    """Records one event: JSON text as bytes or str (UTF-8), or any other
    value (dict, list, ...), written as JSON by the native encoder; `default`
    converts what it cannot (see set_default). Raises InvalidEvent (status 2)
    or SpoolError (status 4) with the library's message, TypeError for a
    value of an unsupported type. Does nothing when the stored configuration
    switched recording off (see enabled())."""
    if not _config.recording:
        return
    if type(data) is not dict and isinstance(data, (bytes, str, bytearray, memoryview)):
        if isinstance(data, str):
            try:
                raw = data.encode("utf-8")
            except UnicodeEncodeError as e:
                raise InvalidEvent(_surrogate_in_text(data, e.start)) from None
        else:
            raw = bytes(data)
        # The status pointer may be null: the return value says the same.
        rc = _sorvel_event(raw, len(raw), None)
        if rc:
            raise _text_error(rc, isinstance(data, str))
        return
    rc = _record_value(data, _default if default is None else default)
    if rc:
        raise error_for(rc, _message(), _spool_text())


# Said after the library's message when a str is not JSON text: the mistake
# is usually passing a plain string as the event.
_STR_HINT = " (a str is taken as the event's JSON text; event() writes other values, such as a dict, as JSON itself)"


def _text_error(rc: int, is_str: bool) -> SorvelError:
    error = error_for(rc, _message(), _spool_text())
    if is_str and isinstance(error, InvalidEvent) and error.errno is None:
        return InvalidEvent(error.message + _STR_HINT, rc)
    return error


def _surrogate_in_text(text: str, at: int) -> str:
    return "string holds a lone surrogate (U+%04X, character %d): a str event is JSON text, which is Unicode text" % (
        ord(text[at]),
        at,
    )


def init(
    config_dir: Optional[PathLike] = None, *, init_text: Union[str, bytes, None] = None, instrument: bool = True
) -> None:
    """Initialises the sensor: stores the configuration read from
    `config_dir`/kelvane-oss.json (the built-in default when it is absent or
    unusable), creates and trims the spool and appends a startup record.
    `init_text` passes a raw initialisation text instead. Only the first
    call in a process stores a configuration.

    Then the package acts on the stored configuration: "enable": false
    switches recording off; "imports": {"enable": true} installs the import
    recorder, unless `instrument` is false (uninstrument() removes it)."""
    if config_dir is not None and init_text is not None:
        raise TypeError("pass config_dir or init_text, not both")
    if init_text is None:
        text = "{}" if config_dir is None else '{"config_dir":%s}' % _config.quote(os.fsdecode(config_dir))
        raw = text.encode("utf-8", "surrogateescape")
    else:
        raw = init_text.encode("utf-8") if isinstance(init_text, str) else bytes(init_text)
    if b"\0" in raw:
        # The library reads a NUL-terminated text: a NUL would cut it short.
        raise ValueError("the initialisation text contains a NUL byte")
    _lib().sorvel_init(0, raw)
    stored = sensor_config()
    if config_dir is not None:
        _config.check_file(os.fsdecode(config_dir), stored)
    _config.after_init(stored, event, instrument, _lib().sorvel_event)


def runtime_info() -> RuntimeInfo:
    """{"component_id": ..., "principal": ...}, fixed for the process."""
    _lib().sorvel_get_runtime_info()
    info: RuntimeInfo = _slot_json("sorvel_last_runtime_info")
    return info


def sensor_config() -> Any:
    """The stored configuration (usually a dict: it is whatever JSON value the
    configuration file holds). Raises NotInitialized before init()."""
    rc = _lib().sorvel_get_sensor_config()
    if rc:
        raise error_for(rc, _message())
    return _slot_json("sorvel_last_sensor_config")


def sensor_id() -> int:
    out = ctypes.c_uint64(0)
    _lib().sorvel_get_sensor_id(ctypes.byref(out))
    return int(out.value)


def spool_dir() -> pathlib.Path:
    """Where this process's events go: $HOME/.kelvane/event-spool, or
    /tmp/.kelvane/event-spool when HOME is unset or not UTF-8. HOME is read
    on every event, so this is the answer for now."""
    import pathlib

    return pathlib.Path(_spool_text())


def _spool_text() -> str:
    # What error messages name, made without importing anything: an event
    # can fail after the process lost the right to read the standard library.
    home = os.environb.get(b"HOME")
    try:
        base = None if home is None else home.decode("utf-8")
    except UnicodeDecodeError:
        base = None
    if base is None:
        base = "/tmp"
    return base + "/.kelvane/event-spool"
