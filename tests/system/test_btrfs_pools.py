"""A two-SSD btrfs raid1 cache pool through its whole life, on the kernel's btrfs and the real
btrfs-progs in one world, each case following the one before as a user would: created from two
new disks and formatted, a file kept across a stop and a start, a member pulled and replaced
in the background, a smaller replacement and a pool without members refused, a start without
a member (degraded, then converted to one device), grown back to two devices, a reused disk
carrying another btrfs given as a replacement, the configuration lost and read back from the
devices, and an array disk that is part of a multi-device btrfs refused. Every job is judged
by polling the tools, never by sleeping; every file by its checksum."""

import base64
import os
import signal

import pytest

from helpers import array_world, disk_id, disks, post, start, stop, until, var

pytestmark = pytest.mark.pools

INFO = 6
MOUNT = "/mnt/cache"
CFG = "/boot/config/pools/cache.cfg"


def ssd(name, serial, size="4G", host=8):
    return {"name": name, "transport": "ata", "model": "Zarvo Pool SSD", "serial": serial,
            "size": size, "rotational": 0, "discard": 1, "controller": f"host{host}",
            "partition": {"start": "1M"}}


# Parity sdb and disk1 sdc (xfs) keep the array startable; the pool's SSDs and a smaller one.
POOL_SSDS = {"sdd": ssd("sdd", "ZP0001", host=8), "sde": ssd("sde", "ZP0002", host=9),
             "sdf": ssd("sdf", "ZP0003", host=10), "sdg": ssd("sdg", "ZP0004", host=11),
             "sdh": ssd("sdh", "ZP0005", size="2G", host=12),
             "sdi": ssd("sdi", "ZP0006", host=13)}


w = array_world(POOL_SSDS.values())


# What the story carries from one case to the next: the file's checksum.
story = {}


def log_mark(w):
    return len(w.log_texts(INFO, ident="orvand"))


def log_since(w, mark):
    return w.log_texts(INFO, ident="orvand")[mark:]


def logged(w, mark, text):
    return [line for line in log_since(w, mark) if text in line]


def cfg(w):
    return w.path(CFG).read_bytes().decode()


def refresh(w):
    post(w, cmdStatus="Apply")


def slot(w, name="cache"):
    return int(disks(w)[name]["idx"])


def assign(w, **members):
    """Puts devices in pool slots: assign(w, cache="sdd", cache2="sde")."""
    post(w, {**{f"slotId.{slot(w, m)}": disk_id(w, dev) for m, dev in members.items()},
             "changeDevice": "Apply"})


def fs_uuid(w, partition):
    return w.run(["blkid", "-p", "-s", "UUID", "-o", "value", f"/dev/{partition}"],
                 check=True).stdout.strip()


def listed(w):
    """The devices btrfs lists for the mounted pool, and whether it says one is missing."""
    out = w.run(f"btrfs filesystem show {MOUNT}", check=True).stdout
    paths = sorted(line.split("path ")[1].strip() for line in out.splitlines()
                   if "path /dev/" in line)
    return paths, "MISSING" in out


def checksum(w):
    return w.run(f"md5sum < {MOUNT}/kept.bin", check=True).stdout


def job_processes(w):
    """The world's processes running a btrfs job: the tools, and the shell that runs their
    chain (it carries the job's command line between two of them)."""
    found = []
    for pid in w.pids():
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"btrfs" in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def jobs_done(w):
    """Whether the pool's background work has ended: no replace running, and no job left."""
    if "% done" in w.run(f"btrfs replace status -1 {MOUNT}").stdout:
        return False
    return not job_processes(w)


def wait_jobs(w, what):
    until(lambda: jobs_done(w), 240, what, interval=0.2)


def test_a_raid1_pool_is_created_from_two_new_disks(w):
    post(w, poolName="cache", poolSlots="2", changeSlots="Apply")
    assign(w, cache="sdd", cache2="sde")
    d = disks(w)
    assert [(d[m]["status"], d[m]["color"]) for m in ("cache", "cache2")] == \
        [("DISK_NEW", "blue-on")] * 2
    assert d["cache"]["state"] == "RECOVER"

    mark = log_mark(w)
    start(w)
    assert logged(w, mark, "cache: recover volume")
    d = disks(w)["cache"]
    assert (d["state"], d["fsStatus"]) == \
        ("STARTED", "Unmountable: unsupported or no file system")

    mark = log_mark(w)
    post(w, {"unmountable_mask": var(w)["fsUnmountableMask"], "cmdFormat": "Format"})
    until(lambda: var(w)["fsState"] == "Started", 120, "the format to end")
    assert logged(w, mark, "creating volume: cache (btrfs)")
    assert logged(w, mark, "mkfs.btrfs -f -d raid1 -m raid1 ")
    assert logged(w, mark, "mounting: cache devices: 2 slots: 2 missing: 0")
    # a pool trims by default, and compresses only when asked
    assert logged(w, mark, "mount -o remount,discard=async '/mnt/cache'")
    assert not logged(w, mark, "compress=zstd")
    refresh(w)
    d = disks(w)["cache"]
    assert (d["fsStatus"], d["fsColor"]) == ("Mounted", "green-on")
    assert (d["autotrim"], d["compression"]) == ("on", "off")
    assert listed(w) == (["/dev/sdd1", "/dev/sde1"], False)
    text = cfg(w)
    for line in (f'diskUUID="{fs_uuid(w, "sdd1")}"', 'diskFsWidth="2"', 'diskFsGroups="1"',
                 f'diskId="{disk_id(w, "sdd")}"', f'diskId.1="{disk_id(w, "sde")}"'):
        assert line + "\r\n" in text, line

    story["sum"] = w.run(f"head -c 3000000 /dev/urandom | tee {MOUNT}/kept.bin | md5sum",
                         check=True).stdout


def test_the_file_keeps_its_checksum_across_stop_and_start(w):
    stop(w)
    assert "/mnt/cache" not in w.run("cat /proc/mounts").stdout
    start(w)
    assert checksum(w) == story["sum"]


def test_a_smaller_replacement_and_a_pool_without_members_are_refused(w):
    stop(w)
    assign(w, cache2="sdh")
    assert disks(w)["cache"]["state"] == "ERROR:replacement device too small"
    mark = log_mark(w)
    post(w, {"startState": var(w)["mdState"], "cmdStart": "Start"}, path="/update.htm")
    assert logged(w, mark, "cache: ERROR:replacement device too small")
    assert var(w)["fsState"] == "Stopped"
    assign(w, cache2="sde")
    assert disks(w)["cache"]["state"] == "STOPPED"

    w.remove_disk("sdd")
    w.remove_disk("sde")
    refresh(w)
    assert disks(w)["cache"]["state"] == "ERROR:too many wrong or missing devices"
    w.add_disk(POOL_SSDS["sdd"])
    w.add_disk(POOL_SSDS["sde"])
    refresh(w)
    assert disks(w)["cache"]["state"] == "STOPPED"


def test_a_start_without_a_member_mounts_degraded_then_converts_to_one_device(w):
    w.remove_disk("sde")
    refresh(w)
    d = disks(w)["cache2"]
    assert (d["status"], d["color"]) == ("DISK_NP_MISSING", "red-off")
    mark = log_mark(w)
    start(w)
    assert logged(w, mark, "mounting: cache devices: 2 slots: 2 missing: 1")
    assert logged(w, mark, "mount -t btrfs -o noatime,space_cache=v2,degraded -U ")
    assert disks(w)["cache"]["fsColor"] == "yellow-on"
    assert checksum(w) == story["sum"]
    # the missing member is dropped from the pool
    text = cfg(w)
    assert 'diskFsWidth="1"\r\n' in text and "diskId.1=" not in text

    stop(w)
    mark = log_mark(w)
    start(w)
    assert logged(w, mark, "mounting: cache devices: 2 slots: 1 missing: 1")
    assert logged(w, mark, "/sbin/btrfs balance start -f -dconvert=single -mconvert=dup "
                           "'/mnt/cache' && /sbin/btrfs device remove --enque missing "
                           "'/mnt/cache' &")
    assert disks(w)["cache"]["fsColor"] == "yellow-on"
    assert 'diskFsProfile="single"\r\n' in cfg(w)
    wait_jobs(w, "the conversion to one device to end")
    assert listed(w) == (["/dev/sdd1"], False)
    assert checksum(w) == story["sum"]


def test_an_expansion_from_one_device_to_two_converts_to_raid1(w):
    stop(w)
    post(w, poolName="cache", poolSlots="2", changeSlots="Apply")
    assert disks(w)["cache"]["state"] == "ERROR:invalid expansion"
    assign(w, cache2="sdf")
    assert disks(w)["cache"]["state"] == "STOPPED"

    # fault: the device add's status was not examined and the new width stored anyway;
    # here btrfs cannot have the new device, which another program holds exclusively
    holder = hold(w, "sdf1")
    mark = log_mark(w)
    start(w)
    assert logged(w, mark, "/sbin/btrfs device add -f /dev/'sdf1' '/mnt/cache'")
    assert logged(w, mark, "cache: device add failed: width stays 1")
    assert not logged(w, mark, "dconvert=raid1")
    text = cfg(w)
    assert 'diskFsWidth="1"\r\n' in text and 'diskId.1=""\r\n' in text
    assert f'diskIdSlot.1="{disk_id(w, "sdf")}"\r\n' in text
    assert listed(w) == (["/dev/sdd1"], False)
    stop(w)
    release(w, "sdf1", holder)
    refresh(w)
    assert disks(w)["cache2"]["status"] == "DISK_NEW"
    assert disks(w)["cache"]["state"] == "STOPPED"

    mark = log_mark(w)
    start(w)
    assert logged(w, mark, "/sbin/btrfs device add -f /dev/'sdf1' '/mnt/cache'")
    assert logged(w, mark, "/sbin/btrfs balance start --enqueue -dconvert=raid1 "
                           "-mconvert=raid1 '/mnt/cache' &")
    assert 'diskFsWidth="2"\r\n' in cfg(w)
    wait_jobs(w, "the conversion to raid1 to end")
    refresh(w)
    text = cfg(w)
    assert 'diskFsProfile="raid1"\r\n' in text and 'diskFsWidth="2"\r\n' in text
    assert listed(w) == (["/dev/sdd1", "/dev/sdf1"], False)
    assert disks(w)["cache"]["fsColor"] == "green-on"
    assert checksum(w) == story["sum"]


def hold(w, partition):
    """Opens the partition exclusively in the world, as a program using it would; the pid.

    The holder says when its open succeeded, and only then is the device probed: a probe
    is an exclusive open too, and one running while the holder opens makes that open fail."""
    ready = f"/tmp/hold-{partition}.ready"
    pid = w.run(f"rm -f {ready}; setsid python3 -c 'import os, time; os.open(\"/dev/{partition}\", "
                f"os.O_RDONLY | os.O_EXCL); open(\"{ready}\", \"w\").close(); time.sleep(600)' "
                f"</dev/null >/dev/null 2>/tmp/hold-{partition}.err & echo $!",
                check=True).stdout.strip()
    try:
        until(lambda: w.run(f"test -e {ready} || ! kill -0 {pid}").returncode == 0, 30,
              "the holder to open the device or end")
        assert w.run(f"test -e {ready}").returncode == 0, "the holder could not open the device"
    except AssertionError:
        print("holder:", w.run(f"cat /tmp/hold-{partition}.err; ls -l /dev/{partition}").stdout)
        raise
    assert not free(w, partition)
    return pid


def release(w, partition, pid):
    w.run(f"kill {pid}", check=True)
    until(lambda: free(w, partition), 10, "the holder to let the device go")


def free(w, partition):
    return w.run(f"python3 -c 'import os; os.open(\"/dev/{partition}\", os.O_EXCL)'") \
        .returncode == 0


def devid(w, partition):
    out = w.run(f"btrfs filesystem show {MOUNT}", check=True).stdout
    line = next(line for line in out.splitlines() if line.endswith(f"path /dev/{partition}"))
    return int(line.split()[1])


def test_a_pulled_member_is_replaced_in_the_background(w):
    gone, recorded = devid(w, "sdf1"), disk_id(w, "sdf")
    stop(w)
    w.remove_disk("sdf")
    refresh(w)
    d = disks(w)["cache2"]
    assert (d["status"], d["color"]) == ("DISK_NP_MISSING", "red-off")
    assign(w, cache2="sdg")
    assert disks(w)["cache2"]["status"] == "DISK_WRONG"

    # fault: a replace that failed was never seen: the new disk was recorded at once, and
    # the next starts showed both members DISK_OK and the pool green while btrfs still
    # listed the missing one. Here the replacement is held by another program.
    holder = hold(w, "sdg1")
    mark = log_mark(w)
    start(w)
    assert logged(w, mark, f"/sbin/btrfs replace start -B -r {gone} /dev/'sdg1' '/mnt/cache'")
    until(lambda: not job_processes(w), 60, "the failed job to end", interval=0.2)
    assert listed(w) == (["/dev/sdd1"], True)
    refresh(w)
    assert disks(w)["cache"]["fsColor"] == "yellow-on"
    assert f'diskId.1="{recorded}"\r\n' in cfg(w)
    stop(w)
    release(w, "sdg1", holder)
    refresh(w)
    assert disks(w)["cache2"]["status"] == "DISK_WRONG"

    mark = log_mark(w)
    start(w)
    assert logged(w, mark, "mounting: cache devices: 2 slots: 2 missing: 1")
    assert logged(w, mark, "cache: num_missing: 1")
    assert logged(w, mark,
                  f"/sbin/btrfs replace start -B -r {gone} /dev/'sdg1' '/mnt/cache' && "
                  f"/sbin/btrfs filesystem resize --enqueue {gone}:max '/mnt/cache' && "
                  "/sbin/btrfs balance start --enqueue --full-balance '/mnt/cache' &")
    assert checksum(w) == story["sum"]
    wait_jobs(w, "the replace and its balances to end")
    assert listed(w) == (["/dev/sdd1", "/dev/sdg1"], False)
    # fault: the replace returned at once, the resize of the device being replaced was
    # refused and the balance never ran: what the degraded mount wrote stayed single, and the
    # pool, green, could not be mounted once its other member was lost
    df = w.run(f"btrfs filesystem df {MOUNT}", check=True).stdout
    assert [line for line in df.splitlines() if line.startswith(("Data", "Metadata", "System"))
            and "RAID1" not in line] == [], df
    refresh(w)
    assert disks(w)["cache"]["fsColor"] == "green-on"
    assert 'diskFsProfile="raid1"\r\n' in cfg(w)

    stop(w)
    start(w)
    d = disks(w)
    assert [d[m]["status"] for m in ("cache", "cache2")] == ["DISK_OK", "DISK_OK"]
    assert (d["cache"]["fsColor"], d["cache2"]["color"]) == ("green-on", "green-on")
    assert f'diskId.1="{disk_id(w, "sdg")}"\r\n' in cfg(w)
    assert checksum(w) == story["sum"]


def test_a_reused_disk_with_another_btrfs_replaces_a_member_without_taking_over(w):
    # fault: the first member with any file system gave the pool its UUID: the other btrfs
    # was mounted and the expansion that followed wiped the real surviving member
    gone = devid(w, "sdd1")
    stop(w)
    uuid = fs_uuid(w, "sdg1")
    w.remove_disk("sdd")
    w.run("mkfs.btrfs -f /dev/sdi1", check=True)
    refresh(w)
    assign(w, cache="sdi")
    assert disks(w)["cache"]["status"] == "DISK_WRONG"
    mark = log_mark(w)
    start(w)
    assert logged(w, mark, "mounting: cache devices: 2 slots: 2 missing: 1")
    assert logged(w, mark, f"/sbin/btrfs replace start -B -r {gone} /dev/'sdi1' '/mnt/cache'")
    assert not logged(w, mark, "device add")
    assert f'diskUUID="{uuid}"\r\n' in cfg(w)
    assert checksum(w) == story["sum"]
    wait_jobs(w, "the replace to end")
    assert listed(w) == (["/dev/sdg1", "/dev/sdi1"], False)
    assert fs_uuid(w, "sdi1") == uuid
    assert checksum(w) == story["sum"]


def test_a_lost_configuration_is_read_back_from_the_devices(w):
    stop(w)
    w.path(CFG).unlink()
    post(w, changeDevice="Apply")  # the slots are loaded again from the pool files
    assert "cache" not in disks(w)
    post(w, poolName="cache", poolSlots="2", changeSlots="Apply")
    assign(w, cache="sdi", cache2="sdg")
    assert disks(w)["cache"]["state"] == "RECOVER"
    mark = log_mark(w)
    start(w)
    for text in ("cache: btrfs recover pool", "cache: btrfs verify devices",
                 "cache: btrfs assign devices"):
        assert logged(w, mark, text), text
    assert disks(w)["cache"]["fsStatus"] == "Mounted"
    assert checksum(w) == story["sum"]
    text = cfg(w)
    assert f'diskUUID="{fs_uuid(w, "sdg1")}"\r\n' in text
    assert 'diskFsProfile="raid1"\r\n' in text and 'diskFsWidth="2"\r\n' in text


def test_an_array_disk_in_a_multi_device_btrfs_is_refused(w):
    stop(w)
    w.run("mkfs.btrfs -f -d raid1 -m raid1 /dev/sdc1 /dev/sdh1", check=True)
    post(w, {"diskFsType.1": "btrfs", "changeDisk": "Apply"})
    mark = log_mark(w)
    start(w)
    assert logged(w, mark, "disk1: cannot import mulitple devices")
    assert disks(w)["disk1"]["fsStatus"] == "Unmountable: wrong or no file system"
    assert checksum(w) == story["sum"]


# -- an encrypted pool ----------------------------------------------------------------------

KEY = base64.urlsafe_b64encode(b"pool passphrase").decode()


# Parity sdb, disk1 sdc (xfs) and two SSDs for an encrypted raid1 pool.
vault_world = array_world([POOL_SSDS["sdd"], POOL_SSDS["sde"]])


def raid1_holding_a_file(w):
    """A raid1 pool of sdd and sde, formatted and started, with a file of random bytes. The
    file's md5sum line."""
    post(w, poolName="cache", poolSlots="2", changeSlots="Apply")
    assign(w, cache="sdd", cache2="sde")
    start(w)
    post(w, {"unmountable_mask": var(w)["fsUnmountableMask"], "cmdFormat": "Format"})
    until(lambda: var(w)["fsState"] == "Started", 120, "the format to end")
    kept = w.run(f"head -c 3000000 /dev/urandom | tee {MOUNT}/kept.bin | md5sum && sync",
                 check=True).stdout
    return kept


def raid1_replacing_sde_with_sdf(w):
    """The pool above with sde pulled while stopped and sdf given its slot, started: the
    replace onto sdf begins. The file's md5sum line."""
    kept = raid1_holding_a_file(w)
    stop(w)
    w.remove_disk("sde")
    refresh(w)
    assign(w, cache2="sdf")
    start(w)
    return kept


def sdf_alone_holds_the_pool(w, kept):
    """sdf is recorded as a member: with sdd lost too, the pool mounts from it alone, its
    file whole."""
    assert f'diskId.1="{disk_id(w, "sdf")}"\r\n' in cfg(w)
    w.remove_disk("sdd")
    refresh(w)
    start(w)
    assert disks(w)["cache"]["fsStatus"] == "Mounted"
    assert checksum(w) == kept


def kill_daemon(w):
    for pid in w.daemon_pids():
        os.kill(pid, signal.SIGKILL)
    until(lambda: not w.daemon_pids(), 10, "the killed daemon to go")


def degraded_raid1_holding_a_file(w):
    """The pool above, then started once without sde, which leaves it a pool of one device;
    stopped. The file's md5sum line."""
    kept = raid1_holding_a_file(w)
    stop(w)
    w.remove_disk("sde")
    refresh(w)
    start(w)  # degraded; the pool gives the missing member up
    assert 'diskFsWidth="1"\r\n' in cfg(w)
    stop(w)
    return kept


# A world of its own: the story above converts its degraded pool to one device before it
# grows; here the owner gives the degraded pool its second slot back at once.
regrow_world = array_world([POOL_SSDS["sdd"], POOL_SSDS["sde"], POOL_SSDS["sdf"]])


def test_a_new_disk_in_a_degraded_pools_emptied_slot_replaces_the_missing_member(regrow_world):
    w = regrow_world
    kept = degraded_raid1_holding_a_file(w)
    post(w, poolName="cache", poolSlots="2", changeSlots="Apply")
    assign(w, cache2="sdf")

    # fault: btrfs still listed the missing member, so the pool needed a replace, but only a
    # slot marked as a replacement got one: the new disk was recorded as a member (width 2,
    # green) and never added, and the pool ran without redundancy at every later start
    mark = log_mark(w)
    start(w)
    assert logged(w, mark, "mounting: cache devices: 2 slots: 2 missing: 1")
    assert logged(w, mark, "/sbin/btrfs replace start -B -r 2 /dev/'sdf1' '/mnt/cache' && ")
    wait_jobs(w, "the replace and its balance to end")
    assert listed(w) == (["/dev/sdd1", "/dev/sdf1"], False)
    df = w.run(f"btrfs filesystem df {MOUNT}", check=True).stdout
    assert [line for line in df.splitlines() if line.startswith(("Data", "Metadata", "System"))
            and "RAID1" not in line] == [], df
    assert checksum(w) == kept
    refresh(w)
    assert disks(w)["cache"]["fsColor"] == "green-on"


def test_an_encrypted_raid1_pool_mounts_through_its_mappings(vault_world):
    w = vault_world
    post(w, poolName="vault", poolSlots="2", changeSlots="Apply")
    post(w, {f"slotId.{slot(w, 'vault')}": disk_id(w, "sdd"),
             f"slotId.{slot(w, 'vault2')}": disk_id(w, "sde"), "changeDevice": "Apply"})
    post(w, {f"diskFsType.{slot(w, 'vault')}": "luks:btrfs", "changeDisk": "Apply"})
    start(w, luksKey=KEY)
    mask = var(w)["fsUnmountableMask"]
    assert mask == str(slot(w, "vault"))
    mark = log_mark(w)
    post(w, {"luksKey": KEY, "unmountable_mask": mask, "cmdFormat": "Format"})
    until(lambda: var(w)["fsState"] == "Started", 120, "the format to end")
    assert logged(w, mark, "creating volume: vault (btrfs - encrypted)")
    assert logged(w, mark, "mkfs.btrfs -f -d raid1 -m raid1  /dev/'mapper/sdd1' "
                           "/dev/'mapper/sde1'")
    # btrfs names a mapping by its kernel name (dm-0) here: the daemon knows it as its own by
    # its device number. (The world's /proc/partitions lists no mappings, so the tool's own
    # scan of the unmounted pool may miss one and the mount is then made degraded.)
    assert logged(w, mark, "mounting: vault devices: 2 slots: 2 missing: ")
    assert disks(w)["vault"]["fsStatus"] == "Mounted"
    for partition in ("sdd1", "sde1"):
        assert 'TYPE="crypto_LUKS"' in w.run(["blkid", "-p", f"/dev/{partition}"]).stdout
    out = w.run("btrfs filesystem show /mnt/vault", check=True).stdout
    listed = sorted(line.split("path ")[1].strip() for line in out.splitlines()
                    if "path /dev/" in line)
    mapped = sorted(w.run(f"readlink -f /dev/mapper/{p}", check=True).stdout.strip()
                    for p in ("sdd1", "sde1"))
    assert (listed, "MISSING" in out) == (mapped, False)
    data = w.run("head -c 2000000 /dev/urandom | tee /mnt/vault/secret.bin | md5sum",
                 check=True).stdout
    stop(w)
    assert "/mnt/vault" not in w.run("cat /proc/mounts").stdout

    start(w, luksKey=KEY)
    d = disks(w)["vault"]
    assert (d["fsStatus"], d["luksState"]) == ("Mounted", "1")
    assert w.run("md5sum < /mnt/vault/secret.bin", check=True).stdout == data
    stop(w)


# A world of its own: a raid1 pool gives up a pulled member, which is later plugged back in.
misplaced_world = array_world([POOL_SSDS["sdd"], POOL_SSDS["sde"]])


def test_a_given_up_member_plugged_back_loose_is_named_and_never_formatted(misplaced_world):
    w = misplaced_world
    kept = degraded_raid1_holding_a_file(w)
    w.plug_disk("sde")  # the old member is back, as a loose disk
    refresh(w)

    # fault: the pool was shown "wrong or no file system", offered for Format, and nothing
    # told the owner which disk was in the way
    mark = log_mark(w)
    start(w)
    status = disks(w)["cache"]["fsStatus"]
    assert status == ("Unmountable: misplaced devices: sde1 outside the pool's slots hold its "
                      "file system (a member it gave up, plugged in again): unplug them, or "
                      "erase them to use them elsewhere")
    assert logged(w, mark, "cache: misplaced device: /dev/sde1")
    assert logged(w, mark, "cache: mount error: misplaced devices: sde1 outside")
    assert var(w)["fsUnmountableMask"] == ""
    post(w, {"unmountable_mask": "", "cmdFormat": "Format"})
    until(lambda: var(w)["fsState"] == "Started", 60, "the format to end")
    assert disks(w)["cache"]["fsStatus"] == status
    assert fs_uuid(w, "sdd1") == fs_uuid(w, "sde1")  # neither member was touched

    # the owner does as told: the disk is unplugged, and the pool mounts with its file whole
    stop(w)
    w.remove_disk("sde")
    refresh(w)
    start(w)
    assert disks(w)["cache"]["fsStatus"] == "Mounted"
    assert checksum(w) == kept


# A world of its own: a member is replaced, then the other member is lost before any start.
handover_world = array_world([POOL_SSDS["sdd"], POOL_SSDS["sde"], POOL_SSDS["sdf"]])


def test_a_replacement_is_a_member_once_its_replace_ends_without_a_start(handover_world):
    w = handover_world
    kept = raid1_replacing_sde_with_sdf(w)
    wait_jobs(w, "the replace and its balance to end")
    mark = log_mark(w)
    stop(w)
    # the stop records the new member while the mounted file system can tell
    assert logged(w, mark, "cache: cache2 is a member now")
    # fault: the replacement was recorded only at the next start's mount; the other member
    # lost before then left the pool "too many wrong or missing devices", though the new
    # member held all of it
    sdf_alone_holds_the_pool(w, kept)


# A world of its own: the daemon restarts while a pulled member's pool runs on without it.
pulled_world = array_world([POOL_SSDS["sdd"], POOL_SSDS["sde"]])


def test_a_pool_running_without_its_pulled_first_member_is_taken_over_at_a_restart(
        pulled_world):
    w = pulled_world
    kept = raid1_holding_a_file(w)
    # the member the pool was mounted from goes while it runs; the mount table still names it
    w.remove_disk("sdd")
    refresh(w)
    kill_daemon(w)
    mark = log_mark(w)
    w.start_daemon(timeout=120)
    # fault: the pool was taken for another file system at its mount point ("left alone"),
    # Unmountable while it served its files
    assert logged(w, mark, "cache: mounted at /mnt/cache: taken over")
    assert disks(w)["cache"]["fsStatus"] == "Mounted"
    assert checksum(w) == kept
    stop(w)
    assert MOUNT not in w.run("cat /proc/mounts", check=True).stdout


# A world of its own: the daemon is killed while the replace it began runs.
killed_replace_world = array_world([POOL_SSDS["sdd"], POOL_SSDS["sde"], POOL_SSDS["sdf"]])


def test_a_replace_that_ends_while_the_daemon_is_dead_is_recorded_at_the_restart(
        killed_replace_world):
    w = killed_replace_world
    kept = raid1_replacing_sde_with_sdf(w)
    kill_daemon(w)
    until(lambda: "finished" in w.run("btrfs replace status -1 /mnt/cache").stdout, 60,
          "the replace to end")
    mark = log_mark(w)
    w.start_daemon(timeout=120)
    # fault: the slot read as a wrong disk at the restart and was never recorded; the next
    # start found two wrong or missing devices and refused the pool, though sdf held it all
    assert logged(w, mark, "cache: cache2 is a member now")
    wait_jobs(w, "the jobs to end")
    stop(w)
    sdf_alone_holds_the_pool(w, kept)
