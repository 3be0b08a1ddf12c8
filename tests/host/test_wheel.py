"""`pip install .` as a user runs it, offline: pip builds the wheel through
the in-tree backend, the wheel installs into a fresh virtual environment, and
a host outside the source tree records an event with it."""

import base64
import csv
import hashlib
import io
import json
import os
import subprocess
import sys
import sysconfig
import unittest
import zipfile

import sorvel
import sorvel_host as h

SOURCE = os.environ.get("SORVEL_SOURCE_DIR", os.path.dirname(h.PACKAGE_ROOT))


def clean_env(**extra):
    """The environment without what points at the source tree or the build."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("SORVEL_LIB", "PYTHONPATH", "LD_PRELOAD", "PIP_REQUIRE_VIRTUALENV")}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_CACHE_DIR="1", **extra)
    return env


def run(argv, **kwargs):
    proc = subprocess.run(argv, capture_output=True, text=True, timeout=1200, **kwargs)
    if proc.returncode != 0:
        raise AssertionError("%s failed (%d)\n%s\n%s" % (argv, proc.returncode, proc.stdout[-3000:], proc.stderr[-3000:]))
    return proc.stdout


class Wheel(unittest.TestCase):
    def test_wheel_installs_into_a_fresh_venv_and_records(self):
        if os.environ.get("SORVEL_PRELOAD"):
            self.skipTest("the wheel builds its own release library; the plain suite runs this test")
        work = h.temp_dir(self, "sorvel wheel-")  # a space, as user paths have
        wheels = os.path.join(work, "wheels")
        run([sys.executable, "-m", "pip", "wheel", "--no-deps", "-w", wheels, SOURCE], env=clean_env(), cwd=work)

        [name] = os.listdir(wheels)
        tag = "py3-none-" + sysconfig.get_platform().replace("-", "_").replace(".", "_")
        self.assertEqual(name, "sorvel-%s-%s.whl" % (sorvel.__version__, tag))
        with zipfile.ZipFile(os.path.join(wheels, name)) as zf:
            names = set(zf.namelist())
            for member in ("sorvel/__init__.py", "sorvel/py.typed", "sorvel/" + sorvel.LIBRARY_NAME):
                self.assertIn(member, names)
            record = list(csv.reader(io.StringIO(zf.read("sorvel-%s.dist-info/RECORD" % sorvel.__version__)
                                                 .decode())))
            self.assertEqual({row[0] for row in record}, names)
            for path, digest, size in record:
                if digest:
                    data = zf.read(path)
                    expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
                    self.assertEqual((digest, int(size)), ("sha256=" + expected, len(data)), path)

        venv = os.path.join(work, "venv")
        run([sys.executable, "-m", "venv", venv], env=clean_env())
        python = os.path.join(venv, "bin", "python")
        run([python, "-m", "pip", "install", os.path.join(wheels, name)], env=clean_env())

        home = os.path.join(work, "home")
        os.mkdir(home)
        host = "import sorvel; sorvel.event({'kind': 'x'}); print(sorvel.library_path())"
        out = run([python, "-c", host], env=clean_env(HOME=home), cwd=home)
        self.assertTrue(out.strip().startswith(os.path.join(venv, "lib")), out)
        [lines] = h.spool_lines(home).values()
        self.assertEqual([json.loads(line)["event"] for line in lines], [{"kind": "x"}])
        table = run([python, "-m", "sorvel", "spool"], env=clean_env(HOME=home), cwd=home).splitlines()
        self.assertEqual(table[2].split()[-1], "1")  # the one record


if __name__ == "__main__":
    unittest.main()
