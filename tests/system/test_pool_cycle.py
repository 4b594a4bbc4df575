"""What the once-a-second refresh shows of mounted pools when nobody posts anything: a btrfs
raid1 pool "cache" and a zfs raidz1 pool "tank" beside the array. The refresh reads them
from the kernel (sysfs, statvfs) and asks a tool only after a change, yet every change still
shows: a balance run by hand changes the stored profile, a member pulled while mounted turns
the pool yellow at once, a file written to the zfs pool changes its figures to what zfs says,
an idle pool starts no zpool or zfs process at all, and a zfs dataset unmounted behind the
daemon's back is shown so and its pool still exported at the stop."""

import time

import pytest

from helpers import array_world, disk, disk_id, disks, post, until, var

pytestmark = pytest.mark.pools

POOL_DIR = "/boot/config/pools"


def ssd(name, serial, host):
    return {"name": name, "transport": "ata", "model": "Zarvo Pool SSD", "serial": serial,
            "size": "4G", "rotational": 0, "discard": 1, "controller": f"host{host}",
            "partition": {"start": "1M"}}


# sdb parity, sdc disk1 (xfs); two SSDs for cache, three disks for tank.
POOL_DISKS = [ssd("sdd", "ZC0001", 20), ssd("sde", "ZC0002", 21)] + [disk(i) for i in (4, 5, 6)]


w = array_world(POOL_DISKS)


def make_pool(w, name, devices, **keys):
    post(w, poolName=name, poolSlots=str(len(devices)), changeSlots="Apply")
    slot = int(disks(w)[name]["idx"])
    post(w, {**{f"slotId.{slot + i}": disk_id(w, d) for i, d in enumerate(devices)},
             "changeDevice": "Apply"})
    if keys:
        post(w, {**{f"{k}.{slot}": v for k, v in keys.items()}, "changeDisk": "Apply"})


def pool_file(w, name):
    return w.path(f"{POOL_DIR}/{name}.cfg").read_bytes().decode()


def zfs_figures(w):
    """(size, free, used) in KiB as the daemon computes them from zfs get."""
    out = w.run("/usr/sbin/zfs get -Hp -o value available,used tank", check=True).stdout.split()
    free, used = int(out[0]) >> 10, int(out[1]) >> 10
    return str(free + used), str(free), str(used)


def shown(w, name):
    d = disks(w)[name]
    return d["fsSize"], d["fsFree"], d["fsUsed"]


def daemon_calls(w, tool, verb):
    return [c for c in w.journal(tool)
            if c["argv"][1:2] == [verb] and c["orvand_pid"] is not None]


def test_both_pools_are_made_and_mounted(w):
    make_pool(w, "cache", ["sdd", "sde"])
    make_pool(w, "tank", ["sdf", "sdg", "sdh"], diskFsType="zfs", diskFsProfile="raidz1",
              diskFsWidth="3")
    body = f"startState={var(w)['mdState']}&cmdStart=Start&csrf_token={w.csrf_token()}"
    assert w.http("POST", "/update.htm", body=body, timeout=300)[0] == "HTTP/1.1 200 OK"
    post(w, {"unmountable_mask": var(w)["fsUnmountableMask"], "cmdFormat": "Format"})
    until(lambda: var(w)["fsState"] == "Started", 300, "the format to end")
    d = disks(w)
    assert (d["cache"]["fsStatus"], d["tank"]["fsStatus"]) == ("Mounted", "Mounted")
    assert 'diskFsProfile="raid1"\r\n' in pool_file(w, "cache")


def settled(w):
    """Waits until the daemon has started no zpool or zfs process for 5 s: zfs settles its
    figures at its next transaction group, up to half a minute after a change, and the
    daemon reads them until then."""
    def quiet():
        before = len(w.journal("zpool")) + len(w.journal("zfs"))
        time.sleep(5)
        return len(w.journal("zpool")) + len(w.journal("zfs")) == before
    until(quiet, 90, "the pools' tools to fall silent", interval=0)


def test_an_idle_zfs_pool_starts_no_tool_and_shows_what_zfs_says(w):
    settled(w)
    status, get = len(daemon_calls(w, "zpool", "status")), len(daemon_calls(w, "zfs", "get"))
    time.sleep(5)
    # fault: zpool status and zfs get ran every second, under the state lock
    assert len(daemon_calls(w, "zpool", "status")) == status
    assert len(daemon_calls(w, "zfs", "get")) == get
    assert shown(w, "tank") == zfs_figures(w)
    used = int(shown(w, "tank")[2])
    # a file written: statvfs changes, and the figures follow zfs's own
    w.run("head -c 4000000 /dev/urandom > /mnt/tank/new.bin && sync", check=True)
    until(lambda: shown(w, "tank") == zfs_figures(w) and int(shown(w, "tank")[2]) > used + 2000,
          60, lambda: f"tank's figures after the write: {shown(w, 'tank')} {zfs_figures(w)}")
    assert len(daemon_calls(w, "zfs", "get")) > get
    assert disks(w)["tank"]["fsColor"] == "green-on"
    settled(w)
    assert shown(w, "tank") == zfs_figures(w)


def test_a_zfs_dataset_unmounted_behind_the_daemons_back_shows_so_and_is_exported_at_stop(w):
    # fault (campaign seed 8, step 132): the pool stayed "Mounted", green with its figures,
    # over an empty mount point that writes would fill in RAM
    kept = w.run("sha256sum /mnt/tank/new.bin", check=True).stdout.split()[0]
    w.run("umount /mnt/tank", check=True)
    until(lambda: disks(w)["tank"]["fsStatus"].startswith(
        "Unmountable: unmounted outside the daemon"), 5, "tank shown unmounted")
    assert w.run(["test", "-e", "/mnt/tank"]).returncode != 0
    assert var(w)["fsUnmountableMask"] == ""
    # its pool is still imported: the stop exports it, and the next start mounts it whole
    post(w, cmdStop="Stop", timeout=120)
    assert var(w)["fsState"] == "Stopped"
    assert "tank" not in w.run("/usr/sbin/zpool list -H -o name").stdout.split()
    body = f"startState={var(w)['mdState']}&cmdStart=Start&csrf_token={w.csrf_token()}"
    assert w.http("POST", "/update.htm", body=body, timeout=300)[0] == "HTTP/1.1 200 OK"
    until(lambda: disks(w)["tank"]["fsStatus"] == "Mounted"
          and disks(w)["cache"]["fsStatus"] == "Mounted", 60, "both pools mounted again")
    assert w.run("sha256sum /mnt/tank/new.bin", check=True).stdout.split()[0] == kept


def test_a_balance_run_by_hand_changes_the_stored_profile(w):
    w.run("head -c 3000000 /dev/urandom > /mnt/cache/kept.bin && sync", check=True)
    before = pool_file(w, "cache")
    w.run("btrfs balance start -f -dconvert=single /mnt/cache", check=True, timeout=240)
    # nothing posted: the refresh sees the new profile in sysfs by itself; the pool file is
    # written at once, disks.ini with the rest of the state at the end of that refresh
    until(lambda: 'diskFsProfile="single"\r\n' in pool_file(w, "cache")
          and disks(w)["cache"]["fsProfile"] == "single", 5, "the profile the balance left")
    assert pool_file(w, "cache") == before.replace('diskFsProfile="raid1"',
                                                   'diskFsProfile="single"')
    w.run("btrfs balance start -dconvert=raid1 /mnt/cache", check=True, timeout=240)
    until(lambda: pool_file(w, "cache") == before, 5, "the pool file back as it was")


def test_a_member_pulled_while_mounted_turns_the_pool_yellow_at_once(w):
    assert disks(w)["cache"]["fsColor"] == "green-on"
    w.remove_disk("sde")
    until(lambda: disks(w)["cache"]["fsColor"] == "yellow-on", 2.5,
          "the pool shown without redundancy")
