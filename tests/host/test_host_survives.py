"""What plain Python code does around the package never takes the process
down: each case runs in a child interpreter, which must end by itself (no
signal) and say what it should. Under the sanitizer build the children load
the sanitized encoder and library too."""

from __future__ import annotations

import os
import signal
from typing import Any

import pytest
import sorvel_host as h

try:
    from sorvel import _encoder
except ImportError:
    _encoder = None  # type: ignore[assignment]

PRELUDE = "import sorvel, threading, time, sys, datetime\nsorvel.init(instrument=False)\n"

# A daemon thread is stopped wherever it is when the interpreter exits: it
# leaves through pthread_exit as it takes the GIL back, unwinding whatever
# frames are on its stack.
AT_EXIT = [
    ("event(dict)", "[sorvel.event({'i': i, 'd': {'x': [i]}}) for i in range(10**7)]"),
    ("event(bytes)", "[sorvel.event(b'{\"i\":1}') for i in range(10**7)]"),
    ("a default= running Python", "[sorvel.event({'o': [object()]}, default=slow) for i in range(10**7)]"),
    ("encode()", "[sorvel.encode({'o': object()}, default=slow) for i in range(10**7)]"),
    ("a mapping's items()", "[sorvel.event([Pairs()]) for i in range(10**7)]"),
]
AT_EXIT_HELPERS = """
def slow(o):
    return sum(range(200))
import collections.abc
class Pairs(collections.abc.Mapping):
    def __getitem__(self, k): return sum(range(200))
    def __iter__(self): return iter(['a', 'b'])
    def __len__(self): return 2
"""


def survives(code: str, home: str, **kw: Any) -> str:
    proc = h.run_python(PRELUDE + code, home=home, check=False, **kw)
    err = proc.stderr.decode(errors="replace")
    assert proc.returncode >= 0, "killed by %s\n%s" % (signal.Signals(-proc.returncode).name, err)
    assert proc.returncode == 0, err
    return str(proc.stdout.decode())


@pytest.mark.parametrize(("what", "loop"), AT_EXIT, ids=[c[0] for c in AT_EXIT])
def test_daemon_thread_inside_a_call_at_exit(tmp_path: Any, what: str, loop: str) -> None:
    code = AT_EXIT_HELPERS + (
        "t = threading.Thread(target=lambda: %s, daemon=True)\nt.start()\ntime.sleep(0.05)\nprint('exit')\n" % loop
    )
    # The abort this guards against came in every run; a few runs catch a
    # thread stopped in each part of the loop.
    for _ in range(4):
        assert survives(code, str(tmp_path)) == "exit\n"


# A default= that records an event itself, the value nested a few levels:
# each round nests the encoder once more, until Python's recursion limit.
REENTRY = [
    ("lists", "[[[[[object()]]]]]"),
    ("objects", "{'a': {'b': {'c': {'d': {'e': [object()]}}}}}"),
    ("at the root", "object()"),
]


@pytest.mark.parametrize(("what", "value"), REENTRY, ids=[c[0] for c in REENTRY])
@pytest.mark.parametrize("call", ["event", "encode"])
def test_default_that_records_again(tmp_path: Any, what: str, value: str, call: str) -> None:
    code = (
        "def again(o):\n"
        "    sorvel.%s(%s, default=again)\n"
        "    return 1\n"
        "try:\n"
        "    sorvel.%s(%s, default=again)\n"
        "except RecursionError as e:\n"
        "    print('RecursionError')\n"
        "print(sorvel.encode([1]))\n"
    ) % (call, value, call, value)
    assert survives(code, str(tmp_path)) == "RecursionError\nb'[1]'\n"


# The deepest values the reader takes (127 levels), on a thread with a
# 128 KiB stack. Under the sanitizers every frame is several times larger
# (redzones, checks, no inlining), so there the thread gets a stack sized
# for them and the case checks the rest.
STACK_KIB = 1024 if os.environ.get("SORVEL_PRELOAD") else 128
DEEP = [
    ("objects", "{'a': v}"),
    ("lists", "[v]"),
    ("tuples", "(v,)"),
    ("objects of two members", "{'b': v, 'a': 1}"),
    ("dict subclasses", "Sub(a=v)"),
    ("list subclasses", "Items([v])"),
    ("mappings", "Pairs(v)"),
    ("dataclasses", "Box(v)"),
]
DEEP_HELPERS = """
import collections.abc, dataclasses, json
class Sub(dict): pass
class Items(list): pass
class Pairs(collections.abc.Mapping):
    def __init__(self, v): self.v = v
    def __getitem__(self, k): return self.v
    def __iter__(self): return iter(['a'])
    def __len__(self): return 1
@dataclasses.dataclass
class Box:
    a: object
"""


@pytest.mark.parametrize(("what", "wrap"), DEEP, ids=[c[0] for c in DEEP])
def test_deepest_value_on_a_small_thread_stack(tmp_path: Any, what: str, wrap: str) -> None:
    code = DEEP_HELPERS + (
        "v = 0\n"
        "for _ in range(127):\n"
        "    v = %s\n"
        "out = []\n"
        "def body():\n"
        "    out.append(sorvel.encode(v))\n"
        "    sorvel.event(v)\n"
        "threading.stack_size(%d * 1024)\n"
        "t = threading.Thread(target=body)\n"
        "t.start(); t.join()\n"
        "print(out[0].count(b'[') + out[0].count(b'{'))\n"
    ) % (wrap, STACK_KIB)
    assert survives(code, str(tmp_path)) == "127\n"


@pytest.mark.skipif(_encoder is None, reason="sorvel._encoder is not built")
def test_import_hook_that_records_while_the_encoder_imports(tmp_path: Any) -> None:
    # The encoder imports its datetime, enum, uuid, ... types on first need.
    # A host's import hook records an event during one of those imports
    # (which completes the types in a nested call) and then fails it.
    code = (
        "class Hook:\n"
        "    armed = True\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name == 'uuid' and self.armed:\n"
        "            self.armed = False\n"
        "            sorvel.event([datetime.date(2024, 1, 2)])\n"
        "            raise ImportError('uuid blocked')\n"
        "        return None\n"
        "sys.modules.pop('uuid', None)\n"
        "sys.meta_path.insert(0, Hook())\n"
        "for _ in range(2):\n"
        "    try:\n"
        "        print(sorvel.encode([datetime.date(2024, 1, 2)]))\n"
        "    except ImportError as e:\n"
        "        print(type(e).__name__, e)\n"
    )
    assert survives(code, str(tmp_path)) == "ImportError uuid blocked\nb'[\"2024-01-02\"]'\n"


def test_deepest_text_on_a_small_thread_stack(tmp_path: Any) -> None:
    # The library reads JSON text on the caller's thread.
    code = (
        "texts = [b'[' * 127 + b']' * 127, b'{\"a\":' * 127 + b'1' + b'}' * 127, b'[' * 128 + b']' * 128]\n"
        "said = []\n"
        "def body():\n"
        "    for t in texts:\n"
        "        try:\n"
        "            sorvel.event(t)\n"
        "            said.append('ok')\n"
        "        except sorvel.InvalidEvent as e:\n"
        "            said.append(str(e).split(' at ')[0])\n"
        "threading.stack_size(%d * 1024)\n"
        "t = threading.Thread(target=body)\n"
        "t.start(); t.join()\n"
        "print(said)\n"
    ) % STACK_KIB
    assert survives(code, str(tmp_path)) == "['ok', 'ok', 'Invalid arguments: recursion limit exceeded']\n"
