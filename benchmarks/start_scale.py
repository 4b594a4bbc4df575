#!/usr/bin/python3
"""Start and Stop of the array against the number of data disks, plain and encrypted,
measured beside their floor. Run on demand, as root, from the repository: it is no test and
asserts nothing.

    ORVAND_BUILD=build/release python3 benchmarks/start_scale.py [--rounds N] [--sizes 3,10,28]
        [--no-argon2] [--orvand PATH]

Each world is big.json's parity disk (sdb) and its first N data disks, each holding xfs or,
encrypted, a LUKS2 volume (the test bed's cheap pbkdf2 unless said otherwise) with xfs
inside. Per world it prints, as medians of the rounds:
  - Start: from the post of cmdStart (with the passphrase) until the daemon answers, which it
    does when the start thread has finished (fsState "Started", every disk mounted);
  - Stop: from the post of cmdStop until its answer (everything unmounted and closed);
  - the floor, measured in the same world by hand before the daemon runs: every volume opened
    at once (the test bed's cryptsetup, on the member partitions, which hold the same bytes
    as the array devices), then every disk mounted at once; and the ratio Start / floor;
  - a GET of /update.htm every 20 ms during each Start and each Stop: its p50, p99 and worst
    answer times. A plain GET takes no lock; it waits only for the one request thread.
A last world has real argon2id headers on 4 disks (cryptsetup's own choice of cost on this
machine, calibrated when formatting), beside the same 4 disks with pbkdf2.

--orvand runs another build of the daemon in the same worlds (for a before-and-after).
"""

import argparse
import base64
import json
import os
import pathlib
import statistics
import subprocess
import sys
import threading
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))
sys.path.insert(0, str(REPO / "tests" / "system"))

from helpers import MACHINES, post, until, var  # noqa: E402
from testbed.world import World, unavailable  # noqa: E402

KEY = "a passphrase for the benchmark"
DATA = ["sd" + c for c in "cdefghijklmnopqrstuvwxyz"] + ["sdaa", "sdab", "sdac", "sdad"]

PREPARE = r"""
prep() {
  d=$1 how=$2
  case $how in
    plain) mkfs.xfs -q -f /dev/${d}1; return ;;
    argon2id) pbkdf="--pbkdf argon2id" ;;
    *) pbkdf= ;;
  esac
  printf '%s\n' "$KEY" | cryptsetup luksFormat --type luks2 $pbkdf /dev/${d}1 || exit 1
  printf '%s\n' "$KEY" | cryptsetup luksOpen /dev/${d}1 prep-$d || exit 1
  mkfs.xfs -q -f /dev/mapper/prep-$d || exit 1
  cryptsetup luksClose prep-$d
}
export -f prep
export KEY
xargs -P 8 -L 1 bash -c 'prep "$@"' prep < /tmp/prep.list
"""

# Every volume opened at once, then every disk mounted at once; the seconds of each; then
# everything undone (not timed).
FLOOR = r"""
now() { date +%s.%N; }
disks="$*"
t0=$(now)
if [ "$ENCRYPTED" = yes ]; then
  for d in $disks; do printf '%s\n' "$KEY" | cryptsetup luksOpen /dev/${d}1 flr-$d & done
  wait
  dev() { echo /dev/mapper/flr-$1; }
else
  dev() { echo /dev/${1}1; }
fi
t1=$(now)
for d in $disks; do mkdir -p /tmp/flr/$d; mount -t xfs -o noatime,nouuid $(dev $d) /tmp/flr/$d & done
wait
t2=$(now)
for d in $disks; do umount /tmp/flr/$d & done
wait
if [ "$ENCRYPTED" = yes ]; then
  for d in $disks; do cryptsetup luksClose flr-$d & done
  wait
fi
echo "$t0 $t1 $t2"
"""


def machine(n, encrypted):
    big = json.loads((MACHINES / "big.json").read_text())
    disks = big["disks"][:2 + n]  # the flash, parity sdb, then the data disks
    return {**big, "disks": disks, "seeds": {"/boot/config/disk.cfg": disk_cfg(n, encrypted)}}


def disk_cfg(n, encrypted):
    cfg = f'SYS_ARRAY_SLOTS="{n + 2}"\r\ndiskIdSlot.0="Zarvo_NAS_Disk_ZB0001"\r\n'
    for slot in range(1, n + 1):
        cfg += (f'diskIdSlot.{slot}="Zarvo_NAS_Disk_ZB{slot + 1:04d}"\r\n'
                f'diskFsType.{slot}="{"luks:xfs" if encrypted else "xfs"}"\r\n')
    return cfg


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def p99(xs):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * 0.99))] if xs else float("nan")


class Sampler:
    """GETs /update.htm every 20 ms until stopped; keeps each answer's time."""

    def __init__(self, w):
        self.w, self.times, self.done = w, [], threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.done.is_set():
            t = time.monotonic()
            try:
                self.w.http("GET", "/update.htm", timeout=120)
                self.times.append(time.monotonic() - t)
            except (OSError, ValueError):
                pass
            self.done.wait(max(0.0, 0.02 - (time.monotonic() - t)))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()


def floor(w, n, encrypted, rounds):
    opens, mounts = [], []
    env = f"KEY='{KEY}' ENCRYPTED={'yes' if encrypted else 'no'}"
    for _ in range(rounds):
        out = w.run(f"{env} bash /tmp/floor.sh {' '.join(DATA[:n])}", check=True,
                    timeout=600).stdout.split()
        t0, t1, t2 = map(float, out[-3:])
        opens.append(t1 - t0)
        mounts.append(t2 - t1)
    return median(opens), median(mounts)


def measure(orvand, n, how, rounds):
    encrypted = how != "plain"
    w = World(orvand=orvand, machine=machine(n, encrypted))
    try:
        w.start(daemon=False, timeout=600)
        w.path("/tmp/prep.list").write_text("".join(f"{d} {how}\n" for d in DATA[:n]))
        w.path("/tmp/prep.sh").write_text(PREPARE)
        w.path("/tmp/floor.sh").write_text(FLOOR)
        w.run(f"KEY='{KEY}' bash /tmp/prep.sh", check=True, timeout=900)
        fl_open, fl_mount = floor(w, n, encrypted, rounds)
        w.start_daemon(timeout=600)

        def start(**extra):
            fields = {"startState": var(w)["mdState"], **extra, "cmdStart": "Start"}
            if encrypted:
                fields["luksKey"] = base64.urlsafe_b64encode(KEY.encode()).decode()
            t = time.monotonic()
            post(w, fields, path="/update.htm", timeout=600)
            return time.monotonic() - t

        def stop():
            t = time.monotonic()
            post(w, cmdStop="Stop", timeout=600)
            return time.monotonic() - t

        start(md_invalidslot="yes")  # the new array's first start; its parity is taken as valid
        stop()
        starts, stops, start_gets, stop_gets = [], [], [], []
        for _ in range(rounds):
            with Sampler(w) as s:
                starts.append(start())
            start_gets += s.times
            v = var(w)
            assert (v["fsState"], v["fsNumMounted"]) == ("Started", str(n)), \
                (v["fsState"], v["fsNumMounted"], v["fsUnmountableMask"])
            with Sampler(w) as s:
                stops.append(stop())
            stop_gets += s.times
        return {"start": median(starts), "stop": median(stops), "floor_open": fl_open,
                "floor_mount": fl_mount, "start_gets": start_gets, "stop_gets": stop_gets,
                "starts": starts}
    finally:
        w.stop()


def load():
    return open("/proc/loadavg").read().split()[:3]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--sizes", default="3,10,28")
    ap.add_argument("--no-argon2", action="store_true")
    ap.add_argument("--only", choices=["plain", "pbkdf2"], help="only this kind of world")
    ap.add_argument("--orvand", help="the daemon to run (default: ORVAND_BUILD's)")
    args = ap.parse_args()
    reason = unavailable()
    if reason:
        sys.exit(f"cannot run a test bed world here: {reason}")
    build = pathlib.Path(os.environ.get("ORVAND_BUILD", REPO / "build" / "release"))
    orvand = pathlib.Path(args.orvand) if args.orvand else build / "orvand"
    runs = [(int(n), how) for n in args.sizes.split(",") if n for how in ("plain", "pbkdf2")
            if not args.only or how == args.only]
    if not args.no_argon2:
        runs += [(4, "pbkdf2"), (4, "argon2id")]
    print(f"daemon {orvand}; {os.cpu_count()} cores; load at start {' '.join(load())}")
    print(f"{'disks':>5} {'kind':>8} {'Start':>7} {'floor':>7} {'(open':>7} {'mount)':>7} "
          f"{'ratio':>6} {'Stop':>7}   GET during Start p50/p99/max ms   during Stop")
    for n, how in runs:
        r = measure(orvand, n, how, args.rounds)
        fl = (r["floor_open"] if how != "plain" else 0) + r["floor_mount"]
        sg, tg = r["start_gets"], r["stop_gets"]
        print(f"{n:>5} {how:>8} {r['start']:7.2f} {fl:7.2f} "
              f"{r['floor_open'] if how != 'plain' else 0:7.2f} {r['floor_mount']:7.2f} "
              f"{r['start'] / fl:6.2f} {r['stop']:7.2f}   "
              f"{median(sg) * 1000:5.0f} {p99(sg) * 1000:6.0f} {max(sg, default=0) * 1000:6.0f}"
              f"   {median(tg) * 1000:5.0f} {p99(tg) * 1000:6.0f} {max(tg, default=0) * 1000:6.0f}"
              f"   (starts {' '.join(f'{s:.2f}' for s in r['starts'])}; load {' '.join(load())})",
              flush=True)


if __name__ == "__main__":
    main()
