"""Multi-device btrfs in a world, on the real kernel btrfs: the world's /dev lets the tools
register members, its udevadm registers them as the platform's udev does (on settle and on
hot-plug), a pulled member is really gone, and a world forgets only its own devices."""

import hashlib

import pytest

from testbed import world as testbed

pytestmark = pytest.mark.pools

POOL_MACHINE = testbed.MACHINES / "pool-test.json"
MOUNT = "/mnt/cache"


def members_listed(w, mount=MOUNT):
    """The device paths `btrfs filesystem show` lists for the mounted pool, and whether it
    says some are missing."""
    out = w.run(f"btrfs filesystem show {mount}", check=True).stdout
    paths = [line.split("path ")[1] for line in out.splitlines() if "path /dev/" in line]
    return paths, "MISSING" in out


def test_a_raid1_pool_mounts_degrades_and_is_replaced(make_world):
    w = make_world(daemon=False, machine=POOL_MACHINE)
    assert w.run("stat -c '%F %t:%T %a' /dev/btrfs-control").stdout == \
        "character special file a:ea 600\n"
    w.run("mkfs.btrfs -f -d raid1 -m raid1 /dev/sdb1 /dev/sdc1", check=True)
    w.run(f"mkdir -p {MOUNT}", check=True)

    # Forgotten, the members no longer make a pool; udev's settle registers them again.
    w.run("btrfs device scan --forget /dev/sdb1 /dev/sdc1", check=True)
    assert w.run(f"mount /dev/sdb1 {MOUNT}").returncode != 0
    w.run("udevadm settle", check=True)
    w.run(f"mount /dev/sdb1 {MOUNT}", check=True)
    assert members_listed(w) == (["/dev/sdb1", "/dev/sdc1"], False)

    data = bytes(range(256)) * 4096
    w.run(f"cat > {MOUNT}/file", input=data, check=True)
    checksum = hashlib.sha256(data).hexdigest()

    def file_checksum() -> str:
        return w.run(f"sha256sum {MOUNT}/file", check=True).stdout.split()[0]

    w.run(f"umount {MOUNT} && mount /dev/sdc1 {MOUNT}", check=True)
    assert file_checksum() == checksum

    # One member pulled: a plain mount fails, a degraded one works.
    w.run(f"umount {MOUNT}", check=True)
    w.remove_disk("sdc")
    assert w.run("test -e /dev/sdc1").returncode != 0
    plain = w.run(f"mount /dev/sdb1 {MOUNT}")
    assert plain.returncode != 0, plain.stdout
    print("a plain mount with a member pulled:", plain.stderr)
    w.run(f"mount -o degraded /dev/sdb1 {MOUNT}", check=True)
    assert file_checksum() == checksum
    print("btrfs filesystem show, degraded:\n"
          + w.run(f"btrfs filesystem show {MOUNT}").stdout)
    assert members_listed(w) == (["/dev/sdb1"], True)

    # The missing devid 2 replaced onto a third disk, judged by polling the job.
    w.run(f"btrfs replace start -f 2 /dev/sdd1 {MOUNT}", check=True, timeout=120)
    testbed.until(lambda: "finished" in w.run(f"btrfs replace status -1 {MOUNT}").stdout,
                  60, "the replace to finish", interval=0.2)
    assert members_listed(w) == (["/dev/sdb1", "/dev/sdd1"], False)
    assert file_checksum() == checksum
    df = w.run(f"btrfs filesystem df {MOUNT}", check=True).stdout
    print("btrfs filesystem df after a degraded replace:\n" + df)
    assert "Data, RAID1:" in df

    # Hot-plug: the replacement disk out and in again; add_disk registers it, so the
    # pool mounts whole from the other member without a settle.
    w.run(f"umount {MOUNT}", check=True)
    w.remove_disk("sdd")
    assert w.run(f"mount /dev/sdb1 {MOUNT}").returncode != 0
    w.add_disk({"name": "sdd", "transport": "ata", "model": "Zarvo Pool SSD",
                "serial": "ZP0003", "size": "4G", "controller": "host6"})
    w.run(f"mount /dev/sdb1 {MOUNT}", check=True)
    assert members_listed(w) == (["/dev/sdb1", "/dev/sdd1"], False)
    assert file_checksum() == checksum


def test_a_world_forgets_only_its_own_members(make_world):
    """Another world's end leaves this world's registered members alone."""
    w = make_world(daemon=False, machine=POOL_MACHINE)
    w.run(f"mkfs.btrfs -f -d raid1 -m raid1 /dev/sdb1 /dev/sdc1 && mkdir -p {MOUNT}",
          check=True)
    other = make_world(daemon=False, machine={"disks": [
        {"name": "sdb", "transport": "ata", "model": "Other", "serial": "OTHER1", "size": "1G",
         "controller": "host4", "partition": {"start": "1M"}}]})
    other.run("mkfs.btrfs -f /dev/sdb1", check=True)
    other.stop()
    # No settle here: the members are still registered from mkfs.btrfs.
    w.run(f"mount /dev/sdb1 {MOUNT}", check=True)
    assert members_listed(w) == (["/dev/sdb1", "/dev/sdc1"], False)
