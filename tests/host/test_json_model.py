"""The JSON reader and writer against the reference model in json_model.py, on
fixed examples and on tens of thousands of seeded generated inputs (valid,
truncated, mutated; both the byte-buffer and the text reader)."""

import math
import os
import random
import struct
import subprocess
import unittest

import json_model as model

PROBE = os.environ.get("SORVEL_JSON_PROBE", "")
SEED = 1234
BYTES, TEXT = 0, 1  # probe modes: parse_json_bytes, parse_json_text


def ok(text, kinds="-"):
    return f"OK {text.hex()} {kinds}"


def err(message, line, column):
    return f"ERR {line} {column} {message} at line {line} column {column}"


def dbl(x):
    return "d%016x" % struct.unpack("<Q", struct.pack("<d", x))[0]


# (input, expected probe line for the byte-buffer reader)
MODEL_EXAMPLES = [
    (b"", err(model.EOF_VALUE, 1, 0)),
    (b"   ", err(model.EOF_VALUE, 1, 3)),
    (b"\n", err(model.EOF_VALUE, 2, 0)),
    (b'{"a":1,}', err(model.TRAILING_COMMA, 1, 8)),
    (b"[1,2", err(model.EOF_LIST, 1, 4)),
    (b'{"a" 1}', err(model.EXPECTED_COLON, 1, 6)),
    (b"[1]x", err(model.TRAILING_CHARS, 1, 4)),
    (b"{1:2}", err(model.KEY_NOT_STRING, 1, 2)),
    (b"nul", err(model.EOF_VALUE, 1, 3)),
    (b"nulL", err(model.EXPECTED_IDENT, 1, 4)),
    (b"True", err(model.EXPECTED_VALUE, 1, 1)),
    (b"truex", err(model.TRAILING_CHARS, 1, 5)),
    (b"[truex]", err(model.EXPECTED_LIST_COMMA, 1, 6)),
    (b'"a\nb"', err(model.CONTROL_CHAR, 2, 0)),
    (b'"\\ud800"', err(model.END_OF_HEX_ESCAPE, 1, 8)),
    (b'"\\udc00"', err(model.LONE_SURROGATE, 1, 7)),
    (b'"\\ud83d\\ude00"', ok(b'"\xf0\x9f\x98\x80"')),
    (b'"\\u00e9"', ok(b'"\xc3\xa9"')),
    (b'"\\u00E9"', ok(b'"\xc3\xa9"')),
    (b'"\xff"', err(model.INVALID_UNICODE, 1, 3)),
    (b"\xff", err(model.EXPECTED_VALUE, 1, 1)),
    (b"[" * 127 + b"]" * 127, ok(b"[" * 127 + b"]" * 127)),
    (b"[" * 128 + b"]" * 128, err(model.RECURSION_LIMIT, 1, 128)),
    (b"[" * 128, err(model.RECURSION_LIMIT, 1, 128)),
    (b"01", err(model.INVALID_NUMBER, 1, 2)),
    (b"-", err(model.EOF_VALUE, 1, 1)),
    (b"-a", err(model.INVALID_NUMBER, 1, 2)),
    (b"1.", err(model.EOF_VALUE, 1, 2)),
    (b"1.e5", err(model.INVALID_NUMBER, 1, 3)),
    (b".5", err(model.EXPECTED_VALUE, 1, 1)),
    (b"+1", err(model.EXPECTED_VALUE, 1, 1)),
    (b"1e400", err(model.OUT_OF_RANGE, 1, 5)),
    (b"1e-400", ok(b"0.0", dbl(0.0))),
    (b"0e999", ok(b"0.0", dbl(0.0))),
    (b"1e99999999999", err(model.OUT_OF_RANGE, 1, 12)),
    (b"-1e-99999999999", ok(b"-0.0", dbl(-0.0))),
    (b"18446744073709551615", ok(b"18446744073709551615", "u")),
    (b"18446744073709551616", ok(b"1.8446744073709552e+19", dbl(2.0**64))),
    (b"-9223372036854775808", ok(b"-9223372036854775808", "s")),
    (b"-9223372036854775809", ok(b"-9.223372036854776e+18", dbl(-(2.0**63)))),
    (b"-0", ok(b"-0.0", dbl(-0.0))),
    (b"-0.0", ok(b"-0.0", dbl(-0.0))),
    (b"0", ok(b"0", "u")),
    (b"-1", ok(b"-1", "s")),
    (b"1.0", ok(b"1.0", dbl(1.0))),
    (b"1e2", ok(b"100.0", dbl(100.0))),
    (b"1E+2", ok(b"100.0", dbl(100.0))),
    (b"5e0", ok(b"5.0", dbl(5.0))),
    (b"0.10", ok(b"0.1", dbl(0.1))),
    (b"100000000000000000000", ok(b"1e+20", dbl(1e20))),
    (b"6450e182", ok(b"6.450000000000001e+185", dbl(6.450000000000001e185))),
    (b'{"b":1,"a":2,"b":3}', ok(b'{"a":2,"b":3}', "u,u")),
    (b'{"x":1.5E3,"y":-0,"z":[]}', ok(b'{"x":1500.0,"y":-0.0,"z":[]}', dbl(1500.0) + "," + dbl(-0.0))),
    (b'{"aa":1,"a":2,"B":3}', ok(b'{"B":3,"a":2,"aa":1}', "u,u,u")),
    (b'"\\"\\\\\\/\\t\\u0001\x7f\xc3\xa9"', ok(b'"\\"\\\\/\\t\\u0001\x7f\xc3\xa9"')),
    (b'"\\u0000\\u001B\\b\\f\\n\\r"', ok(b'"\\u0000\\u001b\\b\\f\\n\\r"')),
]

# (double, text): the writer's layout of the shortest digits.
DOUBLE_TEXTS = [
    (0.0, "0.0"),
    (-0.0, "-0.0"),
    (1.0, "1.0"),
    (0.1, "0.1"),
    (100.0, "100.0"),
    (123.0, "123.0"),
    (12.34, "12.34"),
    (0.001234, "0.001234"),
    (1e15, "1000000000000000.0"),
    (1e16, "1e+16"),
    (1e-5, "0.00001"),
    (1e-6, "1e-6"),
    (1.5e-7, "1.5e-7"),
    (5e-324, "5e-324"),
    (1.7976931348623157e308, "1.7976931348623157e+308"),
    (2.0**64, "1.8446744073709552e+19"),
    (-2.5, "-2.5"),
    (123456789012345.6, "123456789012345.6"),
    (math.inf, "null"),
]

# Inputs where the library once disagreed with the model, with the outcome
# the rules require: (input, mode, expected probe line).
REGRESSIONS = [
    # After the integer part froze the significand, fraction digits are still
    # appended while it stays in range: the 0 or 2 joins S.
    (b"18446744073709551616.0e-7", BYTES, ok(b"1844674407370.955", dbl(1844674407370.955))),
    (b"18446744073709551616.2e-21", BYTES, ok(b"0.01844674407370955", dbl(0.01844674407370955))),
    (b"18446744073709551616.0e23", BYTES, ok(b"1.844674407370955e+42", dbl(1.844674407370955e42))),
    (b"-18446744073709551618.5e-30", TEXT, ok(b"-1.844674407370955e-11", dbl(-1.844674407370955e-11))),
]


class ModelExamplesTest(unittest.TestCase):
    """The oracle itself, on hand-checked outcomes."""

    def test_reading_and_writing(self):
        for data, expected in MODEL_EXAMPLES:
            with self.subTest(data=data):
                self.assertEqual(model.outcome_line(data, True), expected)

    def test_text_reader_skips_only_the_utf8_check(self):
        self.assertEqual(model.outcome_line(b'"\xff"', False), ok(b'"\xff"'))
        self.assertEqual(model.outcome_line(b"\xff", False), err(model.EXPECTED_VALUE, 1, 1))

    def test_double_layout(self):
        for x, text in DOUBLE_TEXTS:
            with self.subTest(x=x):
                self.assertEqual(model.double_text(x), text)


# -- generated inputs ------------------------------------------------------

FIXED_NUMBERS = [
    "0",
    "-0",
    "0.0",
    "-0.0",
    "1",
    "-1",
    "7",
    "10",
    "18446744073709551614",
    "18446744073709551615",
    "18446744073709551616",
    "18446744073709551619",
    "18446744073709551620",
    "184467440737095516150",
    "99999999999999999999",
    "-9223372036854775807",
    "-9223372036854775808",
    "-9223372036854775809",
    "-18446744073709551615",
    "-18446744073709551616",
    "9223372036854775808",
    "18446744073709551616.0",
    "18446744073709551616.9",
    "18446744073709551619.1e5",
    "1844674407370955161.5",
    "1844674407370955161.6",
    "18446744073709551615.5",
    "1844674407370955161.59999999",
    "99999999999999999999.5e-3",
    "123456789012345678901234567890",
    "1234567890123456789012345.6789",
    "0.12345678901234567890123",
    "-0.000000000000000000000000001",
    "1e308",
    "1e309",
    "-1e309",
    "1.7976931348623157e308",
    "1.7976931348623158e308",
    "1.7976931348623159e308",
    "17976931348623157e292",
    "179769313486231570000e288",
    "2.2250738585072014e-308",
    "2.2250738585072011e-308",
    "4.9e-324",
    "5e-324",
    "2e-324",
    "3e-324",
    "2.4703282292062328e-324",
    "2.4703282292062327e-324",
    "1e-308",
    "1e-309",
    "1e-323",
    "1e-324",
    "1e-400",
    "0e999",
    "0e2147483648",
    "0e+99999999999",
    "0.0e-99999999999",
    "1e2147483647",
    "1e2147483648",
    "1e+2147483647",
    "1e+2147483648",
    "1e-2147483647",
    "1e-2147483648",
    "1e-2147483649",
    "0.1e-2147483647",
    "0.01e-2147483647",
    "10000000000000000000000e2147483647",
    "1.5e2147483647",
    "1e99999999999",
    "-1e-99999999999",
    "1e0002147483647",
    "1e00000000000000000000001",
    "1e-0",
    "1E+0",
    "6450e182",
    "0.1",
    "0.10",
    "1.5E3",
    "1E+2",
    "1e15",
    "1e16",
    "1e-5",
    "1e-6",
    "1.5e-7",
    "123.456e-7",
    "0." + "0" * 330 + "1",
    "0." + "0" * 330 + "1e330",
    "1" + "0" * 400,
    "1" + "0" * 310 + "e-10",
    "-" + "9" * 25 + "." + "9" * 25 + "e-20",
]

# Bytes that single-byte mutations insert or substitute.
MUTATION_BYTES = b'[]{}:,"\\ \t\n\r0123456789-+.eEtfnulrsax/\x00\x01\x1f\x7f\x80\xc3\xed\xff'

INVALID_UTF8 = [
    b"\xff",
    b"\xfe",
    b"\x80",
    b"\xbf",
    b"\xc0\x80",
    b"\xc1\xbf",
    b"\xc3",
    b"\xe2\x82",
    b"\xed\xa0\x80",
    b"\xed\xbf\xbf",
    b"\xe0\x80\xaf",
    b"\xf0\x80\x80\xaf",
    b"\xf4\x90\x80\x80",
    b"\xf5\x80\x80\x80",
    b"\xf8\x88\x80\x80\x80",
    b"\xc3(",
    b"\xe2(\xa1",
]

# String bodies that break the escape rules in each of the ways they can.
BROKEN_STRINGS = [
    b'"\\x"',
    b'"\\U0041"',
    b'"\\u"',
    b'"\\u1"',
    b'"\\u12"',
    b'"\\u123"',
    b'"\\u123g"',
    b'"\\uZ000"',
    b'"\\ud800\\"',
    b'"\\ud800\\u"',
    b'"\\ud800\\udc0"',
    b'"\\ud800\\udc0x"',
    b'"\\ud800x"',
    b'"\\ud800\\n"',
    b'"\\ud800\\ud800"',
    b'"\\ud800\\u0041"',
    b'"\\udbff\\udfff"',
    b'"\\ud800\\udc00"',
    b'"\\uDBFF\\uDFFF"',
    b'"\\udfff"',
    b'"\\ud800',
    b'"\\ud800\\',
    b'"\\',
    b'"abc',
    b'"\t"',
    b'"\x00"',
    b'"\x1f"',
    b'"\x7f"',
    b'"\\u0000"',
    b'"\\uFFFF"',
    b'"\\uffFe"',
    b'"\xed\xa0\x80"',
    b'"\xf4\x8f\xbf\xbf"',
    b'"\xc3\\u00e9"',
    b'"\xe2\x82\\u00ac"',
]


# Arrays and objects broken at each step of their reading.
BROKEN_STRUCTURES = [
    b"[1,]",
    b"[1 , ]",
    b'{"a":1 ,\n}',
    b"[,]",
    b"{,}",
    b"[1,,2]",
    b'{"a":1,,}',
    b'{"a":1,"b"}',
    b'{"a"}',
    b'{"a":}',
    b"[1 2]",
    b'{"a":1 "b":2}',
    b'{"a":1]',
    b"[1}",
    b"[",
    b"{",
    b"[ ",
    b"{ ",
    b'{"a"',
    b'{"a":',
    b'{"a":1',
    b'{"a":1,',
    b"[1",
    b"[1,",
    b"{\r\n}",
    b"[\t]",
    b"\x00",
    b"\xef\xbb\xbf1",
    b"\x0b1",
    b"\x0c1",
    b"1\x0c",
    b"[1]\r\n\r\n ",
    b"tru",
    b"fals",
    b"nulll",
    b"[nul]",
    b"[tRue]",
    b"{true:1}",
    b"{'a':1}",
    b'{"a"\n:\n1\n}',
    b"\n\n  [\n1,\n]",
]


class Generator:
    def __init__(self, seed):
        self.r = random.Random(seed)

    def ws(self):
        r = self.r
        if r.random() < 0.75:
            return b""
        return bytes(r.choice(b" \t\n\r") for _ in range(r.randint(1, 3)))

    def digits(self, n, first_nonzero=False):
        r = self.r
        out = [r.choice("123456789") if first_nonzero else r.choice("0123456789")]
        out += [r.choice("0123456789") for _ in range(n - 1)]
        return "".join(out)

    def exponent_digits(self):
        r = self.r
        roll = r.random()
        if roll < 0.55:
            x = r.randint(0, 30)
        elif roll < 0.85:
            x = r.randint(290, 345)
        elif roll < 0.95:
            x = 2147483647 + r.randint(-3, 3)
        else:
            return self.digits(r.randint(10, 14))
        return "0" * (r.random() < 0.1) * r.randint(1, 3) + str(x)

    def number(self):
        r = self.r
        roll = r.random()
        if roll < 0.15:
            return r.choice(FIXED_NUMBERS).encode()
        if roll < 0.3:
            x = struct.unpack("<d", r.getrandbits(64).to_bytes(8, "little"))[0]
            if math.isfinite(x):
                return repr(x).encode()
        if roll < 0.4:
            return repr(r.random() * 10.0 ** r.randint(-30, 30)).encode()
        sign = "-" if r.random() < 0.3 else ""
        if r.random() < 0.2:
            int_part = "0"
        else:
            n = r.choice([r.randint(1, 5), r.randint(17, 22), r.randint(1, 30)])
            int_part = self.digits(n, first_nonzero=True)
            if r.random() < 0.1:
                int_part = "1844674407370955161" + self.digits(r.randint(1, 3))
        frac = ""
        if r.random() < 0.45:
            frac = "." + "0" * (r.random() < 0.2) * r.randint(1, 20) + self.digits(r.randint(1, 25))
        exp = ""
        if r.random() < 0.45:
            exp = r.choice("eE") + r.choice(["", "+", "-", "-"]) + self.exponent_digits()
        return (sign + int_part + frac + exp).encode()

    def string(self, invalid_rate=0.0):
        r = self.r
        out = bytearray(b'"')
        for _ in range(r.choice([0, 1, 2, 4, 8])):
            roll = r.random()
            if roll < invalid_rate:
                out += r.choice(INVALID_UTF8)
            elif roll < 0.35:
                out += bytes(r.choice(b"abcXYZ019 /'~{}[]:,\x7f") for _ in range(r.randint(1, 6)))
            elif roll < 0.5:
                out += r.choice([b'\\"', b"\\\\", b"\\/", b"\\b", b"\\f", b"\\n", b"\\r", b"\\t"])
            elif roll < 0.65:
                u = r.choice(
                    [r.randint(0, 0x1F), r.randint(0x20, 0x7FF), r.randint(0x800, 0xD7FF), r.randint(0xE000, 0xFFFF)]
                )
                hex_digits = "%04x" % u
                out += b"\\u" + "".join(c.upper() if r.random() < 0.5 else c for c in hex_digits).encode()
            elif roll < 0.75:
                cp = r.randint(0x10000, 0x10FFFF)
                hi = 0xD800 + ((cp - 0x10000) >> 10)
                lo = 0xDC00 + ((cp - 0x10000) & 0x3FF)
                out += (r.choice(["\\u%04x\\u%04x", "\\u%04X\\u%04X"]) % (hi, lo)).encode()
            else:
                cp = r.choice(
                    [
                        r.randint(0x80, 0x7FF),
                        r.randint(0x800, 0xD7FF),
                        r.randint(0xE000, 0xFFFF),
                        r.randint(0x10000, 0x10FFFF),
                    ]
                )
                out += chr(cp).encode("utf-8")
        out += b'"'
        return bytes(out)

    def key(self):
        r = self.r
        if r.random() < 0.7:
            return (
                b'"'
                + r.choice(
                    [
                        b"",
                        b"a",
                        b"aa",
                        b"B",
                        b"b",
                        b"ab",
                        b"\xc3\xa9",
                        b"\\u00e9",
                        b"\\u0000",
                        b"a\\u0000",
                        b"\xf0\x9f\x98\x80",
                        b"ts",
                        b"event",
                        b"~",
                    ]
                )
                + b'"'
            )
        return self.string(invalid_rate=0.02)

    def scalar(self, invalid_rate):
        r = self.r
        roll = r.random()
        if roll < 0.45:
            return self.number()
        if roll < 0.8:
            return self.string(invalid_rate)
        return r.choice([b"true", b"false", b"null"])

    def value(self, depth, invalid_rate=0.0):
        r = self.r
        roll = r.random()
        if depth <= 0 or roll < 0.45:
            return self.scalar(invalid_rate)
        ws = self.ws
        if roll < 0.72:
            items = [ws() + self.value(depth - 1, invalid_rate) + ws() for _ in range(r.randint(0, 5))]
            return b"[" + (b",".join(items) if items else ws()) + b"]"
        members = [
            ws() + self.key() + ws() + b":" + ws() + self.value(depth - 1, invalid_rate) + ws()
            for _ in range(r.randint(0, 5))
        ]
        return b"{" + (b",".join(members) if members else ws()) + b"}"

    def document(self, depth=4, invalid_rate=0.0):
        return self.ws() + self.value(depth, invalid_rate) + self.ws()

    def nested(self, depth):
        """`depth` arrays and objects open at once, mixed, around one scalar."""
        r = self.r
        opens, closes = [], []
        for _ in range(depth):
            if r.random() < 0.5:
                opens.append(b"[" + (self.scalar(0) + b"," if r.random() < 0.1 else b""))
                closes.append(b"]")
            else:
                opens.append(b"{" + self.key() + b":")
                closes.append(b"}")
        return b"".join(opens) + self.scalar(0) + b"".join(reversed(closes))

    def mutate(self, doc):
        r = self.r
        i = r.randint(0, len(doc))
        # Half the time next to a structural byte, where most rules live.
        marks = [k for k, b in enumerate(doc) if b in b'[]{}:,"\\']
        if marks and r.random() < 0.5:
            i = r.choice(marks) + r.choice([0, 1])
        op = r.random()
        if op < 0.05:
            return doc[:i] + r.choice([b",", b", ", b",\n"]) + doc[i:]
        if op < 0.35 or not doc:
            return doc[:i] + bytes([r.choice(MUTATION_BYTES)]) + doc[i:]
        i = min(i, len(doc) - 1)
        if op < 0.65:
            return doc[:i] + doc[i + 1 :]
        return doc[:i] + bytes([r.choice(MUTATION_BYTES)]) + doc[i + 1 :]


def generate_inputs(seed):
    """The generated inputs, deterministic for a seed, without duplicates."""
    g = Generator(seed)
    r = g.r
    docs = []
    docs += [n.encode() for n in FIXED_NUMBERS]
    docs += [b"[" + n.encode() + b"]" for n in FIXED_NUMBERS]
    docs += [b'{"n":' + n.encode() + b"}" for n in FIXED_NUMBERS]
    docs += [n.encode() + tail for n in FIXED_NUMBERS for tail in (b" ", b"x", b".", b"e", b"-", b"\n,")]
    docs += BROKEN_STRUCTURES
    docs += BROKEN_STRINGS + [b"[" + s + b"]" for s in BROKEN_STRINGS] + [b"{" + s + b":1}" for s in BROKEN_STRINGS]
    docs += [b'"' + bad + b'"' for bad in INVALID_UTF8] + [b'{"' + bad + b'":0}' for bad in INVALID_UTF8]
    docs += [g.number() for _ in range(4000)]
    docs += [b"[" + b",".join(g.number() for _ in range(r.randint(1, 6))) + b"]" for _ in range(500)]
    docs += [g.string(invalid_rate=0.05) for _ in range(2500)]
    docs += [g.document(depth=r.randint(1, 5), invalid_rate=0.01) for _ in range(3500)]
    for depth in range(120, 131):
        for _ in range(4):
            deep = g.nested(depth)
            docs += [deep, deep + b" x", deep[:-1], deep + b"]", deep + b"}"]
    valid = list(docs)
    shared = os.environ.get("SORVEL_SHARED_DATA")
    if shared:
        suite = os.path.join(shared, "json-test-suite")
        for folder in ("test_parsing", "test_transform"):
            path = os.path.join(suite, folder)
            for name in sorted(os.listdir(path)) if os.path.isdir(path) else []:
                with open(os.path.join(path, name), "rb") as f:
                    docs.append(f.read())

    # Every prefix of some documents: each end-of-input error in its place.
    short = [doc for doc in valid if 20 <= len(doc) <= 250]
    for doc in r.sample(short, 150) + [g.nested(127), g.nested(128)]:
        docs += [doc[:k] for k in range(len(doc))]
    for _ in range(14000):
        doc = g.mutate(r.choice(valid))
        if r.random() < 0.2:
            doc = g.mutate(doc)
        docs.append(doc)
    return list(dict.fromkeys(docs))


def run_probe(records):
    """Runs json_probe once over (input, mode) records; one line per record."""
    payload = b"".join(struct.pack("<IB", len(data), mode) + data for data, mode in records)
    proc = subprocess.run([PROBE], input=payload, capture_output=True, timeout=300)
    lines = proc.stdout.decode("ascii", "replace").splitlines()
    if proc.returncode != 0 or len(lines) != len(records):
        culprit = records[len(lines)] if len(lines) < len(records) else None
        raise AssertionError(
            f"json_probe exited with {proc.returncode} after {len(lines)} of {len(records)} inputs; "
            f"next input {culprit!r}; stderr: {proc.stderr[-2000:]!r}"
        )
    return lines


def readable(line):
    """A probe line with the written text shown as bytes rather than hex."""
    if line.startswith("OK "):
        _, text, kinds = line.split(" ")
        return f"OK {bytes.fromhex(text)!r} {kinds}"
    return line


def describe_mismatches(rows):
    out = [f"{len(rows)} inputs differ from the model; first ones:"]
    for data, mode, got, want in rows[:8]:
        out.append(f"  input {data!r} ({'bytes' if mode == BYTES else 'text'})")
        out.append(f"    library: {readable(got)[:300]}")
        out.append(f"    model:   {readable(want)[:300]}")
    return "\n".join(out)


@unittest.skipUnless(
    PROBE and os.access(PROBE, os.X_OK), "SORVEL_JSON_PROBE does not name a built json_probe; build target json_probe"
)
class GeneratedInputsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        inputs = generate_inputs(SEED)
        records = [(data, mode) for data in inputs for mode in (BYTES, TEXT)]
        records += [(data, mode) for data, mode, _ in REGRESSIONS]
        cls.records = records
        cls.lines = run_probe(records)
        cls.expected = {}
        for data, mode in records:
            if (data, mode) in cls.expected:
                continue
            line = model.outcome_line(data, mode == BYTES)
            cls.expected[(data, mode)] = line
            if data.isascii():
                # Without bytes above 0x7F the two readers agree by definition.
                cls.expected[(data, TEXT if mode == BYTES else BYTES)] = line

    def test_library_matches_model(self):
        rows = [
            (data, mode, got, self.expected[(data, mode)])
            for (data, mode), got in zip(self.records, self.lines)
            if got != self.expected[(data, mode)]
        ]
        if rows:
            self.fail(describe_mismatches(rows))

    def test_regressions(self):
        got = dict(zip(self.records, self.lines))
        for data, mode, expected in REGRESSIONS:
            with self.subTest(data=data, mode=mode):
                self.assertEqual(model.outcome_line(data, mode == BYTES), expected)
                self.assertEqual(readable(got[(data, mode)]), readable(expected))

    def test_round_trip(self):
        """Reading the written text again gives what the model says, keeps
        every number's kind, and writes the same text when the values agree."""
        first = {}
        for (data, mode), line in zip(self.records, self.lines):
            if line.startswith("OK ") and line == self.expected[(data, mode)]:
                text = bytes.fromhex(line.split(" ")[1])
                first.setdefault((text, mode), line)
        again = list(first)
        lines = run_probe(again)
        rows, kind_changes, text_changes = [], [], []
        for (text, mode), got in zip(again, lines):
            want = model.outcome_line(text, mode == BYTES)
            if got != want:
                rows.append((text, mode, got, want))
                continue
            before = first[(text, mode)].split(" ")
            after = got.split(" ")
            if after[0] != "OK" or [k[:1] for k in after[2].split(",")] != [k[:1] for k in before[2].split(",")]:
                kind_changes.append((text, got, first[(text, mode)]))
            elif after[2] == before[2] and after[1] != before[1]:
                text_changes.append((text, got, first[(text, mode)]))
        if rows:
            self.fail(describe_mismatches(rows))
        self.assertFalse(kind_changes, f"kinds changed on rereading: {kind_changes[:5]!r}")
        self.assertFalse(text_changes, f"same values written differently: {text_changes[:5]!r}")


if __name__ == "__main__":
    unittest.main()
