"""A small host as a user writes it, checked by mypy --strict: the public API
must be typed well enough that this passes without a cast or an ignore."""

from __future__ import annotations

import dataclasses
import datetime
import enum
import logging
import pathlib
import pickle
import uuid

import sorvel


def record_request(path: str, status: int) -> None:
    sorvel.event({"kind": "http.request", "path": path, "status": status})
    sorvel.event(b'{"kind":"raw"}')
    sorvel.event('{"kind":"text"}')


def who_am_i() -> str:
    info: sorvel.RuntimeInfo = sorvel.runtime_info()
    component: str = info["component_id"]
    return component


@dataclasses.dataclass
class Job:
    name: str
    started: datetime.datetime


class Colour(enum.Enum):
    RED = "red"


def record_values(job: Job, counts: dict[str, int], ids: list[uuid.UUID]) -> bytes:
    sorvel.event({"job": job, "counts": counts, "ids": ids, "colour": Colour.RED, "at": (1.5, None, True)})
    sorvel.event([job.started.date(), job.started.time()])
    # A set has no JSON form: only with a default= that gives it one.
    sorvel.event({"tags": {"a", "b"}}, default=sorted)
    text: bytes = sorvel.encode(counts)
    return text


def mistakes() -> None:
    # What the type checker must refuse (an unused ignore is an error under
    # --strict, so each line below checks that the mistake is caught).
    sorvel.event({1, 2})  # type: ignore[call-overload]
    sorvel.event({"tags": {"a"}})  # type: ignore[dict-item]
    sorvel.encode(object())  # type: ignore[call-overload]


def spool_size() -> int:
    spool: pathlib.Path = sorvel.spool_dir()
    return sum(p.stat().st_size for p in spool.glob("*.ndjson"))


def main() -> int:
    sorvel.init()
    logging.getLogger().addHandler(sorvel.SpoolHandler(level=logging.INFO))
    try:
        record_request("/", 200)
    except sorvel.SpoolError as e:
        status: int = e.status
        errno: int | None = e.errno
        print(status, errno, e.filename, pickle.loads(pickle.dumps(e)))
        return 1
    except sorvel.InvalidEvent as e:
        print(e.message)
        return 2
    config = sorvel.sensor_config()
    print(who_am_i(), spool_size(), config, sorvel.sensor_id(), sorvel.__version__)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
