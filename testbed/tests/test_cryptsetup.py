"""The test bed's cryptsetup on its own, as the daemon's tests rely on it: real where the
kernel allows and mapping volumes of its own where it needs device-mapper, with the real
tool's exit statuses, a key on standard input or in a key file."""

import json
import os

import pytest

from testbed.world import DEFAULT_MACHINE, until

TOOL = "/usr/sbin/cryptsetup"
FLASH = json.loads(DEFAULT_MACHINE.read_text())["disks"]
# A data disk with one partition from 1 MiB, big enough for a LUKS volume.
DISK = {"name": "sdb", "transport": "ata", "model": "WDC WD40EFRX-68N32N0",
        "serial": "WD-WCC7K7654321", "size": "128M", "controller": "host1",
        "partition": {"start": "1M"}}
# Quotes, a variable, a backslash and command substitution: all reach the tool as typed.
PASSPHRASE = "it's a $HOME \\ `pass` ~~~???"


pytestmark = pytest.mark.usefixtures("host_cryptsetup")


@pytest.fixture
def bare(make_world):
    """A world with a data disk and no daemon: the tool on its own."""
    return make_world(daemon=False, machine={"disks": FLASH + [DISK]})


def tool(w, *args, key=None):
    """Runs the world's cryptsetup; the key, when given, on its standard input."""
    p = w.run([TOOL, *args], input=None if key is None else key + "\n")
    return p.returncode, p.stderr


def loop_cleared(number, timeout=5):
    return until(lambda: not os.path.exists(f"/sys/block/loop{number}/loop/backing_file"),
                 timeout, f"/dev/loop{number} to clear")


def mapping(w, name):
    return json.loads(w.path(f"/run/testbed/cryptsetup/{name}.json").read_text())


def test_format_open_write_close_reopen(bare):
    w = bare
    assert tool(w, "isLuks", "/dev/sdb1")[0] == 1
    assert tool(w, "luksFormat", "/dev/sdb1", key=PASSPHRASE)[0] == 0
    assert tool(w, "isLuks", "/dev/sdb1")[0] == 0
    assert tool(w, "luksOpen", "/dev/sdb1", "sdb1", "--allow-discards", key=PASSPHRASE)[0] == 0
    assert os.readlink(w.path("/dev/mapper/sdb1", follow=False)) == "../dm-0"
    first = mapping(w, "sdb1")

    w.run("printf 'through the mapping' | dd of=/dev/mapper/sdb1 bs=512 conv=notrunc,fsync "
          "status=none", check=True)
    # the data lands behind the LUKS header, where the real mapping would put it
    offset = first["offset"]
    dump = w.run([TOOL, "luksDump", "/dev/sdb1"], check=True).stdout
    assert f"offset: {offset} [bytes]" in dump
    on_disk = w.run(f"dd if=/dev/sdb1 bs=512 skip={offset // 512} count=1 status=none "
                    "| head -c 19", check=True).stdout
    assert on_disk == "through the mapping"

    assert tool(w, "luksClose", "sdb1") == (0, "")
    assert not w.path("/dev/mapper/sdb1", follow=False).is_symlink()
    assert not w.path("/dev/dm-0").exists()
    assert loop_cleared(first["loop"])
    assert w.run(f"kill -0 {first['holder']}").returncode != 0

    assert tool(w, "luksOpen", "/dev/sdb1", "sdb1", key=PASSPHRASE)[0] == 0
    assert w.run("head -c 19 /dev/mapper/sdb1", check=True).stdout == "through the mapping"
    # a mapping still open when the world ends leaves no loop device behind
    number = mapping(w, "sdb1")["loop"]
    w.stop()
    assert loop_cleared(number)


def test_exit_statuses_as_the_real_tool_gives_them(bare):
    w = bare
    assert tool(w, "luksOpen", "/dev/sdb1", "sdb1", key=PASSPHRASE)[0] == 1  # no LUKS volume
    assert tool(w, "luksFormat", "/dev/sdb1", key=PASSPHRASE)[0] == 0
    cases = [
        (("luksOpen", "/dev/sdb1", "sdb1"), "it's wrong", 2, "No key available"),
        (("luksOpen", "/dev/sdb1", "sdb1"), PASSPHRASE[:-1], 2, "No key available"),
        (("luksOpen", "/dev/sdb1", "sdb1"), PASSPHRASE, 0, ""),
        (("luksOpen", "/dev/sdb1", "sdb1"), PASSPHRASE, 5, "already exists"),
        (("open", "--type", "luks", "/dev/sdb1", "sdb1"), PASSPHRASE, 5, "already exists"),
        (("luksClose", "other"), None, 4, "is not active"),
        (("status", "sdb1"), None, 0, ""),
    ]
    for args, key, status, message in cases:
        rc, err = tool(w, *args, key=key)
        assert (rc, message in err) == (status, True), (args, key, err)

    w.run("mkdir -p /mnt/v && mkfs.ext4 -q /dev/mapper/sdb1 && mount /dev/mapper/sdb1 /mnt/v",
          check=True)
    rc, err = tool(w, "luksClose", "sdb1")
    assert (rc, "still in use" in err) == (5, True)
    w.run("umount /mnt/v", check=True)
    assert tool(w, "luksClose", "sdb1")[0] == 0
    assert tool(w, "luksClose", "sdb1")[0] == 4
    assert tool(w, "status", "sdb1")[0] == 4


def test_a_key_file_opens_the_volume(bare):
    w = bare
    w.path("/root/keyfile").write_bytes(b"\x00binary\nkey'")
    assert tool(w, "luksFormat", "/dev/sdb1", "/root/keyfile")[0] == 0
    assert tool(w, "luksOpen", "/dev/sdb1", "sdb1", key=PASSPHRASE)[0] == 2
    assert tool(w, "luksOpen", "/dev/sdb1", "sdb1", "--key-file=/root/keyfile")[0] == 0
    assert w.path("/dev/mapper/sdb1", follow=False).is_symlink()


def test_an_opened_btrfs_member_is_registered_as_udev_would(make_world):
    """The real tool returns after udev's rules ran for the new mapping: a raid1 on two
    mappings then mounts from one of them, with nothing else scanning the other."""
    # big enough for a btrfs behind each LUKS header
    first = dict(DISK, size="320M")
    second = dict(first, name="sdc", serial="WD-WCC7K7654322", controller="host2")
    w = make_world(daemon=False, machine={"disks": FLASH + [first, second]})
    members = ("sdb1", "sdc1")
    for p in members:
        assert tool(w, "luksFormat", f"/dev/{p}", key=PASSPHRASE)[0] == 0
        assert tool(w, "luksOpen", f"/dev/{p}", p, key=PASSPHRASE)[0] == 0
    w.run("mkfs.btrfs -q -f -d raid1 -m raid1 /dev/mapper/sdb1 /dev/mapper/sdc1", check=True)
    # the kernel forgets both, as after a restart of the machine
    w.run("btrfs device scan --forget /dev/mapper/sdb1 /dev/mapper/sdc1", check=True)
    for p in members:
        assert tool(w, "luksClose", p)[0] == 0
    for p in members:
        assert tool(w, "luksOpen", f"/dev/{p}", p, key=PASSPHRASE)[0] == 0
    w.run("mkdir -p /mnt/v", check=True)
    mounted = w.run("mount -t btrfs /dev/mapper/sdb1 /mnt/v")
    assert mounted.returncode == 0, mounted.stderr
    w.run("umount /mnt/v", check=True)
