"""Generated values through the package: whatever json.dumps accepts,
recorded as a mapping, reads back from the spool as the same value under the
reader's number rules (the reference model in json_model says what those
give, byte for byte)."""

from __future__ import annotations

import json
import os
import threading

import json_model
import pytest
import sorvel
import sorvel_host as h
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

# Lone surrogates are refused by the reader whatever json.dumps makes of them.
TEXT = st.text(st.characters(blacklist_categories=("Cs",)), max_size=12)
SCALARS = (
    st.none()
    | st.booleans()
    | st.integers()  # beyond the 64-bit ranges too: those become doubles
    | st.integers(min_value=-(2**63) - 2, max_value=2**64 + 1)
    | st.floats(allow_nan=False, allow_infinity=False)
    | TEXT
)
VALUES = st.recursive(
    SCALARS,
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(TEXT, inner, max_size=4),
    max_leaves=20,
)
MAPPINGS = st.dictionaries(TEXT, VALUES, max_size=5)


@pytest.fixture(scope="module")
def spool(tmp_path_factory):
    home = str(tmp_path_factory.mktemp("home"))
    old = os.environ.get("HOME")
    os.environ["HOME"] = home
    yield h.spool_dir(home)
    if old is None:
        del os.environ["HOME"]
    else:
        os.environ["HOME"] = old


def recorded(spool, value):
    """The event text of the one line `value` became; the file goes again so
    that the thread never rolls."""
    path = os.path.join(spool, h.own_file_name())
    sorvel.event(value)
    data = h.read_bytes(path)
    os.unlink(path)
    assert data.count(b"\n") == 1 and data.startswith(b'{"event":'), data[:200]
    return data[len(b'{"event":') : data.rindex(b',"ts":"')]


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(value=MAPPINGS)
def test_mapping_reads_back_as_the_reader_reads_its_text(spool, value):
    assert threading.current_thread() is threading.main_thread()
    line = recorded(spool, value)  # binds the encoder on the first call
    text = with_kept_floats(value) if encoder_in_use() else json.dumps(value, allow_nan=False).encode("utf-8")
    assert line == json_model.write(json_model.parse(text))


def encoder_in_use():
    try:
        from sorvel import _encoder
    except ImportError:
        return False
    return sorvel._record_value is _encoder.event


def with_kept_floats(value):
    """json.dumps's text of value with each float as the encoder's text for
    it, which the reader may take as the float itself rather than as its
    repr's neighbour."""
    floats = []

    def marked(v):
        if isinstance(v, float):
            floats.append(v)
            return "\x00kept%d\x00" % (len(floats) - 1)
        if isinstance(v, dict):
            return {k: marked(x) for k, x in v.items()}
        if isinstance(v, list):
            return [marked(x) for x in v]
        return v

    text = json.dumps(marked(value), allow_nan=False)
    for i, f in enumerate(floats):
        text = text.replace('"\\u0000kept%d\\u0000"' % i, json_model.kept_double_text(f), 1)
    return text.encode("utf-8")
