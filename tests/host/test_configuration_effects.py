"""What the package does with the stored configuration, through a real
kelvane-oss.json: "enable" switches recording off, "imports" installs the
import recorder. The configuration is fixed per process, so every case runs
in a fresh interpreter."""

import json
import os
import re
import textwrap
import zipfile

import pytest
import sorvel_host as h

# Modules the cases import, written into a directory on the child's sys.path.
TREE = {
    "plain.py": "VALUE = 1\n",
    "before.py": "",
    "pkg/__init__.py": "from . import child\n",
    "pkg/child.py": "import time\ntime.sleep(0.02)\n",
    "pkg/later.py": "",
    "nspkg/inner.py": "",
    "raises.py": "raise ValueError('boom')\n",
    "raises_import.py": "raise ImportError('custom', name='elsewhere')\n",
    "circ_a.py": "import circ_b\nA = 1\n",
    "circ_b.py": "import circ_a\nB = getattr(circ_a, 'A', None)\n",
    "counter.py": "import builtins\nbuiltins.COUNT = getattr(builtins, 'COUNT', 0) + 1\n",
    "warns.py": "import warnings\nwarnings.warn('careful', UserWarning, stacklevel=2)\n",
    "importer.py": "import warns\n",
    # A module that puts another object in its place, one whose every
    # attribute lookup fails: the recorder must still not fail the import.
    "replaces.py": textwrap.dedent(
        """\
        import sys
        class Hostile:
            def __getattribute__(self, name):
                raise RuntimeError("no attributes here")
        sys.modules[__name__] = Hostile()
        """
    ),
    "during_record.py": "",
    # Loaded lazily (the scenario's finder): its body runs on first use,
    # imports a module then and fails.
    "lazy_mod.py": "import builtins\nbuiltins.LAZY_RAN = True\nimport lazy_dep\nraise KeyError('from the body')\n",
    "lazy_dep.py": "",
    # A module whose stand-in notes every attribute asked of it.
    "asks.py": textwrap.dedent(
        """\
        import sys
        class Asked:
            names = []
            def __getattr__(self, name):
                Asked.names.append(name)
                raise AttributeError(name)
        sys.modules[__name__] = Asked()
        """
    ),
    # Which frames a module body sees, and where a debugger told to skip the
    # import system stops first when stepping into its import.
    "frames.py": "import inspect\nSTACK = [(f.frame.f_globals.get('__name__'), f.filename) for f in inspect.stack()]\n",
    # A package that initialises the sensor while it is itself being imported.
    "app/__init__.py": "import os, sorvel\nsorvel.init(os.environ['CFG'])\nfrom . import part\n",
    "app/part.py": "",
    "shared_slow.py": "import time\ntime.sleep(0.05)\n",
    "forked.py": "",
    **{"t%d.py" % i: "import shared_slow\n" for i in range(8)},
}


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "tree"
    for name, text in TREE.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    with zipfile.ZipFile(str(tmp_path / "zipped.zip"), "w") as zf:
        zf.writestr("zmod.py", "Z = 1\n")
    # A directory whose name is not UTF-8: the file name reaches Python with
    # surrogates, which no JSON text can carry.
    odd = os.path.join(os.fsencode(str(tmp_path)), b"odd\xff")
    os.mkdir(odd)
    with open(os.path.join(odd, b"oddmod.py"), "w") as f:
        f.write("")
    return tmp_path


def write_config(tmp_path, text):
    """A configuration directory holding kelvane-oss.json with `text` (None:
    no file, so the library's default configuration)."""
    cfg = tmp_path / "cfg"
    cfg.mkdir(exist_ok=True)
    if text is not None:
        (cfg / "kelvane-oss.json").write_text(text)
    return str(cfg)


def run_child(tmp_path, body, config=None, env=None):
    """Runs `body` in a fresh interpreter with HOME in tmp_path, the tree on
    sys.path and `cfg` naming the configuration directory; returns stdout's
    last line as JSON (or None) and every event in the spool."""
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    code = "import json, os, sys\nsys.path[:0] = [%r, %r, os.fsdecode(%r)]\ncfg = %r\nimport sorvel\n" % (
        str(tmp_path / "tree"),
        str(tmp_path / "zipped.zip"),
        os.path.join(os.fsencode(str(tmp_path)), b"odd\xff"),
        write_config(tmp_path, config),
    )
    proc = h.run_python(code + textwrap.dedent(body), env=env, home=str(home))
    lines = proc.stdout.decode().splitlines()
    events = [json.loads(line)["event"] for lines_ in h.spool_lines(str(home)).values() for line in lines_]
    return (json.loads(lines[-1]) if lines else None), events


def startup_records(events):
    return [e for e in events if isinstance(e, dict) and e.get("meta", {}).get("name") == "sensor_startup"]


def imports(events):
    """{module name: event} of the per-module import events; a name recorded
    twice fails the test."""
    out = {}
    for e in events:
        if isinstance(e, dict) and e.get("kind") == "import":
            assert e["module"] not in out, e
            out[e["module"]] = e
    return out


def listings(events):
    return [e for e in events if isinstance(e, dict) and e.get("kind") == "imports_before_init"]


# (configuration file text or None for none, recording on after init)
ENABLE = [
    (None, True),
    ('{"enable": true}', True),
    ('{"enable": false}', False),
    ('{"enable": false, "imports": {"enable": true, "fileslist": true}}', False),
    ("{}", True),
    ('{"enable": "false"}', True),
    ('{"enable": 0}', True),
    ('{"enable": null}', True),
    ("[false]", True),
    ("false", True),
    ('{"mcp": false, "other": {"enable": false}}', True),
]


@pytest.mark.parametrize("config, on", ENABLE)
def test_enable_member(tree, config, on):
    got, events = run_child(
        tree,
        """
        import logging
        before = sorvel.enabled()
        sorvel.init(cfg)
        sorvel.event({"kind": "probe"})
        log = logging.getLogger("probe")
        log.propagate = False
        log.addHandler(sorvel.SpoolHandler())
        log.warning("logged")
        print(json.dumps([before, sorvel.enabled()]))
        """,
        config,
    )
    assert got == [True, on]
    # The library's own startup record is written whatever the member says.
    assert len(startup_records(events)) == 1
    kinds = [e.get("kind") for e in events if isinstance(e, dict)]
    assert ("probe" in kinds, "log" in kinds) == (on, on)


def test_switched_off_event_accepts_anything_silently(tree):
    got, events = run_child(
        tree,
        """
        sorvel.init(cfg)
        sorvel.event(12)            # a TypeError when recording is on
        sorvel.event("not json")    # an InvalidEvent when recording is on
        print(json.dumps(sorvel.enabled()))
        """,
        '{"enable": false}',
    )
    assert got is False
    assert len(events) == 1  # the startup record alone


IMPORT_BODY = """
import before
sorvel.init(cfg)
import plain
print(json.dumps(plain.__file__))
"""

# (configuration file text or None, recorder installed, files listed)
IMPORTS = [
    (None, True, True),
    ('{"imports": {"enable": true, "fileslist": true}}', True, True),
    ('{"imports": {"enable": true, "fileslist": false}}', True, False),
    ('{"imports": {"enable": true}}', True, False),
    ('{"imports": {"enable": true, "fileslist": "yes"}}', True, False),
    ('{"imports": {"enable": false, "fileslist": true}}', False, False),
    ('{"imports": {"enable": 1}}', False, False),
    ('{"imports": {}}', False, False),
    ('{"imports": true}', False, False),
    ('{"enable": true}', False, False),
    ('{"enable": false, "imports": {"enable": true}}', False, False),
    ("[1]", False, False),
]


@pytest.mark.parametrize("config, installed, fileslist", IMPORTS)
def test_imports_member(tree, config, installed, fileslist):
    path, events = run_child(tree, IMPORT_BODY, config)
    recorded = imports(events)
    if not installed:
        assert recorded == {}
        assert listings(events) == []
        return
    assert set(recorded) == {"plain"}
    expected = {"kind": "import", "module": "plain", "duration_us": recorded["plain"]["duration_us"]}
    expected["self_us"] = recorded["plain"]["self_us"]
    if fileslist:
        expected["file"] = path
    assert recorded["plain"] == expected
    listed = [m for e in listings(events) for m in e["modules"]]
    assert "before" in listed
    files = [e.get("files") for e in listings(events)]
    if fileslist:
        assert any(f.get("before") == os.path.join(str(tree / "tree"), "before.py") for f in files)
    else:
        assert files == [None] * len(files)


def test_instrument_false_skips_the_recorder(tree):
    _, events = run_child(tree, "sorvel.init(cfg, instrument=False)\nimport plain\n")
    assert imports(events) == {}
    assert listings(events) == []


def test_import_events_form(tree):
    got, events = run_child(
        tree,
        """
        import importlib, sys
        sorvel.init(cfg)
        builtin = sorted(set(sys.builtin_module_names) - set(sys.modules))[0]
        importlib.import_module(builtin)
        import pkg.later, nspkg.inner, zmod, oddmod
        print(json.dumps({"builtin": builtin, "zmod": zmod.__file__, "pkg": pkg.__file__, "child": pkg.child.__file__}))
        """,
    )
    recorded = imports(events)
    for e in recorded.values():
        assert set(e) - {"file", "parent"} == {"kind", "module", "duration_us", "self_us"}, e
        assert isinstance(e["duration_us"], int) and 0 <= e["self_us"] <= e["duration_us"], e
    # A package's time includes what its body imports; its own time leaves it out.
    pkg, child = recorded["pkg"], recorded["pkg.child"]
    assert child["duration_us"] >= 20000
    assert pkg["duration_us"] >= child["duration_us"]
    assert abs(pkg["self_us"] - (pkg["duration_us"] - child["duration_us"])) <= 1
    # Importing pkg.later loaded its package first, whose body loaded pkg.child.
    assert (pkg["parent"], child["parent"]) == ("pkg.later", "pkg")
    assert "parent" not in recorded["pkg.later"]
    assert (pkg["file"], child["file"]) == (got["pkg"], got["child"])
    assert "file" not in recorded[got["builtin"]]
    assert "file" not in recorded["nspkg"]
    assert recorded["nspkg.inner"]["file"].endswith(os.path.join("nspkg", "inner.py"))
    assert recorded["zmod"]["file"] == got["zmod"] == os.path.join(str(tree / "zipped.zip"), "zmod.py")
    assert recorded["oddmod"]["file"] == os.path.join(str(tree), "odd?", "oddmod.py")


def test_modules_before_init_are_listed_in_bounded_events(tree):
    got, events = run_child(
        tree,
        """
        import before
        import asyncio, http.server, unittest  # enough modules for several parts anywhere
        loaded = sorted(n for n, m in sys.modules.items() if m is not None)
        sorvel.init(cfg)
        print(json.dumps(loaded))
        """,
    )
    parts = listings(events)
    assert len(parts) > 1
    listed = [m for e in parts for m in e["modules"]]
    assert sorted(listed) == got
    for e in parts:
        assert set(e["files"]) <= set(e["modules"])
    # Each whole spool line, the envelope and the time included, under the
    # size the README gives.
    lines = [line for lines_ in h.spool_lines(str(tree / "home")).values() for line in lines_]
    listing_lines = [line for line in lines if '"kind":"imports_before_init"' in line]
    assert len(listing_lines) == len(parts)
    assert max(len(line.encode()) + 1 for line in listing_lines) < 6000
    assert max(len(line.encode()) + 1 for line in listing_lines) > 5000  # the parts are filled
    # What was listed is never recorded again, one by one.
    assert imports(events) == {}


def test_init_while_a_package_is_being_imported(tree):
    _, events = run_child(tree, "os.environ['CFG'] = cfg\nimport app\nimport plain\n")
    assert sorted(imports(events)) == ["app.part", "plain"]
    assert "app" in [m for e in listings(events) for m in e["modules"]]


# Imports of every kind, each described by what the host can see of it: the
# result or the whole traceback, what it added to sys.modules, the module's
# attributes, warnings and their location. Run with the recorder and without,
# the output must be the same.
SCENARIO = """
import importlib, sys, traceback, warnings
sorvel.init(cfg, instrument=os.environ["INSTRUMENT"] == "1")
start = set(sys.modules)
seen = []

def describe(label, fn):
    before = set(sys.modules)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            r = fn()
        name = getattr(r, "__name__", None) if type(r).__name__ == "module" else None
        got = {
            "type": type(r).__name__,
            "name": name,
            "file": getattr(r, "__file__", None) if name else None,
            "loader": type(r.__loader__).__name__ if name else None,
            "origin": r.__spec__.origin if name and r.__spec__ else None,
            "in_sys_modules": sys.modules.get(name) is r if name else None,
            "warnings": [(str(w.message), w.filename, w.lineno) for w in caught],
        }
    except BaseException as e:
        got = {"error": traceback.format_exception(type(e), e, e.__traceback__), "name": getattr(e, "name", None)}
    got["added"] = sorted(set(sys.modules) - before)
    seen.append([label, got])

describe("plain", lambda: __import__("plain"))
describe("plain again", lambda: __import__("plain"))
describe("missing", lambda: __import__("no_such_module"))
describe("submodule its package imports", lambda: importlib.import_module("pkg.child"))
describe("missing submodule", lambda: __import__("pkg.no_such"))
describe("body raises", lambda: __import__("raises"))
describe("body raises again", lambda: __import__("raises"))
describe("body raises ImportError", lambda: __import__("raises_import"))
describe("package", lambda: importlib.import_module("pkg.later"))
describe("relative", lambda: importlib.import_module(".child", "pkg"))
describe("namespace", lambda: importlib.import_module("nspkg.inner"))
describe("circular", lambda: importlib.import_module("circ_a"))
describe("circular partial", lambda: sys.modules["circ_b"].B)
describe("zip", lambda: importlib.import_module("zmod"))
describe("reload", lambda: importlib.reload(importlib.import_module("counter")))
describe("reloaded twice", lambda: __import__("builtins").COUNT)
describe("warning points at the importer", lambda: __import__("importer"))
describe("replaced in sys.modules", lambda: __import__("replaces"))
describe("stand-in asked nothing", lambda: __import__("asks").names)


class LazyFinder:
    # Hands out lazy_* modules with their loader wrapped to load on first use.
    @staticmethod
    def find_spec(name, path=None, target=None):
        if not name.startswith("lazy_mod"):
            return None
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        spec.loader = importlib.util.LazyLoader(spec.loader)
        return spec


import importlib.machinery, importlib.util, builtins
sys.meta_path.insert(0, LazyFinder)
describe("lazy module imported", lambda: [hasattr(builtins, "LAZY_RAN"), "lazy_dep" in sys.modules])
describe("lazy module", lambda: __import__("lazy_mod") and [hasattr(builtins, "LAZY_RAN"), "lazy_dep" in sys.modules])
describe("lazy module used", lambda: sys.modules["lazy_mod"].anything)
describe("lazy module ran", lambda: [hasattr(builtins, "LAZY_RAN"), "lazy_dep" in sys.modules])
sys.meta_path.remove(LazyFinder)
describe("missing through import_module", lambda: importlib.import_module("no_such_module"))
describe("body raises through import_module", lambda: importlib.import_module("raises"))
print(json.dumps({"seen": seen, "added": sorted(set(sys.modules) - start)}))
"""


# The one difference the README names: a traceback that passes through the
# import system's own frames (importlib.import_module, not the import
# statement, whose tracebacks are trimmed of them) shows the recorder's frame
# just above the function it wraps.
RECORDER_FRAME = re.compile(r'  File "<frozen importlib._bootstrap>", line \d+, in _find_and_load_unlocked\n')


def without_recorder_frames(seen):
    for _, got in seen:
        lines = got.get("error")
        if lines:
            got["error"] = [
                line
                for i, line in enumerate(lines)
                if not (
                    RECORDER_FRAME.fullmatch(line) and i + 1 < len(lines) and RECORDER_FRAME.fullmatch(lines[i + 1])
                )
            ]
    return seen


def test_recorder_is_invisible_to_imports(tree):
    (tree / "home").mkdir()
    without, events_without = run_child(tree, SCENARIO, env={"INSTRUMENT": "0"})
    assert imports(events_without) == {}
    with_, events = run_child(tree, SCENARIO, env={"INSTRUMENT": "1"})
    shown = [label for label, got in with_["seen"] if got.get("error") and RECORDER_FRAME.search("".join(got["error"]))]
    assert shown == ["missing through import_module", "body raises through import_module"]
    without_recorder_frames(with_["seen"])
    for i, (label, seen) in enumerate(without["seen"]):
        assert with_["seen"][i] == [label, seen]
    assert with_ == without
    # Every module the scenario loaded is recorded once; nothing else is,
    # the lazy module's import included when its body ran.
    assert sorted(imports(events)) == with_["added"]
    recorded = imports(events)
    assert "file" in recorded["lazy_mod"] and "lazy_dep" in recorded
    assert "file" not in recorded["asks"]


def test_the_recorder_frame_is_the_import_systems(tree):
    """The one frame the recorder adds has the import system's globals and
    file name, so whatever walks frames (debuggers' skip patterns, warnings'
    stacklevel, traceback trimming) takes it for the import system's."""
    body = """
        import bdb
        sorvel.init(cfg, instrument=os.environ["INSTRUMENT"] == "1")

        class Stops(bdb.Bdb):
            seen = []
            def user_call(self, frame, args):
                self.stop(frame)
            def user_line(self, frame):
                self.stop(frame)
            def stop(self, frame):
                if frame.f_code.co_filename != "<string>":
                    self.seen.append((frame.f_globals.get("__name__"), frame.f_code.co_name))
                if frame.f_globals.get("__name__") == "frames":
                    self.set_continue()
                else:
                    self.set_step()

        stops = Stops(skip=["importlib*", "zipimport", "encodings.*"])
        stops.runcall(__import__, "frames")
        print(json.dumps({"stack": sys.modules["frames"].STACK, "debugger": stops.seen}))
    """
    without, _ = run_child(tree, body, env={"INSTRUMENT": "0"})
    with_, _ = run_child(tree, body, env={"INSTRUMENT": "1"})
    # Wherever else it stops (another finder on sys.meta_path), it never
    # stops in the recorder.
    assert with_["debugger"] == without["debugger"]
    assert with_["debugger"][-1] == ["frames", "<module>"]
    extra = list(with_["stack"])
    for frame in without["stack"]:
        extra.remove(frame)
    assert extra == [["importlib._bootstrap", "<frozen importlib._bootstrap>"]]


def test_threads_importing_at_once(tree):
    _, events = run_child(
        tree,
        """
        import importlib, threading
        sorvel.init(cfg)
        barrier = threading.Barrier(8)
        results = {}
        def body(i):
            barrier.wait()
            results[i] = importlib.import_module("t%d" % i).shared_slow.__name__
        threads = [threading.Thread(target=body, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert results == {i: "shared_slow" for i in range(8)}, results
        """,
    )
    recorded = imports(events)  # fails on a module recorded twice
    assert {"shared_slow"} | {"t%d" % i for i in range(8)} <= set(recorded)
    # Each thread keeps its own account: the one that loaded shared_slow has
    # it as a child; the others waited for it and imported nothing themselves.
    shared = recorded["shared_slow"]["duration_us"]
    assert shared >= 50000
    ts = [recorded["t%d" % i] for i in range(8)]
    assert sum(t["self_us"] == t["duration_us"] for t in ts) == 7, ts
    assert sum(abs(t["self_us"] - (t["duration_us"] - shared)) <= 1 for t in ts) == 1, ts


def test_after_fork_the_child_records_its_own_first_imports(tree):
    got, events = run_child(
        tree,
        """
        sorvel.init(cfg)
        pid = os.fork()
        if pid == 0:
            import forked
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        import forked
        print(json.dumps([pid, os.getpid(), status]))
        """,
    )
    child, parent, status = got
    assert status == 0
    home = tree / "home" / ".kelvane" / "event-spool"
    for pid in (child, parent):
        names = [n for n in os.listdir(str(home)) if n.startswith("python-%d-" % pid)]
        assert names, pid
        assert [e["module"] for e in h.events_in(str(home / names[0])) if e.get("kind") == "import"] == ["forked"]


def test_an_import_while_recording_is_not_recorded(tree):
    got, _ = run_child(
        tree,
        """
        from sorvel import _imports
        recorded = []
        def record(data):
            event = json.loads(data)
            if event["kind"] == "import" and "during_record" not in sys.modules:
                import during_record
            recorded.append(event.get("module"))
        _imports.install(record, True)
        import plain
        print(json.dumps([recorded, "during_record" in sys.modules]))
        """,
    )
    recorded, loaded = got
    assert loaded
    assert [m for m in recorded if m is not None] == ["plain"]  # None: the listing of loaded modules


def test_a_failed_record_never_fails_an_import(tree):
    got, events = run_child(
        tree,
        """
        sorvel.init(cfg)
        open(os.path.join(os.environ["HOME"], "file"), "w").close()
        os.environ["HOME"] = os.path.join(os.environ["HOME"], "file", "below")  # no spool can be made
        try:
            sorvel.event({"kind": "probe"})
        except sorvel.SpoolError:
            failing = True
        import plain, replaces
        print(json.dumps([failing, plain.VALUE, type(replaces).__name__]))
        """,
    )
    assert got == [True, 1, "Hostile"]
    assert imports(events) == {}


def test_uninstrument_removes_the_hook_and_init_puts_it_back(tree):
    got, events = run_child(
        tree,
        """
        import importlib._bootstrap as bootstrap
        original = bootstrap._find_and_load_unlocked
        sorvel.init(cfg)
        hooked = bootstrap._find_and_load_unlocked is not original
        import plain
        sorvel.uninstrument()
        sorvel.uninstrument()
        restored = bootstrap._find_and_load_unlocked is original
        import counter
        sorvel.init(cfg)
        import zmod
        print(json.dumps([hooked, restored, sorvel.enabled()]))
        """,
    )
    assert got == [True, True, True]
    assert sorted(imports(events)) == ["plain", "zmod"]
    # The second install lists what was imported while nothing recorded.
    assert "counter" in listings(events)[-1]["modules"]


# (the file's bytes, None for no file; the warning logged, None for none)
UNUSABLE = [
    (None, None),
    (b'{"enable": true, "imports": {"enable": false}}', None),
    (b'{"enable": true,}', r"is not JSON \(.*line 1 column \d+.*\), so the built-in default configuration is used"),
    (b'\xef\xbb\xbf{"enable": false}', r"begins with a UTF-8 byte-order mark"),
    (b'{"name": "\xff"}', r"is not UTF-8 text \(byte 10\)"),
    (b'{"a": NaN}', r"is not JSON the library reads"),
    (b"[1, 2]", r"holds a JSON an array, not an object: recording stays on"),
    (b'{"enable": "no"}', r'"enable" is a string, not true or false \(recording stays on\)$'),
    (
        b'{"imports": {"enable": 1, "fileslist": "yes"}}',
        r'"imports.enable" is a number, not true or false \(no import recorder\); "imports.fileslist" is a string',
    ),
    (b'{"imports": true}', r'"imports" is a boolean, not an object \(no import recorder\)'),
]


@pytest.mark.parametrize("content, warning", UNUSABLE)
def test_an_unusable_configuration_is_said_once(tmp_path, content, warning):
    cfg = tmp_path / "cfg"
    cfg.mkdir()
    if content is not None:
        (cfg / "kelvane-oss.json").write_bytes(content)
    home = tmp_path / "home"
    code = textwrap.dedent(
        """\
        import json, logging, sorvel
        said = []
        class Keep(logging.Handler):
            def emit(self, record):
                said.append((record.name, record.levelname, record.getMessage()))
        logging.getLogger("sorvel").addHandler(Keep())
        sorvel.init(%r, instrument=False)
        sorvel.init(%r, instrument=False)
        print(json.dumps({"said": said, "stored": sorvel.sensor_config()}))
        """
    ) % (str(cfg), str(cfg))
    out = json.loads(h.run_python(code, home=str(home)).stdout.decode().splitlines()[-1])
    if warning is None:
        assert out["said"] == []
        return
    [(logger, level, message)] = out["said"]
    assert (logger, level) == ("sorvel", "WARNING")
    assert message.startswith("configuration %s " % (cfg / "kelvane-oss.json")), message
    assert re.search(warning, message), message
    # What the library stored stays what it stores: the default for what it
    # cannot read, the file's value for what it can.
    default = {"enable": True, "imports": {"enable": True, "fileslist": True}, "mcp": True}
    if "built-in default" in message:
        assert out["stored"] == default
    else:
        assert out["stored"] == json.loads(content)
