"""The C interface of the library as one text that cffi's cdef reads as it
stands. The ctypes binding is derived from the same text, so the signatures
are written down once in Python; a test checks them against the header."""

from __future__ import annotations

import ctypes

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Dict, List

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


class Function:
    """A declaration: its name, its return type and its parameters' types."""

    __slots__ = ("name", "restype", "argtypes")

    def __init__(self, name: str, restype: str, argtypes: List[str]) -> None:
        self.name, self.restype, self.argtypes = name, restype, argtypes

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Function) and (self.name, self.restype, self.argtypes) == (
            other.name,
            other.restype,
            other.argtypes,
        )

    def __repr__(self) -> str:
        return "Function(%r, %r, %r)" % (self.name, self.restype, self.argtypes)


_FUNCTION = r"^\s*([\w\s\*]+?)\s*\b(sorvel_\w+)\s*\(([^)]*)\)\s*;"
_PARAM_NAME = r"\s*\b\w+$"


def _c_type(text: str) -> str:
    """A C type in one spelling: single spaces, stars joined ("const char **")."""
    import re

    text = re.sub(r"\s*\*\s*", "*", " ".join(text.split()))
    return re.sub(r"(\w)\*", r"\1 *", text)


def _plain_type(words: str) -> str:
    # The same spelling as _c_type, for CDEF's simple declarations.
    stars = words.count("*")
    base = " ".join(words.replace("*", " ").split())
    return base + (" " + "*" * stars if stars else "")


def interface() -> List[Function]:
    """functions() of CDEF, read without regular expressions (slow to
    import, and the library is loaded at init()): CDEF declares one function
    a line, every parameter named."""
    out = []
    for line in CDEF.splitlines():
        line = line.strip()
        if not (line.endswith(");") and "sorvel_" in line):
            continue
        head, _, params = line[: -len(");")].partition("(")
        restype, name = head[: head.rindex("sorvel_")], head[head.rindex("sorvel_") :]
        args = []
        if params.strip() != "void":
            for p in params.split(","):
                p = p.strip()
                args.append(_plain_type(p[: len(p) - len(p.split()[-1].lstrip("*"))]))
        out.append(Function(name.strip(), _plain_type(restype), args))
    return out


def functions(text: str = CDEF) -> List[Function]:
    """The function declarations of a C text, parameter names dropped."""
    import re

    out = []
    for restype, name, params in re.findall(_FUNCTION, text, re.M):
        args = []
        if params.strip() != "void":
            for p in params.split(","):
                p = p.strip()
                # Every parameter is named: the last word is the name.
                p = re.sub(_PARAM_NAME, "", p)
                args.append(_c_type(p))
        out.append(Function(name, _c_type(restype), args))
    return out


def constants(text: str = CDEF) -> Dict[str, int]:
    """Enumerators and integer #defines of a C text."""
    import re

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
    for fn in interface():
        f = getattr(lib, fn.name)
        f.restype = _CTYPES[fn.restype]
        f.argtypes = [_CTYPES[a] for a in fn.argtypes]
    return lib
