"""The package's public type names, loaded on first use: typing is slow to
import and init() and event() need none of it."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Callable, ClassVar, Dict, Mapping, Optional, Protocol, Sequence, TypedDict, Union

if TYPE_CHECKING:
    # For the type checker only: importing these modules is left to the
    # encoder, on first need.
    import datetime
    import enum
    import uuid

    class _Dataclass(Protocol):
        """An instance of a dataclass (what dataclasses.fields takes)."""

        __dataclass_fields__: ClassVar[Dict[str, Any]]

    # What the encoder writes without a `default`: JSON's kinds and the types it
    # converts. Sequences and mappings are read-only here so that list[int] and
    # dict[str, int] are values too.
    Value = Union[
        None,
        bool,
        int,
        float,
        str,
        Sequence["Value"],
        Mapping[Any, "Value"],
        datetime.date,
        datetime.time,
        uuid.UUID,
        enum.Enum,
        _Dataclass,
    ]
    # An event: its JSON text (bytes-like, or str as UTF-8), or a value.
    EventData = Union[bytes, bytearray, memoryview, Value]
else:
    Value = Any
    EventData = Any
Default = Callable[[Any], Any]
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class RuntimeInfo(TypedDict):
    """What runtime_info() returns: fixed for the process."""

    component_id: str
    principal: Optional[str]


RuntimeInfo.__module__ = "sorvel"
