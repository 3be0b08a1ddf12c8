"""What the package does with the stored sensor configuration: the members
`enable` (recording on or off) and `imports` (the import recorder). The
library only stores the configuration; acting on it is the host's layer."""

from __future__ import annotations

import os

from . import _imports

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable, Optional, Set, Tuple

    from ._imports import RawEvent

FILE_NAME = "kelvane-oss.json"
DEFAULT = {"enable": True, "imports": {"enable": True, "fileslist": True}, "mcp": True}
_warned: Set[Tuple[str, str]] = set()

# Read by event() and SpoolHandler.emit on every call. On until init() reads
# a configuration that switches it off; the configuration is fixed for the
# process, so it never comes back on.
recording = True


class Settings:
    __slots__ = ("enable", "imports", "fileslist")

    def __init__(self, enable: bool, imports: bool, fileslist: bool) -> None:
        self.enable, self.imports, self.fileslist = enable, imports, fileslist


class _Context:
    # What json's C scanner reads from its decoder: json.loads' defaults.
    strict = True
    object_hook = None
    object_pairs_hook = None
    parse_float = float
    parse_int = int
    parse_constant = {"-Infinity": float("-inf"), "Infinity": float("inf"), "NaN": float("nan")}.__getitem__


def parse(text: str) -> Any:
    """json.loads(text) without importing json (and the regular expressions
    json's module compiles) when the C scanner json itself uses is at hand:
    the configuration is read on every init(). Errors, and Pythons without
    the scanner, go to json.loads, which raises its own exception."""
    try:
        from _json import make_scanner

        start = len(text) - len(text.lstrip(" \t\n\r"))
        scan: Any = make_scanner(_Context())  # type: ignore[arg-type]  # it reads only these members
        value, end = scan(text, start)
        if not text[end:].strip(" \t\n\r"):
            return value
    except Exception:
        pass
    import json

    return json.loads(text)


def quote(text: str) -> str:
    """`text` as a JSON string, as json.dumps writes it (ASCII only)."""
    try:
        from _json import encode_basestring_ascii
    except ImportError:
        from json.encoder import py_encode_basestring_ascii as encode_basestring_ascii
    return str(encode_basestring_ascii(text))


def settings_of(config: Any) -> Settings:
    """The members the package acts on. Only the JSON value false switches
    recording off, and only true switches the import recorder and its file
    names on: an absent member or one of another type keeps the default of
    its kind (recording on, no import recorder)."""
    if not isinstance(config, dict):
        return Settings(True, False, False)
    imports = config.get("imports")
    if not isinstance(imports, dict):
        imports = {}
    return Settings(
        config.get("enable") is not False,
        imports.get("enable") is True,
        imports.get("fileslist") is True,
    )


def after_init(config: Any, record: Callable[[bytes], None], instrument: bool, raw: Optional[RawEvent] = None) -> None:
    """Acts on the configuration the library stored: switches recording off,
    or installs the recorders it asks for (unless `instrument` is false).
    `raw`, the library's event function, writes the import recorder's
    records without a Python frame of the package."""
    global recording
    settings = settings_of(config)
    if not settings.enable:
        recording = False
        _imports.uninstall()
        return
    if instrument and settings.imports:
        _imports.install(record, settings.fileslist, raw)


def enabled() -> bool:
    """Whether the package records events: true until init() has stored a
    configuration whose member "enable" is false."""
    return recording


def uninstrument() -> None:
    """Turns off every recorder init() installed (today the import recorder);
    events the host records itself are not affected. init() installs them
    again."""
    _imports.uninstall()


def _fault(path: str, stored: Any) -> Optional[str]:
    """What makes the configuration file at `path` unusable, or None when it
    is absent or fine."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        return None
    except OSError as e:
        return "cannot be read (%s), so the built-in default configuration is used" % (e.strerror or e)
    if raw.startswith(b"\xef\xbb\xbf"):
        return "begins with a UTF-8 byte-order mark, which JSON text may not, so the built-in default is used"
    try:
        value = parse(raw.decode("utf-8"))
    except UnicodeDecodeError as e:
        return "is not UTF-8 text (byte %d), so the built-in default configuration is used" % e.start
    except ValueError as e:
        return "is not JSON (%s), so the built-in default configuration is used" % e
    if stored == DEFAULT and value != DEFAULT:
        return "is not JSON the library reads, so the built-in default configuration is used"
    if not isinstance(value, dict):
        return "holds a JSON %s, not an object: recording stays on and no import recorder runs" % _kind(value)
    faults = []
    if "enable" in value and not isinstance(value["enable"], bool):
        faults.append('"enable" is %s, not true or false (recording stays on)' % _kind(value["enable"]))
    imports = value.get("imports")
    if "imports" in value and not isinstance(imports, dict):
        faults.append('"imports" is %s, not an object (no import recorder)' % _kind(imports))
    elif isinstance(imports, dict):
        for name, effect in (("enable", "no import recorder"), ("fileslist", "no file names")):
            if name in imports and not isinstance(imports[name], bool):
                faults.append('"imports.%s" is %s, not true or false (%s)' % (name, _kind(imports[name]), effect))
    return "; ".join(faults) or None


def _kind(value: Any) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, list):
        return "an array"
    return "an object"


def check_file(config_dir: str, stored: Any) -> None:
    """Says once, through the "sorvel" logger, what makes the configuration
    file in `config_dir` unusable; the configuration the library stored
    stays as it is."""
    path = os.path.join(config_dir, FILE_NAME)
    try:
        fault = _fault(path, stored)
    except Exception:
        return  # checking it must never fail init()
    if fault is None or (path, fault) in _warned:
        return
    _warned.add((path, fault))
    import logging

    logging.getLogger("sorvel").warning("configuration %s %s", path, fault)
