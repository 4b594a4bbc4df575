"""Spin, SMART, CPU load and time in a world: what the tests of the once-a-second life use.

    platter_stand_ins()                 the machine's stand-ins for platterctl and healthprobe
    clock_seeds(orvand), CLOCK_ENV      a world's movable clock, preloaded into its daemon
    Clock(w)                            moves the daemon's time of day and its boot clock
    platter(w, name), set_platter(w, name, **control), standby_hits(w)
                                        a disk's spin state; failures, hangs and SMART output;
                                        the calls that reached a disk in standby
    set_proc_stat(w, text)              the world's /proc/stat, as the CPU-load tests set it

The clock is testbed/fakeclock (see there why not libfaketime): the daemon alone runs with it,
reading "WALL BOOT" offsets in seconds from CLOCK_FILE at every clock call.
"""

from __future__ import annotations

import json
import os
import pathlib

from testbed.common import TESTBED_RUN, WorldError

PLATTERS = TESTBED_RUN + "/platters"
CLOCK_FILE = TESTBED_RUN + "/clock"
FAKECLOCK = "/usr/local/lib/fakeclock.so"
CLOCK_ENV = {"LD_PRELOAD": FAKECLOCK, "FAKECLOCK_FILE": CLOCK_FILE}


def platter_stand_ins() -> dict:
    return {"platterctl": {"program": "platter", "path": "/usr/local/sbin/platterctl"},
            "healthprobe": {"program": "platter", "path": "/usr/local/sbin/healthprobe"}}


def clock_seeds(orvand: os.PathLike | str) -> dict:
    """Seeds that put the clock preload (built beside the daemon) and a clock at zero
    offsets into a world."""
    lib = pathlib.Path(orvand).parent / "testbed" / "fakeclock" / "fakeclock.so"
    if not lib.is_file():
        raise WorldError(f"the movable clock is missing: there is no {lib}")
    return {FAKECLOCK: lib.read_bytes(), CLOCK_FILE: _clock_text(0, 0)}


def _clock_text(wall: int, boot: int) -> str:
    # Fixed width: the preload reads the file while it is rewritten in place.
    return f"{wall:+021d} {boot:+021d}\n"


class Clock:
    """The daemon's clocks as offsets from the real ones, in seconds."""

    def __init__(self, w):
        self.w, self.wall, self.boot = w, 0, 0

    def set(self, wall: int, boot: int) -> None:
        self.wall, self.boot = wall, boot
        # In place, in one write: the preload holds the file open.
        fd = os.open(self.w.path(CLOCK_FILE), os.O_WRONLY)
        try:
            os.pwrite(fd, _clock_text(wall, boot).encode(), 0)
        finally:
            os.close(fd)

    def advance(self, seconds: int) -> None:
        """Time passes: both clocks move."""
        self.set(self.wall + seconds, self.boot + seconds)

    def set_date(self, seconds: int) -> None:
        """Someone sets the date (setDateTime, NTP): only the time of day moves."""
        self.set(self.wall + seconds, self.boot)


def platter(w, name: str) -> dict:
    """The disk's spin state as the stand-in keeps it ("active" until a first call)."""
    try:
        return json.loads(w.path(f"{PLATTERS}/{name}.state.json").read_text())
    except FileNotFoundError:
        return {"state": "active", "io": [0, 0], "hits": {}}


def set_platter(w, name: str, **control) -> None:
    """fail={"up": 1, ...}, hang=["down", ...], smart="text": what the disk's tools do."""
    path = w.path(f"{PLATTERS}/{name}.json")
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".new")
    tmp.write_text(json.dumps(control))
    tmp.rename(path)


def standby_hits(w) -> dict:
    """name -> the SMART reads and spin commands that reached the disk in standby."""
    out = {}
    directory = w.path(PLATTERS)
    for p in sorted(directory.glob("*.state.json")) if directory.is_dir() else []:
        hits = json.loads(p.read_text()).get("hits", {})
        out[p.name[:-len(".state.json")]] = {k: v for k, v in hits.items() if k != "query"}
    return out


def set_proc_stat(w, text: str) -> None:
    """The world's /proc/stat becomes a file with this text (a link into procfs before)."""
    path = w.path("/proc/stat", follow=False)
    tmp = path.with_name(".stat.new")
    tmp.write_text(text)
    tmp.rename(path)
