"""Python values as events: the native encoder's lines are the lines the same
value's json.dumps text gives, its refusals name the place, the json.dumps
fallback writes the same lines, and nothing leaks."""

from __future__ import annotations

import collections
import ctypes
import dataclasses
import datetime
import decimal
import enum
import gc
import json
import math
import os
import re
import sys
import threading
import tracemalloc
import uuid

# typing's generics, not the built-in ones: Python 3.8, which the wheels'
# tests run too, subscripts only these at run time.
from typing import Any, Dict, Iterator, List, Mapping, Tuple

import pytest
import sorvel
import sorvel_host as h
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from sorvel._library import MAX_NESTING

try:
    from sorvel import _encoder
except ImportError:
    _encoder = None  # type: ignore[assignment]

needs_encoder = pytest.mark.skipif(_encoder is None, reason="sorvel._encoder is not built")

ENVELOPE = re.compile(rb'\{"event":(.*),"ts":"[^"]*"\}\n')


@pytest.fixture(scope="module", autouse=True)
def home(tmp_path_factory: pytest.TempPathFactory) -> Iterator[str]:
    with pytest.MonkeyPatch.context() as mp:
        path = str(tmp_path_factory.mktemp("home"))
        mp.setenv("HOME", path)
        yield path


@pytest.fixture(params=["encoder", "json.dumps"])
def path(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> str:
    """Each test through the native encoder and through the fallback."""
    if request.param == "encoder":
        if _encoder is None:
            pytest.skip("sorvel._encoder is not built")
        sorvel.event({"warm": "up"})  # binds the encoder
        os.unlink(own_file())
        assert sorvel._record_value is _encoder.event
    else:
        monkeypatch.setattr(sorvel, "_record_value", sorvel._json_event)
    return str(request.param)


def own_file() -> str:
    return os.path.join(str(sorvel.spool_dir()), h.own_file_name())


def recorded(data: Any, **kw: Any) -> bytes:
    """The "event" member of the line that event(data) writes; the file is
    removed so that every call starts an empty one."""
    try:
        sorvel.event(data, **kw)
    finally:
        written = h.read_bytes(own_file()) if os.path.exists(own_file()) else b""
        if written:
            os.unlink(own_file())
    m = ENVELOPE.fullmatch(written)
    assert m, written
    return m.group(1)


def dumps(value: Any) -> str:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, allow_nan=False)


# ---- the same line as the value's json.dumps text -------------------------

EDGE_FLOATS = [
    0.0,
    -0.0,
    5e-324,
    -5e-324,
    2.2250738585072014e-308,
    1.7976931348623157e308,
    -1.7976931348623157e308,
    0.1,
    1 / 3,
    100.0,
    1e15,
    1e16,
    123456789012345680.0,
    9007199254740993.0,
    1e-5,
    1.5e-5,
    1e-6,
    1e22,
    1e23,
    6.45e185,
    2.0**63,
    2.0**64,
    4.35e-5,
]
EDGE_INTS = [0, -1, 2**53 + 1, 2**63 - 1, -(2**63), 2**63, 2**64 - 1, 2**64, -(2**63) - 1, 10**40, -(10**40)]

scalars = (
    st.none()
    | st.booleans()
    | st.integers()
    | st.sampled_from(EDGE_INTS)
    | st.integers(min_value=-(2**200), max_value=2**200)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.sampled_from(EDGE_FLOATS)
    | st.text(st.characters(blacklist_categories=("Cs",)))
    | st.sampled_from(["", '"\\/\b\f\n\r\t\x00\x1f\x7f', "é", "\u2028", "\U0001f600", "ａ"])
)
# Keys json.dumps converts, so that "1", 1, 1.0 and True can meet in one object.
keys = (
    st.text(st.characters(blacklist_categories=("Cs",)), max_size=6)
    | st.sampled_from(["1", "true", "null", "1.0", "a", "b", "é", "\U0001f600"])
    | st.integers(min_value=-3, max_value=3)
    | st.sampled_from([1.0, 0.5, 1e16, 1e-5, True, False, None])
)
values = st.recursive(
    scalars,
    lambda inner: (
        st.lists(inner, max_size=5) | st.lists(inner, max_size=3).map(tuple) | st.dictionaries(keys, inner, max_size=6)
    ),
    max_leaves=30,
)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(value=st.dictionaries(keys, values, max_size=8) | st.lists(values, max_size=6))
def test_line_is_the_line_of_the_json_dumps_text(path: str, value: Any) -> None:
    line = recorded(value)
    via_text = recorded(dumps(value).encode("utf-8"))
    if path == "json.dumps":
        assert line == via_text
        return
    # The one difference by design: a float whose repr the library reads as
    # a neighbouring double is kept exact by the encoder.
    ours, theirs = TOKEN.findall(line), TOKEN.findall(via_text)
    assert len(ours) == len(theirs), (line, via_text)
    floats = set(floats_in(value))
    for a, b in zip(ours, theirs):
        assert a == b or (NUMBER.fullmatch(a) and float(a) in floats), (line, via_text)


TOKEN = re.compile(rb'"(?:[^"\\]|\\.)*"|-?[0-9][0-9.eE+-]*|[^"0-9-]+')
NUMBER = re.compile(rb"-?[0-9][0-9.eE+-]*")


def floats_in(value: Any) -> Iterator[float]:
    if isinstance(value, float):
        yield value
    elif isinstance(value, dict):
        for v in value.values():
            yield from floats_in(v)
    elif isinstance(value, (list, tuple)):
        for v in value:
            yield from floats_in(v)


# ---- each type's form -----------------------------------------------------


class Colour(enum.Enum):
    RED = "red"
    DEEP = ("deep", 1.5)


class Level(enum.IntEnum):
    WARN = 30


class Kind(str, enum.Enum):
    IMPORT = "import"


class Nested(enum.Enum):
    OUTER = Colour.RED


@dataclasses.dataclass
class Point:
    y: float
    x: int
    tags: tuple[str, ...] = ()


@dataclasses.dataclass
class Line:
    start: Point
    end: Point
    colour: Colour


class Frozen(Mapping[Any, Any]):
    """A mapping that is not a dict."""

    def __init__(self, pairs: list[tuple[Any, Any]]) -> None:
        self._pairs = pairs

    def __getitem__(self, key: Any) -> Any:
        return dict(self._pairs)[key]

    def __iter__(self) -> Iterator[Any]:
        return iter(k for k, _ in self._pairs)

    def __len__(self) -> int:
        return len(self._pairs)


class Text(str):
    def __str__(self) -> str:
        return "not this"


class Count(int):
    def __repr__(self) -> str:
        return "not this"


class Ratio(float):
    def __repr__(self) -> str:
        return "not this"


class Items(List[Any]):
    pass


class Ordered(Dict[Any, Any]):
    pass


class Reversed(List[Any]):
    """A list whose iteration is not its storage."""

    def __iter__(self) -> Iterator[Any]:
        return reversed(list(super().__iter__()))


class Pair(Tuple[Any, ...]):
    def __iter__(self) -> Iterator[Any]:
        return iter(("iterated", len(self)))


class Claims(Dict[Any, Any]):
    """An empty dict whose items() claims members."""

    def items(self) -> Any:
        return [("claimed", 1)]


UTC = datetime.timezone.utc
ID = uuid.UUID("12345678-1234-5678-1234-567812345678")

FORMS = [
    # (value, the "event" member written)
    ({"b": 1, "a": 2}, b'{"a":2,"b":1}'),
    ({"é": 1, "z": 2, "\U0001f600": 3, "ａ": 4, "Z": 5}, '{"Z":5,"z":2,"é":1,"ａ":4,"\U0001f600":3}'.encode()),
    ({1: "int", "1": "str"}, b'{"1":"str"}'),
    ({"1": "str", 1: "int"}, b'{"1":"int"}'),
    (
        {True: 1, False: 2, None: 3, 1.5: 4, 10**20: 5},
        b'{"1.5":4,"100000000000000000000":5,"false":2,"null":3,"true":1}',
    ),
    ({1e16: 0, 1e-5: 1}, b'{"1e+16":0,"1e-05":1}'),
    (
        [1.0, 0.1, 100.0, 1e15, 1e16, 1e-5, 1e-6, -0.0, 5e-324, 1.7976931348623157e308],
        b"[1.0,0.1,100.0,1000000000000000.0,1e+16,0.00001,1e-6,-0.0,5e-324,1.7976931348623157e+308]",
    ),
    (['"\\/\b\f\n\r\t\x00\x1b\x7fé\u2028'], '["\\"\\\\/\\b\\f\\n\\r\\t\\u0000\\u001b\x7fé\u2028"]'.encode()),
    ([True, False, None, (), [], {}], b"[true,false,null,[],[],{}]"),
    ((1, (2, [3])), b"[1,[2,[3]]]"),
    # Objects with the same keys, one inside the other, and a repeated key.
    (
        [{"b": 1, "a": {"d": 2, "c": 3}}, {"b": 4, "a": {"d": 5, "c": 6}}, {"b": 7, "a": {"d": 8, "c": 9}}],
        b'[{"a":{"c":3,"d":2},"b":1},{"a":{"c":6,"d":5},"b":4},{"a":{"c":9,"d":8},"b":7}]',
    ),
    ([Frozen([("b", 1), ("a", 2), ("b", 3)])] * 2, b'[{"a":2,"b":3},{"a":2,"b":3}]'),
    ([Text("s"), Count(7), Ratio(0.5), Items([1]), Ordered(b=1, a=2)], b'["s",7,0.5,[1],{"a":2,"b":1}]'),
    # Subclasses as json.dumps takes them: iterated, and an empty dict is {}.
    ([Reversed([1, 2, 3]), Pair((7, 8, 9)), Claims()], b'[[3,2,1],["iterated",3],{}]'),
    ([Count(2**64 - 1), Count(-(2**63))], b"[18446744073709551615,-9223372036854775808]"),
    ([collections.OrderedDict([("b", 1), ("a", 2)]), collections.defaultdict(int, a=1)], b'[{"a":2,"b":1},{"a":1}]'),
    (Frozen([("b", 1), (2, "two"), ("a", Frozen([]))]), b'{"2":"two","a":{},"b":1}'),
    (Frozen([(1, "first"), ("1", "last")]), b'{"1":"last"}'),
    # Beyond json.dumps:
    (
        [datetime.datetime(2024, 5, 6, 7, 8, 9, 123456, tzinfo=UTC), datetime.datetime(2024, 5, 6, 7, 8, 9)],
        b'["2024-05-06T07:08:09.123456+00:00","2024-05-06T07:08:09"]',
    ),
    (
        [datetime.date(2024, 5, 6), datetime.time(7, 8, 9, 500), datetime.time(7, 8, tzinfo=UTC)],
        b'["2024-05-06","07:08:09.000500","07:08:00+00:00"]',
    ),
    ([ID], b'["12345678-1234-5678-1234-567812345678"]'),
    ([Colour.RED, Colour.DEEP, Level.WARN, Kind.IMPORT, Nested.OUTER], b'["red",["deep",1.5],30,"import","red"]'),
    ({Level.WARN: 1, Kind.IMPORT: 2}, b'{"30":1,"import":2}'),
    (
        Line(Point(2.5, 1, ("a",)), Point(0.0, -1), Colour.RED),
        b'{"colour":"red","end":{"tags":[],"x":-1,"y":0.0},"start":{"tags":["a"],"x":1,"y":2.5}}',
    ),
]
# Numbers the library's reader turns into other numbers: integers beyond 64
# bits become doubles, and a few digit strings read as a neighbouring double.
REREAD = [
    (
        [2**64 - 1, 2**64, -(2**63), -(2**63) - 1, 10**20],
        b"[18446744073709551615,1.8446744073709552e+19,-9223372036854775808,-9.223372036854776e+18,1e+20]",
    ),
]


@pytest.mark.parametrize(("value", "expected"), FORMS + REREAD)
def test_form_of_each_type(path: str, value: Any, expected: bytes) -> None:
    assert recorded(value) == expected


# ---- floats the library's conversion reads as a neighbour ------------------

# The library reads a number's text by its own conversion, which turns some
# reprs into the double next door: through json.dumps's text those are
# written as the neighbour; the encoder hands over a longer text that the
# conversion reads as the float itself. For a few floats no text reads back
# exactly, and the encoder writes their repr as json.dumps does.
MISREAD = [
    # (float, its line through json.dumps's text, through the encoder)
    (923.2618281890693, b"923.2618281890692", b"923.2618281890693"),
    (-923.2618281890693, b"-923.2618281890692", b"-923.2618281890693"),
    (4.6056713680830976e60, b"4.605671368083098e+60", b"4.6056713680830976e+60"),
    (8.965251896771715e-11, b"8.965251896771714e-11", b"8.965251896771715e-11"),
    (1.8005700618620007e56, b"1.8005700618620009e+56", b"1.8005700618620007e+56"),
    (30.152130124251574, b"30.152130124251578", b"30.152130124251578"),
    (7.2838266687612165, b"7.283826668761216", b"7.283826668761216"),
]


@pytest.mark.parametrize(("value", "via_text", "kept"), MISREAD)
def test_float_the_conversion_misreads(path: str, value: float, via_text: bytes, kept: bytes) -> None:
    assert recorded([value]) == b"[" + (kept if path == "encoder" else via_text) + b"]"


@pytest.fixture(scope="module")
def encoder_bound(home: str) -> None:
    if _encoder is None:
        pytest.skip("sorvel._encoder is not built")
    sorvel.event({"warm": "up"})  # binds the encoder
    os.unlink(own_file())
    assert sorvel._record_value is _encoder.event


@settings(max_examples=500, deadline=None)
@given(x=st.floats(allow_nan=False, allow_infinity=False) | st.sampled_from(EDGE_FLOATS + [m[0] for m in MISREAD]))
def test_float_read_back_from_the_line(encoder_bound: None, x: float) -> None:
    line = recorded({"x": x})
    got = json.loads(line)["x"]
    # Exact wherever the encoder found a text; otherwise the line is the
    # one json.dumps's text gives.
    if got != x or math.copysign(1, got) != math.copysign(1, x):
        assert line == recorded(dumps({"x": x}).encode())


@needs_encoder
@pytest.mark.parametrize(("value", "expected"), FORMS)
def test_encoder_text_is_the_writers(value: Any, expected: bytes) -> None:
    # Keys in order, no duplicates and the writer's own number forms: the
    # text the library copies through unchanged.
    assert _encoder.encode(value) == expected


# Strings are written a word at a time (eight Latin-1 bytes, four UCS-2
# units) with a path of their own for a word that is ASCII, one that is all
# below U+0800, and one holding something to escape, above ASCII or beyond;
# each piece below lands at every place in a word, before a tail of each
# length.
WORD_PIECES = ["é", "ÿ", "Ω", "\u07ff", "\u0800", "日", "\uffff", '"', "\\", "\x00", "\x1f", "\x7f", "\x80"]


@needs_encoder
@pytest.mark.parametrize("filler", ["a", "é", "Ω", "日", "\U0001f600"])
def test_strings_around_word_boundaries(filler: str) -> None:
    texts = [
        filler * before + piece + filler * after for piece in WORD_PIECES for before in range(9) for after in range(9)
    ]
    assert _encoder.encode(texts) == dumps(texts).encode()
    for before in range(9):
        text = filler * before + "\udcff" + filler * 3
        with pytest.raises(ValueError, match=r"lone surrogate \(U\+DCFF, character %d\)" % before):
            _encoder.encode([text])


@needs_encoder
@pytest.mark.parametrize(
    "parts", [("é",), ("Jörg ", '"Müller"', "\n"), ("日本語", "\t"), ("\U0001f600", "\x00", "\x7f")]
)
def test_strings_that_keep_their_utf8_form(parts: tuple[str, ...]) -> None:
    # Python keeps a string's UTF-8 form once something asked for it; the
    # encoder copies from that form when it is there.
    text = "".join(parts)  # a fresh string, without that form yet
    before = _encoder.encode([text])
    as_utf8 = ctypes.pythonapi.PyUnicode_AsUTF8
    as_utf8.restype, as_utf8.argtypes = ctypes.c_char_p, [ctypes.py_object]
    as_utf8(text)
    assert _encoder.encode([text]) == before == dumps([text]).encode()


def utf8_order(keys: List[str]) -> bytes:
    """The object of the keys (valued by position) as json.dumps writes it,
    members in UTF-8 byte order."""
    members = sorted(enumerate(keys), key=lambda p: p[1].encode("utf-8", "surrogatepass"))
    return dumps({k: i for i, k in members}).encode()


@needs_encoder
@pytest.mark.parametrize(
    "keys",
    [
        # Each kind of str, with and without its UTF-8 form made, beside
        # keys longer than the written keys kept and keys with escapes.
        ["b", "a", "é", "aé", "日本", "\U0001f600", "\uffff", "\u00ff", "a" * 60, 'q"\n', "Ελλάδα"],
        # More than the members kept in place, and more than the sort's
        # smallest radix run, with equal eight-byte prefixes.
        ["member_%03d" % (i * 37 % 100) for i in range(100)],
        ["shared_prefix_%d" % (i * 7919 % 1500) for i in range(1500)] + ["é%d" % i for i in range(5)],
    ],
)
def test_key_order_on_every_call(keys: List[str]) -> None:
    value = {k: i for i, k in enumerate(keys)}
    as_utf8 = ctypes.pythonapi.PyUnicode_AsUTF8
    as_utf8.restype, as_utf8.argtypes = ctypes.c_char_p, [ctypes.py_object]
    expected = utf8_order(keys)
    # Again after the first call, when the keys' texts and order are kept,
    # and with Python's UTF-8 form made in each key.
    assert _encoder.encode(value) == expected
    assert _encoder.encode(value) == expected
    for k in keys:
        as_utf8(k)
    assert _encoder.encode(value) == expected


@needs_encoder
def test_keys_made_again_at_a_freed_keys_address() -> None:
    # Written keys and member orders are kept by the str's identity: a key
    # freed, and another made where it was, must not take its text or place.
    for i in range(3000):
        a, b = "%05d" % i, "%05d" % (3001 - i)
        expected = ('{"%s":0,"%s":1}' % (a, b)) if a < b else ('{"%s":1,"%s":0}' % (b, a))
        assert _encoder.encode({a: 0, b: 1}) == expected.encode(), i


FIRST_KEY = "first key"
RELEASED: List[str] = []


class Released(str):
    """A key whose release encodes an object led by the same first key."""

    def __del__(self) -> None:
        RELEASED.append(str(self))
        _encoder.encode({FIRST_KEY: 0, "x": 1, "y": 2})


@needs_encoder
def test_key_released_while_its_kept_order_is_replaced() -> None:
    # Member orders are kept between calls, with references to their keys,
    # in a place chosen by the first key. An old key let go as a new order
    # takes that place may run code that encodes an object of the same
    # place, and so replaces the order, in the middle: each key must still
    # be let go exactly once.
    del RELEASED[:]
    for i in range(200):
        value = {FIRST_KEY: 0, Released("k%d" % i): 1, Released("j%d" % i): 2}
        assert _encoder.encode(value) == ('{"first key":0,"j%d":2,"k%d":1}' % (i, i)).encode()
        del value
    assert _encoder.encode({FIRST_KEY: 0, "p": 1, "q": 2}) == b'{"first key":0,"p":1,"q":2}'
    gc.collect()
    assert sorted(RELEASED) == sorted(["k%d" % i for i in range(200)] + ["j%d" % i for i in range(200)])


# ---- default= -------------------------------------------------------------


@pytest.fixture
def no_package_default() -> Iterator[None]:
    previous = sorvel.set_default(None)
    yield
    sorvel.set_default(previous)


def test_default_argument_and_package_setting(path: str, no_package_default: None) -> None:
    value = {"d": decimal.Decimal("1.5"), "s": {3, 1}}

    def as_text(o: Any) -> Any:
        return sorted(o) if isinstance(o, set) else str(o)

    assert recorded(value, default=as_text) == b'{"d":"1.5","s":[1,3]}'
    assert sorvel.set_default(lambda o: "package") is None
    assert recorded(value) == b'{"d":"package","s":"package"}'
    # The argument wins over the package's setting.
    assert recorded(value, default=as_text) == b'{"d":"1.5","s":[1,3]}'
    # The result is converted again when it needs it.
    assert recorded([object()], default=lambda o: Colour.RED if not isinstance(o, Colour) else o) == b'["red"]'


def test_default_errors_pass_through(path: str, no_package_default: None) -> None:
    def fails(o: Any) -> Any:
        raise LookupError("no form for %r" % (o,))

    with pytest.raises(LookupError, match="no form for 7j"):
        recorded({"a": [7j]}, default=fails)
    assert not os.path.exists(own_file())


# ---- refusals -------------------------------------------------------------

# The deepest value the reader takes.
deep: list[Any] = []
for _ in range(MAX_NESTING - 1):
    deep = [deep]
loop: list[Any] = [1]
loop.append({"again": loop})
looping_dict: dict[str, Any] = {}
looping_dict["self"] = looping_dict

REFUSALS = [
    # (value, exception, the native encoder's message, the fallback's message)
    (
        {"metrics": [1.0, 2.0, 3.0, float("nan")]},
        sorvel.InvalidEvent,
        r"^float nan at \$\.metrics\[3\]: JSON has no NaN or infinity$",
        "Out of range float",
    ),
    ({"a": {"b c": float("inf")}}, sorvel.InvalidEvent, r"^float inf at \$\.a\['b c'\]:", "Out of range float"),
    ([-math.inf], sorvel.InvalidEvent, r"^float -inf at \$\[0\]:", "Out of range float"),
    ({float("nan"): 1}, sorvel.InvalidEvent, r"^float key nan at \$:", "Out of range float"),
    (
        {"files": ["ok", "bad\udcff"]},
        sorvel.InvalidEvent,
        r"^string holds a lone surrogate \(U\+DCFF, character 3\) at \$\.files\[1\]$",
        "lone surrogate",
    ),
    (
        {"a": {"\ud800x": 1}},
        sorvel.InvalidEvent,
        r"^key holds a lone surrogate \(U\+D800, character 0\) at \$\.a\['\\ud800x'\]$",
        "lone surrogate",
    ),
    (["\ud83d\ude00"], sorvel.InvalidEvent, r"lone surrogate \(U\+D83D", "lone surrogate"),
    (
        {"x": deep},
        sorvel.InvalidEvent,
        r"^nesting deeper than %d arrays and objects at \$\.x(\[0\]){%d}$" % (MAX_NESTING, MAX_NESTING - 1),
        "recursion limit exceeded",
    ),
    (
        loop,
        sorvel.InvalidEvent,
        r"^circular reference at \$\[1\]\.again: the value contains itself$",
        "Circular reference",
    ),
    (looping_dict, sorvel.InvalidEvent, r"^circular reference at \$\.self:", "Circular reference"),
    ({"when": {1, 2}}, TypeError, r"^Object of type set is not JSON serializable at \$\.when$", "set"),
    ({"a": [b"raw"]}, TypeError, r"^Object of type bytes is not JSON serializable at \$\.a\[0\]$", "bytes"),
    ({(1, 2): "tuple key"}, TypeError, r"^keys must be str, int, float, bool or None, not tuple at \$$", "tuple"),
    ({"k": Point}, TypeError, r"type is not JSON serializable at \$\.k$", "type"),
    # A member overwritten by an equal key is still checked.
    ({1: object(), "1": 0}, TypeError, r"^Object of type object is not JSON serializable at \$\['1'\]$", "object"),
    ({"1": [float("nan")], 1: 0}, sorvel.InvalidEvent, r"^float nan at \$\['1'\]\[0\]", "Out of range float"),
    # Integers whose double would be beyond the largest, and past the
    # digits str() makes.
    ({"1": [10**400], 1: 0}, sorvel.InvalidEvent, r"^integer out of range at \$\['1'\]\[0\]: ", "number out of range"),
    ([-(10**309)], sorvel.InvalidEvent, r"^integer out of range at \$\[0\]: ", "number out of range"),
    ({"x": Count(2**1024)}, sorvel.InvalidEvent, r"^integer out of range at \$\.x: ", "number out of range"),
    ({"x": 10**5000}, sorvel.InvalidEvent, r"^integer out of range at \$\.x: ", "integer out of range"),
    ({10**5000: 1}, sorvel.InvalidEvent, r"^integer key at \$ has more digits", "integer out of range"),
]


@pytest.mark.parametrize(("value", "error", "native", "fallback"), REFUSALS)
def test_refusals(path: str, value: Any, error: Any, native: str, fallback: str) -> None:
    with pytest.raises(error) as caught:
        recorded(value)
    assert re.search(native if path == "encoder" else fallback, str(caught.value)), str(caught.value)
    if isinstance(caught.value, sorvel.InvalidEvent):
        assert caught.value.status == sorvel.INVALID_ARGS
    assert not os.path.exists(own_file())


def test_deepest_value_the_reader_takes(path: str) -> None:
    assert recorded(deep) == b"[" * MAX_NESTING + b"]" * MAX_NESTING


def test_conversion_that_never_ends(path: str) -> None:
    with pytest.raises((sorvel.InvalidEvent, RecursionError)):
        recorded({"a": object()}, default=lambda o: [o])
    with pytest.raises((sorvel.InvalidEvent, ValueError)) as caught:
        recorded({"a": object()}, default=lambda o: o)
    if path == "encoder":
        assert str(caught.value).startswith("circular reference at $.a")
    assert not os.path.exists(own_file())


def test_library_refusal_and_text_events_are_unchanged(path: str) -> None:
    with pytest.raises(sorvel.InvalidEvent, match="trailing characters at line 1 column 4"):
        sorvel.event(b"[1]x")
    assert recorded('{"b": 1, "a": 2}') == b'{"a":2,"b":1}'
    assert recorded(bytearray(b"[1]")) == b"[1]"


TEXT_REFUSALS = [
    # (JSON text, the message)
    (
        "hello",
        r"^Invalid arguments: expected value at line 1 column 1 \(a str is taken as the event's JSON text; "
        r"event\(\) writes other values, such as a dict, as JSON itself\)$",
    ),
    (b"hello", r"^Invalid arguments: expected value at line 1 column 1$"),
    ("\ud800", r"^string holds a lone surrogate \(U\+D800, character 0\): a str event is JSON text"),
    ('["a\udcff"]', r"^string holds a lone surrogate \(U\+DCFF, character 3\)"),
]


@pytest.mark.parametrize(("text", "message"), TEXT_REFUSALS)
def test_text_that_is_refused(text: Any, message: str) -> None:
    with pytest.raises(sorvel.InvalidEvent) as caught:
        sorvel.event(text)
    assert re.search(message, str(caught.value)), str(caught.value)
    assert caught.value.status == sorvel.INVALID_ARGS and caught.value.errno is None
    assert not os.path.exists(own_file())


def test_overwritten_member_goes_through_default(path: str) -> None:
    first, seen = object(), []

    def note(o: Any) -> Any:
        seen.append(o)
        return "converted"

    assert recorded({1: first, "1": 0}, default=note) == b'{"1":0}'
    assert seen == [first]


# The largest integers the library reads (as doubles, by its own reading
# rule, which is not always the nearest double), and the first it refuses.
BIG = int(sys.float_info.max)
FIRST_REFUSED = 17976931348623156225 * 10**289  # the README names it
EDGE_BIG_INTS = [
    BIG - 2**970,
    BIG - 1,
    BIG,
    179769313486231570 * 10**291,
    17976931348623157 * 10**292 + 1,
    10**308,
    FIRST_REFUSED - 1,
    FIRST_REFUSED,
]


@pytest.mark.parametrize("n", EDGE_BIG_INTS + [-n for n in EDGE_BIG_INTS])
def test_integer_refused_exactly_when_its_text_is(path: str, n: int) -> None:
    try:
        by_text = recorded(b"[%d]" % n)
    except sorvel.InvalidEvent as e:
        assert "number out of range" in str(e)
        with pytest.raises(sorvel.InvalidEvent, match="out of range"):
            recorded([n])
    else:
        assert recorded([n]) == by_text


def test_first_refused_integer() -> None:
    with pytest.raises(sorvel.InvalidEvent, match="number out of range"):
        sorvel.event(b"[%d]" % FIRST_REFUSED)
    sorvel.event(b"[%d]" % (FIRST_REFUSED - 1))
    os.unlink(own_file())


def test_encode_is_the_text_event_hands_over(home: str) -> None:
    # In a fresh process: encode() needs no event, nor the library, first.
    code = (
        "import sorvel, datetime\n"
        "try:\n"
        "    sorvel.encode([float('nan')])\n"
        "except sorvel.InvalidEvent as e:\n"
        "    print('InvalidEvent', e)\n"
        "print(sorvel.encode({'b': 1, 'a': [1.5, datetime.date(2024, 1, 2)], 's': {2}}, default=sorted).decode())\n"
        "sorvel.set_default(str)\n"
        "print(sorvel.encode([Exception()]).decode())\n"
    )
    out = h.run_python(code, home=os.path.join(home, "encode")).stdout.decode().splitlines()
    assert out[0].startswith("InvalidEvent float nan at $[0]") or out[0].startswith("InvalidEvent Out of range float")
    assert out[1:] == ['{"a":[1.5,"2024-01-02"],"b":1,"s":[2]}', '[""]']


# ---- the fallback when the extension cannot be imported --------------------


def test_package_falls_back_when_the_extension_cannot_be_imported(home: str) -> None:
    code = (
        "import sys; sys.modules['sorvel._encoder'] = None\n"
        "import sorvel, sorvel_host as h, os, datetime, uuid\n"
        "assert sorvel._encoder is None\n"
        "sorvel.event({'b': [1.5, 2**64, 'é'], 'a': datetime.date(2024, 1, 2), 'u': uuid.UUID(int=1)})\n"
        "print(os.path.join(str(sorvel.spool_dir()), h.own_file_name()))\n"
    )
    child_home = os.path.join(home, "fallback")
    out = h.run_python(code, home=child_home).stdout.decode().strip()
    line = h.read_bytes(out)
    m = ENVELOPE.fullmatch(line)
    assert m, line
    assert (
        m.group(1)
        == '{"a":"2024-01-02","b":[1.5,1.8446744073709552e+19,"é"],"u":"00000000-0000-0000-0000-000000000001"}'.encode()
    )


@pytest.mark.skipif(os.environ.get("SORVEL_ENCODER_BUILT") != "1", reason="the build made no sorvel._encoder")
def test_built_encoder_is_the_one_used() -> None:
    assert _encoder is not None, "the build made sorvel._encoder but the package cannot import it"


# ---- threads and the GIL --------------------------------------------------


@needs_encoder
def test_threads_record_at_once() -> None:
    per_thread = 200
    names: list[str] = []

    def body(t: int) -> None:
        names.append(own_file())
        for i in range(per_thread):
            sorvel.event({"t": t, "i": i, "pad": "x" * (i % 50)})

    threads = [threading.Thread(target=body, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for t, name in enumerate(names):
        events = h.events_in(name)
        os.unlink(name)
        assert [e["i"] for e in events] == list(range(per_thread))
        assert {e["t"] for e in events} == {t}


# ---- no leaks -------------------------------------------------------------

LEAK_VALUES = [
    {"kind": "http.request", "status": 200, "ok": True, "ms": 12.5, "user": None},
    ["é\U0001f600" * 3, 2**70, -(2**62), 1e-7, (1, 2)],
    {1: "a", "1": "b", 2.5: "c", None: "d", "z": {"y": []}},
    [
        datetime.datetime(2024, 1, 2, tzinfo=UTC),
        ID,
        Colour.DEEP,
        Level.WARN,
        Line(Point(1.0, 2), Point(3.0, 4), Colour.RED),
    ],
    Frozen([("b", [1]), ("a", Ordered(x=Text("t")))]),
    [decimal.Decimal("1.25")],
]
LEAK_REFUSALS = [{"a": [float("nan")]}, {"a": "\udc80"}, {"a": {1, 2}}, {(1,): 1}, loop, [deep]]


def leak_default(o: Any) -> Any:
    return str(o)


def run_many(calls: int, values: list[Any] = LEAK_VALUES, refusals: list[Any] = LEAK_REFUSALS) -> None:
    encode = _encoder.encode
    for _ in range(calls):
        for v in values:
            encode(v, leak_default)
        for v in refusals:
            try:
                encode(v)
            except (ValueError, TypeError):
                pass


@needs_encoder
def test_no_reference_or_memory_leaks() -> None:
    # Refcounts of everything the values hold, and traced memory, before and
    # after many calls: a leaked reference or buffer grows with every call.
    # SORVEL_LEAK_CALLS=1000000 makes it the long run.
    calls = int(os.environ.get("SORVEL_LEAK_CALLS", "1000"))
    held = [LEAK_VALUES, LEAK_REFUSALS, *LEAK_VALUES, *LEAK_REFUSALS, ID, Colour.DEEP, Colour.RED, Level.WARN]
    run_many(100)
    gc.collect()
    before = [sys.getrefcount(o) for o in held]
    per_round = len(LEAK_VALUES) + len(LEAK_REFUSALS)
    growth = []
    tracemalloc.start()
    try:
        # Caches that fill once (attribute lookups, the allocator's pools)
        # settle over the first windows; a leak grows in every one.
        run_many(300)
        for _ in range(3):
            gc.collect()
            start, _ = tracemalloc.get_traced_memory()
            run_many(calls)
            gc.collect()
            end, _ = tracemalloc.get_traced_memory()
            growth.append(end - start)
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in held] == before
    assert min(growth) < calls * per_round, "bytes more after each %d calls: %s" % (calls * per_round, growth)
    # The JSON kinds alone, cheap enough for many more calls.
    basic = LEAK_VALUES[:3]
    before = [sys.getrefcount(o) for o in basic]
    run_many(calls * 50, basic, [])
    assert [sys.getrefcount(o) for o in basic] == before
