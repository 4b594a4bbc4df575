"""What system tests share: waiting, the machines and disks they build worlds from, reading
the daemon's state files, posting forms to it, and an array of mdsim disks to start and stop.
A test module imports from here, never from another test module.

    until(predicate, timeout, what, interval=0.02)  waits; WaitTimeout (an AssertionError)
    STATE, state(w, name), state_sections(w, name)  the daemon's state files
    var(w), disks(w)                                var.ini and disks.ini of the world's daemon
    ini_sections(path), variables(lines)            parsing sectioned files, probe output
    post(w, fields="", path="/update", token=True, expect="HTTP/1.1 200 OK", timeout=10,
         **named)                                   a form; named: more fields, as keywords
    dumped_vars(w)                                  the daemon's variables, as dump=var writes
    DEFAULT, MIXED, BOOT_DISKS                      the test bed's machine descriptions
    disk(i, **changes), machine(*specs, **keys)     a blank data disk, the boot disk and more
    DATA_DISK, disk_id(w, name)                     an ATA disk sdb; a disk's id in the daemon
    nas(make_world, data, spares, ...)              parity and data disks in their array slots
    nas_machine(data, spares), assign_nas(w, data)  its machine; its disks filled and assigned
    ARRAY_PARTITION, UNION                          the array's partition 1; the union views
    start(w, fields, **named), stop(w), mounted(w)  the Main page's start and stop; the mounts
    array_world(extra_disks, prepare)               a module's world: parity and an xfs disk1
                                                    assigned, disks beside
    array_machine(extra_disks), assign_array(w)     its machine; its disks assigned, the daemon on
    settled_sizes(w, path)                          size, free, used in KiB as statvfs has them
"""

import copy
import json
import re
import urllib.parse

from testbed.fixtures import world_fixture
from testbed.world import (DEFAULT_MACHINE, MACHINES, STATE_DIR, WaitTimeout, World,  # noqa: F401
                           unavailable, until)

# The daemon's state directory: one key="value" (or sectioned) file per table.
STATE = STATE_DIR

# The machine descriptions as the test bed ships them, and the default machine's disks (the
# boot flash).
DEFAULT = json.loads(DEFAULT_MACHINE.read_text())
MIXED = json.loads((MACHINES / "mixed.json").read_text())
BOOT_DISKS = DEFAULT["disks"]

# A data disk with one partition from 1 MiB, big enough for a LUKS volume.
DATA_DISK = {"name": "sdb", "transport": "ata", "model": "WDC WD40EFRX-68N32N0",
             "serial": "WD-WCC7K7654321", "size": "128M", "controller": "host1",
             "partition": {"start": "1M"}}

# What the daemon imports of a blank 512 MiB disk: partition 1 from sector 64, exactly where
# and as large as the array device will be.
LAYOUT_KIB = ((512 << 20) // 512 - 64) // 2 // 4 * 4
ARRAY_PARTITION = {"start": "32K", "size": f"{LAYOUT_KIB}K"}
# The user-share views a normal start mounts over the disks.
UNION = {"/mnt/user": "fuse.tierfs", "/mnt/user0": "fuse.tierfs"}


def state(w, name):
    """A flat state file of the world's daemon (var.ini, nginx.ini) as {key: value}, or None
    while it is missing; "\\\\" read as one backslash, as PHP reads it."""
    keys = w.settings(f"{STATE}/{name}")
    return keys and {k: unescaped(v) for k, v in keys.items()}


def unescaped(text):
    """A state file's text between its quotes as PHP reads it: "\\\\" is one backslash."""
    return text.replace("\\\\", "\\")


def state_sections(w, name):
    """A sectioned state file of the world's daemon (disks.ini, devs.ini) as
    {section: {key: value}}, in order."""
    return ini_sections(w.path(f"{STATE}/{name}"))


def var(w):
    """var.ini of the world's daemon, or None while it is missing."""
    return state(w, "var.ini")


def disks(w):
    """disks.ini of the world's daemon: {slot name: {key: value}}."""
    return state_sections(w, "disks.ini")


def ini_sections(path):
    """A sectioned state file (disks.ini, devs.ini) as {section: {key: value}}, in order."""
    sections, current = {}, None
    for line in path.read_text().splitlines():
        if m := re.fullmatch(r'\["?(.*?)"?\]', line):
            current = sections.setdefault(unescaped(m.group(1)), {})
        elif "=" in line and current is not None:
            key, value = line.split("=", 1)
            current[key] = unescaped(value.strip('"'))
    return sections


def variables(lines):
    """name=value lines (the probe's output) as a dict."""
    return dict(line.split("=", 1) for line in lines if "=" in line)


def post(w, fields="", path="/update", token=True, expect="HTTP/1.1 200 OK", timeout=10,
         **named):
    """POSTs a form to the world's daemon; returns (status line, [(name, value)], body).

    fields: url-encoded text sent as it is, or a mapping or (name, value) pairs to encode.
    named: more fields, encoded after those (post(w, luksKey=k, cmdCryptsetup=c)).
    token: True appends the daemon's csrf_token as the last field; False sends the fields
        alone (a test of the token puts its own, or none).
    expect: the status line the daemon must answer; None accepts any (the test checks it).
    timeout: seconds the daemon has to answer and close.
    """
    if named:
        if isinstance(fields, str) and fields:
            fields = f"{fields}&{urllib.parse.urlencode(list(named.items()))}"
        else:
            fields = [*pairs(fields or ()), *named.items()]
    if not isinstance(fields, str):
        fields = pairs(fields)
        if token:
            fields.append(("csrf_token", w.csrf_token()))
        body = urllib.parse.urlencode(fields)
    elif token:
        body = f"{fields}&csrf_token={w.csrf_token()}" if fields else \
            f"csrf_token={w.csrf_token()}"
    else:
        body = fields
    response = w.http("POST", path, body=body, timeout=timeout)
    if expect is not None:
        assert response[0] == expect, f"{path} {body!r}: {response[0]}"
    return response


def pairs(fields):
    """A mapping or (name, value) pairs as a list of pairs."""
    return list(fields.items() if hasattr(fields, "items") else fields)


def dumped_vars(w):
    """The daemon's variables as a dump=var writes them to /root/dump_var."""
    post(w, dump="var")
    text = w.path("/root/dump_var").read_text()
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def disk(i, **changes):
    """Blank data disk number i (0: sdb, 1: sdc, ...): a 512 MiB USB disk on a host of its own,
    serial SER000i, no discard; changes replace any of its keys (copied: a test may change
    its disk's partition without changing the one it passed)."""
    return {"name": "sd" + "bcdefghijk"[i], "transport": "usb", "vendor": "Generic",
            "model": "Disk", "serial": f"SER{i:04d}", "size": "512M", "sector_size": 512,
            "rotational": 1, "discard": 0, "removable": 0, "controller": f"host{4 + i}",
            **copy.deepcopy(changes)}


def machine(*specs, **keys):
    """The default machine's boot flash and disks, and any other machine description keys."""
    return {"disks": BOOT_DISKS + list(specs), **keys}


def disk_id(w, name):
    """The id the daemon shows for the world's disk (its by-id name without the transport)."""
    return w.disks[name].by_id.split("-", 1)[1]


# What a data disk holds before the daemon first sees it.
PREPARE = {
    "xfs": "mkfs.xfs -q -f /dev/{p}",
    "vfat": "mkfs.vfat /dev/{p} >/dev/null",
    # an xfs whose allocation group headers are gone: blkid still sees xfs, mount fails
    "corrupt": "mkfs.xfs -q -f /dev/{p} && dd if=/dev/zero of=/dev/{p} bs=512 seek=1 count=3"
               " conv=notrunc,fsync status=none",
    "reiserfs": "mkreiserfs -q -f /dev/{p}",
    "none": None,
}


# Three data disks holding xfs and configured so.
XFS3 = (("xfs", "xfs"),) * 3


def nas_machine(data=XFS3, spares=1, **keys):
    """A parity disk (sdb), data disks disk1.. as (configured type, content) pairs, and
    spare disks nobody assigned."""
    specs = [disk(0)]
    specs += [disk(1 + i, **({"partition": ARRAY_PARTITION} if content != "none" else {}))
              for i, (_, content) in enumerate(data)]
    specs += [disk(1 + len(data) + i) for i in range(spares)]
    return machine(*specs, **keys)


def assign_nas(w, data=XFS3, settings=""):
    """Fills the data disks of nas_machine(data) as data says, before the daemon first sees
    them, and puts each disk in its slot in disk.cfg."""
    cfg = f'SYS_ARRAY_SLOTS="{len(data) + 2}"\r\ndiskIdSlot.0="{disk_id(w, "sdb")}"\r\n'
    for slot, (configured, content) in enumerate(data, 1):
        name = disk(slot)["name"]
        if PREPARE[content]:
            w.run(PREPARE[content].format(p=name + "1"), check=True)
        cfg += f'diskIdSlot.{slot}="{disk_id(w, name)}"\r\ndiskFsType.{slot}="{configured}"\r\n'
    w.path("/boot/config/disk.cfg").write_text(cfg + settings)


def nas(make_world, data=XFS3, spares=1, settings="", cmdline=None, daemon=True):
    """nas_machine's world with its disks in their slots (assign_nas), the daemon running
    unless daemon=False."""
    kw = {"cmdline": cmdline} if cmdline else {}
    w = make_world(daemon=False, machine=nas_machine(data, spares), **kw)
    assign_nas(w, data, settings)
    if daemon:
        w.start_daemon()
    return w


def start(w, fields=(), timeout=120, **named):
    """Posts cmdStart as the Main page does, with the state the page shows and the fields
    given (a mapping or pairs, then keywords: start(w, md_invalidslot="yes")); returns when
    the start thread has answered (closed the request)."""
    assert not isinstance(fields, str), "start() takes its fields as a mapping, pairs or keywords"
    post(w, {"startState": var(w)["mdState"], **dict(pairs(fields)), **named,
             "cmdStart": "Start"}, path="/update.htm", timeout=timeout)


def stop(w, timeout=120):
    """Posts cmdStop; returns the status line once the stop has answered."""
    return post(w, cmdStop="Stop", expect=None, timeout=timeout)[0]


def mounted(w):
    """Mount point -> file system type, for what is mounted under /mnt."""
    lines = w.run("cat /proc/mounts", check=True).stdout.splitlines()
    return {f[1]: f[2] for f in (line.split() for line in lines) if f[1].startswith("/mnt/")}


def settled_sizes(w, path):
    """size, free, used in KiB as statvfs gives them with f_bsize. Sync what was written
    before the refresh these are compared with: until it reaches the disk a file's blocks
    are a reservation that the file system settles later, a few blocks apart."""
    bsize, blocks, bfree, bavail = map(int, w.run(["stat", "-f", "-c", "%s %b %f %a", path],
                                                  check=True).stdout.split())
    return (str(blocks * bsize >> 10), str(bavail * bsize >> 10),
            str((blocks - bfree) * bsize >> 10))


def assign_array(w, timeout=60):
    """Formats disk1 (sdc) with xfs, assigns parity sdb and disk1 in disk.cfg, and starts the
    daemon of a world started without it, so the array starts."""
    w.run("mkfs.xfs -q -f /dev/sdc1", check=True)
    w.path("/boot/config/disk.cfg").write_text(
        f'SYS_ARRAY_SLOTS="3"\r\ndiskIdSlot.0="{disk_id(w, "sdb")}"\r\n'
        f'diskIdSlot.1="{disk_id(w, "sdc")}"\r\ndiskFsType.1="xfs"\r\n')
    w.start_daemon(timeout=timeout)


def array_machine(extra_disks):
    """Parity sdb and disk1 sdc (partitioned as the array wants), extra_disks beside them."""
    return {"disks": BOOT_DISKS + [disk(0), disk(1, partition=ARRAY_PARTITION)]
            + list(extra_disks)}


def array_world(extra_disks, prepare=None, timeout=60, **world_kw):
    """The module's shared world (world_fixture) whose daemon has parity sdb and disk1 sdc
    (xfs) assigned, so the array starts, and extra_disks beside them for pools; prepare(w)
    then does what the module needs besides."""
    def assigned(w):
        assign_array(w, timeout)
        if prepare:
            prepare(w)

    return world_fixture(array_machine(extra_disks), daemon=False, prepare=assigned, **world_kw)
