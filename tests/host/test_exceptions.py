"""The package's exceptions as Python code meets them: each survives a
pickle round trip (a spawn pool hands them between processes), and failures
the system reported are the OSError subclass Python raises for their errno."""

from __future__ import annotations

import errno
import json
import multiprocessing
import os
import pickle
import shutil
import tempfile
import textwrap

import pytest
import sorvel
import sorvel_host as h
from sorvel._errors import error_for

IS_ROOT = os.geteuid() == 0

CASES = [
    # (status, message, filename, classes it must be, errno)
    (1, "Not initialized", None, (sorvel.NotInitialized, RuntimeError), None),
    (2, "Invalid arguments: trailing characters at line 1 column 4", None, (sorvel.InvalidEvent, ValueError), None),
    (2, "Invalid arguments: No space left on device (os error 28)", "/h/s", (sorvel.InvalidEvent, OSError), 28),
    (2, "Invalid arguments: File too large (os error 27)", "/h/s", (sorvel.InvalidEvent, ValueError, OSError), 27),
    (4, "I/O error: Permission denied (os error 13)", "/h/s", (sorvel.SpoolError, PermissionError), 13),
    (4, "I/O error: No such file or directory (os error 2)", "/h/s", (sorvel.SpoolError, FileNotFoundError), 2),
    (4, "I/O error: Not a directory (os error 20)", "/h/s", (sorvel.SpoolError, NotADirectoryError), 20),
    (4, "I/O error: File exists (os error 17)", "/h/s", (sorvel.SpoolError, FileExistsError), 17),
    (4, "I/O error: Too many open files (os error 24)", "/h/s", (sorvel.SpoolError, OSError), 24),
    (9, "something new", None, (sorvel.SorvelError,), None),
]


@pytest.mark.parametrize("status,message,filename,classes,number", CASES)
def test_classes_fields_and_pickle(status, message, filename, classes, number):
    e = error_for(status, message, filename)
    back = pickle.loads(pickle.dumps(e))
    for got in (e, back):
        assert isinstance(got, classes)
        assert (got.status, got.message, str(got)) == (status, message, message)
        if number is not None:
            assert (got.errno, got.filename) == (number, filename)
            assert got.strerror == message.split(": ", 1)[1].rsplit(" (os error", 1)[0]
    assert type(back) is type(e)


@pytest.mark.parametrize(
    "made",
    [
        lambda: sorvel.NotInitialized("Not initialized", 1),
        lambda: sorvel.SorvelError("odd", 3),
        lambda: sorvel.InvalidEvent("Invalid arguments: x at line 1 column 1"),
        lambda: sorvel.SpoolError("I/O error: Permission denied (os error 13)"),
    ],
)
def test_made_by_hand_pickle_too(made):
    e = made()
    back = pickle.loads(pickle.dumps(e))
    assert (type(back), back.status, back.message) == (type(e), e.status, e.message)


def _raise_in_worker(status: int) -> None:
    raise error_for(status, {1: "Not initialized", 4: "I/O error: Permission denied (os error 13)"}[status], "/x")


@pytest.mark.parametrize("status,cls", [(1, sorvel.NotInitialized), (4, PermissionError)])
def test_spawn_pool_hands_the_exception_back(status, cls):
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        with pytest.raises(cls) as caught:
            pool.apply(_raise_in_worker, (status,), {})
    assert caught.value.status == status


def test_spool_error_names_the_spool_directory(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    h.plain_file(str(tmp_path / ".kelvane"))
    with pytest.raises(NotADirectoryError) as caught:
        h.on_fresh_thread(lambda: sorvel.event(b"{}"))
    e = caught.value
    assert isinstance(e, sorvel.SpoolError)
    assert (e.errno, e.strerror, e.filename) == (errno.ENOTDIR, "Not a directory", h.spool_dir(str(tmp_path)))
    assert str(e) == "I/O error: Not a directory (os error 20)"


# The event's text cannot be written whole: the file-size limit stops it.
FULL = textwrap.dedent(
    """
    import json, resource, signal, sorvel
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    sorvel.event(b'"first"')
    resource.setrlimit(resource.RLIMIT_FSIZE, (200, resource.RLIM_INFINITY))
    out = []
    for catch in (OSError, sorvel.InvalidEvent):
        try:
            sorvel.event(b'"' + b"x" * 1000 + b'"')
        except catch as e:
            out.append([type(e).__name__, e.status, e.errno, isinstance(e, ValueError), str(e)])
    print(json.dumps(out))
    """
)


def test_failed_write_is_an_os_error_and_an_invalid_event(tmp_path):
    out = json.loads(h.run_python(FULL, home=str(tmp_path)).stdout)
    row = ["InvalidEvent", 2, errno.EFBIG, True, "Invalid arguments: File too large (os error 27)"]
    assert out == [row, row]


DENIED = textwrap.dedent(
    """
    import json, os, sorvel
    sorvel.load_library()  # while root may still read the checkout
    os.setgid(65534)
    os.setuid(65534)
    try:
        sorvel.event(b"{}")
    except PermissionError as e:
        print(json.dumps([isinstance(e, sorvel.SpoolError), e.errno, e.strerror, e.filename]))
    """
)


@pytest.fixture
def open_dir():
    """A directory every user may enter (pytest's own are private)."""
    d = tempfile.mkdtemp(prefix="sorvel-open-")
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.mark.skipif(not IS_ROOT, reason="needs root to act as an unprivileged user")
def test_permission_denied_is_a_permission_error(open_dir):
    home = os.path.join(open_dir, "home")
    os.mkdir(home, 0o755)  # root's: the user may not make .kelvane in it
    out = json.loads(h.run_python(DENIED, home=home).stdout)
    assert out == [True, errno.EACCES, "Permission denied", h.spool_dir(home)]
