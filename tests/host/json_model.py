"""Reference model of the JSON reader and compact writer, written for clarity
rather than speed: the oracle that the generated-input checks compare with.

Values: None, True/False, Number, bytes (strings), list (arrays) and dict
with bytes keys (objects; the writer sorts the keys).
"""

import math
import re
import struct

from sorvel._library import MAX_NESTING

U64_MAX = 2**64 - 1
I32_MAX = 2**31 - 1
I32_MIN = -(2**31)
MAX_DEPTH = MAX_NESTING + 1

# The nearest double to 10**k; int-to-float conversion rounds to nearest.
POW10 = [float(10**k) for k in range(309)]

EOF_LIST = "EOF while parsing a list"
EOF_OBJECT = "EOF while parsing an object"
EOF_STRING = "EOF while parsing a string"
EOF_VALUE = "EOF while parsing a value"
EXPECTED_COLON = "expected `:`"
EXPECTED_LIST_COMMA = "expected `,` or `]`"
EXPECTED_OBJECT_COMMA = "expected `,` or `}`"
EXPECTED_IDENT = "expected ident"
EXPECTED_VALUE = "expected value"
INVALID_ESCAPE = "invalid escape"
INVALID_NUMBER = "invalid number"
OUT_OF_RANGE = "number out of range"
INVALID_UNICODE = "invalid unicode code point"
CONTROL_CHAR = "control character (\\u0000-\\u001F) found while parsing a string"
KEY_NOT_STRING = "key must be a string"
LONE_SURROGATE = "lone leading surrogate in hex escape"
TRAILING_COMMA = "trailing comma"
TRAILING_CHARS = "trailing characters"
END_OF_HEX_ESCAPE = "unexpected end of hex escape"
RECURSION_LIMIT = "recursion limit exceeded"


class Number:
    """One number with its kind: 'u' (unsigned), 's' (negative signed) or 'd'."""

    __slots__ = ("kind", "value")

    def __init__(self, kind, value):
        self.kind = kind
        self.value = value

    def bits(self):
        return struct.unpack("<Q", struct.pack("<d", self.value))[0]

    def __eq__(self, other):
        if not isinstance(other, Number) or self.kind != other.kind:
            return False
        if self.kind == "d":
            return self.bits() == other.bits()
        return self.value == other.value

    def __repr__(self):
        return f"Number({self.kind!r}, {self.value!r})"


class ParseError(Exception):
    def __init__(self, message, line, column):
        super().__init__(f"{message} at line {line} column {column}")
        self.message = message
        self.line = line
        self.column = column

    def display(self):
        return str(self)


class _Stop(Exception):
    """Raised inside the reader; `offset` is just past the detecting byte."""

    def __init__(self, message, offset):
        super().__init__(message)
        self.message = message
        self.offset = offset


def position(data, offset):
    """(line, column) of an error reported at `offset`."""
    s = data.rfind(b"\n", 0, offset) + 1
    return data.count(b"\n", 0, s) + 1, offset - s


_WS = frozenset(b" \t\n\r")
_DIGITS = frozenset(b"0123456789")
_HEX = frozenset(b"0123456789abcdefABCDEF")
_STRING_STOP = re.compile(rb'["\\\x00-\x1f]')
_SIMPLE_ESCAPES = {
    ord('"'): 0x22,
    ord("\\"): 0x5C,
    ord("/"): 0x2F,
    ord("b"): 0x08,
    ord("f"): 0x0C,
    ord("n"): 0x0A,
    ord("r"): 0x0D,
    ord("t"): 0x09,
}


def convert(s, e):
    """S x 10^E by the table of powers; None when the magnitude overflows."""
    d = float(s)
    while True:
        if 0 <= e <= 308:
            r = d * POW10[e]
            return None if math.isinf(r) else r
        if -308 <= e <= -1:
            return d / POW10[-e]
        if e > 308:
            return 0.0 if d == 0 else None
        if d == 0:
            return 0.0
        d = d / POW10[308]
        e += 308


class _Reader:
    def __init__(self, data, check_utf8):
        self.data = data
        self.n = len(data)
        self.pos = 0
        self.budget = MAX_DEPTH
        self.check_utf8 = check_utf8

    # -- helpers -----------------------------------------------------------
    def stop_here(self, message):
        """Fails at the byte under the cursor."""
        raise _Stop(message, self.pos + 1)

    def stop_eof(self, message):
        raise _Stop(message, self.n)

    def at_end(self):
        return self.pos >= self.n

    def skip_ws(self):
        while self.pos < self.n and self.data[self.pos] in _WS:
            self.pos += 1

    # -- grammar -----------------------------------------------------------
    def document(self):
        self.skip_ws()
        v = self.value()
        self.skip_ws()
        if not self.at_end():
            self.stop_here(TRAILING_CHARS)
        return v

    def value(self):
        self.skip_ws()
        if self.at_end():
            self.stop_eof(EOF_VALUE)
        c = self.data[self.pos]
        if c == ord('"'):
            return self.string()
        if c == ord("-") or c in _DIGITS:
            return self.number()
        if c == ord("["):
            return self.array()
        if c == ord("{"):
            return self.object()
        if c == ord("t"):
            return self.literal(b"true", True)
        if c == ord("f"):
            return self.literal(b"false", False)
        if c == ord("n"):
            return self.literal(b"null", None)
        self.stop_here(EXPECTED_VALUE)

    def literal(self, word, result):
        for b in word:
            if self.at_end():
                self.stop_eof(EOF_VALUE)
            if self.data[self.pos] != b:
                self.stop_here(EXPECTED_IDENT)
            self.pos += 1
        return result

    def enter(self):
        self.budget -= 1
        if self.budget == 0:
            self.stop_here(RECURSION_LIMIT)
        self.pos += 1

    def array(self):
        self.enter()
        items = []
        self.skip_ws()
        if self.at_end():
            self.stop_eof(EOF_LIST)
        if self.data[self.pos] == ord("]"):
            self.pos += 1
            self.budget += 1
            return items
        items.append(self.value())
        while True:
            self.skip_ws()
            if self.at_end():
                self.stop_eof(EOF_LIST)
            c = self.data[self.pos]
            if c == ord("]"):
                self.pos += 1
                break
            if c != ord(","):
                self.stop_here(EXPECTED_LIST_COMMA)
            self.pos += 1
            self.skip_ws()
            if self.at_end():
                self.stop_eof(EOF_VALUE)
            if self.data[self.pos] == ord("]"):
                self.stop_here(TRAILING_COMMA)
            items.append(self.value())
        self.budget += 1
        return items

    def object(self):
        self.enter()
        members = {}
        self.skip_ws()
        if self.at_end():
            self.stop_eof(EOF_OBJECT)
        if self.data[self.pos] == ord("}"):
            self.pos += 1
            self.budget += 1
            return members
        while True:
            # The cursor is where a key must start.
            if self.data[self.pos] != ord('"'):
                self.stop_here(KEY_NOT_STRING)
            key = self.string()
            self.skip_ws()
            if self.at_end():
                self.stop_eof(EOF_OBJECT)
            if self.data[self.pos] != ord(":"):
                self.stop_here(EXPECTED_COLON)
            self.pos += 1
            members[key] = self.value()
            self.skip_ws()
            if self.at_end():
                self.stop_eof(EOF_OBJECT)
            c = self.data[self.pos]
            if c == ord("}"):
                self.pos += 1
                break
            if c != ord(","):
                self.stop_here(EXPECTED_OBJECT_COMMA)
            self.pos += 1
            self.skip_ws()
            if self.at_end():
                self.stop_eof(EOF_VALUE)
            if self.data[self.pos] == ord("}"):
                self.stop_here(TRAILING_COMMA)
        self.budget += 1
        return members

    def hex4(self):
        if self.n - self.pos < 4:
            self.stop_eof(EOF_STRING)
        digits = self.data[self.pos : self.pos + 4]
        self.pos += 4
        if not all(b in _HEX for b in digits):
            raise _Stop(INVALID_ESCAPE, self.pos)
        return int(digits, 16)

    def unicode_escape(self, out):
        u = self.hex4()
        if 0xDC00 <= u <= 0xDFFF:
            raise _Stop(LONE_SURROGATE, self.pos)
        if 0xD800 <= u <= 0xDBFF:
            for expected in (ord("\\"), ord("u")):
                if self.at_end():
                    self.stop_eof(EOF_STRING)
                if self.data[self.pos] != expected:
                    self.stop_here(END_OF_HEX_ESCAPE)
                self.pos += 1
            v = self.hex4()
            if not 0xDC00 <= v <= 0xDFFF:
                raise _Stop(LONE_SURROGATE, self.pos)
            u = 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00)
        out += chr(u).encode("utf-8")

    def string(self):
        self.pos += 1  # the opening quote
        out = bytearray()
        while True:
            m = _STRING_STOP.search(self.data, self.pos)
            if m is None:
                self.stop_eof(EOF_STRING)
            out += self.data[self.pos : m.start()]
            self.pos = m.start()
            c = self.data[self.pos]
            if c == ord('"'):
                self.pos += 1
                break
            if c < 0x20:
                self.stop_here(CONTROL_CHAR)
            self.pos += 1  # the backslash
            if self.at_end():
                self.stop_eof(EOF_STRING)
            e = self.data[self.pos]
            if e in _SIMPLE_ESCAPES:
                out.append(_SIMPLE_ESCAPES[e])
                self.pos += 1
            elif e == ord("u"):
                self.pos += 1
                self.unicode_escape(out)
            else:
                self.stop_here(INVALID_ESCAPE)
        result = bytes(out)
        if self.check_utf8:
            try:
                # Python's strict codec refuses overlongs, surrogates and
                # anything above U+10FFFF, as RFC 3629 does.
                result.decode("utf-8", "strict")
            except UnicodeDecodeError:
                raise _Stop(INVALID_UNICODE, self.pos) from None
        return result

    def digit(self):
        if self.pos < self.n and self.data[self.pos] in _DIGITS:
            return self.data[self.pos] - 0x30
        return None

    def need_digit(self):
        """The digit that must follow `-`, `.` or an exponent marker."""
        if self.at_end():
            self.stop_eof(EOF_VALUE)
        d = self.digit()
        if d is None:
            self.stop_here(INVALID_NUMBER)
        return d

    def number(self):
        negative = self.data[self.pos] == ord("-")
        if negative:
            self.pos += 1
            self.need_digit()
        s, e = 0, 0
        frozen = False
        integer = True
        if self.data[self.pos] == ord("0"):
            self.pos += 1
            if self.digit() is not None:
                self.stop_here(INVALID_NUMBER)
        else:
            while (d := self.digit()) is not None:
                if not frozen and 10 * s + d <= U64_MAX:
                    s = 10 * s + d
                else:
                    frozen = True
                    e += 1
                self.pos += 1

        if self.pos < self.n and self.data[self.pos] == ord("."):
            integer = False
            self.pos += 1
            self.need_digit()
            # Appending resumes here even when the integer part froze S: the
            # first fraction digit that does not fit ends it.
            full = False
            while (d := self.digit()) is not None:
                if not full and 10 * s + d <= U64_MAX:
                    s = 10 * s + d
                    e -= 1
                else:
                    full = True
                self.pos += 1

        zero = False
        if self.pos < self.n and self.data[self.pos] in b"eE":
            integer = False
            self.pos += 1
            negative_exp = False
            if self.pos < self.n and self.data[self.pos] in b"+-":
                negative_exp = self.data[self.pos] == ord("-")
                self.pos += 1
            self.need_digit()
            x = 0
            while (d := self.digit()) is not None:
                if not zero:
                    if 10 * x + d > I32_MAX:
                        if s != 0 and not negative_exp:
                            self.stop_here(OUT_OF_RANGE)
                        zero = True
                    else:
                        x = 10 * x + d
                self.pos += 1
            if not zero:
                e = max(I32_MIN, min(I32_MAX, e - x if negative_exp else e + x))

        if integer and not frozen:
            if not negative:
                return Number("u", s)
            if s == 0:
                return Number("d", -0.0)
            if s <= 2**63:
                return Number("s", -s)
            return Number("d", -float(s))
        if zero:
            r = 0.0
        else:
            r = convert(s, e)
            if r is None:
                raise _Stop(OUT_OF_RANGE, self.pos)
        return Number("d", -r if negative else r)


def parse(data, check_utf8=True):
    """Reads one document: the value, or raises ParseError.

    check_utf8=True is the byte-buffer reader, False the text reader."""
    data = bytes(data)
    reader = _Reader(data, check_utf8)
    try:
        return reader.document()
    except _Stop as stop:
        line, column = position(data, stop.offset)
        raise ParseError(stop.message, line, column) from None


# -- writer ---------------------------------------------------------------

_NAMED_ESCAPES = {0x22: b'\\"', 0x5C: b"\\\\", 0x08: b"\\b", 0x09: b"\\t", 0x0A: b"\\n", 0x0C: b"\\f", 0x0D: b"\\r"}


def string_text(s):
    out = bytearray(b'"')
    for b in s:
        if b in _NAMED_ESCAPES:
            out += _NAMED_ESCAPES[b]
        elif b < 0x20:
            out += b"\\u00%02x" % b
        else:
            out.append(b)
    out += b'"'
    return bytes(out)


def shortest_digits(x):
    """(digits, k) with x = d1.d2...dn x 10^k, from Python's shortest repr."""
    mantissa, _, exp = repr(x).partition("e")
    int_part, _, frac_part = mantissa.partition(".")
    digits = str(int(int_part + frac_part))
    stripped = digits.rstrip("0")
    scale = (int(exp) if exp else 0) - len(frac_part) + (len(digits) - len(stripped))
    return stripped, scale + len(stripped) - 1


def double_text(x):
    if math.isinf(x) or math.isnan(x):
        return "null"
    if x == 0:
        return "-0.0" if math.copysign(1.0, x) < 0 else "0.0"
    sign = "-" if x < 0 else ""
    digits, k = shortest_digits(abs(x))
    n = len(digits)
    if -5 <= k <= 15:
        if n - 1 <= k:
            body = digits + "0" * (k + 1 - n) + ".0"
        elif k < 0:
            body = "0." + "0" * (-k - 1) + digits
        else:
            body = digits[: k + 1] + "." + digits[k + 1 :]
    else:
        body = digits[0]
        if n > 1:
            body += "." + digits[1:]
        body += "e" + ("+" if k > 0 else "-") + str(abs(k))
    return sign + body


def kept_double_text(x):
    """The number text the package's encoder hands over for a finite float x:
    its repr when the reader reads that back as x; else, when there is one,
    a text S e E with S of 15 to 20 digits (within 64 bits) that the reader
    reads as x; else its repr all the same."""
    text = repr(x)
    if x == 0 or parse(text.encode()).value == x:
        return text
    digits, k = shortest_digits(abs(x))
    d, m = int(digits), len(digits)
    e0 = k - (m - 1)
    for n in (15, 16, 17, 18, 19, 20):
        e = e0 - (n - m)
        centre = d * 10 ** (n - m) if n >= m else d // 10 ** (m - n)
        for s in range(max(1, centre - 10 ** max(n - 15, 0)), min(2**64, centre + 10 ** max(n - 15, 0) + 1)):
            if convert(s, e) == abs(x):
                return "%s%de%d" % ("-" if x < 0 else "", s, e)
    return text


def number_text(num):
    if num.kind == "d":
        return double_text(num.value)
    return str(num.value)


def write(value):
    """The compact text of `value`, as bytes."""
    out = []
    _write(value, out)
    return b"".join(out)


def _write(value, out):
    if value is None:
        out.append(b"null")
    elif value is True:
        out.append(b"true")
    elif value is False:
        out.append(b"false")
    elif isinstance(value, Number):
        out.append(number_text(value).encode())
    elif isinstance(value, bytes):
        out.append(string_text(value))
    elif isinstance(value, list):
        out.append(b"[")
        for i, item in enumerate(value):
            if i:
                out.append(b",")
            _write(item, out)
        out.append(b"]")
    else:
        out.append(b"{")
        for i, key in enumerate(sorted(value)):
            if i:
                out.append(b",")
            out.append(string_text(key))
            out.append(b":")
            _write(value[key], out)
        out.append(b"}")


def number_kinds(value):
    """Each number's kind (doubles with their 16 hex digits of bits), in the
    order the writer puts them out."""
    kinds = []
    _kinds(value, kinds)
    return kinds


def _kinds(value, kinds):
    if isinstance(value, Number):
        kinds.append("d%016x" % value.bits() if value.kind == "d" else value.kind)
    elif isinstance(value, list):
        for item in value:
            _kinds(item, kinds)
    elif isinstance(value, dict):
        for key in sorted(value):
            _kinds(value[key], kinds)


def outcome_line(data, check_utf8):
    """The line the probe prints for this input."""
    try:
        value = parse(data, check_utf8)
    except ParseError as err:
        return f"ERR {err.line} {err.column} {err.display()}"
    return f"OK {write(value).hex()} {','.join(number_kinds(value)) or '-'}"
