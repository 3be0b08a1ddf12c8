"""The package's declarations text against include/sorvel.h, and the library
driven through cffi's ABI mode with that text as it stands."""

import json
import os
import re
import subprocess
import sys
import textwrap
import unittest

import sorvel_host as h
from sorvel import _declarations
from test_package import run_gil_child

HEADER = os.path.join(h.SOURCE_DIR, "include", "sorvel.h")


def header_as_declarations():
    """include/sorvel.h without comments, preprocessor lines and the export
    and noexcept macros: plain C declarations."""
    with open(HEADER) as f:
        text = f.read()
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    # #define lines hold the constants: keep those with a plain number.
    defines = re.findall(r"^#define\s+\w+\s+\d+u?\s*$", text, re.M)
    text = re.sub(r"^\s*#[^\n]*$", "", text, flags=re.M)
    text = re.sub(r'^\s*extern "C" \{\s*$|^\}\s*$', "", text, flags=re.M)
    text = re.sub(r"\bSORVEL_(API|NOEXCEPT)\b", "", text)
    # cffi reads integer constants without a suffix.
    return text, "\n".join(re.sub(r"(\d)u\b", r"\1", d) for d in defines)


def cffi_python():
    """An interpreter that has cffi: this one, or the system's (where
    tools/ensure-deps installs python3-cffi)."""
    for python in (sys.executable, "/usr/bin/python3"):
        if (
            os.path.exists(python)
            and subprocess.run([python, "-c", "import cffi"], capture_output=True).returncode == 0
        ):
            return python
    return None


class DeclarationsMatchTheHeader(unittest.TestCase):
    def test_same_functions_and_types(self):
        text, _ = header_as_declarations()
        ours = {f.name: f for f in _declarations.functions()}
        theirs = {f.name: f for f in _declarations.functions(text)}
        self.assertEqual(len(theirs), len(h.EXPORTED))
        self.assertEqual(ours, theirs)
        # What the package declares on the library, read without regular
        # expressions, is the same list.
        self.assertEqual(_declarations.interface(), _declarations.functions())

    def test_same_constants(self):
        text, defines = header_as_declarations()
        self.assertEqual(_declarations.constants(), _declarations.constants(text + "\n" + defines))


# Reads the declarations with cffi, compares what cffi makes of them with the
# header, then records events and reads them back.
CFFI_CHILD = textwrap.dedent(
    """
    import json, os, sys, cffi, sorvel, sorvel_host as h
    ours = cffi.FFI()
    ours.cdef(sorvel.CDEF)
    lib = ours.dlopen(sorvel.library_path())
    header = cffi.FFI()
    header.cdef(sys.argv[1])
    hlib = header.dlopen(sorvel.library_path())

    def kinds(ffi, l):
        return {name: (ffi.typeof(getattr(l, name)).cname if name.startswith("sorvel_") else getattr(l, name))
                for name in dir(l)}

    status = ours.new("int32_t *", 77)
    text = ours.new("const char **")
    results = []
    for data in (b'{"via":"cffi","n":[1,2]}', b"[1]x", b'"\\u00e9t\\u00e9"'):
        rc = lib.sorvel_event(data, len(data), status)
        lib.sorvel_last_error_msg(text)
        results.append([rc, status[0], None if text[0] == ours.NULL else ours.string(text[0]).decode()])
        status[0] = 77
    assert lib.sorvel_get_runtime_info() == 0
    lib.sorvel_last_runtime_info(text)
    info = json.loads(ours.string(text[0]))
    sensor_id = ours.new("uint64_t *")
    lib.sorvel_get_sensor_id(sensor_id)
    print(json.dumps({
        "same": kinds(ours, lib) == kinds(header, hlib), "names": sorted(dir(lib)),
        "results": results, "info": sorted(info), "sensor_id": sensor_id[0],
        "constants": [lib.SORVEL_INVALID_ARGS, lib.SORVEL_SENSOR_ID],
        "lines": h.spool_lines(os.environ["HOME"]),
    }))
    """
)


class AbiMode(unittest.TestCase):
    def setUp(self):
        self.python = cffi_python()
        if self.python is None:
            self.skipTest("cffi is not installed (tools/ensure-deps installs python3-cffi)")

    def test_declarations_load_and_record(self):
        home = h.temp_home(self)
        text, defines = header_as_declarations()
        code = CFFI_CHILD.replace("sys.argv[1]", repr(text + "\n" + defines))
        out = json.loads(h.run_python(code, home=home, python=self.python).stdout)
        self.assertTrue(out["same"])
        self.assertEqual([n for n in out["names"] if n.startswith("sorvel_")], h.EXPORTED)
        self.assertEqual(
            out["results"],
            [
                [0, 0, None],
                [2, 77, "Invalid arguments: trailing characters at line 1 column 4"],
                [0, 0, None],
            ],
        )
        self.assertEqual((out["info"], out["sensor_id"], out["constants"]), (["component_id", "principal"], 1, [2, 1]))
        [lines] = out["lines"].values()
        self.assertEqual([json.loads(line)["event"] for line in lines], [{"n": [1, 2], "via": "cffi"}, "\u00e9t\u00e9"])

    def test_other_threads_run_during_a_call(self):
        run_gil_child(
            self,
            "import cffi\nffi = cffi.FFI()\nffi.cdef(sorvel.CDEF)\n"
            "lib = ffi.dlopen(sorvel.library_path())\n"
            "assert lib.sorvel_event(big, len(big), ffi.NULL) == 0",
            python=self.python,
        )


if __name__ == "__main__":
    unittest.main()
