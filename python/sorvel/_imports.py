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

import importlib._bootstrap
import os
import sys
import threading
import time
from json.encoder import encode_basestring
from typing import Any, Callable, Dict, List, Optional

# The limit of an event's text for the list of modules that were imported
# before the recorder: longer lists are split so that no line goes past what
# collectors keep by default (8 KiB).
LISTING_LIMIT = 6000

# The hook runs in the import system's own frames, so its code carries the
# import system's file name: tracebacks of failing imports are trimmed of it
# as of the import system's frames, and warnings.warn(stacklevel=...) from a
# module's body skips it, exactly as without the recorder. Its bookkeeping is
# kept to what cannot fail; the recording itself runs in `_Recorder.note`,
# which swallows every failure.
_HOOK_SOURCE = """
def make(original, state, local, clock):
    def _find_and_load_unlocked(name, import_):
        if not state.on or getattr(local, "busy", False):
            return original(name, import_)
        try:
            stack = local.stack
        except AttributeError:
            stack = local.stack = []
        depth = len(stack)
        children = [0, name]
        stack.append(children)
        start = clock()
        try:
            module = original(name, import_)
        finally:
            took = clock() - start
            del stack[depth:]
            if stack:
                stack[-1][0] += took
        state.note(name, module, took, took - children[0])
        return module

    return _find_and_load_unlocked
"""


def _utf8(text: str) -> bytes:
    # A file name with undecodable bytes holds lone surrogates, which are not
    # Unicode text: they become "?".
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:
        return text.encode("utf-8", "replace")


def _file_of(module: Any) -> Optional[str]:
    # Built-in modules and namespace packages have no file (__file__ absent
    # or None); a module from a zip file names the file inside the archive.
    try:
        path = getattr(module, "__file__", None)
    except Exception:
        return None
    return path if isinstance(path, str) else None


class _Recorder:
    """The state the hook reads on every import, and what it records."""

    def __init__(self, record: Callable[[bytes], None], fileslist: bool) -> None:
        self.on = True
        self.record = record
        self.fileslist = fileslist
        # Names already recorded or listed; a module loaded again after its
        # removal from sys.modules is not a first import.
        self.seen: Dict[str, object] = {}
        self.local = threading.local()

    def note(self, name: str, module: Any, took_ns: int, self_ns: int) -> None:
        """Records one import that just loaded `name` in this thread."""
        local = self.local
        try:
            local.busy = True
        except Exception:
            return
        try:
            token = object()
            # The import system can load a module while loading its parent,
            # and return it again from the outer call: only the first counts.
            if self.seen.setdefault(name, token) is not token:
                return
            text = '{"kind":"import","module":%s,"duration_us":%d,"self_us":%d' % (
                encode_basestring(name),
                took_ns // 1000,
                max(self_ns, 0) // 1000,
            )
            parent = self._parent()
            if parent is not None:
                text += ',"parent":' + encode_basestring(parent)
            path = _file_of(module) if self.fileslist else None
            if path is not None:
                text += ',"file":' + encode_basestring(path)
            self.record(_utf8(text + "}"))
        except Exception:
            pass  # a record that cannot be made never fails the import
        finally:
            local.busy = False

    def _parent(self) -> Optional[str]:
        # The innermost import this thread is still loading. An entry whose
        # module is already recorded is an outer call that will return what
        # an inner one loaded (a package importing its own submodule while
        # that submodule's import loads it): it records nothing, so it is no
        # one's parent.
        for entry in reversed(self.local.stack):
            if entry[1] not in self.seen:
                return str(entry[1])
        return None

    def list_loaded(self) -> None:
        """Records the modules in sys.modules that nothing recorded yet, in
        as few events as the listing limit allows."""
        self.local.busy = True
        try:
            token = object()
            names: List[str] = []
            files: List[str] = []
            size = 0
            for name, module in list(sys.modules.items()):
                if module is None or not isinstance(name, str) or self.seen.setdefault(name, token) is not token:
                    continue
                entry = encode_basestring(name)
                path = _file_of(module) if self.fileslist else None
                file_entry = "%s:%s" % (entry, encode_basestring(path)) if path is not None else None
                grows = len(_utf8(entry)) + 1 + (len(_utf8(file_entry)) + 1 if file_entry else 0)
                if names and size + grows > LISTING_LIMIT:
                    self._listing(names, files)
                    names, files, size = [], [], 0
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

    def _listing(self, names: List[str], files: List[str]) -> None:
        text = '{"kind":"imports_before_init","modules":[%s]' % ",".join(names)
        if self.fileslist:
            text += ',"files":{%s}' % ",".join(files)
        self.record(_utf8(text + "}"))


# The import system's own module (typed loosely: the function hooked is not
# in its stubs).
_bootstrap: Any = importlib._bootstrap
_lock = threading.Lock()
_recorder: Optional[_Recorder] = None
# The import system's function as found at the first install, and the hook
# that wraps it now.
_original: Optional[Callable[[str, Any], Any]] = None
_hook: Optional[Callable[[str, Any], Any]] = None


def _reset_lock() -> None:
    # A fork while another thread held the lock would leave it held forever
    # in the child.
    global _lock
    _lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_reset_lock)


def available() -> bool:
    """Whether this Python has the import system's function the recorder
    hooks."""
    return callable(getattr(_bootstrap, "_find_and_load_unlocked", None))


def _make_hook(original: Callable[[str, Any], Any], recorder: _Recorder) -> Callable[[str, Any], Any]:
    namespace: Dict[str, Any] = {}
    exec(compile(_HOOK_SOURCE, "<frozen importlib._bootstrap>", "exec"), namespace)
    hook: Callable[[str, Any], Any] = namespace["make"](original, recorder, recorder.local, time.perf_counter_ns)
    return hook


def install(record: Callable[[bytes], None], fileslist: bool) -> bool:
    """Starts recording imports through `record` (which gets one event's
    JSON text as bytes), first listing the modules loaded while nothing
    recorded. Installing while it runs changes nothing; False when this
    Python lacks the function the recorder hooks."""
    global _recorder, _original, _hook
    with _lock:
        if _recorder is not None and _recorder.on:
            return True
        if not available():
            return False
        recorder = _Recorder(record, fileslist)
        if _recorder is not None:
            recorder.seen = _recorder.seen
        current = _bootstrap._find_and_load_unlocked
        if _original is None or current is not _hook:
            # First install, or our switched-off hook sits inside someone
            # else's wrapper now: wrap what is there.
            _original = current
        _hook = _make_hook(_original, recorder)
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
