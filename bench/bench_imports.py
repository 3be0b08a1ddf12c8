"""The import recorder's cost: a fresh interpreter initialises the sensor and
imports a fixed set of standard-library modules, with the recorder and
without it (init(instrument=False)), the two kinds of run alternating. Each
run reports its own CPU time (user and system) from before init() to after
the last import, so interpreter start-up, equal on both sides, is left out.

usage: bench_imports.py <library> [rounds]"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile

PACKAGE_ROOT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python")

# Everyday standard-library modules that import anywhere without side
# effects; none of them is loaded by the interpreter or the package already.
MODULES = [
    "argparse",
    "ast",
    "asyncio",
    "base64",
    "bdb",
    "calendar",
    "cmd",
    "code",
    "codeop",
    "colorsys",
    "compileall",
    "concurrent.futures",
    "configparser",
    "contextvars",
    "copy",
    "cProfile",
    "csv",
    "dataclasses",
    "datetime",
    "dbm",
    "decimal",
    "difflib",
    "dis",
    "doctest",
    "email.mime.multipart",
    "email.mime.text",
    "email.parser",
    "email.policy",
    "filecmp",
    "fileinput",
    "fractions",
    "ftplib",
    "getopt",
    "getpass",
    "gettext",
    "glob",
    "graphlib",
    "gzip",
    "hashlib",
    "heapq",
    "hmac",
    "html",
    "html.parser",
    "http.client",
    "http.cookiejar",
    "http.cookies",
    "http.server",
    "imaplib",
    "inspect",
    "json.tool",
    "locale",
    "logging.config",
    "logging.handlers",
    "mailbox",
    "mimetypes",
    "multiprocessing",
    "multiprocessing.pool",
    "netrc",
    "numbers",
    "opcode",
    "optparse",
    "pdb",
    "pickle",
    "pickletools",
    "pkgutil",
    "platform",
    "plistlib",
    "poplib",
    "pprint",
    "profile",
    "pstats",
    "py_compile",
    "pydoc",
    "queue",
    "quopri",
    "sched",
    "secrets",
    "selectors",
    "shelve",
    "shlex",
    "signal",
    "smtplib",
    "socket",
    "socketserver",
    "sqlite3",
    "ssl",
    "statistics",
    "stringprep",
    "subprocess",
    "symtable",
    "tarfile",
    "timeit",
    "trace",
    "tracemalloc",
    "unittest",
    "unittest.mock",
    "urllib.request",
    "urllib.robotparser",
    "uuid",
    "wave",
    "wsgiref.simple_server",
    "xml.dom.minidom",
    "xml.etree.ElementTree",
    "xml.sax",
    "xmlrpc.client",
    "xmlrpc.server",
    "zipapp",
]

CHILD = r"""
import sys, time
sys.path.insert(0, %(root)r)
import sorvel
names = %(names)r
start = time.process_time()
sorvel.init(instrument=%(instrument)r)
for name in names:
    __import__(name)
print(time.process_time() - start, len(sys.modules))
"""


def run(names, instrument, env):
    code = CHILD % {"root": PACKAGE_ROOT, "names": names, "instrument": instrument}
    out = subprocess.run([sys.executable, "-I", "-c", code], env=env, capture_output=True, text=True, check=True)
    seconds, modules = out.stdout.split()
    return float(seconds), int(modules)


def importable(names, env):
    """The names this Python can import (a build may lack sqlite3 or ssl)."""
    probe = "import importlib\nfor n in %r:\n    try:\n        importlib.import_module(n)\n" % (names,)
    probe += "    except ImportError:\n        print(n)\n"
    out = subprocess.run([sys.executable, "-I", "-c", probe], env=env, capture_output=True, text=True, check=True)
    missing = set(out.stdout.split())
    return [n for n in names if n not in missing]


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 21
    home = tempfile.mkdtemp(prefix="sorvel-bench-imports-")
    env = dict(os.environ, HOME=home, SORVEL_LIB=os.path.abspath(sys.argv[1]))
    spool = os.path.join(home, ".kelvane", "event-spool")
    try:
        names = importable(MODULES, env)
        ratios, with_, without = [], [], []
        modules = 0
        run(names, True, env)  # warms the page cache and the bytecode caches
        for i in range(rounds):
            # Alternating which side goes first cancels drift within a round.
            order = (True, False) if i % 2 == 0 else (False, True)
            took = {}
            for instrument in order:
                took[instrument], modules = run(names, instrument, env)
                shutil.rmtree(spool, ignore_errors=True)  # untimed: an equal, small spool for every run
            ratios.append(took[True] / took[False])
            with_.append(took[True])
            without.append(took[False])
        ratio = statistics.median(ratios)
        print(
            "%d modules named, %d in sys.modules at the end; CPU time per run: recorder %.1f ms, none %.1f ms"
            % (len(names), modules, statistics.median(with_) * 1e3, statistics.median(without) * 1e3)
        )
        goal = 1.10
        name = "8. import recorder: fresh interpreter importing %d stdlib modules, recorder / none" % len(names)
        print("ROW\t%s\t%.3fx\t<= %.2fx\t%s" % (name, ratio, goal, "yes" if ratio <= goal else "no"))
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
