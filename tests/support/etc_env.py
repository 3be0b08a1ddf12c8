"""Fresh host processes that see a chosen /etc/kelvane.env.

The path is fixed and the real /etc is never written: each child runs in a
private mount namespace with a copy of /etc bound over the real one, and the
copy holds whatever the case needs at kelvane.env (a file, a directory, or
nothing). Where that is impossible the case is skipped with the reason."""

import atexit
import os
import shutil
import subprocess
import sys
import tempfile

import sorvel_host

ENV_FILE = "/etc/kelvane.env"
ABSENT = object()  # no entry at /etc/kelvane.env
DIRECTORY = object()  # a directory at /etc/kelvane.env

_state = {"etc": None, "reason": None}


def _prepare():
    """The copy of /etc, made once per test process; None with a reason when
    no private mount namespace can be had."""
    if _state["etc"] or _state["reason"]:
        return _state["etc"]
    if os.geteuid() != 0:
        _state["reason"] = "a private mount namespace over /etc needs root"
        return None
    for tool in ("unshare", "mount", "cp"):
        if not shutil.which(tool):
            _state["reason"] = "%s is not installed" % tool
            return None
    root = tempfile.mkdtemp(prefix="sorvel-etc-")
    atexit.register(shutil.rmtree, root, True)
    etc = os.path.join(root, "etc")
    os.mkdir(etc)
    copy = subprocess.run(["cp", "-a", "/etc/.", etc], capture_output=True)
    if copy.returncode != 0:
        _state["reason"] = "cannot copy /etc: " + copy.stderr.decode(errors="replace").strip()
        return None
    with open(os.path.join(etc, "sorvel-probe"), "w"):
        pass
    probe = subprocess.run(_wrap(etc, ["test", "-e", "/etc/sorvel-probe"]), capture_output=True)
    if probe.returncode != 0:
        _state["reason"] = "cannot bind a copy of /etc in a private mount namespace (no CAP_SYS_ADMIN?): " + (
            probe.stderr.decode(errors="replace").strip() or "exit %d" % probe.returncode
        )
        return None
    _state["etc"] = etc
    return etc


def _wrap(etc, argv):
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", 'mount --bind "$0" /etc && exec "$@"', etc] + argv


def _place(etc, content):
    path = os.path.join(etc, "kelvane.env")
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)
    if content is ABSENT:
        return
    if content is DIRECTORY:
        os.mkdir(path)
        return
    with open(path, "wb") as f:
        f.write(content.encode("utf-8") if isinstance(content, str) else content)


def run(testcase, code, env_file=ABSENT, env=None, home=None, cwd=None, executable=None):
    """Runs `code` in a fresh interpreter that sees `env_file` at
    /etc/kelvane.env (text or bytes, ABSENT or DIRECTORY). `env` entries
    override the environment (None removes one; bytes values are passed as
    they are). Returns stdout as text; a failing child fails the test."""
    # The three identity variables come only from the case.
    unset = {k: None for k in ("KVL_COMPONENT_ID", "KVL_PRINCIPAL", "SORVEL_POLICY_HINT")}
    e = sorvel_host.child_env({**unset, **(env or {})}, home)
    argv = [executable or sys.executable, "-c", code]
    if env_file is ABSENT and not os.path.lexists(ENV_FILE):
        pass  # the machine already looks as the case needs
    else:
        etc = _prepare()
        if etc is None:
            testcase.skipTest(_state["reason"])
        _place(etc, env_file)
        # Sanitizer runtimes are for the Python child only, not the wrappers.
        preload = e.pop("LD_PRELOAD", None)
        if preload:
            argv = ["env", "LD_PRELOAD=" + preload] + argv
        argv = _wrap(etc, argv)
    proc = subprocess.run(argv, env=e, cwd=cwd, capture_output=True, timeout=120)
    if proc.returncode != 0:
        raise AssertionError(
            "child failed (%d)\nstdout:\n%s\nstderr:\n%s"
            % (proc.returncode, proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace"))
        )
    return proc.stdout.decode("utf-8")
