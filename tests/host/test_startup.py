"""What loading the package costs a process that starts it early (from
sitecustomize or a .pth file): the modules `import sorvel`, init() and
event() load, and the public names that load theirs on first use."""

import json

import pytest
import sorvel_host as h

# Everything `import sorvel; sorvel.init()` and a few events may add to
# sys.modules, the import recorder included: the README lists the same.
ALLOWED = {
    "__future__",
    "_ctypes",
    "_json",
    "_struct",
    "ctypes",
    "ctypes._endian",
    "sorvel",
    "sorvel._build",
    "sorvel._config",
    "sorvel._declarations",
    "sorvel._encoder",
    "sorvel._errors",
    "sorvel._imports",
    "sorvel._library",
    "struct",
    "types",
}

STARTS = {
    "the default configuration (import recorder on)": "sorvel.init()",
    "a configuration file": "sorvel.init(cfg)",
    "a configuration directory without a file": "sorvel.init(empty)",
    "an initialisation text": 'sorvel.init(init_text=\'{"imports": {"enable": false}}\')',
}


@pytest.mark.parametrize("start", STARTS.values(), ids=list(STARTS))
def test_init_and_events_load_only_what_they_need(tmp_path, start):
    cfg = tmp_path / "cfg"
    cfg.mkdir()
    (cfg / "kelvane-oss.json").write_text('{"enable": true, "imports": {"enable": true, "fileslist": true}}')
    (tmp_path / "empty").mkdir()
    proc = h.run_python(
        "import sys\nbefore = set(sys.modules)\ncfg, empty = %r, %r\nimport sorvel\n%s\n"
        "sorvel.event({'kind': 'x', 'n': [1, 2.5, None]})\nsorvel.event('{\"kind\": \"y\"}')\n"
        "sorvel.event(b'{}')\nprint(sorted(set(sys.modules) - before))" % (str(cfg), str(tmp_path / "empty"), start),
        home=str(tmp_path),
    )
    loaded = set(json.loads(proc.stdout.decode().splitlines()[-1].replace("'", '"')))
    assert loaded - ALLOWED == set()
    assert {"sorvel", "sorvel._library"} <= loaded


# (what the host touches, a module it loads then, what it gives)
ON_FIRST_USE = [
    ("sorvel.SpoolHandler.__name__", "logging", "SpoolHandler"),
    ("sorvel.RuntimeInfo.__module__", "typing", "sorvel"),
    ("type(sorvel.spool_dir()).__name__", "pathlib", "PosixPath"),
    ("sorvel.load_library().sorvel_init.restype.__name__", "ctypes", "c_int"),
    ("sorvel.runtime_info()['component_id'] != ''", "ctypes", "True"),
    ("sorvel.encode({'a': 1}).decode()", "sorvel", '{"a":1}'),
    ("sorvel.SorvelError.__module__", "sorvel", "sorvel"),
]


@pytest.mark.parametrize("expression, module, value", ON_FIRST_USE)
def test_public_names_load_their_modules_on_first_use(tmp_path, expression, module, value):
    proc = h.run_python(
        "import sys\nimport sorvel\nbefore = %r in sys.modules\nvalue = %s\n"
        "print(value)\nprint(before, %r in sys.modules)" % (module, expression, module),
        home=str(tmp_path),
    )
    shown, loaded = proc.stdout.decode().splitlines()[-2:]
    assert shown == value
    assert loaded == ("True True" if module == "sorvel" or module == "ctypes" else "False True")


def test_every_public_name_is_there(tmp_path):
    proc = h.run_python(
        "import sorvel\nnames = {}\nexec('from sorvel import *', names)\n"
        "missing = [n for n in sorvel.__all__ if n not in names or n not in dir(sorvel)]\n"
        "try:\n    sorvel.no_such_name\nexcept AttributeError as e:\n    error = str(e)\n"
        "print(missing, error)",
        home=str(tmp_path),
    )
    assert proc.stdout.decode().splitlines()[-1] == "[] module 'sorvel' has no attribute 'no_such_name'"
