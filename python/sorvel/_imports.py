"""The import recorder: each module's first import in the process becomes one
event with its name, the time it took and, when asked, its file.

It hooks the one place where the import system loads a module that is not
yet in sys.modules: importlib's _find_and_load_unlocked, which every way of
importing passes through (the import statement, __import__,
importlib.import_module) under the module's import lock, and which
importlib.reload does not. A meta-path finder only sees the search start and
never the end, and the "import" audit event misses importlib.import_module;
wrapping loaders changes the objects the host sees.
"""

from __future__ import annotations

import _thread
import os
import sys
import time
from types import CodeType, FunctionType, ModuleType

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable, Dict, List, Optional

    # The library's sorvel_event: (data, length, status pointer) -> status.
    RawEvent = Callable[[bytes, int, None], int]

try:
    from _json import encode_basestring
except ImportError:  # a Python without json's accelerator
    from json.encoder import encode_basestring

# The limit of a spool line (the envelope and the time included) for the
# list of modules that were imported before the recorder: longer lists are
# split so that no line goes past what collectors keep by default (8 KiB).
LISTING_LIMIT = 6000
# What the spool line adds around the event text, at its longest time.
_LINE_ENVELOPE = len('{"event":,"ts":"2024-05-06T07:08:09.123456789+00:00"}\n')


# The hook runs in the import system's own frames, so its code carries the
# import system's file name and, once made, the import system's very
# globals: tracebacks of failing imports are trimmed of it as of the import
# system's frames, warnings.warn(stacklevel=...) from a module's body skips
# it, and debuggers told to skip "importlib*" skip it, exactly as without the
# recorder. So does everything it calls while a module loads: the record is
# written with the library's C function itself when the package hands it
# over, so no Python frame of the package runs inside an import. Every
# failure to record is swallowed: a record never fails an import.
def _make_file_of(module_type: type, module_dict: Any, spec_type: Any) -> Callable[[object], Optional[str]]:
    def file_of(module: object) -> Optional[str]:
        # The module's file, read without running any of its code: a lazily
        # loaded module stays unloaded, and an object other than a module
        # standing in sys.modules is not asked at all (no file). Built-in
        # modules and namespace packages have none; a module from a zip file
        # names the file inside the archive.
        if not issubclass(type(module), module_type):
            return None
        try:
            namespace = module_dict(module)
        except Exception:
            return None
        if type(namespace) is not dict:
            return None
        path = namespace.get("__file__")
        if type(path) is str:
            return str(path)
        # Only the import system's own spec class is read: its members are plain.
        spec: Any = namespace.get("__spec__")
        if type(spec) is spec_type and spec.has_location and type(spec.origin) is str:
            return str(spec.origin)
        return None

    return file_of


def _make_hook(
    original: Callable[[str, Any], Any],
    state: _Recorder,
    local: Any,
    clock: Callable[[], int],
    file_of: Callable[[object], Optional[str]],
    quote: Callable[[str], str],
    record: Callable[[bytes], None],
    raw: Optional[RawEvent],
) -> Callable[[str, Any], Any]:
    def note(name: str, module: object, took: int, self_took: int) -> None:
        try:
            local.busy = True
        except Exception:
            return
        try:
            token = object()
            # The import system can load a module while loading its parent,
            # and return it again from the outer call: only the first counts.
            if state.seen.setdefault(name, token) is not token:
                return
            text = '{"kind":"import","module":%s,"duration_us":%d,"self_us":%d' % (
                quote(name),
                took // 1000,
                max(self_took, 0) // 1000,
            )
            # The innermost import this thread is still loading. An entry
            # whose module is already recorded is an outer call that returns
            # what an inner one loaded (a package importing its own submodule
            # while that submodule's import loads it): it is no one's parent.
            for entry in reversed(local.stack):
                if entry[1] not in state.seen:
                    text += ',"parent":' + quote(entry[1])
                    break
            path = file_of(module) if state.fileslist else None
            if path is not None:
                text += ',"file":' + quote(path)
            try:
                data = (text + "}").encode("utf-8")
            except UnicodeEncodeError:
                # A name with undecodable bytes holds lone surrogates.
                data = (text + "}").encode("utf-8", "replace")
            if raw is None:
                record(data)
            else:
                raw(data, len(data), None)
        except Exception:
            pass
        finally:
            local.busy = False

    def _find_and_load_unlocked(name: str, import_: Any) -> Any:
        if not state.on or getattr(local, "busy", False):
            return original(name, import_)
        try:
            stack = local.stack
        except AttributeError:
            stack = local.stack = []
        depth = len(stack)
        children: List[Any] = [0, name]
        stack.append(children)
        start = clock()
        try:
            module = original(name, import_)
        finally:
            took = clock() - start
            del stack[depth:]
            if stack:
                stack[-1][0] += took
        note(name, module, took, took - children[0])
        return module

    return _find_and_load_unlocked


def _in_import_system(fn: Any) -> Any:
    """`fn` with the import system's file name and globals (its nested
    functions too): the frames of the functions it makes then have the
    very globals of the frames around them, their name included. They read
    nothing from them but builtins, and write nothing there."""

    def moved(code: CodeType) -> CodeType:
        consts = tuple(moved(c) if isinstance(c, CodeType) else c for c in code.co_consts)
        return code.replace(co_filename="<frozen importlib._bootstrap>", co_consts=consts)

    return FunctionType(moved(fn.__code__), vars(_bootstrap), fn.__name__, fn.__defaults__, fn.__closure__)


def _utf8(text: str) -> bytes:
    # A file name with undecodable bytes holds lone surrogates, which are not
    # Unicode text: they become "?".
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:
        return text.encode("utf-8", "replace")


class _Recorder:
    """The state the hook reads on every import, and what it records."""

    def __init__(self, record: Callable[[bytes], None], fileslist: bool, raw: Optional[RawEvent] = None) -> None:
        self.on = True
        self.record = record
        self.raw = raw
        self.fileslist = fileslist
        # Names already recorded or listed; a module loaded again after its
        # removal from sys.modules is not a first import.
        self.seen: Dict[str, object] = {}
        self.local = _thread._local()

    def list_loaded(self) -> None:
        """Records the modules in sys.modules that nothing recorded yet, in
        as few events as the listing limit allows."""
        self.local.busy = True
        try:
            token = object()
            names: List[str] = []
            files: List[str] = []
            # The event's text without any entry, then each entry and its comma.
            empty = len(self._text([], [])) + _LINE_ENVELOPE
            size = empty
            for name, module in list(sys.modules.items()):
                if module is None or not isinstance(name, str) or self.seen.setdefault(name, token) is not token:
                    continue
                entry = encode_basestring(name)
                path = _file_of(module) if self.fileslist else None
                file_entry = "%s:%s" % (entry, encode_basestring(path)) if path is not None else None
                grows = len(_utf8(entry)) + 1 + (len(_utf8(file_entry)) + 1 if file_entry else 0)
                if names and size + grows >= LISTING_LIMIT:
                    self._listing(names, files)
                    names, files, size = [], [], empty
                names.append(entry)
                if file_entry:
                    files.append(file_entry)
                size += grows
            if names:
                self._listing(names, files)
        except Exception:
            pass
        finally:
            self.local.busy = False

    def _text(self, names: List[str], files: List[str]) -> bytes:
        text = '{"kind":"imports_before_init","modules":[%s]' % ",".join(names)
        if self.fileslist:
            text += ',"files":{%s}' % ",".join(files)
        return _utf8(text + "}")

    def _listing(self, names: List[str], files: List[str]) -> None:
        self.record(self._text(names, files))


# The import system's own module (typed loosely: the function hooked is not
# in its stubs), always loaded: the interpreter starts with it.
_bootstrap: Any = sys.modules["_frozen_importlib"]


# A module's namespace is read through ModuleType's own descriptor: no
# __getattr__, __getattribute__ or property of a module subclass runs.
_module_dict: Any = vars(ModuleType)["__dict__"]
_file_of: Callable[[object], Optional[str]] = _in_import_system(_make_file_of)(
    ModuleType, _module_dict.__get__, _bootstrap.ModuleSpec
)
_lock = _thread.allocate_lock()
_recorder: Optional[_Recorder] = None
# The import system's function as found at the first install, and the hook
# that wraps it now.
_original: Optional[Callable[[str, Any], Any]] = None
_hook: Optional[Callable[[str, Any], Any]] = None


def _reset_lock() -> None:
    # A fork while another thread held the lock would leave it held forever
    # in the child.
    global _lock
    _lock = _thread.allocate_lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_reset_lock)


def available() -> bool:
    """Whether this Python has the import system's function the recorder
    hooks."""
    return callable(getattr(_bootstrap, "_find_and_load_unlocked", None))


def _hook_for(original: Callable[[str, Any], Any], recorder: _Recorder) -> Callable[[str, Any], Any]:
    make = _in_import_system(_make_hook)
    hook: Callable[[str, Any], Any] = make(
        original,
        recorder,
        recorder.local,
        time.perf_counter_ns,
        _file_of,
        encode_basestring,
        recorder.record,
        recorder.raw,
    )
    return hook


def install(record: Callable[[bytes], None], fileslist: bool, raw: Optional[RawEvent] = None) -> bool:
    """Starts recording imports through `record` (which gets one event's
    JSON text as bytes), first listing the modules loaded while nothing
    recorded. `raw`, the library's event function, writes the imports'
    records instead when given (the listing still goes through `record`).
    Installing while it runs changes nothing; False when this Python lacks
    the function the recorder hooks."""
    global _recorder, _original, _hook
    with _lock:
        if _recorder is not None and _recorder.on:
            return True
        if not available():
            return False
        recorder = _Recorder(record, fileslist, raw)
        if _recorder is not None:
            recorder.seen = _recorder.seen
        current = _bootstrap._find_and_load_unlocked
        if _original is None or current is not _hook:
            # First install, or our switched-off hook sits inside someone
            # else's wrapper now: wrap what is there.
            _original = current
        _hook = _hook_for(_original, recorder)
        _recorder = recorder
        _bootstrap._find_and_load_unlocked = _hook
        # Listed after the hook is in place, so that a module another thread
        # loads meanwhile is either listed or recorded, never missed.
        recorder.list_loaded()
        return True


def uninstall() -> None:
    """Stops recording imports. The import system gets its own function back,
    unless someone wrapped the hook since: it then stays in their chain and
    only passes imports through."""
    with _lock:
        if _recorder is None or not _recorder.on:
            return
        _recorder.on = False
        if _bootstrap._find_and_load_unlocked is _hook:
            _bootstrap._find_and_load_unlocked = _original
