"""The spool under load: eight threads and two other processes writing at
once, with enough volume that every writer rolls many times and the spool is
trimmed over and over. Afterwards every line must be a whole record, each
writer's surviving records in call order, and the spool within its cap."""

import json
import os
import re
import subprocess
import sys
import textwrap
import threading
import time
import unittest

import sorvel_host as h

CAP = 10 * 1024 * 1024
ROLL = 1024 * 1024
THREADS = 8
PROCESSES = 2
EVENTS = 20000
# Event sizes from a few hundred bytes to a few KiB, about 1 KiB on average.
PAD_SIZES = [150, 300, 450, 600, 800, 1100, 1800, 3800]
LONGEST_LINE = max(PAD_SIZES) + 200

NAME = re.compile(r"^python-(\d+)-(-?\d+)\.(\d+)\.ndjson$")
TS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")

# One writer: `EVENTS` events tagged with its process label, thread label and
# a sequence number, in call order. Shared by the threads and the processes.
WRITER = textwrap.dedent(
    """
    def write_events(lib, p, t, count, pads, failures):
        for seq in range(count):
            text = b'{"p":%d,"t":%d,"seq":%d,"pad":"%s"}' % (p, t, seq, pads[seq % len(pads)])
            rc = h.event(lib, text)
            if rc != (0, 0):
                failures.append((p, t, seq, rc, h.last(lib, "sorvel_last_error_msg")))
                if len(failures) > 20:
                    return
    """
)
exec(WRITER)  # defines write_events here too

CHILD = (
    "import json, sys, sorvel_host as h\n"
    + WRITER
    + textwrap.dedent(
        """
        lib = h.load()
        failures = []
        pads = [b"x" * n for n in %r]
        write_events(lib, int(sys.argv[1]), 0, %d, pads, failures)
        print(json.dumps(failures))
        """
    )
    % (PAD_SIZES, EVENTS)
)


def spool_total(spool):
    """Bytes in the spool's ".ndjson" entries now; files may vanish meanwhile."""
    total = 0
    try:
        names = os.listdir(spool)
    except FileNotFoundError:
        return 0
    for name in names:
        if name.endswith(".ndjson"):
            try:
                total += os.lstat(os.path.join(spool, name)).st_size
            except FileNotFoundError:
                pass
    return total


class SpoolUnderLoad(unittest.TestCase):
    def test_threads_and_processes_writing_at_once(self):
        home = h.use_temp_home(self)
        spool = h.spool_dir(home)
        lib = h.load()
        writers = THREADS + PROCESSES
        # The cap, plus a current file of up to one roll for every live writer.
        bound = CAP + writers * (ROLL + LONGEST_LINE)

        env = h.child_env()
        children = [
            subprocess.Popen(
                [sys.executable, "-c", CHILD, str(p)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE
            )
            for p in range(1, PROCESSES + 1)
        ]
        pads = [b"x" * n for n in PAD_SIZES]
        failures = []
        tids = {}
        start = threading.Barrier(THREADS)

        def body(t):
            tids[t] = threading.get_native_id()
            start.wait()
            write_events(lib, 0, t, EVENTS, pads, failures)  # noqa: F821 (exec above defines it)

        threads = [threading.Thread(target=body, args=(t,)) for t in range(THREADS)]
        for t in threads:
            t.start()
        # Watch the spool's size while everyone writes.
        peak = 0
        while any(t.is_alive() for t in threads) or any(c.poll() is None for c in children):
            peak = max(peak, spool_total(spool))
            time.sleep(0.05)
        for t in threads:
            t.join()
        for c in children:
            out, err = c.communicate(timeout=60)
            self.assertEqual(c.returncode, 0, err.decode(errors="replace"))
            failures += json.loads(out)
        self.assertEqual(failures, [])

        # Every entry: a name of the spool's form, whole records, one writer.
        by_writer = {}  # (p, t) -> [(pid, thread number, generation, [seq, ...])]
        lines = total = 0
        for name in os.listdir(spool):
            m = NAME.match(name)
            self.assertIsNotNone(m, name)
            data = h.read_bytes(os.path.join(spool, name))
            total += len(data)
            self.assertTrue(data.endswith(b"\n"), name)
            owners = set()
            seqs = []
            for line in data.split(b"\n")[:-1]:
                lines += 1
                record = json.loads(line)  # a torn or merged line does not parse
                self.assertEqual(sorted(record), ["event", "ts"], line[:100])
                self.assertRegex(record["ts"], TS)
                event = record["event"]
                self.assertEqual(len(event["pad"]), PAD_SIZES[event["seq"] % len(PAD_SIZES)], line[:100])
                owners.add((event["p"], event["t"]))
                seqs.append(event["seq"])
            # A file belongs to one thread of one process.
            self.assertLessEqual(len(owners), 1, name)
            if owners:
                by_writer.setdefault(owners.pop(), []).append((int(m[1]), int(m[2]), int(m[3]), seqs))

        survivors = 0
        generations = []
        for writer, files in by_writer.items():
            self.assertEqual(len({(pid, tn) for pid, tn, _, _ in files}), 1, writer)
            files.sort(key=lambda f: f[2])
            seqs = [s for f in files for s in f[3]]
            survivors += len(seqs)
            # Surviving records in call order, none repeated.
            self.assertTrue(all(a < b for a, b in zip(seqs, seqs[1:])), writer)
            generations.append(files[-1][2])

        written = (THREADS + PROCESSES) * EVENTS
        # Every writer rolled several times, and each roll trimmed the spool.
        self.assertGreaterEqual(min(generations), 5, generations)
        self.assertLess(survivors, written // 2)
        self.assertLessEqual(total, bound)
        self.assertLessEqual(peak, bound)
        sys.stderr.write(
            "\nstress: %d events written by %d threads and %d processes; %d lines checked, %d records "
            "survived; %d rolls; spool %d bytes at the end, %d at most (bound %d)\n"
            % (written, THREADS, PROCESSES, lines, survivors, sum(generations), total, peak, bound)
        )


if __name__ == "__main__":
    unittest.main()
