"""What the package does with the stored sensor configuration: the members
`enable` (recording on or off) and `imports` (the import recorder). The
library only stores the configuration; acting on it is the host's layer."""

from __future__ import annotations

import json
import logging
import os
from typing import Any, Callable, NamedTuple, Optional, Set, Tuple

from . import _imports

FILE_NAME = "kelvane-oss.json"
DEFAULT = {"enable": True, "imports": {"enable": True, "fileslist": True}, "mcp": True}
_warned: Set[Tuple[str, str]] = set()

# Read by event() and SpoolHandler.emit on every call. On until init() reads
# a configuration that switches it off; the configuration is fixed for the
# process, so it never comes back on.
recording = True


class Settings(NamedTuple):
    enable: bool
    imports: bool
    fileslist: bool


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


def after_init(config: Any, record: Callable[[bytes], None], instrument: bool) -> None:
    """Acts on the configuration the library stored: switches recording off,
    or installs the recorders it asks for (unless `instrument` is false)."""
    global recording
    settings = settings_of(config)
    if not settings.enable:
        recording = False
        _imports.uninstall()
        return
    if instrument and settings.imports:
        _imports.install(record, settings.fileslist)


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
        value = json.loads(raw.decode("utf-8"))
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
    logging.getLogger("sorvel").warning("configuration %s %s", path, fault)
