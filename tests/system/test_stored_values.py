"""Posted values the owner's next command would consume, on a NAS with a btrfs raid1 cache, a
zfs mirror and a disk that holds somebody's own xfs: a list without the token stores none of
them, so the owner's hot-plug, Start, Format and changeDisk go on as if it never came; the
same values posted with the token reach the checks where they are used and are refused with
a log line. Every pool's files are judged by their checksums, every disk by what it holds.

Also here: the tools a refresh reads (blkid here) that hang or print without end are cut off
within their deadline, and the daemon goes on."""

import urllib.parse

import pytest

from helpers import (BOOT_DISKS, array_world, disk, disk_id, disks, dumped_vars, post, until,
                     var)

INFO, ERR = 6, 3
CACHE_CFG = "/boot/config/pools/cache.cfg"
TANK_CFG = "/boot/config/pools/tank.cfg"
PWNED = "/root/PWNED"
# the profile that made zpool create run a root shell command
SHELL_PROFILE = "$(id>/root/PWNED)mirror"


def ssd(name, serial, host):
    return {"name": name, "transport": "ata", "model": "Zarvo Pool SSD", "serial": serial,
            "size": "1G", "rotational": 0, "discard": 1, "controller": f"host{host}",
            "partition": {"start": "1M"}}


# sdb parity and sdc disk1 come with array_world; the cache's SSDs, somebody's own xfs disk,
# and two disks for a zfs mirror.
EXTRA = [ssd("sdd", "SV0001", 8), ssd("sde", "SV0002", 9),
         disk(4, name="sdf", partition={"start": "1M"}), disk(5, name="sdg"), disk(6, name="sdh")]


def own_xfs_on_sdf(w):
    """sdf: an unassigned disk holding its owner's own xfs and a file."""
    w.run("mkfs.xfs -q -f /dev/sdf1 && mkdir -p /tmp/own && mount /dev/sdf1 /tmp/own && "
          "head -c 2M /dev/urandom > /tmp/own/own.bin && umount /tmp/own", check=True)


w = array_world(EXTRA, prepare=own_xfs_on_sdf)


# What the story carries from one case to the next.
story = {}


def start(w):
    post(w, {"startState": var(w)["mdState"], "cmdStart": "Start"}, path="/update.htm",
         timeout=300)
    assert var(w)["fsState"] == "Started"


def stop(w):
    post(w, cmdStop="Stop", timeout=300)
    assert var(w)["fsState"] == "Stopped"


def format_unmountable(w):
    post(w, {"unmountable_mask": var(w)["fsUnmountableMask"], "cmdFormat": "Format"})
    until(lambda: var(w)["fsState"] == "Started", 300, "the format to end")


def slot_of(w, name):
    return int(disks(w)[name]["idx"])


def mark(w):
    return len(w.log_texts(ident="orvand"))


def since(w, at):
    return w.log_texts(ident="orvand")[at:]


def md5(w, path):
    return w.run(f"md5sum < {path}", check=True).stdout


def own_disk(w):
    """What sdf holds: its file system and its owner's file."""
    kind = w.run("blkid -p -s TYPE -o value /dev/sdf1", check=False).stdout.strip()
    if kind != "xfs":
        return kind, None
    w.run("mkdir -p /tmp/own && mount -o ro /dev/sdf1 /tmp/own", check=True)
    try:
        return kind, md5(w, "/tmp/own/own.bin")
    finally:
        w.run("umount /tmp/own", check=True)


def alive(w):
    assert len(w.daemon_pids()) == 1
    assert w.http("GET", "/nothing")[0] == "HTTP/1.1 404 Not found"


def tokenless(w, **fields):
    """A list as a page on another site would send it: no token."""
    post(w, urllib.parse.urlencode(fields), token=False)


def test_slot_picks_without_the_token_move_no_disk(w):
    post(w, poolName="cache", poolSlots="2", changeSlots="Apply")
    cache = slot_of(w, "cache")
    post(w, {f"slotId.{cache}": disk_id(w, "sdd"), f"slotId.{cache + 1}": disk_id(w, "sde"),
             "changeDevice": "Apply"})
    post(w, {f"diskFsType.{cache}": "btrfs", f"diskFsProfile.{cache}": "raid1",
             "changeDisk": "Apply"})
    start(w)
    format_unmountable(w)
    w.run("head -c 4M /dev/urandom > /mnt/cache/kept.bin && sync", check=True)
    story["cache"] = md5(w, "/mnt/cache/kept.bin")
    story["own"] = own_disk(w)
    assert story["own"][0] == "xfs"
    stop(w)
    cfg = w.path(CACHE_CFG).read_bytes()

    at = mark(w)
    flash = disk_id(w, "sda")
    # the second member onto somebody's xfs disk, the first onto the boot flash
    tokenless(w, **{f"slotId.{cache + 1}": disk_id(w, "sdf"), f"slotId.{cache}": flash})
    assert not [n for n in dumped_vars(w) if n.startswith("slotId")]
    # the owner's next steps: a disk plugged in, then Start
    w.add_disk(disk(7, name="sdi"))
    post(w, cmdStatus="Apply")
    start(w)
    alive(w)
    d = disks(w)
    assert [(d[m]["device"], d[m]["status"]) for m in ("cache", "cache2")] == \
        [("sdd", "DISK_OK"), ("sde", "DISK_OK")]
    assert d["cache"]["fsStatus"] == "Mounted"
    assert md5(w, "/mnt/cache/kept.bin") == story["cache"]
    assert w.path(CACHE_CFG).read_bytes() == cfg
    assert own_disk(w) == story["own"]
    assert not [t for t in since(w, at) if "wipefs" in t]

    # with the token: a pick is taken only with the command that imports at once, and the
    # boot flash is never given to a slot
    stop(w)
    at = mark(w)
    post(w, {f"slotId.{cache + 1}": disk_id(w, "sdf")})
    assert f"exec_queries: slotId.{cache + 1}: taken with changeDevice only" in since(w, at)
    post(w, {f"slotId.{cache}": flash, "changeDevice": "Apply"})
    assert "cache: (sda) is the boot device: not assigned" in since(w, at)
    alive(w)
    assert disks(w)["cache"]["device"] == "sdd"
    start(w)
    assert md5(w, "/mnt/cache/kept.bin") == story["cache"]
    assert own_disk(w) == story["own"]
    assert not [t for t in since(w, at) if "wipefs" in t]


def test_a_profile_that_is_a_shell_command_never_reaches_zpool(w):
    stop(w)
    post(w, poolName="tank", poolSlots="2", changeSlots="Apply")
    tank = slot_of(w, "tank")
    post(w, {f"slotId.{tank}": disk_id(w, "sdg"), f"slotId.{tank + 1}": disk_id(w, "sdh"),
             "changeDevice": "Apply"})
    post(w, {f"diskFsType.{tank}": "zfs", f"diskFsProfile.{tank}": "mirror",
             f"diskFsWidth.{tank}": "2", "changeDisk": "Apply"})
    start(w)
    assert disks(w)["tank"]["fsStatus"].startswith("Unmountable")

    # with the token it is stored, and the format refuses it before any disk is touched
    at = mark(w)
    post(w, {f"diskFsProfile.{tank}": SHELL_PROFILE})
    format_unmountable(w)
    assert f"tank: invalid profile: '' {SHELL_PROFILE} 2 2" in since(w, at)
    assert not w.path(PWNED).exists()
    assert not [t for t in since(w, at) if "zpool create" in t or "sgdisk" in t]
    assert disks(w)["tank"]["fsStatus"].startswith("Unmountable")

    # the owner's profile again; then anybody's list without the token, and the owner's Format
    post(w, {f"diskFsProfile.{tank}": "mirror"})
    tokenless(w, **{f"diskFsProfile.{tank}": SHELL_PROFILE})
    assert dumped_vars(w)[f"diskFsProfile.{tank}"] == "mirror"
    format_unmountable(w)
    alive(w)
    assert not w.path(PWNED).exists()
    assert disks(w)["tank"]["fsStatus"] == "Mounted"
    assert "mirror-0" in w.run("/usr/sbin/zpool status -P tank", check=True).stdout
    w.run("head -c 2M /dev/urandom > /mnt/tank/kept.bin && sync", check=True)
    story["tank"] = md5(w, "/mnt/tank/kept.bin")
    assert md5(w, "/mnt/cache/kept.bin") == story["cache"]


def test_a_guid_that_is_zpool_options_never_reaches_zpool(w):
    tank = slot_of(w, "tank")
    guid = dumped_vars(w)[f"diskUUID.{tank}"]
    assert guid.isdigit()
    cfg = w.path(TANK_CFG).read_bytes()

    # without the token, then the owner's changeDisk and a stop and start
    tokenless(w, **{f"diskUUID.{tank}": "-FXn"})
    post(w, {"changeDisk": "Apply"})
    stop(w)
    at = mark(w)
    start(w)
    alive(w)
    assert dumped_vars(w)[f"diskUUID.{tank}"] == guid
    assert w.path(TANK_CFG).read_bytes() == cfg
    assert not [t for t in since(w, at) if "-FXn" in t]
    assert disks(w)["tank"]["fsStatus"] == "Mounted"
    assert md5(w, "/mnt/tank/kept.bin") == story["tank"]

    # with the token it is saved, and the import refuses it
    post(w, {f"diskUUID.{tank}": "-FXn", "changeDisk": "Apply"})
    stop(w)
    at = mark(w)
    start(w)
    alive(w)
    assert "tank: invalid guid: -FXn" in since(w, at)
    assert not [t for t in since(w, at) if "zpool import" in t and "-FXn" in t]
    assert disks(w)["tank"]["fsStatus"].startswith("Unmountable")
    # the owner puts the guid back: the pool and its file are as they were
    stop(w)
    post(w, {f"diskUUID.{tank}": guid, "changeDisk": "Apply"})
    start(w)
    assert disks(w)["tank"]["fsStatus"] == "Mounted"
    assert md5(w, "/mnt/tank/kept.bin") == story["tank"]
    assert md5(w, "/mnt/cache/kept.bin") == story["cache"]


# -- tools a refresh reads ---------------------------------------------------------------

def resident_kib(w):
    (pid,) = w.daemon_pids()
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


BLKID_STAND_INS = {
    # it never answers
    "hangs": {"blkid": {"path": "/usr/sbin/blkid", "pause": 3600}},
    # it never stops
    "prints_without_end": {"blkid": {"path": "/usr/sbin/blkid", "program": "endless_output"}},
}
BLKID_CUT = {"hangs": "no end within 30000 ms: killed",
             "prints_without_end": "more than 1048576 bytes of output: killed"}


@pytest.mark.parametrize("kind", list(BLKID_STAND_INS))
def test_a_tool_that_hangs_or_never_stops_is_cut_off_and_the_daemon_goes_on(make_world, kind):
    # the daemon reads the boot flash's file system with blkid at every load
    w = make_world(machine={"disks": BOOT_DISKS}, stand_ins=BLKID_STAND_INS[kind], timeout=120)
    before = resident_kib(w)
    at = mark(w)
    # a load of the driver (a refresh after changeDevice) reads it again
    assert post(w, changeDevice="Apply", timeout=120)[0] == "HTTP/1.1 200 OK"
    cut = [t for t in w.log_texts(ERR, ident="orvand")
           if "/sbin/blkid /dev/'sda1' 2>&1: " + BLKID_CUT[kind] in t]
    assert cut, w.log_texts(ERR, ident="orvand")
    # the lock is free: the next request is served, and no blkid is left running
    alive(w)
    assert post(w, debug="")[0] == "HTTP/1.1 200 OK"
    assert blkid_processes(w) == []
    assert resident_kib(w) - before < 8 * 1024
    # the load went on without what blkid would have said
    assert any("flash device: (sda)" in t for t in since(w, at))


def blkid_processes(w):
    found = []
    for pid in w.pids():
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"blkid" in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found
