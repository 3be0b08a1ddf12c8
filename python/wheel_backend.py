"""The build backend behind `pip install .`: builds the shared library with
CMake and writes a wheel holding the package and the library.

It needs nothing but the standard library (these machines reach no package
index). The wheel is tagged py3-none-<platform>: the library does not link
against Python, so any Python 3 on this platform can load it."""

from __future__ import annotations

import base64
import csv
import hashlib
import io
import os
import shutil
import subprocess
import sysconfig
import tempfile
import zipfile
from typing import Dict, List, Optional, Tuple

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = os.path.join(ROOT, "python", "sorvel")
# Fixed times and modes make the same tree give the same wheel.
EPOCH = (1980, 1, 1, 0, 0, 0)


def _project() -> Dict[str, object]:
    import tomllib  # building needs Python 3.11; the wheel runs on any Python 3

    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)["project"]


def _tag() -> str:
    return "py3-none-" + sysconfig.get_platform().replace("-", "_").replace(".", "_")


def _metadata() -> bytes:
    p = _project()
    lines = [
        "Metadata-Version: 2.1",
        "Name: %s" % p["name"],
        "Version: %s" % p["version"],
        "Summary: %s" % p["description"],
        "Requires-Python: %s" % p["requires-python"],
        "License: %s" % p["license"]["text"],  # type: ignore[index]
        "Description-Content-Type: text/markdown",
        "",
    ]
    with open(os.path.join(ROOT, str(p["readme"])), encoding="utf-8") as f:
        return ("\n".join(lines) + "\n" + f.read()).encode("utf-8")


def _wheel_file() -> bytes:
    return ("Wheel-Version: 1.0\nGenerator: sorvel wheel_backend\nRoot-Is-Purelib: false\nTag: %s\n" % _tag()).encode()


def _build_library(config_settings: Optional[Dict[str, object]]) -> str:
    """Builds the shared library in a scratch directory; returns its path."""
    build = tempfile.mkdtemp(prefix="sorvel-wheel-")
    args = ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DSORVEL_BUILD_TESTS=OFF",
            "-DSORVEL_WERROR=OFF"]
    if shutil.which("ninja"):
        args += ["-G", "Ninja"]
    extra = (config_settings or {}).get("cmake-args")
    if extra:
        args += str(extra).split()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "sorvel_oss", "-j", str(os.cpu_count() or 2)],
                   check=True, stdout=subprocess.DEVNULL)
    built = [n for n in os.listdir(build) if n.startswith("libsorvel_oss")]
    if len(built) != 1:
        raise RuntimeError("expected one library in %s, found %r" % (build, built))
    return os.path.join(build, built[0])


def _package_files() -> List[Tuple[str, str]]:
    """(path in the wheel, file) of the package's sources."""
    out = []
    for name in sorted(os.listdir(PACKAGE)):
        full = os.path.join(PACKAGE, name)
        if os.path.isfile(full) and (name.endswith(".py") or name == "py.typed"):
            out.append(("sorvel/" + name, full))
    return out


def _add(zf: zipfile.ZipFile, record: List[List[str]], arcname: str, data: bytes, mode: int = 0o644) -> None:
    info = zipfile.ZipInfo(arcname, date_time=EPOCH)
    info.external_attr = (0o100000 | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    zf.writestr(info, data)
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    record.append([arcname, "sha256=" + digest, str(len(data))])


def get_requires_for_build_wheel(config_settings: Optional[Dict[str, object]] = None) -> List[str]:
    return []


def build_wheel(wheel_directory: str, config_settings: Optional[Dict[str, object]] = None,
                metadata_directory: Optional[str] = None) -> str:
    p = _project()
    dist_info = "%s-%s.dist-info" % (p["name"], p["version"])
    name = "%s-%s-%s.whl" % (p["name"], p["version"], _tag())
    library = _build_library(config_settings)
    try:
        record: List[List[str]] = []
        path = os.path.join(wheel_directory, name)
        with zipfile.ZipFile(path, "w") as zf:
            for arcname, full in _package_files():
                with open(full, "rb") as f:
                    _add(zf, record, arcname, f.read())
            with open(library, "rb") as f:
                _add(zf, record, "sorvel/" + os.path.basename(library), f.read(), 0o755)
            _add(zf, record, dist_info + "/METADATA", _metadata())
            _add(zf, record, dist_info + "/WHEEL", _wheel_file())
            text = io.StringIO()
            csv.writer(text, lineterminator="\n").writerows(record + [[dist_info + "/RECORD", "", ""]])
            info = zipfile.ZipInfo(dist_info + "/RECORD", date_time=EPOCH)
            info.external_attr = (0o100000 | 0o644) << 16
            zf.writestr(info, text.getvalue())
    finally:
        shutil.rmtree(os.path.dirname(library), ignore_errors=True)
    return name
