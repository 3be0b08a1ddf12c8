"""The C interface of the library as one text that cffi's cdef reads as it
stands. The ctypes binding is derived from the same text, so the signatures
are written down once in Python; a test checks them against the header."""

from __future__ import annotations

import ctypes
import re
from typing import Any, Dict, List, NamedTuple

CDEF = """\
enum {
    SORVEL_OK = 0,
    SORVEL_NOT_INITIALIZED = 1,
    SORVEL_INVALID_ARGS = 2,
    SORVEL_IO_ERROR = 4
};

#define SORVEL_SENSOR_ID 1

int32_t sorvel_init(uintptr_t reserved, const char *init_json);
int32_t sorvel_init_forksafe(uintptr_t reserved, const char *init_json);
int32_t sorvel_event(const char *data, uint64_t len, int32_t *status);
int32_t sorvel_get_runtime_info(void);
int32_t sorvel_get_sensor_config(void);
int32_t sorvel_get_sensor_id(uint64_t *out);
void sorvel_last_error_msg(const char **out);
void sorvel_last_modification(const char **out);
void sorvel_last_runtime_info(const char **out);
void sorvel_last_sensor_config(const char **out);
int32_t sorvel_poll(void);
int32_t sorvel_run(void);
int32_t sorvel_reset(void);
int32_t sorvel_tracing_stderr(void);
int32_t sorvel_tracing_file(void);
int32_t sorvel_tracing_log(void);
"""


class Function(NamedTuple):
    name: str
    restype: str
    argtypes: List[str]


_FUNCTION = re.compile(r"^\s*([\w\s\*]+?)\s*\b(sorvel_\w+)\s*\(([^)]*)\)\s*;", re.M)
_PARAM_NAME = re.compile(r"\s*\b\w+$")


def _c_type(text: str) -> str:
    """A C type in one spelling: single spaces, stars joined ("const char **")."""
    text = re.sub(r"\s*\*\s*", "*", " ".join(text.split()))
    return re.sub(r"(\w)\*", r"\1 *", text)


def functions(text: str = CDEF) -> List[Function]:
    """The function declarations of a C text, parameter names dropped."""
    out = []
    for restype, name, params in _FUNCTION.findall(text):
        args = []
        if params.strip() != "void":
            for p in params.split(","):
                p = p.strip()
                # Every parameter is named: the last word is the name.
                p = _PARAM_NAME.sub("", p)
                args.append(_c_type(p))
        out.append(Function(name, _c_type(restype), args))
    return out


def constants(text: str = CDEF) -> Dict[str, int]:
    """Enumerators and integer #defines of a C text."""
    out = {}
    for body in re.findall(r"enum\s*\{([^}]*)\}", text):
        for name, value in re.findall(r"(\w+)\s*=\s*(\d+)", body):
            out[name] = int(value)
    for name, value in re.findall(r"^#define\s+(\w+)\s+(\d+)u?\s*$", text, re.M):
        out[name] = int(value)
    return out


_CTYPES: Dict[str, Any] = {
    "void": None,
    "int32_t": ctypes.c_int32,
    "uint64_t": ctypes.c_uint64,
    "uintptr_t": ctypes.c_size_t,
    "const char *": ctypes.c_char_p,
    "int32_t *": ctypes.POINTER(ctypes.c_int32),
    "uint64_t *": ctypes.POINTER(ctypes.c_uint64),
    "const char **": ctypes.POINTER(ctypes.c_char_p),
}


def declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    """Sets restype and argtypes of every function of the interface on `lib`."""
    for fn in functions():
        f = getattr(lib, fn.name)
        f.restype = _CTYPES[fn.restype]
        f.argtypes = [_CTYPES[a] for a in fn.argtypes]
    return lib
