"""What the package does with the stored sensor configuration: the members
`enable` (recording on or off) and `imports` (the import recorder). The
library only stores the configuration; acting on it is the host's layer."""

from __future__ import annotations

from typing import Any, Callable, NamedTuple

from . import _imports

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
