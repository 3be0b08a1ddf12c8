"""Finds and loads the shared library: SORVEL_LIB, then the file shipped in
this package, then the system's library path."""

from __future__ import annotations

import _thread
import ctypes
import os

from ._declarations import declare, interface

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Optional, Tuple

ENV_VAR = "SORVEL_LIB"


def _build_info() -> Tuple[str, str, str, int]:
    """(version, library file name, the library's directory, nesting limit)
    as the build wrote them. _build.py is installed beside the library: an editable
    install keeps both in site-packages while the sources stay in the tree.
    A source checkout that was never built has none of them."""
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        from . import _build as build  # type: ignore[attr-defined]
    except ImportError:
        return "0+unknown", "", here, 0
    where = getattr(build, "__file__", None)
    folder = os.path.dirname(os.path.abspath(where)) if where else here
    return str(build.VERSION), str(build.LIBRARY_NAME), folder, int(build.MAX_NESTING)


VERSION, _NAME, _DIR, MAX_NESTING = _build_info()
# Without a build only SORVEL_LIB can name the library: the plain name is
# then all the system's library path could answer to.
LIBRARY_NAME = _NAME or "libsorvel_oss.so"
PACKAGED = os.path.join(_DIR, LIBRARY_NAME)


class LibraryNotFound(OSError):
    """The shared library could not be loaded from any of the places tried."""

    __module__ = "sorvel"


def _declared(path: str) -> ctypes.CDLL:
    """The library at `path` with every signature declared; LibraryNotFound
    naming the first missing function when it is not sorvel's library."""
    lib = ctypes.CDLL(path)
    try:
        return declare(lib)
    except AttributeError:
        missing = next((f.name for f in interface() if not hasattr(lib, f.name)), "?")
        raise LibraryNotFound("%s is not sorvel's library: it has no function %s" % (path, missing)) from None


def load_library(path: Optional[str] = None) -> ctypes.CDLL:
    """The library at `path` (or found as `library_path` finds it) with every
    signature of the C interface declared."""
    if path is None:
        return _default()[0]
    return _declared(path)


def library_path() -> str:
    """The path (or, from the system's library path, the name) of the library
    this package uses."""
    return _default()[1]


_lock = _thread.allocate_lock()
_loaded: Optional[Tuple[ctypes.CDLL, str]] = None


def _default() -> Tuple[ctypes.CDLL, str]:
    global _loaded
    if _loaded is None:
        with _lock:
            if _loaded is None:
                _loaded = _find()
    return _loaded


def _find() -> Tuple[ctypes.CDLL, str]:
    chosen = os.environ.get(ENV_VAR)
    if chosen:
        # An explicit choice is never silently replaced by another library.
        try:
            return _declared(chosen), chosen
        except LibraryNotFound as e:
            raise LibraryNotFound("%s=%s" % (ENV_VAR, e)) from None
        except OSError as e:
            raise LibraryNotFound("%s=%s cannot be loaded: %s" % (ENV_VAR, chosen, e)) from None
    tried = ["%s: not set" % ENV_VAR]
    if os.path.exists(PACKAGED):
        try:
            return _declared(PACKAGED), PACKAGED
        except OSError as e:
            tried.append("in the package: %s" % e)
    else:
        tried.append("in the package: no %s" % PACKAGED)
    try:
        return _declared(LIBRARY_NAME), LIBRARY_NAME
    except OSError as e:
        tried.append("on the system's library path: %s" % e)
    raise LibraryNotFound(
        "sorvel's shared library was not found. Set %s to its path, install the package with its "
        "library (pip install . in the source tree), or put %s on the system's library path. Tried:\n  %s"
        % (ENV_VAR, LIBRARY_NAME, "\n  ".join(tried))
    )
