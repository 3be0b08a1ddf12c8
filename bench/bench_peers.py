"""sorvel.event(dict) against what a Python host author would write instead
of the library: orjson writing the same envelope to a file opened, appended
and closed per record with os.open, os.write and os.close (the library's
system calls but the size query), and structlog rendering with orjson into a
file kept open. Each pair
is measured in alternation in this one process, at 120 B and 4 KiB.

usage: bench_peers.py <library> <directory holding the built sorvel package>"""

import datetime
import os
import shutil

from bench_encoder import compare_row, host_record, record_batch, set_up


def main():
    package_dir, rounds, home = set_up(__doc__)
    import orjson
    import sorvel
    import structlog

    spool = str(sorvel.spool_dir())
    peer_path = os.path.join(home, "peer.ndjson")
    log_path = os.path.join(home, "structlog.ndjson")
    log_file = open(log_path, "ab")

    def cleanup():
        # Untimed: keeps every file from growing without end.
        shutil.rmtree(spool, ignore_errors=True)
        if os.path.exists(peer_path):
            os.unlink(peer_path)
        log_file.truncate(0)

    # The envelope the library writes: the event and the UTC time as text.
    structlog.configure(
        processors=[
            structlog.processors.TimeStamper(fmt="iso", utc=True, key="ts"),
            structlog.processors.JSONRenderer(serializer=orjson.dumps),
        ],
        logger_factory=structlog.BytesLoggerFactory(file=log_file),
        cache_logger_on_first_use=True,
    )
    log = structlog.get_logger()

    event, dumps, newline = sorvel.event, orjson.dumps, orjson.OPT_APPEND_NEWLINE
    now, utc = datetime.datetime.now, datetime.timezone.utc
    flags = os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC
    event({"warm": "up"})
    log.info({"warm": "up"})
    print("orjson %s, structlog %s" % (orjson.__version__, structlog.__version__))

    shapes = [("120 B", host_record(4217), None), ("4 KiB", record_batch(4096), 1.0)]
    try:
        for label, value, goal in shapes:
            print("%s: %d bytes of compact event text" % (label, len(dumps(value))))

            def by_event(n, value=value):
                for _ in range(n):
                    event(value)

            def by_orjson_file(n, value=value):
                for _ in range(n):
                    line = dumps({"event": value, "ts": now(utc).isoformat()}, option=newline)
                    fd = os.open(peer_path, flags, 0o666)
                    try:
                        os.write(fd, line)
                    finally:
                        os.close(fd)

            def by_structlog(n, value=value):
                for _ in range(n):
                    log.info(value)

            compare_row(
                "3. Python host: event(dict) / orjson, file opened and closed per record, " + label,
                by_event,
                by_orjson_file,
                ("event(dict)", "orjson + open/append/close"),
                rounds,
                cleanup,
                goal,
            )
            compare_row(
                "3. Python host: event(dict) / structlog + orjson, open file, " + label,
                by_event,
                by_structlog,
                ("event(dict)", "structlog + orjson on an open file"),
                rounds,
                cleanup,
            )
    finally:
        log_file.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
