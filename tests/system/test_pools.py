"""Pools as a user makes and uses them from the pages, on the test bed's pools machine (the NAS
with parity and three xfs data disks on mdsim, two SSDs and a spare disk): a pool is created,
given a device and a type, started with the array, formatted, mounted at /mnt/<name> and
shown with its sizes; it keeps its files across a stop and a start, holds a user share's
files, and is wiped. Pool posts that name no pool, or a file that is no pool's, change
nothing; every pool error keeps the array stopped. Encrypted array disks and pools open at
the start with the key, and without it the start stops before anything is mounted."""

import base64

import pytest

from helpers import (ARRAY_PARTITION, MACHINES, disk, disk_id, disks, machine, post,
                     settled_sizes, start, state_sections, until, var)
from testbed.fixtures import world_fixture

pytestmark = [pytest.mark.pools, pytest.mark.asan]

POOLS = MACHINES / "pools.json"
POOL_DIR = "/boot/config/pools"
INFO = 6
KEY = base64.urlsafe_b64encode(b"pool passphrase").decode()

# What a new main pool file holds before its devices: every pool-level key with its default.
POOL_LINES = [
    ("diskFsType", "auto"), ("diskUUID", ""), ("diskAutotrim", ""), ("diskCompression", ""),
    ("diskWarning", ""), ("diskCritical", ""), ("diskShareEnabled", "yes"),
    ("diskShareFloor", "0"), ("diskComment", ""), ("diskExport", "-"), ("diskFruit", "no"),
    ("diskSecurity", "public"), ("diskReadList", ""), ("diskWriteList", ""),
    ("diskVolsizelimit", ""), ("diskCaseSensitive", "auto"), ("diskExportNFS", "-"),
    ("diskExportNFSFsid", "0"), ("diskSecurityNFS", "public"), ("diskHostListNFS", ""),
    ("diskFsProfile", ""), ("diskFsWidth", ""), ("diskFsGroups", ""),
    ("diskSpindownDelay", "-1"), ("diskSpinupGroup", ""),
]


w = world_fixture(POOLS)


def stop(w):
    post(w, cmdStop="Stop", timeout=300)
    assert var(w)["fsState"] == "Stopped"


def mounted(w):
    lines = w.run("cat /proc/mounts", check=True).stdout.splitlines()
    return {f[1]: f[2] for f in (line.split() for line in lines) if f[1].startswith("/mnt/")}


def pool_file(w, name):
    path = w.path(f"{POOL_DIR}/{name}.cfg")
    return path.read_bytes() if path.exists() else None


def slot_of(w, name):
    """The slot number of the volume as the daemon numbers it now."""
    return int(disks(w)[name]["idx"])


def blkid(w, device):
    return w.run(["blkid", "-p", f"/dev/{device}"]).stdout


def log_since(w, mark):
    return w.log_texts(INFO, ident="orvand")[mark:]


def test_a_pool_of_two_made_from_the_page_has_its_file_byte_for_byte(w):
    post(w, poolName="fast", poolSlots="2", changeSlots="Apply")
    # created key by key, then saved again device by device by the load that follows
    lines = POOL_LINES + [("diskId", ""), ("diskIdSlot", "-"), ("diskSize", "0"),
                          ("diskId.1", ""), ("diskIdSlot.1", "-"), ("diskSize.1", "0")]
    assert "create_pool: fast 2" in w.log_texts(INFO, ident="orvand")
    assert pool_file(w, "fast") == "".join(f'{k}="{v}"\r\n' for k, v in lines).encode()
    d = disks(w)
    assert (d["fast"]["idx"], d["fast2"]["idx"]) == ("30", "31")
    post(w, poolName="fast", poolSlots="0", changeSlots="Apply")
    assert pool_file(w, "fast") is None
    assert "fast" not in disks(w)


def test_a_cache_pool_is_made_started_formatted_and_keeps_its_files(w):
    post(w, poolName="cache", poolSlots="1", changeSlots="Apply")
    slot = slot_of(w, "cache")
    post(w, {f"slotId.{slot}": disk_id(w, "sdg"), "changeDevice": "Apply"})
    post(w, {f"diskFsType.{slot}": "xfs", "changeDisk": "Apply"})
    assert b'diskFsType="xfs"\r\n' in pool_file(w, "cache")
    d = disks(w)["cache"]
    assert (d["status"], d["device"]) == ("DISK_NEW", "sdg")
    # a new pool's slot holds no file system yet: the start goes on, the page offers a format
    start(w, md_invalidslot="yes")
    v = var(w)
    assert v["fsState"] == "Started"
    assert disks(w)["cache"]["fsStatus"] == "Unmountable: no file system"
    assert v["fsUnmountableMask"] == str(slot)
    post(w, {"unmountable_mask": str(slot), "cmdFormat": "Format"})
    until(lambda: var(w)["fsState"] == "Started", 120, "the format to end")
    assert mounted(w)["/mnt/cache"] == "xfs"
    assert 'TYPE="xfs"' in blkid(w, "sdg1")
    cfg = pool_file(w, "cache").decode()
    assert f'diskId="{disk_id(w, "sdg")}"\r\n' in cfg and 'diskIdSlot="-"\r\n' in cfg

    data = w.run("head -c 3000000 /dev/urandom | tee /mnt/cache/kept.bin | md5sum",
                 check=True).stdout
    w.run(["sync"], check=True)
    post(w, cmdStatus="Apply")
    d = disks(w)["cache"]
    assert (d["fsStatus"], d["fsColor"], d["state"]) == ("Mounted", "yellow-on", "STARTED")
    assert (d["fsSize"], d["fsFree"], d["fsUsed"]) == settled_sizes(w, "/mnt/cache")

    stop(w)
    assert "/mnt/cache" not in mounted(w)
    # formatted without a shape: the next start completes it from the device
    assert disks(w)["cache"]["state"] == "RECOVER"
    mark = len(w.log_texts(INFO, ident="orvand"))
    start(w)
    assert var(w)["fsState"] == "Started"
    assert not [t for t in log_since(w, mark) if "ERROR:" in t]
    assert mounted(w)["/mnt/cache"] == "xfs"
    assert w.run("md5sum < /mnt/cache/kept.bin", check=True).stdout == data
    cfg = pool_file(w, "cache").decode()
    assert 'diskFsWidth="1"\r\n' in cfg and f'diskId="{disk_id(w, "sdg")}"\r\n' in cfg


def test_a_share_that_uses_the_cache_pool_puts_new_files_there(w):
    assert var(w)["fsState"] == "Started"
    post(w, {"shareName": "work", "shareUseCache": "yes", "shareCachePool": "cache",
             "cmdEditShare": "Add Share"}, path="/update.htm")
    sums = w.run("head -c 2000000 /dev/urandom > /tmp/doc.bin && md5sum < /tmp/doc.bin",
                 check=True).stdout
    w.run("cp /tmp/doc.bin /mnt/user/work/", check=True)
    assert w.run("md5sum < /mnt/cache/work/doc.bin", check=True).stdout == sums
    for n in (1, 2, 3):
        assert w.run(["test", "-e", f"/mnt/disk{n}/work/doc.bin"]).returncode != 0
    post(w, cmdStatus="Apply")
    row = state_sections(w, "shares.ini")["work"]
    # the pool is among the share's volumes: its state counts, and one device protects nothing
    assert (row["luksStatus"], row["color"], row["exclusive"]) == ("0", "yellow-on", "no")
    assert not [t for t in w.log_texts(INFO, ident="orvand") if "*** bug" in t]
    # the share page's export settings of the pool itself go to the pool's file
    post(w, {"shareName": "cache", "shareExport": "e", "shareSecurity": "private",
             "changeShareSecurity": "Apply"})
    cfg = pool_file(w, "cache").decode()
    assert 'diskExport="e"\r\n' in cfg and 'diskSecurity="private"\r\n' in cfg
    w.run("rm -rf /mnt/user/work/doc.bin", check=True)
    post(w, {"shareName": "work", "cmdEditShare": "Delete"}, path="/update.htm")


def test_wipefs_follows_the_mode_the_array_started_in_and_never_a_mounted_target(w):
    # fault: a posted startMode let a wipe erase a mounted volume of a Normal start
    assert var(w)["fsState"] == "Started"
    post(w, {"startMode": "Maintenance", "cmdWipefs": "cache"},
         expect="HTTP/1.1 500 Internal Server Error")
    w.wait_log("cmdWipefs: failed: array started in normal mode")
    assert 'TYPE="xfs"' in blkid(w, "sdg1")
    assert w.run(["test", "-e", "/mnt/cache/kept.bin"]).returncode == 0
    stop(w)

    start(w, startMode="Maintenance")
    assert var(w)["fsState"] == "Started" and "/mnt/cache" not in mounted(w)
    # a parity disk has nothing to wipe: done, and answered so
    post(w, {"cmdWipefs": "parity"})
    # a volume mounted by hand is still in use
    w.run("mkdir -p /tmp/by-hand && mount /dev/sdg1 /tmp/by-hand", check=True)
    post(w, {"cmdWipefs": "cache"}, expect="HTTP/1.1 500 Internal Server Error")
    w.wait_log("cmdWipefs: cache: mounted")
    w.run("umount /tmp/by-hand", check=True)
    assert 'TYPE="xfs"' in blkid(w, "sdg1")
    stop(w)


def test_pool_posts_that_name_no_pool_change_nothing_and_leave_the_array_startable(w):
    protected = ["/boot/config/disk.cfg", "/boot/config/share.cfg", "/boot/config/ident.cfg",
                 f"{POOL_DIR}/cache.cfg"]
    w.path("/boot/config/share.cfg").write_text('shareUser="e"\r\n')
    before = {p: w.path(p).read_bytes() for p in protected}
    refused = [
        {"poolName": "../disk", "poolSlots": "0"},  # fault: deleted disk.cfg
        {"poolName": "../share", "poolNameOrig": "cache"},  # fault: overwrote share.cfg
        {"poolName": "cache", "poolNameOrig": "../disk"},
        {"poolName": "disk1", "poolSlots": "2"},  # an array disk
        {"poolName": "flash", "poolSlots": "2"},  # fault: ended the daemon
        {"poolName": "cache2", "poolSlots": "2"},
        {"poolName": "cache", "poolSlots": "121"},  # fault: any count was taken
        {"poolName": "cache", "poolSlots": "-1"},
        {"poolName": "cache", "poolSlots": "2x"},
        {"poolName": "other", "poolSlots": "99999999999"},
        {"poolName": "Bad", "poolSlots": "1"},
        {"poolName": "cache~cache", "poolSlots": "1"},  # a subpool of no zfs pool
    ]
    for fields in refused:
        post(w, {**fields, "changeSlots": "Apply"}, expect=None)
    post(w, {"poolName": "other", "poolSlots": "1", "changeSlots": "Apply"})
    # a rename onto a pool or a name in use
    post(w, {"poolName": "other", "poolNameOrig": "cache", "changeSlots": "Apply"}, expect=None)
    post(w, {"poolName": "cache", "poolNameOrig": "other", "changeSlots": "Apply"}, expect=None)
    assert {p: w.path(p).read_bytes() for p in protected} == before
    assert sorted(p.name for p in w.path(POOL_DIR).iterdir()) == ["cache.cfg", "other.cfg"]
    # a rename to a free name moves the file and shows the new name in the page's address
    other = pool_file(w, "other")
    body = post(w, {"poolName": "moved", "poolNameOrig": "other", "changeSlots": "Apply"},
                path="/update.htm")[2].decode()
    assert 'replaceName("moved");' in body
    assert (pool_file(w, "other"), pool_file(w, "moved")) == (None, other)
    assert "moved" in disks(w)
    post(w, {"poolName": "moved", "poolSlots": "0", "changeSlots": "Apply"})

    # fault: a refused post left the driver unloaded, and the next start failed
    start(w)
    assert var(w)["fsState"] == "Started"
    assert mounted(w)["/mnt/cache"] == "xfs"
    # nothing about pools changes under a started array
    post(w, {"poolName": "late", "poolSlots": "1", "changeSlots": "Apply"}, expect=None)
    w.wait_log("changeSlots: late: array not stopped")
    assert not w.path(f"{POOL_DIR}/late.cfg").exists()
    assert var(w)["fsState"] == "Started"
    stop(w)


def error_pools(w):
    """Pool files, each of a pool in one of the error states the start refuses, with the
    state each must show."""
    gone = "Zarvo_NAS_Disk_GONE"
    sdf, sdh, sdi = disk_id(w, "sdf"), disk_id(w, "sdh"), disk_id(w, "sdi")
    return {
        "lost": ({"diskFsType": "xfs", "diskFsWidth": "1", "diskId": f"{gone}1"},
                 "ERROR:too many wrong or missing devices"),
        "grown": ({"diskFsType": "xfs", "diskId": f"{gone}2", "diskId.1": ""},
                  "ERROR:invalid expansion"),
        "half": ({"diskFsType": "btrfs", "diskIdSlot": sdh, "diskId.1": f"{gone}3"},
                 "ERROR:missing devices"),
        "small": ({"diskFsType": "btrfs", "diskUUID": "4a0c6c7e-1d9e-4a8e-9d6c-2b1f3c4d5e6f",
                   "diskFsProfile": "raid1", "diskFsWidth": "2", "diskFsGroups": "1",
                   "diskId": sdi, "diskSize": "4194288", "diskId.1": f"{gone}4",
                   "diskIdSlot.1": sdf, "diskSize.1": "8000000"},
                  "ERROR:replacement device too small"),
        "odd": ({"diskFsType": "vfat", "diskUUID": "1234-ABCD", "diskId": f"{gone}5",
                 "diskId.1": f"{gone}6"}, "ERROR:unknown vfstype"),
        "grown~cache": ({"diskFsProfile": "", "diskFsWidth": "1", "diskFsGroups": "1",
                         "diskId": f"{gone}7"}, "ERROR:orphan ZFS subpool"),
        "zconf": ({"diskFsType": "zfs", "diskUUID": "1234567890", "diskId": f"{gone}8",
                   "diskId.1": f"{gone}9"}, "ERROR:invalid config"),
    }


def cfg_text(keys):
    return "".join(f'{k}="{v}"\r\n' for k, v in keys.items())


def write_pool_file(w, name, keys):
    w.path(POOL_DIR).mkdir(parents=True, exist_ok=True)
    w.path(f"{POOL_DIR}/{name}.cfg").write_text(cfg_text(keys))


def test_each_pool_error_keeps_the_array_stopped(w):
    assert var(w)["fsState"] == "Stopped"
    rounds = [error_pools(w),
              {"tank": ({"diskFsType": "zfs", "diskUUID": "1234567890", "diskFsWidth": "1",
                         "diskFsGroups": "1", "diskId": disk_id(w, "sdi"),
                         "diskIdSlot.1": disk_id(w, "sdf")}, "ERROR:new device too small")}]
    for pools in rounds:
        for name, (keys, _) in pools.items():
            write_pool_file(w, name, keys)
        post(w, changeDevice="Apply")  # the next refresh loads them
        d = disks(w)
        assert {n: d[n]["state"] for n in pools} == {n: s for n, (_, s) in pools.items()}
        mark = len(w.log_texts(INFO, ident="orvand"))
        post(w, {"startState": var(w)["mdState"], "cmdStart": "Start"}, path="/update.htm",
             expect=None)
        logged = log_since(w, mark)
        for name, (_, error) in pools.items():
            assert f"{name}: {error}" in logged
        assert var(w)["fsState"] == "Stopped"
        assert "/mnt/cache" not in mounted(w)
        for name in pools:
            w.path(f"{POOL_DIR}/{name}.cfg").unlink()
    post(w, changeDevice="Apply")
    assert set(d for d in disks(w) if d.startswith(("lost", "grown", "half", "small", "tank"))) \
        == set()


def test_a_pool_without_devices_does_not_hold_the_start(w):
    # fault: a new pool whose slots hold no device refused the start with an error state
    post(w, poolName="scratch", poolSlots="2", changeSlots="Apply")
    assert not disks(w)["scratch"]["state"].startswith("ERROR:")
    start(w)
    assert var(w)["fsState"] == "Started"
    assert disks(w)["scratch"]["fsStatus"] == "-" and "/mnt/scratch" not in mounted(w)
    stop(w)
    post(w, poolName="scratch", poolSlots="0", changeSlots="Apply")


def test_a_single_device_btrfs_pool_mounts_as_an_array_disk_does(w):
    post(w, poolName="quick", poolSlots="1", changeSlots="Apply")
    post(w, {f"slotId.{slot_of(w, 'quick')}": disk_id(w, "sdh"), "changeDevice": "Apply"})
    post(w, {f"diskFsType.{slot_of(w, 'quick')}": "btrfs", "changeDisk": "Apply"})
    start(w)
    slot = slot_of(w, "quick")
    assert disks(w)["quick"]["fsStatus"] == "Unmountable: no file system"
    post(w, {"unmountable_mask": var(w)["fsUnmountableMask"], "cmdFormat": "Format"})
    until(lambda: var(w)["fsState"] == "Started", 120, "the format to end")
    assert mounted(w)["/mnt/quick"] == "btrfs"
    data = w.run("head -c 2000000 /dev/urandom | tee /mnt/quick/kept.bin | md5sum",
                 check=True).stdout
    uuid = w.run(["blkid", "-p", "-s", "UUID", "-o", "value", "/dev/sdh1"], check=True).stdout
    assert f'diskUUID="{uuid.strip()}"\r\n' in pool_file(w, "quick").decode()
    stop(w)
    start(w)
    assert mounted(w)["/mnt/quick"] == "btrfs"
    assert w.run("md5sum < /mnt/quick/kept.bin", check=True).stdout == data
    w.wait_log("mounting: quick devices: 1 slots: 1 missing: 0")
    assert disks(w)["quick"]["idx"] == str(slot)
    stop(w)
    post(w, poolName="quick", poolSlots="0", changeSlots="Apply")


def test_a_replaced_member_never_erases_a_disk_that_only_shares_its_serial(w):
    # fault: the start erased "the recorded device present elsewhere", found by its serial
    # alone: here array disk1 (serial ZN0002), started in its array slot
    keys = {"diskFsType": "btrfs", "diskUUID": "4a0c6c7e-1d9e-4a8e-9d6c-2b1f3c4d5e6f",
            "diskFsProfile": "raid1", "diskFsWidth": "2", "diskFsGroups": "1",
            "diskId": disk_id(w, "sdh"), "diskId.1": "Other_Model_ZN0002",
            "diskIdSlot.1": disk_id(w, "sdi"), "diskSize.1": "1000"}
    write_pool_file(w, "pair", keys)
    post(w, changeDevice="Apply")
    assert [disks(w)[n]["status"] for n in ("pair", "pair2")] == ["DISK_OK", "DISK_WRONG"]
    assert disks(w)["pair"]["state"] == "STOPPED"
    mark = len(w.log_texts(INFO, ident="orvand"))
    start(w)
    assert var(w)["fsState"] == "Started"
    assert mounted(w)["/mnt/disk1"] == "xfs"
    assert not [t for t in log_since(w, mark) if "wipefs" in t and "sdc" in t]
    assert disks(w)["pair"]["state"] == "STARTED"
    stop(w)
    post(w, poolName="pair", poolSlots="0", changeSlots="Apply")


def test_wipe_pool_while_stopped_erases_every_member(w):
    post(w, poolName="fast", poolSlots="2", changeSlots="Apply")
    slot = slot_of(w, "fast")
    for name in ("sdh", "sdi"):
        w.run(f"mkfs.xfs -q -f /dev/{name}", check=True)
    post(w, {f"slotId.{slot}": disk_id(w, "sdh"), f"slotId.{slot + 1}": disk_id(w, "sdi"),
             "changeDevice": "Apply"})
    assert [disks(w)[n]["device"] for n in ("fast", "fast2")] == ["sdh", "sdi"]
    post(w, {"cmdWipefs": "cache"})
    post(w, {"cmdWipefs": "fast"})
    for device in ("sdg1", "sdg", "sdh", "sdi"):
        assert blkid(w, device) == "", device
    cfg = pool_file(w, "fast").decode()
    # the devices stay chosen for their slots, nothing recorded
    assert f'diskIdSlot="{disk_id(w, "sdh")}"\r\n' in cfg and 'diskId=""\r\n' in cfg
    post(w, poolName="fast", poolSlots="0", changeSlots="Apply")


# -- encrypted volumes --------------------------------------------------------------------

def luks_disk1(w):
    w.path("/boot/config/disk.cfg").write_text(
        f'SYS_ARRAY_SLOTS="3"\r\ndiskIdSlot.0="{disk_id(w, "sdb")}"\r\n'
        f'diskIdSlot.1="{disk_id(w, "sdc")}"\r\ndiskFsType.1="luks:xfs"\r\n')
    post(w, changeDevice="Apply")


# Parity sdb, disk1 on sdc (luks:xfs, blank) and a blank disk sdd for a pool.
sw = world_fixture(machine(disk(0), disk(1, partition=ARRAY_PARTITION), disk(2)),
                   prepare=luks_disk1)


def test_encrypted_disk_and_pool_open_at_start_with_the_key_and_only_with_it(sw):
    w = sw
    post(w, poolName="vault", poolSlots="1", changeSlots="Apply")
    slot = slot_of(w, "vault")
    post(w, {f"slotId.{slot}": disk_id(w, "sdd"), "changeDevice": "Apply"})
    post(w, {f"diskFsType.{slot}": "luks:xfs", "changeDisk": "Apply"})
    start(w, md_invalidslot="yes", luksKey=KEY)
    assert var(w)["fsUnmountableMask"] == f"1,{slot}"
    post(w, {"luksKey": KEY, "unmountable_mask": f"1,{slot}", "cmdFormat": "Format"})
    until(lambda: var(w)["fsState"] == "Started", 120, "the format to end")
    assert mounted(w) == {"/mnt/disk1": "xfs", "/mnt/vault": "xfs", "/mnt/user": "fuse.tierfs",
                          "/mnt/user0": "fuse.tierfs"}
    sums = {}
    for where in ("disk1", "vault"):
        sums[where] = w.run(f"head -c 1000000 /dev/urandom | tee /mnt/{where}/secret.bin "
                            "| md5sum", check=True).stdout
    assert 'TYPE="crypto_LUKS"' in blkid(w, "sdd1")
    assert 'diskFsType="luks:xfs"' in pool_file(w, "vault").decode()
    stop(w)

    start(w, luksKey=KEY)
    assert var(w)["fsState"] == "Started"
    for where in ("disk1", "vault"):
        assert w.run(f"md5sum < /mnt/{where}/secret.bin", check=True).stdout == sums[where]
    assert disks(w)["vault"]["luksState"] == "1"
    stop(w)

    # without the key nothing mounts, and nothing is there to format
    start(w, luksKey="")
    v = var(w)
    assert (v["fsState"], v["fsProgress"]) == ("Stopped", "Missing encryption key")
    assert mounted(w) == {}
    post(w, {"unmountable_mask": v.get("fsUnmountableMask", ""), "cmdFormat": "Format"},
         expect=None)
    assert 'TYPE="crypto_LUKS"' in blkid(w, "sdd1")
    # nor with a wrong one
    wrong = base64.urlsafe_b64encode(b"not the passphrase").decode()
    start(w, luksKey=wrong)
    v = var(w)
    assert (v["fsState"], v["fsProgress"]) == ("Stopped", "Wrong encryption key")
    assert mounted(w) == {}

    # a pool configured plain never opens: the page may not format its LUKS volume away
    post(w, {f"diskFsType.{slot_of(w, 'vault')}": "xfs", "changeDisk": "Apply"})
    start(w, luksKey=KEY)
    slot = slot_of(w, "vault")
    assert var(w)["fsState"] == "Started"
    assert disks(w)["vault"]["fsStatus"] == "Unmountable: wrong file system"
    assert var(w)["fsUnmountableMask"] == str(slot)
    post(w, {"luksKey": KEY, "unmountable_mask": str(slot), "cmdFormat": "Format"})
    until(lambda: var(w)["fsState"] == "Started", 120, "the format to end")
    w.wait_log("cmdFormat: vault: encrypted volume not open: not formatted")
    assert 'TYPE="crypto_LUKS"' in blkid(w, "sdd1")
    stop(w)

    # opened by hand, a plain-configured pool shows what it holds
    post(w, {"luksKey": KEY, "cmdCryptsetup": "luksOpen /dev/sdd1 sdd1"})
    post(w, changeDevice="Apply")
    start(w, luksKey=KEY)
    assert disks(w)["vault"]["fsStatus"] == "Unmountable: Encrypted volume present"
    assert "/mnt/vault" not in mounted(w)
    stop(w)

    # back to its encrypted type, with its file
    post(w, {f"diskFsType.{slot_of(w, 'vault')}": "luks:xfs", "changeDisk": "Apply"})
    start(w, luksKey=KEY)
    for where in ("disk1", "vault"):
        assert w.run(f"md5sum < /mnt/{where}/secret.bin", check=True).stdout == sums[where]
    stop(w)

    # the page's explicit choice to reformat is the one way past a volume that did not open
    start(w, luksKey="", luksReformat="yes")
    assert var(w)["fsState"] == "Started" and mounted(w).keys() <= {"/mnt/user", "/mnt/user0"}
    mask = var(w)["fsUnmountableMask"]
    assert mask == f"1,{slot_of(w, 'vault')}"
    post(w, {"luksKey": KEY, "unmountable_mask": mask, "cmdFormat": "Format"})
    until(lambda: var(w)["fsState"] == "Started", 120, "the format to end")
    assert {"/mnt/disk1", "/mnt/vault"} <= mounted(w).keys()
    assert w.run("ls -A /mnt/vault", check=True).stdout == ""
    stop(w)


def test_a_new_configuration_that_keeps_the_pools_makes_them_anew_from_their_devices(w):
    post(w, poolName="fast", poolSlots="1", changeSlots="Apply")
    post(w, {f"slotId.{slot_of(w, 'fast')}": disk_id(w, "sdh"), "changeDevice": "Apply"})
    post(w, {"preserveArray": "yes", "preserveCache": "yes", "cmdInit": "Apply"})
    for name, device in (("cache", "sdg"), ("fast", "sdh")):
        cfg = pool_file(w, name).decode()
        assert 'diskFsType="auto"\r\n' in cfg and 'diskUUID=""\r\n' in cfg
        assert f'diskIdSlot="{disk_id(w, device)}"\r\n' in cfg and 'diskId=""\r\n' in cfg
    post(w, {"preserveArray": "yes", "cmdInit": "Apply"})
    assert not list(w.path(POOL_DIR).iterdir())
