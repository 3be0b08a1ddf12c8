"""Runs CPython's own tests of the machinery a sensor in every process could
disturb (imports, threads, tracebacks, warnings, inspect, debuggers,
logging), from the Python this runs under, twice: plain, and with the sensor
and its import recorder started from a .pth file, as users start it in every
process. Then compares the outcomes test by test; a test whose outcome
differs fails the run, unless tools/compat-differences.txt lists it with
the reason the difference cannot be helped.

usage: compat.py <build dir> [test module ...]

HOME is a temporary directory in both runs, so the spool goes there. A test
that differs is run again on both sides before it counts: some of these
tests depend on timing, and the machine may be busy."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
DIFFERENCES = os.path.join(HERE, "compat-differences.txt")

TESTS = [
    "test_importlib",
    "test_import",
    "test_zipimport",
    "test_pkgutil",
    "test_runpy",
    "test_threading",
    "test_traceback",
    "test_warnings",
    "test_inspect",
    "test_bdb",
    "test_pdb",
    "test_logging",
    "test_sys",
    "test_site",
    "test_atexit",
    "test_json",
]

# What the sensor's .pth file runs in every process of the second run: the
# sensor with its default configuration, whose import recorder is on.
START = "import sorvel; sorvel.init()\n"


def has_test_package(python):
    probe = "import test.libregrtest, test.support"
    return subprocess.run([python, "-c", probe], capture_output=True).returncode == 0


def make_venv(where, package_dir, start):
    """A venv of this Python whose .pth puts the built package on sys.path,
    and starts the sensor when `start`. Both runs get the same sys.path."""
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", where], check=True)
    python = os.path.join(where, "bin", "python")
    site = subprocess.run(
        [python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.strip()
    with open(os.path.join(site, "sorvel-start.pth"), "w") as f:
        f.write(package_dir + "\n")
        if start:
            f.write(START)
    return python


def outcomes(xml_path):
    """{test id: "passed" | "failure" | "error" | "skipped"} from regrtest's
    JUnit file."""
    out = {}
    if not os.path.exists(xml_path):
        return out
    for case in ElementTree.parse(xml_path).iter("testcase"):
        # regrtest writes the whole id as the name; other writers split it.
        name = case.get("name", "")
        if case.get("classname"):
            name = "%s.%s" % (case.get("classname"), name)
        kinds = [child.tag for child in case if child.tag in ("failure", "error", "skipped")]
        out[name] = kinds[0] if kinds else "passed"
    return out


def regrtest(python, tests, env, xml_path, jobs, match_file=None):
    argv = [python, "-m", "test", "-j%d" % jobs, "--timeout", "900", "--junit-xml", xml_path]
    if match_file:
        argv += ["--matchfile", match_file]
    proc = subprocess.run(argv + tests, env=env, capture_output=True, text=True)
    return proc.stdout + proc.stderr


def spool_summary(home):
    """(records, import records, lines that are not JSON) in the spool."""
    spool = os.path.join(home, ".kelvane", "event-spool")
    records = imports = bad = 0
    for name in os.listdir(spool) if os.path.isdir(spool) else []:
        with open(os.path.join(spool, name), "rb") as f:
            for line in f:
                try:
                    event = json.loads(line)["event"]
                except (ValueError, KeyError, TypeError):
                    bad += 1
                    continue
                records += 1
                imports += isinstance(event, dict) and event.get("kind") == "import"
    return records, imports, bad


def listed_differences():
    out = {}
    with open(DIFFERENCES) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                test, _, reason = line.partition(" ")
                out[test] = reason.strip()
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("tests", nargs="*", default=TESTS)
    parser.add_argument("-j", "--jobs", type=int, default=2)
    args = parser.parse_args()
    if not has_test_package(sys.executable):
        sys.exit(
            "%s has no test package (CPython's own tests). On Debian: tools/ensure-deps --compat installs "
            "libpython3.X-testsuite for the system's Python; pyenv's Pythons carry it." % sys.executable
        )
    package_dir = os.path.join(os.path.abspath(args.build), "python")
    work = tempfile.mkdtemp(prefix="sorvel-compat-")
    try:
        sides = {}
        for side, start in (("plain", False), ("sensor", True)):
            home = os.path.join(work, side + "-home")
            os.mkdir(home)
            python = make_venv(os.path.join(work, side + "-venv"), package_dir, start)
            env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "SORVEL_"))}
            env.update(HOME=home, TMPDIR=os.path.join(work, side + "-tmp"))
            os.mkdir(env["TMPDIR"])
            xml_path = os.path.join(work, side + ".xml")
            print("%s: %s" % (side, " ".join(args.tests)), flush=True)
            log = regrtest(python, args.tests, env, xml_path, args.jobs)
            sides[side] = {"python": python, "env": env, "outcomes": outcomes(xml_path), "log": log}
            print("  %d tests" % len(sides[side]["outcomes"]), flush=True)
            if not sides[side]["outcomes"]:
                print(log[-4000:])
                sys.exit("%s: regrtest produced no results" % side)

        records, imports, bad = spool_summary(sides["sensor"]["env"]["HOME"])
        print("sensor's spool: %d records, %d of them imports, %d lines that are not JSON" % (records, imports, bad))
        if not imports:
            sys.exit("the sensor recorded no imports: the .pth file did not start it")
        plain, sensor = sides["plain"]["outcomes"], sides["sensor"]["outcomes"]
        differing = sorted(t for t in set(plain) | set(sensor) if plain.get(t) != sensor.get(t))

        if differing:
            # Once more, only those tests, on both sides.
            match_file = os.path.join(work, "again.txt")
            with open(match_file, "w") as f:
                f.write("\n".join(t.rpartition(".")[2] for t in differing) + "\n")
            modules = sorted({t.split(".")[1] for t in differing if t.startswith("test.") and "." in t[5:]})
            again = {}
            for side in ("plain", "sensor"):
                xml_path = os.path.join(work, side + "-again.xml")
                regrtest(sides[side]["python"], modules, sides[side]["env"], xml_path, args.jobs, match_file)
                again[side] = outcomes(xml_path)
            differing = [t for t in differing if again["plain"].get(t, plain.get(t)) != again["sensor"].get(t)]

        listed = listed_differences()
        unexplained = [t for t in differing if t not in listed]
        for t in differing:
            print(
                "%s %s: plain %s, with the sensor %s%s"
                % (
                    "listed" if t in listed else "DIFFERS",
                    t,
                    plain.get(t, "absent"),
                    sensor.get(t, "absent"),
                    " (%s)" % listed[t] if t in listed else "",
                )
            )
        print(
            "%d tests compared; %d differ, %d of them listed; %d spool lines not JSON"
            % (len(set(plain) | set(sensor)), len(differing), len(differing) - len(unexplained), bad)
        )
        return 1 if unexplained or bad else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
