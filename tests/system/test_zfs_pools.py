"""ZFS pools as a user makes and keeps them, on a real ZFS (the world's zfs-fuse behind the
test bed's zpool and zfs): a raidz1 pool formatted from the page, mounted at /mnt/tank and
exported and imported again by its guid at every stop and start; a member pulled and a new
disk put in its slot, resilvered onto; a mirror that loses its first member, gains partners
and a cache subpool; a pool read back from its devices when its file is lost; an array disk
holding a pool of two devices refused. Data is judged by the checksums of real files."""

import pytest

from helpers import array_world, disk, disk_id, disks, post, until, var

pytestmark = pytest.mark.pools

POOL_DIR = "/boot/config/pools"
INFO = 6
# sdb parity, sdc disk1 (xfs), then blank disks for the pools.
POOL_DISKS = [disk(i) for i in range(2, 10)] + [
    disk(9, name=name, serial=f"SER00{10 + i}", controller=f"host{20 + i}")
    for i, name in enumerate(("sdl", "sdm"))]


w = array_world(POOL_DISKS)


def start(w, timeout=300):
    post(w, {"startState": var(w)["mdState"], "cmdStart": "Start"}, path="/update.htm",
         timeout=timeout)
    assert var(w)["fsState"] == "Started"


def stop(w):
    post(w, cmdStop="Stop", timeout=300)
    assert var(w)["fsState"] == "Stopped"


def slot_of(w, name):
    return int(disks(w)[name]["idx"])


def make_pool(w, name, devices, **keys):
    """A pool of these devices from the page, with its type and shape."""
    post(w, poolName=name, poolSlots=str(len(devices)), changeSlots="Apply")
    slot = slot_of(w, name)
    post(w, {**{f"slotId.{slot + i}": disk_id(w, d) for i, d in enumerate(devices)},
             "changeDevice": "Apply"})
    if keys:
        post(w, {**{f"{k}.{slot}": v for k, v in keys.items()}, "changeDisk": "Apply"})
    return slot


def format_unmountable(w):
    post(w, {"unmountable_mask": var(w)["fsUnmountableMask"], "cmdFormat": "Format"})
    until(lambda: var(w)["fsState"] == "Started", 300, "the format to end")


def pool_file(w, name):
    path = w.path(f"{POOL_DIR}/{name}.cfg")
    return path.read_bytes().decode() if path.exists() else None


def members(w, pool):
    """(name, state) of every line of the pool's status table."""
    out = w.run(f"/usr/sbin/zpool status -P {pool}", check=True).stdout
    rows, table = [], False
    for line in out.splitlines():
        if line.startswith("\tNAME"):
            table = True
        elif table and line.startswith("\t"):
            words = line.split()
            rows.append((words[0], words[1] if len(words) > 1 else ""))
        elif table:
            break
    return rows


def resilvered(w, pool):
    out = w.run(f"/usr/sbin/zpool status {pool}").stdout
    return "in progress" not in out


def checksum(w, path):
    return w.run(f"sha256sum {path}", check=True).stdout.split()[0]


def write_file(w, path, size=3000000):
    return w.run(f"head -c {size} /dev/urandom | tee {path} | sha256sum",
                 check=True).stdout.split()[0]


def imported(w):
    return w.run("/usr/sbin/zpool list -H -o name").stdout.split()


def zpool_calls(w, verb):
    return [call["argv"][1:] for call in w.journal("zpool") if call["argv"][1:2] == [verb]]


def log_since(w, mark):
    return w.log_texts(INFO, ident="orvand")[mark:]


def test_a_raidz1_pool_formatted_from_the_page_keeps_its_file_across_stop_and_start(w):
    slot = make_pool(w, "tank", ["sdd", "sde", "sdf"], diskFsType="zfs",
                     diskFsProfile="raidz1", diskFsWidth="3")
    start(w)
    assert disks(w)["tank"]["fsStatus"] == "Unmountable: no file system"
    format_unmountable(w)
    d = disks(w)["tank"]
    assert d["fsStatus"] == "Mounted"
    assert w.run("findmnt -n -o SOURCE /mnt/tank", check=True).stdout.strip() == "tank"
    guid = w.run("/usr/sbin/zpool get -H -o value guid tank", check=True).stdout.strip()
    cfg = pool_file(w, "tank")
    assert f'diskUUID="{guid}"\r\n' in cfg
    assert 'diskFsProfile="raidz1"\r\ndiskFsWidth="3"\r\ndiskFsGroups="1"\r\n' in cfg
    assert members(w, "tank")[:5] == [("tank", "ONLINE"), ("raidz1-0", "ONLINE"),
                                      ("/dev/sdd1", "ONLINE"), ("/dev/sde1", "ONLINE"),
                                      ("/dev/sdf1", "ONLINE")]
    kept = write_file(w, "/mnt/tank/kept.bin")
    # sizes as zfs reports them for the pool's dataset
    post(w, cmdStatus="Apply")
    available, used = (int(v) >> 10 for v in w.run(
        "/usr/sbin/zfs get -Hp -o value available,used tank", check=True).stdout.split())
    d = disks(w)["tank"]
    assert int(d["fsUsed"]) == used and int(d["fsFree"]) == available
    assert int(d["fsSize"]) == int(d["fsFree"]) + int(d["fsUsed"])
    assert d["fsColor"] == "green-on"

    # a dataset of its own and one that names a place outside the pool
    w.run("/usr/sbin/zfs create tank/vm && "
          "/usr/sbin/zfs create -o mountpoint=/srv/foreign tank/foreign", check=True)
    image = write_file(w, "/mnt/tank/vm/disk.img")

    stop(w)
    assert imported(w) == []
    # exported without -f: an open file would keep the pool busy, never be dropped
    assert zpool_calls(w, "export")[-1] == ["export", "tank"]
    start(w)
    assert disks(w)["tank"]["fsStatus"] == "Mounted"
    assert checksum(w, "/mnt/tank/kept.bin") == kept
    assert checksum(w, "/mnt/tank/vm/disk.img") == image
    assert w.run("findmnt -n /srv/foreign").stdout == ""
    w.wait_log("tank: dataset tank/foreign: mount point /srv/foreign is outside /mnt/tank: "
               "not mounted")
    # imported by its guid from exactly its slots' devices
    assert zpool_calls(w, "import")[-1] == [
        "import", "-f", "-m", "-N", "-o", "autoexpand=on", "-d", "/dev/sdd1", "-d",
        "/dev/sde1", "-d", "/dev/sdf1", guid, "tank"]
    assert slot_of(w, "tank") == slot


def test_a_pulled_member_is_replaced_by_a_new_disk_in_its_slot_with_a_resilver(w):
    kept = checksum(w, "/mnt/tank/kept.bin")
    stop(w)
    w.remove_disk("sdf")
    start(w)
    assert disks(w)["tank"]["fsStatus"] == "Mounted"
    assert checksum(w, "/mnt/tank/kept.bin") == kept
    rows = members(w, "tank")
    assert rows[0] == ("tank", "DEGRADED") and rows[4][1] == "UNAVAIL"
    missing = rows[4][0]
    stop(w)

    slot = slot_of(w, "tank")
    post(w, {f"slotId.{slot + 2}": disk_id(w, "sdg"), "changeDevice": "Apply"})
    mark = len(w.log_texts(INFO, ident="orvand"))
    start(w)
    assert any("zpool replace -f -o ashift=12 'tank'" in t and "/dev/'sdg1'" in t
               for t in log_since(w, mark))
    assert zpool_calls(w, "replace")[-1] == [
        "replace", "-f", "-o", "ashift=12", "tank", missing, "/dev/sdg1"]
    until(lambda: resilvered(w, "tank"), 120, "the resilver to end", interval=0.2)
    assert members(w, "tank")[:5] == [("tank", "ONLINE"), ("raidz1-0", "ONLINE"),
                                      ("/dev/sdd1", "ONLINE"), ("/dev/sde1", "ONLINE"),
                                      ("/dev/sdg1", "ONLINE")]
    assert checksum(w, "/mnt/tank/kept.bin") == kept
    assert f'diskId.2="{disk_id(w, "sdg")}"\r\n' in pool_file(w, "tank")
    stop(w)
    start(w)
    assert checksum(w, "/mnt/tank/kept.bin") == kept


def test_an_empty_compression_choice_on_a_gzip_pool_stores_off(w):
    w.run("/usr/sbin/zfs set compression=gzip tank", check=True)
    stop(w)
    slot = slot_of(w, "tank")
    post(w, {f"diskCompression.{slot}": "", "changeDisk": "Apply"})
    assert 'diskCompression=""\r\n' in pool_file(w, "tank")
    start(w)
    assert w.run("/usr/sbin/zfs get -H -o value compression tank").stdout == "off\n"
    assert 'diskCompression="off"\r\n' in pool_file(w, "tank")
    stop(w)


def test_a_mirror_keeps_its_survivor_and_grows_by_attached_partners(w):
    slot = make_pool(w, "duo", ["sdh", "sdi"], diskFsType="zfs", diskFsProfile="mirror",
                     diskFsWidth="2")
    start(w)
    format_unmountable(w)
    kept = write_file(w, "/mnt/duo/kept.bin")
    stop(w)

    # the first member dies: the survivor is never prepared as a new member
    w.remove_disk("sdh")
    mark = len(w.log_texts(INFO, ident="orvand"))
    start(w)
    assert disks(w)["duo"]["fsStatus"] == "Mounted"
    assert checksum(w, "/mnt/duo/kept.bin") == kept
    assert [c for c in zpool_calls(w, "detach") if c[1] == "duo"]
    assert not [t for t in log_since(w, mark) if "wipefs" in t or "zpool attach" in t]
    assert [name for name, _ in members(w, "duo")] == ["duo", "/dev/sdi1"]
    stop(w)
    start(w)
    assert checksum(w, "/mnt/duo/kept.bin") == kept
    stop(w)

    # a partner in a second slot, then a third: each one attach to the first online device
    for count, device in ((2, "sdj"), (3, "sdk")):
        post(w, poolName="duo", poolSlots=str(count), changeSlots="Apply")
        post(w, {f"slotId.{slot + count - 1}": disk_id(w, device), "changeDevice": "Apply"})
        start(w)
        assert zpool_calls(w, "attach")[-1] == ["attach", "-f", "duo", "/dev/sdi1",
                                                f"/dev/{device}1"]
        until(lambda: resilvered(w, "duo"), 120, "the resilver to end", interval=0.2)
        cfg = pool_file(w, "duo")
        assert f'diskFsProfile="mirror"\r\ndiskFsWidth="{count}"\r\n' in cfg
        stop(w)
    assert len(zpool_calls(w, "attach")) == 2
    start(w)
    assert [name for name, _ in members(w, "duo")] == [
        "duo", "mirror-0", "/dev/sdi1", "/dev/sdj1", "/dev/sdk1"]
    assert checksum(w, "/mnt/duo/kept.bin") == kept
    stop(w)


def test_a_cache_subpool_added_later_and_read_back_when_the_pool_file_is_lost(w):
    # spares would be refused at every mount: they are refused when configured
    post(w, poolName="duo~spares", poolSlots="1", changeSlots="Apply", expect=None)
    w.wait_log("duo~spares: zfs spares not supported")
    assert pool_file(w, "duo~spares") is None
    post(w, poolName="duo~cache", poolSlots="1", changeSlots="Apply")
    post(w, {f"slotId.{slot_of(w, 'duo~cache')}": disk_id(w, "sdl"), "changeDevice": "Apply"})
    start(w)
    rows = members(w, "duo")
    assert rows[-2:] == [("cache", ""), ("/dev/sdl1", "ONLINE")]
    assert 'diskFsGroups="1"\r\n' in pool_file(w, "duo~cache")
    kept = checksum(w, "/mnt/duo/kept.bin")
    guid = w.run("/usr/sbin/zpool get -H -o value guid duo", check=True).stdout.strip()
    stop(w)

    # the files are lost; a new pool over the same disks is read back from them
    expected = {name: pool_file(w, name) for name in ("duo", "duo~cache")}
    w.path(f"{POOL_DIR}/duo.cfg").unlink()
    w.path(f"{POOL_DIR}/duo~cache.cfg").unlink()
    post(w, changeDevice="Apply")
    make_pool(w, "duo", ["sdi", "sdj", "sdk", "sdl"])
    mark = len(w.log_texts(INFO, ident="orvand"))
    start(w)
    logged = log_since(w, mark)
    assert "duo: zfs recover pool" in logged
    recovery = [c for c in zpool_calls(w, "import") if "readonly=on" in c][-1]
    assert recovery[:4] == ["import", "-f", "-o", "readonly=on"] and "-m" not in recovery
    assert disks(w)["duo"]["fsStatus"] == "Mounted"
    assert checksum(w, "/mnt/duo/kept.bin") == kept
    cfg = pool_file(w, "duo")
    for line in ('diskFsType="zfs"', f'diskUUID="{guid}"', 'diskFsProfile="mirror"',
                 'diskFsWidth="3"', 'diskFsGroups="1"', f'diskId="{disk_id(w, "sdi")}"',
                 f'diskId.1="{disk_id(w, "sdj")}"', f'diskId.2="{disk_id(w, "sdk")}"'):
        assert line + "\r\n" in cfg
    assert "diskId.3=" not in cfg
    assert pool_file(w, "duo~cache") == expected["duo~cache"]
    stop(w)

    # the cache disk is gone and its subpool no longer configured: the section is removed
    w.remove_disk("sdl")
    post(w, poolName="duo~cache", poolSlots="0", changeSlots="Apply")
    start(w)
    assert [c for c in zpool_calls(w, "remove") if c[1] == "duo"]
    assert "cache" not in [name for name, _ in members(w, "duo")]
    assert checksum(w, "/mnt/duo/kept.bin") == kept
    stop(w)


def test_pools_left_imported_by_a_failed_mount_are_offered_but_never_formatted(w):
    start(w)
    kept = {pool: checksum(w, f"/mnt/{pool}/kept.bin") for pool in ("tank", "duo")}
    stop(w)
    # zfs refuses the mount and then the export, as while something holds a pool busy
    w.set_stand_in("zfs", exit=1, stderr="cannot mount: mountpoint or dataset is busy\n",
                   verbs=["mount"])
    w.set_stand_in("zpool", exit=1, stderr="cannot export: pool is busy\n", verbs=["export"])
    try:
        start(w)
        assert {disks(w)[p]["fsStatus"] for p in kept} == {"Unmountable: wrong or no file system"}
        assert set(imported(w)) == set(kept)
        mark = len(w.log_texts(INFO, ident="orvand"))
        format_unmountable(w)
        logged = log_since(w, mark)
        for pool in kept:
            assert f"format: {pool}: pool is imported: not formatted" in logged
        assert not [t for t in logged if "wipefs" in t or "zpool create" in t]
    finally:
        w.clear_stand_in("zfs")
        w.clear_stand_in("zpool")
    # once zfs lets them go, the owner's next Stop and Start bring them back whole
    stop(w)
    start(w)
    for pool, sums in kept.items():
        assert disks(w)[pool]["fsStatus"] == "Mounted"
        assert checksum(w, f"/mnt/{pool}/kept.bin") == sums
    stop(w)


def test_an_array_disk_holding_a_pool_of_two_devices_is_refused(w):
    # disk1's partition and another disk made into a mirror named as the array disk
    w.run("wipefs -qa /dev/sdc1", check=True)
    w.run("/usr/sbin/zpool create -f disk1 mirror /dev/sdc1 /dev/sdm", check=True)
    w.run("/usr/sbin/zpool export disk1", check=True)
    # on the disk itself, where the array's driver reads it
    w.run("sync && blockdev --flushbufs /dev/sdc1", check=True)
    assert "zfs_member" in w.run("blkid -p /dev/sdc1").stdout
    post(w, {"diskFsType.1": "zfs", "changeDisk": "Apply"})
    mark = len(w.log_texts(INFO, ident="orvand"))
    start(w)
    assert "disk1: cannot import mulitple devices" in log_since(w, mark)
    assert disks(w)["disk1"]["fsStatus"] == "Unmountable: wrong or no file system"
    assert "disk1" not in imported(w)
    stop(w)
