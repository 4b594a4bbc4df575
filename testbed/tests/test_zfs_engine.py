"""ZFS in a world: `modprobe zfs` starts the world's own zfs-fuse, and the world's zpool and
zfs take the daemon's command lines (a modern ZFS's) through the adapter, on the world's
partitions: create, export, import by guid, mount, sizes, a pulled member replaced with a
real resilver, a mirror partner attached."""

import hashlib
import re

import pytest

from testbed import world as testbed

pytestmark = pytest.mark.pools

POOL_MACHINE = testbed.MACHINES / "pool-test.json"
CREATE = ("/usr/sbin/zpool create -f -o ashift=12 -O dnodesize=auto -O acltype=posixacl "
          "-O xattr=sa -O utf8only=on -m /mnt/tank tank ")


def zpool_import(w, guid, devices):
    """The daemon's import line, with autoexpand, from exactly these devices."""
    listed = "".join(f" -d /dev/{d}" for d in devices)
    return w.run(f"/usr/sbin/zpool import -f -m -N -o autoexpand=on {listed} {guid} tank")


def mount(w):
    w.run("/usr/sbin/zfs set -u mountpoint=/mnt/tank tank", check=True)
    w.run("/usr/sbin/zfs mount -o atime=off tank", check=True)


def mounted_options(w, point="/mnt/tank"):
    for line in w.run("cat /proc/mounts").stdout.splitlines():
        fields = line.split()
        if fields[1] == point:
            return fields[3].split(",")
    return None


def members(w):
    """(level, name, state) of each table line of `zpool status -P tank`, the level as
    the daemon reads it from the indentation."""
    out = w.run("/usr/sbin/zpool status -P tank 2>&1", check=True).stdout
    rows, table = [], False
    for line in out.splitlines():
        if line.startswith("\tNAME"):
            table = True
            continue
        if table and line.startswith("\t"):
            body = line[1:]
            words = body.split()
            rows.append(((len(body) - len(body.lstrip(" "))) // 2, words[0],
                         words[1] if len(words) > 1 else ""))
        elif table:
            break
    return rows


def resilvered(w) -> bool:
    out = w.run("/usr/sbin/zpool status tank").stdout
    return "resilver completed" in out and "in progress" not in out


def test_a_raidz_pool_lives_through_export_import_and_a_replaced_member(make_world):
    w = make_world(daemon=False, machine=POOL_MACHINE)
    w.run("modprobe zfs", check=True)
    engines = w.pids("zfs-fuse")
    assert len(engines) == 1
    w.run("modprobe zfs", check=True)  # loaded already: nothing changes
    assert w.pids("zfs-fuse") == engines
    assert w.run("test -S /var/run/zfs/zfs_socket").returncode == 0

    w.run(CREATE + " raidz1 /dev/sdb1 /dev/sdc1 /dev/sdd1 ", check=True)
    guid = w.run("/usr/sbin/zpool get -H -o value guid tank", check=True).stdout.strip()
    assert guid.isdigit()
    assert w.run("blkid -o value -s TYPE /dev/sdb1").stdout == "zfs_member\n"
    assert w.run("/usr/sbin/zfs get -H -o value xattr,utf8only tank").stdout == "on\non\n"
    assert members(w) == [(0, "tank", "ONLINE"), (1, "raidz1-0", "ONLINE"),
                          (2, "/dev/sdb1", "ONLINE"), (2, "/dev/sdc1", "ONLINE"),
                          (2, "/dev/sdd1", "ONLINE")]
    w.run("/usr/sbin/zpool export -f tank", check=True)
    assert w.run("/usr/sbin/zpool list -H -o name").stdout == ""

    # Imported by guid from the slots' devices, not mounted (-N), then mounted where and
    # how the daemon says.
    r = zpool_import(w, guid, ["sdb1", "sdc1", "sdd1"])
    assert r.returncode == 0, r.stderr
    assert mounted_options(w) is None
    assert w.run("/usr/sbin/zpool get -H -o value autoexpand tank").stdout == "on\n"
    mount(w)
    assert "noatime" in mounted_options(w)
    data = bytes(range(256)) * 8192
    w.run("cat > /mnt/tank/file", input=data, check=True)
    checksum = hashlib.sha256(data).hexdigest()

    def file_checksum() -> str:
        return w.run("sha256sum /mnt/tank/file", check=True).stdout.split()[0]

    sizes = w.run("/usr/sbin/zfs get -Hp -o value available,used tank", check=True).stdout
    available, used = (int(v) for v in sizes.split())
    # raidz1 of three 4 GiB members: two members' worth, less ZFS's own reserve
    assert used > 0 and 7 << 30 < available + used < 8 << 30
    w.run("/usr/sbin/zpool set autotrim=on tank", check=True)
    assert w.run("/usr/sbin/zpool get -H -o value autotrim tank").stdout == "on\n"
    w.run("sync", check=True)
    w.run("/usr/sbin/zpool export -f tank", check=True)

    # A device that is not the pool's: nothing is imported, and the import says so.
    assert zpool_import(w, guid, ["sde1"]).returncode != 0
    assert w.run("/usr/sbin/zpool list -H -o name").stdout == ""

    # A member pulled: the pool imports degraded from the two left, the file readable.
    w.remove_disk("sdd")
    r = zpool_import(w, guid, ["sdb1", "sdc1"])
    assert r.returncode == 0, r.stderr
    mount(w)
    assert file_checksum() == checksum
    assert w.run("/usr/sbin/zpool get -H -o value autotrim tank").stdout == "on\n"
    status = w.run("/usr/sbin/zpool status -P tank", check=True).stdout
    print("zpool status -P with a member pulled:\n" + status)
    rows = members(w)
    assert rows[:4] == [(0, "tank", "DEGRADED"), (1, "raidz1-0", "DEGRADED"),
                        (2, "/dev/sdb1", "ONLINE"), (2, "/dev/sdc1", "ONLINE")]
    level, missing, state = rows[4]
    assert (level, state) == (2, "UNAVAIL") and missing.isdigit()
    assert re.search(rf"{missing} +UNAVAIL .*was /dev/sdd1", status)

    # Replaced with the daemon's line; the resilver runs in zfs-fuse and is polled.
    w.run(f"/usr/sbin/zpool replace -f -o ashift=12 tank {missing} /dev/sde1", check=True)
    testbed.until(lambda: resilvered(w), 120, "the resilver to complete", interval=0.2)
    assert members(w) == [(0, "tank", "ONLINE"), (1, "raidz1-0", "ONLINE"),
                          (2, "/dev/sdb1", "ONLINE"), (2, "/dev/sdc1", "ONLINE"),
                          (2, "/dev/sde1", "ONLINE")]
    print("zpool status after the resilver:\n"
          + w.run("/usr/sbin/zpool status -P tank").stdout)
    w.run("/usr/sbin/zpool export tank", check=True)
    assert zpool_import(w, guid, ["sdb1", "sdc1", "sde1"]).returncode == 0
    mount(w)
    assert file_checksum() == checksum
    assert w.run("df --output=target /mnt/tank").stdout.split()[-1] == "/mnt/tank"

    # What version 23 lacks is refused, the real tool's way.
    refused = w.run("/usr/sbin/zpool add -f tank special /dev/sdb1")
    assert refused.returncode != 0 and "special" in refused.stderr
    refused = w.run("/usr/sbin/zpool remove tank raidz1-0")
    assert refused.returncode != 0 and "cannot remove" in refused.stderr

    # The engine stays while a pool is imported; rmmod ends it after the export.
    assert w.run("rmmod zfs").returncode != 0
    w.run("/usr/sbin/zpool export tank", check=True)
    w.run("rmmod zfs", check=True)
    assert w.pids("zfs-fuse") == []
    # Every call is journaled with the daemon's own command line.
    assert w.journal("zpool")[0]["argv"] == (CREATE + "raidz1 /dev/sdb1 /dev/sdc1 /dev/sdd1").split()


def test_a_mirror_partner_is_attached_and_worlds_keep_their_own_engine(make_world):
    w = make_world(daemon=False, machine=POOL_MACHINE)
    other = make_world(daemon=False, machine=POOL_MACHINE)
    for each in (w, other):
        each.run("modprobe zfs", check=True)
        each.run(CREATE + " mirror /dev/sdb1 /dev/sdc1 ", check=True)
    guids = [each.run("/usr/sbin/zpool get -H -o value guid tank", check=True).stdout
             for each in (w, other)]
    assert guids[0] != guids[1]  # two pools named tank, one per world's engine

    # As the daemon does it: imported from its slots' devices, then the partner attached
    # to the first online member by its world path.
    w.run("/usr/sbin/zpool export -f tank", check=True)
    assert zpool_import(w, guids[0].strip(), ["sdb1", "sdc1"]).returncode == 0
    w.run("/usr/sbin/zpool attach -f tank /dev/sdb1 /dev/sdd1", check=True)
    testbed.until(lambda: resilvered(w), 120, "the resilver to complete", interval=0.2)
    assert members(w) == [(0, "tank", "ONLINE"), (1, "mirror-0", "ONLINE"),
                          (2, "/dev/sdb1", "ONLINE"), (2, "/dev/sdc1", "ONLINE"),
                          (2, "/dev/sdd1", "ONLINE")]
    assert members(other) == [(0, "tank", "ONLINE"), (1, "mirror-0", "ONLINE"),
                              (2, "/dev/sdb1", "ONLINE"), (2, "/dev/sdc1", "ONLINE")]
    other.stop()
    assert w.run("/usr/sbin/zpool list -H -o name").stdout == "tank\n"

    # Grown onto its partitions, a cache device added and removed, by the daemon's lines.
    w.run("/usr/sbin/zpool online -e tank /dev/sdb1", check=True)
    w.run("/usr/sbin/zpool add -f tank cache  /dev/sde1 ", check=True)
    assert members(w)[-2:] == [(0, "cache", ""), (1, "/dev/sde1", "ONLINE")]
    w.run("/usr/sbin/zpool remove tank /dev/sde1", check=True)
    assert [row[1] for row in members(w)] == ["tank", "mirror-0", "/dev/sdb1", "/dev/sdc1",
                                              "/dev/sdd1"]

    # A recovery's import (read-only where version 23 can: the datasets) mounts nothing.
    w.run("/usr/sbin/zpool export tank", check=True)
    r = w.run(f"/usr/sbin/zpool import -f -o readonly=on -N -d /dev/sdb1 -d /dev/sdc1 "
              f"-d /dev/sdd1 {guids[0].strip()} tank")
    assert r.returncode == 0, r.stderr
    assert mounted_options(w) is None
    assert len(members(w)) == 5
