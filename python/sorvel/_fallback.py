"""The event text of a Python value through json.dumps, for when the native
encoder cannot be imported: the same types, conversions and refusals, so the
spool gets the same lines (only the messages name no place)."""

from __future__ import annotations

import json
from collections.abc import Mapping
from typing import Any, Callable, Optional

from ._errors import InvalidEvent
from ._library import MAX_NESTING


def _converter(default: Optional[Callable[[Any], Any]]) -> Callable[[Any], Any]:
    import dataclasses
    import datetime
    import enum
    import uuid

    def convert(o: Any) -> Any:
        if isinstance(o, enum.Enum):
            return o.value
        if isinstance(o, (datetime.datetime, datetime.date, datetime.time)):
            return o.isoformat()
        if isinstance(o, uuid.UUID):
            return str(o)
        if dataclasses.is_dataclass(o) and not isinstance(o, type):
            return {f.name: getattr(o, f.name) for f in dataclasses.fields(o)}
        if isinstance(o, Mapping):
            return dict(o.items())
        if default is not None:
            return default(o)
        raise TypeError("Object of type %s is not JSON serializable" % type(o).__name__)

    return convert


def encode_with_json(value: Any, default: Optional[Callable[[Any], Any]]) -> bytes:
    """The UTF-8 event text of `value`; InvalidEvent for NaN, infinities,
    lone surrogates and circular references, TypeError for other types."""
    try:
        text = json.dumps(
            value,
            separators=(",", ":"),
            ensure_ascii=False,
            allow_nan=False,
            default=_converter(default),
        )
        return text.encode("utf-8")
    except UnicodeEncodeError as e:
        raise InvalidEvent("string holds a lone surrogate: %s" % e) from None
    except RecursionError:
        raise InvalidEvent("nesting deeper than %d arrays and objects" % MAX_NESTING) from None
    except ValueError as e:
        # json's own refusals (NaN and infinities, cycles); others, such as
        # an int too long for str(), stay what they are.
        if str(e).startswith(("Out of range float", "Circular reference")):
            raise InvalidEvent(str(e)) from None
        raise
