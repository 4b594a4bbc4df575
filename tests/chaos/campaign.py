#!/usr/bin/python3
"""A seeded campaign of owner actions and faults against the real daemon in a world, with
invariants checked after every step.

One seed gives one sequence of steps, so a failure is replayed exactly with the seed and
the number of steps it printed:

    tests/chaos/campaign.py --seed 7 --steps 40      # ORVAND_BUILD picks the daemon

The world is the NAS machine of the system tests: a parity disk, three data disks holding
xfs, a spare, an empty fourth data slot, four SSDs for pools, a small boot volume, the
array started. A step is one owner action (start, stop, a parity check let run, paused and
resumed, or cancelled, spin down and up, a share made or deleted, files written, renamed or
deleted on the disks, the pools, through the user shares and over SMB, the spare assigned
to the empty slot while stopped and formatted, a data slot emptied while stopped and its
disk given back, a btrfs raid1 pool and a zfs mirror made, scrubbed (and the btrfs one
balanced) and removed, a failed disk replaced) or one fault (the daemon killed with
SIGKILL and started again as the service's restart rule does, nginx killed, a data disk
failed, a second one failed while the first is rebuilt, a pool member pulled, a disk
unmounted behind the daemon's back, blkid hanging on a disk through a start, SMART and spin
tools hanging on a disk, zpool hanging through a stop, the boot volume full during a save,
a burst of concurrent requests, a request without the token or with a wrong one).

Two data disks lost together are more than one parity disk holds: from then on the
campaign expects the files of the disks that stayed and nothing of those two, and after
the stop and start that follow it goes on in a new world, as an owner starts over.

After every step the checker holds:
  files      every file the campaign wrote and did not delete reads back with its checksum
             wherever its volume is mounted, on its disk and through its user share
  no-erase   every data disk keeps the file system UUID it had, nothing is erased but the
             disk the campaign formats, and no volume that holds data is offered for Format
  answers    the daemon answers a request within 5 s (right after a kill, its restart first)
  truth      var.ini's mdState is the driver's; a disk is "Mounted" exactly when it is
  stop       (after a stop) Stopped within 60 s with nothing of the array mounted, and the
             next start brings every volume back
  token      a request without the token or with a wrong one changed nothing

A failure raises Violation with the seed, the step, what it did and the invariant.
"""

from __future__ import annotations

import argparse
import collections
import concurrent.futures
import hashlib
import os
import pathlib
import random
import re
import signal
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
for p in (REPO, REPO / "tests" / "system"):
    if str(p) not in sys.path:
        sys.path.insert(0, str(p))

from helpers import (assign_nas, disk_id, disks, nas_machine, post, start, state,  # noqa: E402
                     until, var)
from testbed import world as testbed  # noqa: E402
from testbed.platters import platter_stand_ins, set_platter  # noqa: E402

DATA = ("disk1", "disk2", "disk3")
SPARE_SLOT = 4  # the empty data slot the spare may be formatted into
SPARE = "sdf"
BOOT_SIZE = "64M"
POOL = "cache"  # a btrfs raid1 pool the campaign may make of two SSDs
POOL_DISKS = ("sdg", "sdh")
ZPOOL = "tank"  # a zfs mirror the campaign may make of two other SSDs
ZPOOL_DISKS = ("sdi", "sdj")
# What a pool of each kind is made of, and what blkid sees on its members
POOLS = {POOL: (POOL_DISKS, "btrfs"), ZPOOL: (ZPOOL_DISKS, "zfs_member")}


def device_of(slot: int) -> str:
    """The kernel name of the disk a data slot was first given (parity is sdb)."""
    return "sd" + "bcdefghijk"[slot]


def pool_ssd(name: str, serial: str, host: int) -> dict:
    return {"name": name, "transport": "ata", "model": "Zarvo Pool SSD", "serial": serial,
            "size": "2G", "rotational": 0, "discard": 1, "controller": f"host{host}",
            "partition": {"start": "1M"}}
SHARES = ("media", "backup", "photos")
ANSWER_SECONDS = 5
STOP_SECONDS = 60
SPIN_DEADLINE = 30  # the longest a spin tool may take before the daemon kills it
READ_BOUND = 30  # the longest the daemon waits for a tool's status output


# What the daemon logs of a command that erases a disk: none may run in a campaign that
# never asks for Format or a wipe.
ERASING = re.compile(r"shcmd \(\d+\): .*\b(mkfs\.\w+|wipefs|blkdiscard|sgdisk (-Z|--zap)|luksFormat)\b")


# Faults counted beside the step that met them (they happen within another step)
WITHIN_STEPS = {"second disk failed during a rebuild", "  two disks lost: a new world",
                "  check seen paused", "  check cancelled while paused",
                "  unassigned disk emulated", "  pool found again on its disks",
                "  zpool status hung in a refresh"}


class Violation(AssertionError):
    pass


class Campaign:
    """One seed's campaign on one world (started, its array started, by prepare())."""

    def __init__(self, w: testbed.World, seed: int, log=print):
        self.w = w
        self.worlds = [w]  # every world the campaign ran on (a failure's logs are theirs)
        self.seed = seed
        self.rng = random.Random(seed)
        self.log = log
        self.step = 0
        self.doing = "prepare"
        self.counts: collections.Counter = collections.Counter()
        self.files_checked = 0
        self.fresh()

    def fresh(self) -> None:
        """What the campaign knows of a world as make_world() leaves it."""
        self.data = list(DATA)  # the data slots' disks, in slot order
        self.allowed_erase: tuple[str, ...] = ()  # the devices the campaign formats now
        self.allowed_offer: str | None = None  # the slot Format may be offered for now
        self.pools: dict[str, int] = {}  # the pools made, by name: their first slot
        self.pool_pulled: str | None = None  # the btrfs pool member pulled, until replaced
        # A removed pool's files: an owner's removal leaves them on the disks, so the same
        # pool made again of them is found whole
        self.shelved: dict[str, dict[str, str]] = {}
        # The data disks the user-share views span: those mounted when the array started
        # (the union's volumes are fixed when it is mounted)
        self.in_union: set[str] = set(DATA)
        self.files: dict[str, str] = {}  # path on its disk -> sha256
        self.shares: set[str] = set()
        self.uuids: dict[str, str] = {}
        self.failed: str | None = None  # the data slot whose disk was failed, until replaced
        self.renewed: set[str] = set()  # rebuilt slots whose new UUID is still to be seen
        self.lost: tuple[str, ...] = ()  # two data disks lost together, until a new world
        self.log_seen = 0

    # -- the world -----------------------------------------------------------------------

    def sh(self, cmd: str, timeout: float = 120, input: bytes | None = None) -> str:
        r = self.w.run(cmd, timeout=timeout, input=input)
        if r.returncode != 0:
            self.fail("world", f"{cmd!r} failed ({r.returncode}): {r.stdout}{r.stderr}")
        return r.stdout

    def started(self) -> bool:
        v = var(self.w) or {}
        return v.get("fsState") == "Started"

    def volumes(self) -> list[str]:
        """The array's data volumes and the pools made."""
        return self.data + sorted(self.pools)

    def on_mounted(self) -> list[str]:
        """The volumes mounted now."""
        mounted = self.mounted()
        return [d for d in self.volumes() if f"/mnt/{d}" in mounted]

    def mounted(self) -> set[str]:
        return {line.split()[1] for line in self.sh("cat /proc/mounts").splitlines()
                if line.split()[1].startswith("/mnt/")}

    def fail(self, invariant: str, what: str) -> None:
        raise Violation(f"seed {self.seed}, step {self.step} ({self.doing}): {invariant}: "
                        f"{what}\nreplay: tests/chaos/campaign.py --seed {self.seed} "
                        f"--steps {self.step}")

    # -- running -------------------------------------------------------------------------

    def prepare(self) -> None:
        """The first look: the data disks' file systems as they are before any step."""
        for i, name in enumerate(self.data, 1):
            self.uuids[name] = self.uuid_of(i)
        self.check()

    def uuid_of(self, slot: int) -> str:
        """The file system UUID of data slot's volume, read through the array device (so
        a disabled disk's is its emulated contents, and a rebuilt one's its new copy)."""
        return self.w.run(["blkid", "-p", "-s", "UUID", "-o", "value", f"/dev/md{slot}p1"]
                          ).stdout.strip()

    def run(self, steps: int) -> None:
        self.prepare()
        for self.step in range(1, steps + 1):
            kind, act = self.choose()
            self.doing = kind
            self.counts[kind] += 1
            self.log(f"step {self.step}: {kind}")
            act()
            self.check()
        # However the campaign ended, the owner can still stop the array and start it again.
        self.doing = "final stop and start"
        if self.started():
            self.stop()
        self.start()
        self.check()

    def choose(self):
        started = self.started()
        pool = [("kill daemon", self.kill_daemon, 2), ("kill nginx", self.kill_nginx, 1),
                ("request burst", self.burst, 1), ("request without token", self.no_token, 1),
                ("spin down", self.spin_down, 1), ("spin up", self.spin_up, 1)]
        whole = started and len(self.on_mounted()) == len(self.volumes())
        pool_up = started and f"/mnt/{POOL}" in self.mounted()
        zpool_up = started and f"/mnt/{ZPOOL}" in self.mounted()
        pool += [("hang smart and spin", self.hang_platter, 1)]
        if self.failed:
            pool += [("replace failed disk", self.replace_failed, 3)]
        elif whole:
            pool += [("fail data disk", self.fail_data_disk, 1)]
        if started:
            pool += [("stop", self.stop, 3), ("parity check", self.check_parity, 1),
                     ("parity check paused", self.check_parity_paused, 1),
                     ("parity check cancelled", self.check_parity_cancelled, 1),
                     ("write disk file", self.write_disk_file, 4),
                     ("delete file", self.delete_file, 2), ("rename file", self.rename_file, 2),
                     ("add share", self.add_share, 2), ("delete share", self.delete_share, 1),
                     ("boot full", self.boot_full, 1)]
            if self.on_mounted():
                pool += [("unmount behind the back", self.unmount_behind_back, 1)]
            if whole and set(self.data) <= self.in_union:
                # a union view with a branch gone is not what these check; nor one over a
                # volume mounted after the union (it spans the volumes of its own mount)
                pool += [("write share file", self.write_share_file, 3),
                         ("write smb file", self.write_smb_file, 2)]
            if not self.failed:
                pool += [("blkid hangs through a start", self.blkid_hangs, 1)]
            if pool_up and not self.pool_pulled:
                pool += [("btrfs scrub", self.scrub_pool, 1),
                         ("btrfs balance", self.balance_pool, 1),
                         ("pull pool member", self.pull_pool_member, 1)]
            if zpool_up:
                pool += [("zfs scrub", self.scrub_zpool, 1), ("zpool hangs", self.zpool_hangs, 1)]
        else:
            pool += [("start", self.start, 6)]
            if SPARE_SLOT > len(self.data) and not self.failed:
                pool += [("format spare into empty slot", self.format_spare, 1)]
            if not self.failed:
                pool += [("unassign and assign back", self.unassign, 2)]
            if POOL not in self.pools and not self.failed:
                pool += [("add btrfs pool", self.add_pool, 2)]
            if ZPOOL not in self.pools and not self.failed:
                pool += [("add zfs pool", self.add_zpool, 2)]
            if POOL in self.pools and not self.pool_pulled:
                pool += [("remove btrfs pool", lambda: self.remove_pool(POOL), 1)]
            if ZPOOL in self.pools:
                pool += [("remove zfs pool", lambda: self.remove_pool(ZPOOL), 1)]
        if self.pool_pulled:
            pool += [("replace pool member", self.replace_pool_member, 2)]
        kinds = [p[:2] for p in pool]
        return self.rng.choices(kinds, weights=[p[2] for p in pool])[0]

    # -- owner actions -------------------------------------------------------------------

    def started_now(self) -> None:
        """What a start did to the user-share views: they span the disks mounted now."""
        self.in_union = set(self.on_mounted())

    def start(self) -> None:
        start(self.w, timeout=STOP_SECONDS * 2)
        until(self.started, 30, "the array to be started")
        self.started_now()
        want = {f"/mnt/{d}" for d in self.volumes()}
        try:
            until(lambda: want <= self.mounted(), 30, "every data volume mounted")
        except testbed.WaitTimeout:
            self.fail("stop", f"a start left {sorted(want - self.mounted())} unmounted: "
                              f"{ {d: v.get('fsStatus') for d, v in disks(self.w).items()} }")

    def try_start(self) -> None:
        """The owner's Start, which the daemon may refuse (as it does an array in error)."""
        post(self.w, {"startState": (var(self.w) or {}).get("mdState"), "cmdStart": "Start"},
             path="/update.htm", timeout=STOP_SECONDS * 2, expect=None)

    def stop(self) -> None:
        post(self.w, cmdStop="Stop", expect=None, timeout=STOP_SECONDS + 5)
        try:
            until(lambda: (var(self.w) or {}).get("fsState") == "Stopped", STOP_SECONDS,
                  "Stopped")
        except testbed.WaitTimeout:
            self.fail("stop", f"not Stopped within {STOP_SECONDS} s: {var(self.w)}")
        left = {m for m in self.mounted() if m.startswith(("/mnt/disk", "/mnt/user"))}
        if left:
            self.fail("stop", f"Stopped with the array still mounted: {sorted(left)}")

    def begin_check(self) -> str:
        """Starts a check, correcting or not; returns when the last sync began before it."""
        before = (var(self.w) or {}).get("sbSynced")
        correct = self.rng.random() < 0.5
        post(self.w, {"cmdCheckCorrect" if correct else "cmdCheckNoCorrect": "Check"})
        return before

    def check_ended(self, before: str, want_exit: tuple[str, ...]) -> None:
        """The check ends, and the driver's word on how it ended is the one var.ini gives
        (a check the driver did not begin, having nothing to check, left both as they were)."""
        until(lambda: (var(self.w) or {}).get("mdResyncPos") == "0", 300,
              "the parity check to end")
        v = var(self.w) or {}
        if v.get("sbSynced") != before and v.get("sbSyncExit") not in want_exit:
            self.fail("truth", f"a parity check ended with sbSyncExit {v.get('sbSyncExit')!r}, "
                               f"not {' or '.join(want_exit)}")

    def running_check(self) -> str | None:
        """mdResyncPos of a check var.ini shows running or paused, else None."""
        pos = (var(self.w) or {}).get("mdResyncPos", "0")
        return pos if pos != "0" else None

    def check_parity(self) -> None:
        """A check (correcting or not) let run to its end."""
        self.check_ended(self.begin_check(), ("0",))

    def check_parity_paused(self) -> None:
        """A check paused: var.ini shows it paused where it stood and it goes no further
        until the owner resumes it; resumed, it runs to its end."""
        before = self.begin_check()
        post(self.w, {"cmdCheckPause": "Pause"})
        if at := self.running_check():
            if (var(self.w) or {}).get("mdResync") != "0":
                self.fail("truth", f"a paused check shows mdResync "
                                   f"{(var(self.w) or {}).get('mdResync')}")
            self.counts["  check seen paused"] += 1
            time.sleep(1.5)  # a second refresh or more
            if self.running_check() != at:
                self.fail("truth", f"a paused check moved from {at} to {self.running_check()}")
        post(self.w, {"cmdCheckResume": "Resume"})
        self.check_ended(before, ("0",))

    def check_parity_cancelled(self) -> None:
        """A check cancelled, running or paused: it ends at once, and says so."""
        before = self.begin_check()
        paused = self.rng.random() < 0.5
        if paused:
            post(self.w, {"cmdCheckPause": "Pause"})
        # a paused check cannot end before the cancel reaches it; a running one may
        held = paused and self.running_check()
        if held:
            self.counts["  check cancelled while paused"] += 1
        post(self.w, {"cmdCheckCancel": "Cancel"})
        self.check_ended(before, ("-4",) if held else ("-4", "0"))

    def spin_down(self) -> None:
        post(self.w, cmdSpindownAll="Apply")

    def spin_up(self) -> None:
        post(self.w, cmdSpinupAll="Apply")

    def write(self, path: str) -> None:
        data = self.rng.randbytes(self.rng.randint(1, 256 * 1024))
        d = os.path.dirname(path)
        self.sh(f"mkdir -p '{d}' && cat > '{path}' && sync '{path}'", input=data)
        self.files[path] = hashlib.sha256(data).hexdigest()

    def write_disk_file(self) -> None:
        on = self.on_mounted()
        if not on:
            return
        disk = self.rng.choice(on)
        self.write(f"/mnt/{disk}/chaos/f{self.step}")

    def reachable(self) -> list[str]:
        """The campaign's files on volumes mounted now."""
        mounted = self.mounted()
        return sorted(p for p in self.files if "/".join(p.split("/")[:3]) in mounted)

    def write_share_file(self) -> None:
        if not self.shares:
            return self.add_share()
        share = self.rng.choice(sorted(self.shares))
        path = f"/mnt/user/{share}/s{self.step}"
        data = self.rng.randbytes(self.rng.randint(1, 256 * 1024))
        self.sh(f"cat > '{path}' && sync '{path}'", input=data)
        # where the union file system put it: the one disk that holds it
        where = self.sh(f"ls -d /mnt/disk*/{share}/s{self.step} 2>/dev/null || true").split()
        if len(where) != 1:
            self.fail("files", f"{path} written through the share is on {where or 'no disk'}")
        self.files[where[0]] = hashlib.sha256(data).hexdigest()

    def delete_file(self) -> None:
        if not self.reachable():
            return
        path = self.rng.choice(self.reachable())
        self.sh(f"rm '{path}'")
        del self.files[path]

    def rename_file(self) -> None:
        if not self.reachable():
            return
        path = self.rng.choice(self.reachable())
        new = f"{path}.r{self.step}"
        self.sh(f"mv '{path}' '{new}'")
        self.files[new] = self.files.pop(path)

    def add_share(self) -> None:
        name = self.rng.choice(SHARES)
        nowhere = not any(d in self.in_union for d in self.on_mounted())
        post(self.w, {"shareName": name, "shareExport": "e", "shareSecurity": "public",
                      "cmdEditShare": "Add Share"}, path="/update.htm", expect=None)
        if nowhere and name in self.shares:
            return  # there already: nothing to make
        if nowhere:
            # Every data disk of the union was unmounted behind the daemon's back: the union
            # has nowhere to make the share, and the daemon takes its settings file away
            # again. Made or not, never half made.
            made = self.w.path(f"/boot/config/shares/{name}.cfg").exists()
            seen = self.w.run(["test", "-d", f"/mnt/user/{name}"]).returncode == 0
            if made != seen:
                self.fail("files", f"share {name}: settings file {made}, in the union {seen}")
            self.counts["  share refused with no disk in the union"] += not made
            if made:
                self.shares.add(name)
            return
        until(lambda: self.w.path(f"/boot/config/shares/{name}.cfg").exists(), 10,
              f"share {name} to be made")
        until(lambda: self.w.run(["test", "-d", f"/mnt/user/{name}"]).returncode == 0, 10,
              f"/mnt/user/{name}")
        self.shares.add(name)

    def delete_share(self) -> None:
        if not self.shares:
            return
        name = self.rng.choice(sorted(self.shares))
        holds = [p for p in self.files if p.split("/")[3] == name]
        post(self.w, {"shareName": name, "cmdEditShare": "Delete"}, path="/update.htm")
        cfg = self.w.path(f"/boot/config/shares/{name}.cfg")
        if holds:
            # a share that holds files is not deleted: they must still be there
            if not cfg.exists():
                self.fail("files", f"share {name} deleted while it held {holds}")
            return
        try:
            until(lambda: not cfg.exists(), 10, f"share {name} to be deleted")
        except testbed.WaitTimeout:
            if set(self.data) <= self.in_union:
                raise
            return  # the union cannot see a disk mounted since: the delete may be refused
        self.shares.discard(name)

    def write_smb_file(self) -> None:
        """A file put into a share over SMB (the world's samba, as a guest of a public
        share), read back over SMB, and found on the one disk that holds it."""
        if not self.shares:
            return self.add_share()
        share = self.rng.choice(sorted(self.shares))
        name = f"m{self.step}"
        data = self.rng.randbytes(self.rng.randint(1, 512 * 1024))
        self.sh(f"cat > /tmp/{name}", input=data)
        smb = f"smbclient //127.0.0.1/{share} -N -c"
        self.sh(f"{smb} 'put /tmp/{name} {name}' && {smb} 'get {name} /tmp/{name}.back'"
                f" && rm -f /tmp/{name}")
        back = self.sh(f"sha256sum < /tmp/{name}.back && rm -f /tmp/{name}.back").split()[0]
        digest = hashlib.sha256(data).hexdigest()
        if back != digest:
            self.fail("files", f"{share}/{name} put over SMB reads back {back}, put {digest}")
        self.sh("sync")
        where = self.sh(f"ls -d /mnt/disk*/{share}/{name} 2>/dev/null || true").split()
        if len(where) != 1:
            self.fail("files", f"{share}/{name} put over SMB is on {where or 'no disk'}")
        self.files[where[0]] = digest

    def format_spare(self) -> None:
        """The owner puts the spare into the empty data slot while the array is stopped,
        starts (the array clears it), and formats it: the one disk the campaign may see
        erased, and the only one Format may be offered for."""
        name = f"disk{SPARE_SLOT}"
        self.allowed_erase = (SPARE,)
        self.allowed_offer = str(SPARE_SLOT)
        post(self.w, {f"slotId.{SPARE_SLOT}": disk_id(self.w, SPARE), "changeDevice": "apply"})
        try:  # the state files follow the answer within the daemon's refresh
            until(lambda: disks(self.w).get(name, {}).get("device") == SPARE, ANSWER_SECONDS,
                  f"{SPARE} shown in slot {SPARE_SLOT}")
        except testbed.WaitTimeout:
            self.fail("world", f"{SPARE} put in slot {SPARE_SLOT}: {disks(self.w).get(name)}")
        start(self.w, timeout=STOP_SECONDS * 2)
        until(self.started, 30, "the array to be started")
        self.started_now()
        until(lambda: (var(self.w) or {}).get("fsUnmountableMask") == str(SPARE_SLOT)
              and (var(self.w) or {}).get("mdResyncPos") == "0", 300,
              f"{name} cleared and offered for Format")
        self.check_no_erase()
        self.allowed_erase = (f"md{SPARE_SLOT}p1",)
        post(self.w, {"unmountable_mask": str(SPARE_SLOT), "cmdFormat": "Format"})
        until(lambda: disks(self.w).get(name, {}).get("fsStatus") == "Mounted", 120,
              f"{name} formatted and mounted")
        # the new disk is brought into parity after the format; a start before that ends
        # resumes it as a rebuild, which gives the volume a new UUID on purpose
        until(lambda: (var(self.w) or {}).get("mdResyncPos") == "0", 300,
              f"{name} brought into parity")
        self.check_no_erase()
        self.allowed_erase, self.allowed_offer = (), None
        self.data.append(name)
        self.uuids[name] = self.uuid_of(SPARE_SLOT)
        if not self.uuids[name]:
            self.fail("no-erase", f"{name} formatted but holds no file system")

    def unassign(self) -> None:
        """The owner empties a data slot ("no device") while the array is stopped and
        starts: the array runs with that disk missing, emulated from parity (or the start
        is refused, as the driver decides), and the disk's files read back all the same.
        The owner stops, puts the same disk back in its slot and starts again: its files
        read back. A slot the driver disabled while its disk was out stays disabled (its
        contents emulated) until the owner replaces the disk."""
        slot = self.rng.randint(1, len(self.data))
        name = self.data[slot - 1]
        ident = disk_id(self.w, device_of(slot))
        post(self.w, {f"slotId.{slot}": "", "changeDevice": "apply"})
        try:
            until(lambda: "_NP" in disks(self.w).get(name, {}).get("status", ""),
                  ANSWER_SECONDS, f"{name} without its disk")
        except testbed.WaitTimeout:
            self.fail("truth", f"{name} emptied but shows {disks(self.w).get(name)}")
        self.try_start()
        if self.started():
            self.failed = name  # the driver runs it emulated: disabled until replaced
            self.counts["  unassigned disk emulated"] += 1
            self.started_now()
            self.check()
            self.stop()
        else:
            self.check_truth()
        post(self.w, {f"slotId.{slot}": ident, "changeDevice": "apply"})
        try:
            until(lambda: disks(self.w).get(name, {}).get("id") == ident, ANSWER_SECONDS,
                  f"{name} given its disk back")
        except testbed.WaitTimeout:
            self.fail("truth", f"{name} given {ident} back but shows {disks(self.w).get(name)}")
        self.start()
        status = disks(self.w).get(name, {}).get("status", "")
        if "_DSBL" not in status and status != "DISK_OK":
            self.fail("truth", f"{name} back in its slot shows {status}")
        self.failed = name if "_DSBL" in status else None

    def add_pool(self) -> None:
        """A btrfs raid1 pool of two SSDs (the page's default file system for two slots)."""
        self.make_pool(POOL, {})

    def add_zpool(self) -> None:
        """A zfs mirror of the two other SSDs."""
        self.make_pool(ZPOOL, {"diskFsType": "zfs", "diskFsProfile": "mirror",
                               "diskFsWidth": "2"})

    def make_pool(self, name: str, keys: dict[str, str]) -> None:
        """The owner makes a pool of its two SSDs while the array is stopped, starts and
        formats it: the pool's disks are the only ones erased. Made again of the disks of
        the same pool removed before, it is found on them with its files, and nothing is
        formatted: a removal is no erase."""
        members = POOLS[name][0]
        post(self.w, poolName=name, poolSlots="2", changeSlots="Apply")
        slot = int(disks(self.w)[name]["idx"])
        post(self.w, {**{f"slotId.{slot + i}": disk_id(self.w, d)
                         for i, d in enumerate(members)}, "changeDevice": "Apply"})
        shelved = self.shelved.pop(name, None)
        # on disks that hold a pool the owner leaves the file system "auto": the daemon
        # reads the pool's shape back from them
        if keys and shelved is None:
            post(self.w, {**{f"{k}.{slot}": v for k, v in keys.items()}, "changeDisk": "Apply"})
        if shelved is None:
            self.allowed_erase = tuple(members)
            self.allowed_offer = str(slot)
        start(self.w, timeout=STOP_SECONDS * 2)
        until(self.started, 30, "the array to be started")
        self.started_now()
        if shelved is not None:
            try:
                until(lambda: disks(self.w).get(name, {}).get("fsStatus") == "Mounted", 60,
                      f"{name} found again on its disks")
            except testbed.WaitTimeout:
                self.fail("no-erase", f"{name} made again of the disks it was removed from: "
                                      f"{disks(self.w).get(name)}")
            self.files.update(shelved)
            self.counts["  pool found again on its disks"] += 1
            self.pools[name] = slot
            return
        until(lambda: (var(self.w) or {}).get("fsUnmountableMask") == str(slot), 30,
              f"{name} offered for Format")
        self.check_no_erase()
        post(self.w, {"unmountable_mask": str(slot), "cmdFormat": "Format"})
        until(lambda: disks(self.w).get(name, {}).get("fsStatus") == "Mounted", 120,
              f"{name} formatted and mounted")
        self.check_no_erase()
        self.allowed_erase, self.allowed_offer = (), None
        self.pools[name] = slot

    def signature(self, dev: str) -> str:
        """The file system blkid finds on a disk's first partition: its type and UUID."""
        return self.w.run(["blkid", "-p", "-s", "TYPE", "-s", "UUID", "-o", "export",
                           f"/dev/{dev}1"]).stdout.strip()

    def remove_pool(self, name: str) -> None:
        """The owner removes a pool while the array is stopped: its file goes and its disks
        show as unassigned, but nothing on them is erased. Its files are the owner's to
        forget (the campaign shelves them: the same pool made again of those disks brings
        them back)."""
        members, kind = POOLS[name]
        before = {d: self.signature(d) for d in members}
        if not all(f"TYPE={kind}" in sig for sig in before.values()):
            self.fail("no-erase", f"{name}'s members hold {before} while it is stopped")
        post(self.w, poolName=name, poolSlots="0", changeSlots="Apply")
        try:
            until(lambda: name not in disks(self.w), ANSWER_SECONDS, f"{name} removed")
        except testbed.WaitTimeout:
            self.fail("truth", f"{name} removed but shown: {disks(self.w).get(name)}")
        if self.w.path(f"/boot/config/pools/{name}.cfg").exists():
            self.fail("truth", f"{name} removed but its pool file stays")
        self.check_no_erase()
        after = {d: self.signature(d) for d in members}
        if after != before:
            self.fail("no-erase", f"{name} removed: its members held {before}, now {after}")
        prefix = f"/mnt/{name}/"
        self.shelved[name] = {p: h for p, h in self.files.items() if p.startswith(prefix)}
        for p in self.shelved[name]:
            del self.files[p]
        del self.pools[name]
        self.in_union.discard(name)

    def scrub_zpool(self) -> None:
        """A scrub of the zfs pool as the owner starts it at the NAS's shell (the daemon
        has no scrub command): it ends, finds nothing wrong, and the pool stays mounted."""
        self.sh(f"/usr/sbin/zpool scrub {ZPOOL}")
        until(lambda: "in progress" not in self.sh(f"/usr/sbin/zpool status {ZPOOL}"), 300,
              "the zfs scrub to end")
        out = self.sh(f"/usr/sbin/zpool status -v {ZPOOL}")
        if not re.search(r"scrub.* with 0 errors", out) or "No known data errors" not in out:
            self.fail("files", f"a scrub of {ZPOOL} found: {out}")

    def zpool_hangs(self) -> None:
        """zpool stops answering what the daemon reads of a pool (status, list and get never
        return, as on a pool whose disk hangs) through a status refresh and the owner's
        stop: each read is cut at the daemon's bound, no hung zpool is left, the daemon
        answers, and the Stop reaches Stopped within 60 s. Once zpool answers again, a
        start brings the pool back whole."""
        self.w.set_stand_in("zpool", pause=3600, exit=1, verbs=["status", "list", "get"])
        try:
            calls = len(self.w.journal("zpool"))
            post(self.w, cmdStatus="Apply", timeout=READ_BOUND + 15)
            if any(e["argv"][1:2] == ["status"] for e in self.w.journal("zpool")[calls:]):
                self.counts["  zpool status hung in a refresh"] += 1
            self.stop()
        finally:
            self.w.clear_stand_in("zpool")
        try:
            until(lambda: not self.tools_running(b"/usr/sbin/zpool"), 40,
                  "the hung zpool calls to be killed")
        except testbed.WaitTimeout:
            self.fail("answers", f"hung zpool calls left: {self.tools_running(b'/usr/sbin/zpool')}")
        self.check_answers()
        self.start()

    def tools_running(self, *words: bytes) -> list[str]:
        """The command lines of the world's processes that hold every one of words."""
        found = []
        for pid in self.w.pids():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    line = f.read()
            except OSError:
                continue
            if all(word in line for word in words):
                found.append(line.replace(b"\0", b" ").decode(errors="replace"))
        return found

    def scrub_pool(self) -> None:
        out = self.sh(f"btrfs scrub start -B /mnt/{POOL} 2>&1", timeout=300)
        if "no errors found" not in out:
            self.fail("files", f"a scrub of the pool found: {out}")

    def balance_pool(self) -> None:
        self.sh(f"btrfs balance start --full-balance /mnt/{POOL} 2>&1", timeout=300)
        d = disks(self.w).get(POOL, {})
        if d.get("fsProfile") not in (None, "raid1"):
            until(lambda: disks(self.w).get(POOL, {}).get("fsProfile") == "raid1", 10,
                  "the pool's profile after a balance")

    def pull_pool_member(self) -> None:
        """A pool member is pulled while the pool is mounted: the pool turns yellow at
        once and its files still read back from the other member."""
        name = self.rng.choice(POOL_DISKS)
        self.w.remove_disk(name)
        self.pool_pulled = name
        try:
            until(lambda: disks(self.w).get(POOL, {}).get("fsColor") == "yellow-on",
                  ANSWER_SECONDS, "the pool shown unprotected")
        except testbed.WaitTimeout:
            self.fail("truth", f"a pool member pulled, the pool shows {disks(self.w).get(POOL)}")

    def replace_pool_member(self) -> None:
        """The owner stops, puts a new disk where the pulled member was, assigns it and
        starts: btrfs replaces the missing member, and the pool is green again."""
        name = self.pool_pulled
        if self.started():
            self.stop()
        self.w.replace_disk(name)
        if disks(self.w).get(POOL, {}).get("slots") == "1":
            # a start without the member gave it up: the pool gets its second slot back
            post(self.w, poolName=POOL, poolSlots="2", changeSlots="Apply")
        empty = [int(v["idx"]) for k, v in disks(self.w).items()
                 if k in (POOL, f"{POOL}2") and not v.get("device")]
        slot = empty[0] if empty else self.pools[POOL] + POOL_DISKS.index(name)
        post(self.w, {f"slotId.{slot}": disk_id(self.w, name), "changeDevice": "Apply"})
        self.allowed_erase = (name,)  # the new disk's partition is made
        self.start()
        try:
            until(lambda: disks(self.w).get(POOL, {}).get("fsColor") == "green-on"
                  and not disks(self.w).get(POOL, {}).get("fsJob"), 300,
                  "the pool's member replaced")
        except testbed.WaitTimeout:
            self.fail("truth", f"the pool after its member's replacement: "
                               f"{disks(self.w).get(POOL)}")
        self.check_no_erase()
        self.allowed_erase = ()
        self.pool_pulled = None

    # -- faults --------------------------------------------------------------------------

    def unmount_behind_back(self) -> None:
        """An admin's umount of a data volume (or its helper dying): the daemon shows it
        as not mounted at its next refresh, and never offers it for Format."""
        name = self.rng.choice(self.on_mounted())
        if self.w.run(["umount", f"/mnt/{name}"]).returncode != 0:
            self.sh(f"umount -l /mnt/{name}")  # the union file system may hold it
        # The views span the volumes mounted when they were: one mounted again later (by a
        # restart's takeover) joins them only at the next start.
        self.in_union.discard(name)

        def shown():
            return disks(self.w).get(name, {}).get("fsStatus", "").startswith(
                "Unmountable: unmounted outside the daemon")
        try:
            until(shown, ANSWER_SECONDS, f"{name} shown unmounted")
        except testbed.WaitTimeout:
            self.fail("truth", f"{name} unmounted but shows {disks(self.w).get(name)}")

    def blkid_hangs(self) -> None:
        """A disk stops answering blkid through a stop and a start: its volume is shown as
        not answering, never offered for Format; once it answers, a status refresh mounts
        it with its files whole."""
        slot = self.rng.randint(1, len(self.data))
        name = self.data[slot - 1]
        if self.started():
            self.stop()
        self.w.path("/run/blkid-hangs").write_text(f"/dev/md{slot}p1\n")
        try:
            start(self.w, timeout=STOP_SECONDS * 2)
            until(self.started, 30, "the array to be started")
            self.started_now()
            status = disks(self.w).get(name, {}).get("fsStatus")
            if status != "Unmountable: the disk did not answer":
                self.fail("truth", f"{name} did not answer blkid but shows {status}")
            mask = (var(self.w) or {}).get("fsUnmountableMask")
            if mask:
                self.fail("no-erase", f"{name} did not answer, yet Format is offered for {mask}")
            self.check_answers()
            self.check_truth()
        finally:
            self.w.path("/run/blkid-hangs").unlink(missing_ok=True)
        post(self.w, cmdStatus="Apply", timeout=60)
        until(lambda: disks(self.w).get(name, {}).get("fsStatus") == "Mounted", 30,
              f"{name} mounted once it answers")

    def boot_full(self) -> None:
        """The boot volume fills up while the owner saves a share: the save fails whole or
        succeeds whole, no ".new" is left beside a file, and the daemon keeps serving."""
        filler = self.w.path("/boot/chaos-filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            for size in (1 << 20, 4096, 1):
                while True:
                    try:
                        os.write(fd, b"\0" * size)
                    except OSError:
                        break
        finally:
            os.close(fd)
        try:
            name = self.rng.choice(SHARES)
            existed = self.w.path(f"/boot/config/shares/{name}.cfg").exists()
            fields = {"shareName": name, "shareExport": "e", "shareSecurity": "public",
                      "shareComment": f"saved at step {self.step}",
                      "cmdEditShare": "Add Share"}
            if existed:
                fields.update(shareNameOrig=name, cmdEditShare="Apply")
            post(self.w, fields, path="/update.htm", expect=None)
            self.check_answers()
            left = sorted(str(p) for p in self.w.path("/boot").rglob("*.new"))
            if left:
                self.fail("files", f"a save on a full boot volume left {left}")
            cfg = self.w.path(f"/boot/config/shares/{name}.cfg")
            if cfg.exists() and not cfg.read_bytes().endswith(b"\r\n"):
                self.fail("files", f"{cfg} half written: {cfg.read_bytes()!r}")
            if cfg.exists() and not existed:
                self.shares.add(name)
        finally:
            filler.unlink()

    def hang_platter(self) -> None:
        """A disk's SMART read and spin commands hang (a disk that stops answering) while
        the owner spins disks down and up: each command is cut at the tool's deadline, no
        hung tool is left behind, and then the daemon answers as before."""
        disk = self.rng.choice(["sdb", "sdc", "sdd", "sde"])
        set_platter(self.w, disk, hang=["smart", "up", "down", "query"])
        try:
            for fields in ({"cmdSpindownAll": "Apply"}, {"cmdSpinupAll": "Apply"}):
                # a spin command waits for its disks up to the tool's deadline (30 s at most)
                post(self.w, fields, timeout=SPIN_DEADLINE + 15)
        finally:
            set_platter(self.w, disk)

        def hung():
            found = []
            for pid in self.w.pids():
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        line = f.read()
                except OSError:
                    continue
                if b"platter" in line and f"/dev/{disk}".encode() in line or \
                        b"healthprobe" in line:
                    found.append(line.replace(b"\0", b" ").decode(errors="replace"))
            return found
        try:
            until(lambda: not hung(), SPIN_DEADLINE + 5, "the hung tools to be killed")
        except testbed.WaitTimeout:
            self.fail("answers", f"hung disk tools left running: {hung()}")

    def kill_daemon(self) -> None:
        for pid in self.w.daemon_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        until(lambda: not self.w.daemon_pids(), 10, "the killed daemon to go")
        self.w.start_daemon(timeout=120)  # Restart=on-failure

    def fail_data_disk(self) -> None:
        """A data disk dies under the started array: the driver disables it at its first
        I/O error and serves its contents from parity."""
        slot = self.rng.randint(1, len(self.data))
        name = self.data[slot - 1]
        self.w.fail_disk(device_of(slot))
        self.failed = name
        self.write(f"/mnt/{name}/chaos/f{self.step}")  # its first write meets the error
        try:
            until(lambda: disks(self.w).get(name, {}).get("status") == "DISK_DSBL", 30,
                  f"{name} disabled")
        except testbed.WaitTimeout:
            self.fail("truth", f"{name} failed but shows {disks(self.w).get(name)}")

    def replace_failed(self) -> None:
        """The owner stops the array, puts a new disk in the failed one's place, assigns it
        to the slot and starts: the disk is rebuilt from parity. Now and then a second
        data disk dies while that rebuild runs."""
        slot = self.data.index(self.failed) + 1
        if self.started():
            self.stop()
        new = self.w.replace_disk(device_of(slot))
        ident = new.by_id.split("-", 1)[1]
        post(self.w, {f"slotId.{slot}": ident, "changeDevice": "apply"})
        self.start()
        others = [d for d in self.data if d != self.failed]
        if others and self.rng.random() < 0.3:
            return self.second_failure(self.rng.choice(others))
        until(lambda: (var(self.w) or {}).get("mdResyncPos") == "0"
              and disks(self.w).get(self.failed, {}).get("status") == "DISK_OK", 300,
              f"{self.failed} rebuilt")
        self.renewed.add(self.failed)
        self.failed = None

    def second_failure(self, second: str) -> None:
        """A second data disk dies while the first one's replacement is rebuilt. With one
        parity disk the array holds one disk's worth of redundancy: what the owner may
        rightly expect then is every file of the disks that stayed (and of the pools), the
        state files telling the truth (the driver's state and the mounts as they are),
        and a Stop that works; not the files of the two disks gone, which the campaign
        forgets. A start afterwards runs or is refused as the driver says. If the rebuild
        had ended before the second disk died, that is an ordinary failure."""
        rebuilding = self.failed
        self.counts["second disk failed during a rebuild"] += 1
        self.w.fail_disk(device_of(self.data.index(second) + 1))
        # its next write meets the error (and may fail: nothing is there to take it)
        self.w.run(f"head -c 65536 /dev/urandom > /mnt/{second}/chaos-{self.step} && "
                   f"sync /mnt/{second}/chaos-{self.step}")
        until(lambda: (var(self.w) or {}).get("mdResyncPos") == "0", 300,
              "the rebuild to end or give up")
        try:
            until(lambda: "_DSBL" in disks(self.w).get(second, {}).get("status", ""), 30,
                  f"{second} disabled")
        except testbed.WaitTimeout:
            self.fail("truth", f"{second} failed but shows {disks(self.w).get(second)}")
        if disks(self.w).get(rebuilding, {}).get("status") == "DISK_OK":
            self.log(f"  {second} failed after {rebuilding} was rebuilt")
            self.renewed.add(rebuilding)
            self.failed = second
            return
        lost = (rebuilding, second)
        self.counts["  two disks lost: a new world"] += 1
        self.log(f"  {second} failed while {rebuilding} was rebuilt: both lost")
        for p in [p for p in self.files if p.split("/")[2] in lost]:
            del self.files[p]
        self.lost = lost
        self.check()
        self.stop()
        stayed = {d: sorted(p for p in self.files if p.split("/")[2] == d)
                  for d in self.data if d not in lost}
        self.try_start()
        self.check_truth()
        self.log(f"  the start after: {(var(self.w) or {}).get('fsState')}, "
                 f"mdState {(var(self.w) or {}).get('mdState')}")
        if self.started():
            self.started_now()
            self.check()
        else:
            # the start was refused: the disks that stayed still hold their files, as a
            # read of their own partitions shows
            for d, paths in stayed.items():
                self.read_partition(device_of(self.data.index(d) + 1), d, paths)
        # the owner starts over with new disks: a new world
        self.renew()

    def read_partition(self, dev: str, volume: str, paths: list[str]) -> None:
        """Each path of volume reads back with its checksum from the disk's own partition,
        mounted read-only beside the array."""
        where = f"/tmp/chaos-{volume}"
        self.sh(f"mkdir -p {where} && mount -o ro,norecovery /dev/{dev}1 {where}")
        try:
            for path in paths:
                inside = where + path[len(f"/mnt/{volume}"):]
                got = self.sh(f"sha256sum '{inside}' 2>&1 || true").split()[0]
                if got != self.files[path]:
                    self.fail("files", f"{path} of {volume}, a disk that stayed, reads {got!r} "
                                       f"from its partition, written {self.files[path]}")
                self.files_checked += 1
        finally:
            self.sh(f"umount {where}")

    def renew(self) -> None:
        """A new world in the old one's place, as make_world() leaves it."""
        old = self.w
        self.w = make_world()
        self.worlds.append(self.w)
        old.stop()
        self.fresh()
        self.prepare()

    def kill_nginx(self) -> None:
        self.w.run("pkill -KILL -x nginx")

    def burst(self) -> None:
        def one(i):
            if i % 2:
                return self.w.http("GET", "/update.htm", timeout=30)[0]
            return post(self.w, {"debug": ""}, expect=None, timeout=30)[0]

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            answers = list(pool.map(one, range(24)))
        bad = [a for a in answers if not a.startswith("HTTP/1.1 200")]
        if bad:
            self.fail("answers", f"a burst of 24 requests got {bad}")

    def no_token(self) -> None:
        # The state files follow the disks at each refresh: a share directory a write made
        # since the last one shows up at the next. Both looks come right after a refresh
        # (posted with the token), so only the tokenless request lies between them.
        post(self.w, cmdStatus="Apply", timeout=60)
        before = self.snapshot()
        command = self.rng.choice([{"cmdStop": "Stop"}, {"cmdCheck": "Check"},
                                   {"shareName": "media", "cmdEditShare": "Delete"},
                                   {"shareName": "intruder", "cmdEditShare": "Add Share"}])
        fields = dict(command)
        if self.rng.random() < 0.5:
            fields["csrf_token"] = "0" * 16
        post(self.w, fields, path="/update.htm", token=False, expect=None)
        time.sleep(0.5)
        post(self.w, cmdStatus="Apply", timeout=60)
        after = self.snapshot()
        if after != before:
            self.fail("token", f"{fields} changed {before} to {after}")

    def snapshot(self):
        v = var(self.w) or {}
        return ({k: v.get(k) for k in ("mdState", "fsState", "mdResync", "shareCount")},
                sorted(p.name for p in self.w.path("/boot/config/shares").glob("*.cfg")))

    # -- the checker ---------------------------------------------------------------------

    def check(self) -> None:
        self.check_answers()
        self.check_truth()
        self.check_no_erase()
        self.check_files()

    def check_answers(self) -> None:
        t = time.monotonic()
        try:
            status = self.w.http("GET", "/update.htm", timeout=ANSWER_SECONDS)[0]
        except OSError as e:
            self.fail("answers", f"no answer within {ANSWER_SECONDS} s: {e}")
        if not status.startswith("HTTP/1.1 200"):
            self.fail("answers", f"{status} after {time.monotonic() - t:.1f} s")

    def check_truth(self) -> None:
        def agree():
            driver = dict(line.split("=", 1) for line in
                          self.sh("cat /proc/mdstat").splitlines() if "=" in line)
            v = var(self.w) or {}
            mounted = self.mounted()
            d = disks(self.w)
            wrong = []
            if v.get("mdState") != driver.get("mdState"):
                wrong.append(f"mdState {v.get('mdState')} but the driver says "
                             f"{driver.get('mdState')}")
            for name in self.volumes():
                says = d.get(name, {}).get("fsStatus") == "Mounted"
                if says != (f"/mnt/{name}" in mounted):
                    wrong.append(f"{name} {d.get(name, {}).get('fsStatus')} while "
                                 f"{'' if f'/mnt/{name}' in mounted else 'not '}mounted")
            return wrong

        # the state files follow within the daemon's refresh (a second or two)
        deadline = time.monotonic() + ANSWER_SECONDS
        while (wrong := agree()) and time.monotonic() < deadline:
            time.sleep(0.2)
        if wrong:
            self.fail("truth", "; ".join(wrong))

    def check_no_erase(self) -> None:
        """Nothing formatted, wiped or zapped (the campaign never asks for it), and every
        data volume keeps its file system. A disabled disk's emulated file system and its
        rebuilt copy are given a new UUID at a start, on purpose (so the old disk, plugged
        in again, cannot be taken for it): that slot's UUID is taken anew."""
        texts = self.w.log_texts(ident="orvand")
        erasing = [t for t in texts[self.log_seen:] if ERASING.search(t)
                   and not any(f"/dev/{d}" in t.replace("'", "") for d in self.allowed_erase)]
        self.log_seen = len(texts)
        if erasing:
            self.fail("no-erase", f"the daemon ran {erasing}")
        # Format is offered for the disk the campaign formats, and for no other
        mask = (var(self.w) or {}).get("fsUnmountableMask", "")
        offered = [s for s in mask.split(",") if s]
        if offered and offered != [self.allowed_offer]:
            self.fail("no-erase", f"Format offered for slots {offered}: "
                                  f"{ {d: v.get('fsStatus') for d, v in disks(self.w).items()} }")
        if not self.started():
            return  # the array devices exist while it runs
        for i, name in enumerate(self.data, 1):
            now = self.uuid_of(i)
            if name in self.lost:
                continue  # what they hold now is no one's to keep
            if name == self.failed or name in self.renewed:
                if now:
                    self.uuids[name] = now
                    self.renewed.discard(name)
            elif now != self.uuids.get(name):
                self.fail("no-erase", f"{name} had file system {self.uuids[name]}, now {now!r}")

    def check_files(self) -> None:
        mounted = self.mounted()
        paths = [p for p in self.files if "/".join(p.split("/")[:3]) in mounted]
        if not paths:
            return
        script = "for f; do sha256sum \"$f\" 2>&1 || true; done"
        out = self.w.run(["bash", "-c", script, "sums", *paths], timeout=120).stdout
        got = {}
        for line in out.splitlines():
            digest, _, path = line.partition("  ")
            got[path] = digest
        for p in paths:
            if got.get(p) != self.files[p]:
                self.fail("files", f"{p} reads {got.get(p, 'nothing')!r}, written "
                                   f"{self.files[p]}")
        # and through the user share of its top directory, when the views are mounted (a
        # pool's files show there only as its shares' settings say)
        if "/mnt/user" in mounted:
            views = {p: "/mnt/user/" + "/".join(p.split("/")[3:]) for p in paths
                     if p.split("/")[2] in self.in_union}
            out = self.w.run(["bash", "-c", script, "sums", *views.values()],
                             timeout=120).stdout
            seen = {}
            for line in out.splitlines():
                digest, _, path = line.partition("  ")
                seen[path] = digest
            for p, view in views.items():
                if seen.get(view) != self.files[p]:
                    self.fail("files", f"{view} (on {p}) reads {seen.get(view, 'nothing')!r}")
        self.files_checked += len(paths)


def make_world() -> testbed.World:
    """The campaign's NAS: parity, three xfs data disks and a spare, the array started."""
    machine = nas_machine(spares=1)
    machine["disks"] += [pool_ssd(name, f"ZC{i:04d}", 20 + i)
                         for i, name in enumerate(POOL_DISKS + ZPOOL_DISKS)]
    w = testbed.World(machine=machine, boot_size=BOOT_SIZE,
                      stand_ins={**platter_stand_ins(), "blkid": {"program": "blkid"}})
    w.start(daemon=False, timeout=60)
    try:
        assign_nas(w)
        # one data slot more than the data disks: the empty slot the spare may go into. The
        # slot count is the identity's setting (ident.cfg), as the owner's page saves it.
        cfg = w.path("/boot/config/disk.cfg")
        # (as bytes: a text read would turn its CR LF endings into LF, and miss the line)
        line = f'SYS_ARRAY_SLOTS="{len(DATA) + 2}"\r\n'.encode()
        cfg.write_bytes(cfg.read_bytes().replace(line, b""))
        w.path("/boot/config/ident.cfg").write_text(f'SYS_ARRAY_SLOTS="{len(DATA) + 3}"\r\n')
        w.start_daemon(timeout=60)
        start(w, timeout=120)
        until(lambda: (var(w) or {}).get("fsState") == "Started", 60, "the array to start")
        # parity is built once: a disk failed before that would lose its data for real
        until(lambda: disks(w).get("parity", {}).get("status") == "DISK_OK"
              and (var(w) or {}).get("mdResyncPos") == "0", 300, "the first parity sync")
    except BaseException:
        w.stop()
        raise
    return w


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seed", type=int, action="append",
                        help="a seed (repeat for several; default 1)")
    parser.add_argument("--steps", type=int, default=50, help="steps per seed (default 50)")
    args = parser.parse_args()
    total = collections.Counter()
    checked = 0
    for seed in args.seed or [1]:
        c = Campaign(make_world(), seed)
        try:
            c.run(args.steps)
            total += c.counts
            checked += c.files_checked
        except (Violation, testbed.WaitTimeout, OSError) as e:
            # a wait that gave up or a request that failed is a step that did not hold too
            what = e if isinstance(e, Violation) else (
                f"seed {seed}, step {c.step} ({c.doing}): {type(e).__name__}: {e}\nreplay: "
                f"tests/chaos/campaign.py --seed {seed} --steps {c.step}")
            kept = pathlib.Path(tempfile.mkdtemp(prefix="chaos-")) / f"seed-{seed}.log"
            kept.write_text("\n".join(c.w.log_lines()) + "\n")
            print(f"VIOLATION {what}\nthe world's whole log: {kept}\nits tail:\n"
                  + "\n".join(c.w.log_lines()[-40:]))
            return 1
        finally:
            for w in c.worlds:
                w.stop()
    steps = sum(n for kind, n in total.items() if kind not in WITHIN_STEPS)
    print(f"{len(args.seed or [1])} seeds, {steps} steps, 0 violations; {checked} file checks")
    for kind, n in sorted(total.items()):
        print(f"  {kind:<36}{n}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
