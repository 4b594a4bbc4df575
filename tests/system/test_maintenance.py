"""Array maintenance as a user runs it: parity checks in mdsim (progress, pause, resume,
cancel, a flipped byte counted and mended), the parity-swap copy onto a larger parity disk
and the rebuild after it, wiping a new disk, and the slot, disk and new-configuration
commands."""

import contextlib
import errno
import os
import pathlib
import signal
import time

import pytest

from helpers import (ARRAY_PARTITION, DEFAULT, disk, disk_id, disks, machine, nas, post, start,
                     stop, until, var)

pytestmark = pytest.mark.array

MIB = 1 << 20
BLKIO = pathlib.Path("/sys/fs/cgroup/blkio")


UNIFIED = pathlib.Path("/sys/fs/cgroup")


@contextlib.contextmanager
def slow_reads(w, dev, bytes_per_second):
    """The world's daemon reads /dev/<dev> at most this fast while the block runs (a blkio
    cgroup of the host, or the io controller of a cgroup v2 host); skips the test where there
    is neither to use."""
    if (BLKIO / "blkio.throttle.read_bps_device").exists():
        root, limit_file, limit = BLKIO, "blkio.throttle.read_bps_device", "{} {}"
    elif "io" in ((UNIFIED / "cgroup.controllers").read_text().split()
                  if (UNIFIED / "cgroup.controllers").exists() else []):
        root, limit_file, limit = UNIFIED, "io.max", "{} rbps={}"
    else:
        pytest.skip("no block I/O throttling on this host")
    major, minor = (int(x, 16) for x in
                    w.run(["stat", "-L", "-c", "%t %T", f"/dev/{dev}"], check=True)
                    .stdout.split())
    group = root / f"orvan-test-{os.getpid()}-{w.id}"
    try:
        if root is UNIFIED:
            (root / "cgroup.subtree_control").write_text("+io")
        group.mkdir()
    except OSError as e:
        pytest.skip(f"no block I/O throttling here: {e}")
    try:
        (group / limit_file).write_text(limit.format(f"{major}:{minor}", bytes_per_second))
        for pid in w.daemon_pids():
            (group / "cgroup.procs").write_text(str(pid))
        yield
    finally:
        release_group(root, group)


def release_group(root, group, seconds=20):
    """Moves every task back to the root group and removes the group. The daemon may fork
    a child into it while we move, and a task that is exiting keeps the group busy for a
    moment, so this repeats until the group is empty and gone."""
    deadline = time.monotonic() + seconds
    while True:
        for name in ("cgroup.procs", "tasks"):
            members = group / name
            if not members.exists():
                continue
            for pid in members.read_text().split():
                try:
                    (root / name).write_text(pid)
                except OSError:
                    pass  # gone already, or a zombie only its exit will take away
        try:
            group.rmdir()
            return
        except OSError as e:
            if e.errno != errno.EBUSY or time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def checks_done(w, what):
    return [t for t in w.log_texts(ident="mdsim") if t.startswith(f"md: sync done: {what}")]


def start_synced_array(w):
    """Parity on sdb and xfs data disks on sdc and sdd, started once its first parity sync
    is done; sde stays unassigned. The disks' ids by name."""
    ids = {n: disk_id(w, n) for n in ("sdb", "sdc", "sdd", "sde")}
    w.path("/boot/config/disk.cfg").write_text(
        f'SYS_ARRAY_SLOTS="4"\r\ndiskIdSlot.0="{ids["sdb"]}"\r\n'
        f'diskIdSlot.1="{ids["sdc"]}"\r\ndiskFsType.1="xfs"\r\n'
        f'diskIdSlot.2="{ids["sdd"]}"\r\ndiskFsType.2="xfs"\r\n')
    w.start_daemon()
    start(w)
    until(lambda: checks_done(w, "recon P, exit 0"), 120, "the first parity sync")
    return ids


def test_parity_checks_show_progress_count_a_flipped_byte_and_mend_it(make_world):
    w = nas(make_world, data=(("xfs", "none"),), spares=0)
    start(w)
    until(lambda: checks_done(w, "recon P, exit 0"), 120, "the first parity sync")

    # a check at a speed the test sets shows its progress in var.ini
    w.run("printf 'set md_sync_speed 20000' > /proc/mdcmd", check=True)
    post(w, {"optionCorrect": "CORRECT", "cmdCheck": "Check"})
    w.wait_log("mdcmd: check correct")
    # the post returns once the driver runs the check, maybe before its first chunk is done
    v = until(lambda: (lambda v: v if int(v["mdResyncPos"]) > 0 else None)(var(w)), 10,
              "the check's first progress in var.ini")
    assert 0 < int(v["mdResyncPos"]) < int(v["mdResyncSize"])
    assert "optionCorrect" not in v
    post(w, {"cmdCheckPause": "Pause"})
    w.wait_log("md: sync paused")
    paused_at = int(var(w)["mdResyncPos"])
    post(w, {"debug": ""})
    assert int(var(w)["mdResyncPos"]) == paused_at
    post(w, {"cmdCheckResume": "Resume"})
    w.wait_log("mdcmd: check resume")
    post(w, {"cmdCheckCancel": "Cancel"})
    until(lambda: checks_done(w, "check P, exit -4"), 60, "the cancelled check")
    assert var(w)["mdResyncPos"] == "0"

    # a byte of disk1 changes behind the array's back (partition 1 starts at 32 KiB)
    w.run("printf 'set md_sync_speed 0' > /proc/mdcmd", check=True)
    w.run(f"printf Z | dd of=/dev/sdc bs=1 seek={32 * 1024 + 5 * MIB} conv=notrunc,fsync "
          "status=none", check=True)
    before = len(checks_done(w, "check P"))
    post(w, {"cmdCheckNoCorrect": "Check"})
    until(lambda: len(checks_done(w, "check P")) > before, 60, "the read-only check")
    assert not checks_done(w, "check P, exit 0, 0 errors")
    post(w, {"debug": ""})
    counted = int(var(w)["sbSyncErrs"])
    assert counted >= 1
    # a read-only check mends nothing: the next one counts the same
    post(w, {"cmdCheckNoCorrect": "Check"})
    until(lambda: len(checks_done(w, "check P")) > before + 1, 60, "a second read-only check")
    post(w, {"debug": ""})
    assert int(var(w)["sbSyncErrs"]) == counted
    post(w, {"cmdCheckCorrect": "Check"})
    until(lambda: len(checks_done(w, "check P")) > before + 2, 60, "the correcting check")
    post(w, {"cmdCheckNoCorrect": "Check"})
    until(lambda: checks_done(w, "check P, exit 0, 0 errors"), 60, "a clean check")
    post(w, {"debug": ""})
    assert var(w)["sbSyncErrs"] == "0"


def erased_signature(sectors):
    """The first sector of a disk a clearing tool has erased: one empty partition entry
    from sector 64 and the boot signature."""
    sector = bytearray(512)
    sector[446 + 8:446 + 12] = (64).to_bytes(4, "little")
    sector[446 + 12:446 + 16] = (sectors - 64).to_bytes(4, "little")
    sector[510:512] = b"\x55\xaa"
    return bytes(sector)


@pytest.mark.parametrize("erased", [False, True], ids=["used", "erased"])
def test_a_parity_swap_copies_then_rebuilds_the_failed_disk(make_world, erased):
    size = 320 * MIB
    specs = [disk(0), disk(1, partition=ARRAY_PARTITION), disk(2, partition=ARRAY_PARTITION),
             disk(3)]
    for s in specs[:3]:
        s["size"] = size
    specs[1]["partition"]["size"] = specs[2]["partition"]["size"] = \
        f"{(size // 512 - 64) // 2 // 4 * 4}K"
    specs[3]["size"] = 400 * MIB
    w = make_world(daemon=False, machine=machine(*specs))
    w.run("mkfs.xfs -q -f /dev/sdc1 && mkfs.xfs -q -f /dev/sdd1", check=True)
    if erased:
        # known to read as zeros: the bytes past the copy's end stay as they are (here, so
        # that the test sees them, not zeros)
        w.path("/tmp/sig").write_bytes(erased_signature(400 * MIB // 512))
        w.run("dd if=/tmp/sig of=/dev/sde conv=notrunc,fsync status=none && "
              "head -c 1M /dev/urandom | dd of=/dev/sde bs=1M seek=399 conv=notrunc,fsync "
              "status=none", check=True)
    else:
        # the new parity disk still holds someone's bytes where the copy ends
        w.run("head -c 400M /dev/urandom > /dev/sde", check=True)
    ids = start_synced_array(w)
    data = w.run("head -c 3000000 /dev/urandom | tee /mnt/disk1/photo.raw | md5sum",
                 check=True).stdout
    assert stop(w) == "HTTP/1.1 200 OK"

    # disk1 fails: the array runs without it once, which disables its slot
    post(w, {"slotId.1": "", "changeDevice": "Apply"})
    start(w)
    assert w.run("md5sum < /mnt/disk1/photo.raw", check=True).stdout == data
    assert stop(w) == "HTTP/1.1 200 OK"
    assert "_DSBL" in disks(w)["disk1"]["status"]

    # the old parity disk replaces disk1, the larger new one takes the parity slot
    post(w, {"slotId.0": ids["sde"], "slotId.1": ids["sdb"], "changeDevice": "Apply"})
    assert var(w)["mdState"] == "SWAP_DSBL"
    assert "mdSwapP=1" in w.run("cat /proc/mdstat", check=True).stdout.split()
    start(w)
    w.wait_log("swap_dsbl copy not complete")
    assert var(w)["fsState"] == "Stopped"

    post(w, {"cmdCopy": "Copy"})
    seen = []
    until(lambda: seen.append(int(var(w)["fsCopyPrcnt"])) or
          (post(w, {"debug": ""}) and seen[-1] == 100), 120, "the copy to complete")
    assert seen == sorted(seen) and 1 <= seen[0]
    w.wait_log("copy: disk1 to disk0 completed")
    assert [t for t in w.log_texts() if "copy: disk1 to disk0 running" in t]

    d = disks(w)
    src_kib, dst_kib = int(d["disk1"]["size"]), int(d["parity"]["size"])
    assert dst_kib > src_kib
    w.run("blockdev --flushbufs /dev/sdb1 /dev/sde1", check=True)
    same = w.run(f"cmp -n {src_kib * 1024} /dev/sdb1 /dev/sde1", check=False)
    assert same.returncode == 0, same.stdout + same.stderr
    tail = w.run(f"dd if=/dev/sde1 bs=1024 skip={src_kib} count={dst_kib - src_kib} "
                 "status=none | tr -d '\\0' | wc -c", check=True).stdout.strip()
    if erased:
        assert tail != "0", "an erased disk needs no zero fill"
    else:
        assert tail == "0", "the new parity holds old bytes past the copy"

    # the start rebuilds disk1 from the new parity; its files read back
    start(w)
    assert var(w)["fsState"] == "Started"
    until(lambda: checks_done(w, "recon D1, exit 0"), 120, "the rebuild of disk1")
    assert stop(w) == "HTTP/1.1 200 OK"
    start(w)
    assert disks(w)["disk1"]["status"] == "DISK_OK"
    assert w.run("md5sum < /mnt/disk1/photo.raw", check=True).stdout == data


def blkid(w, dev):
    return w.run(f"blkid -p /dev/{dev}", check=False).stdout


def test_wipe_refusals_a_wiped_new_disk_and_the_settings_commands(make_world):
    w = nas(make_world, data=(("xfs", "xfs"), ("xfs", "xfs")), spares=0)
    assert var(w)["mdState"] == "NEW_ARRAY"
    assert disks(w)["disk2"]["status"] == "DISK_NEW"
    post(w, {"cmdWipefs": "disk2"})
    assert blkid(w, "sdd1") == "" and blkid(w, "sdd") == ""
    post(w, {"cmdWipefs": "nope"}, expect=None)
    w.wait_log("cmdWipefs: unknown identifier: nope")
    post(w, {"cmdWipefs": "flash"}, expect=None)
    w.wait_log(lambda _, text: text.startswith("cmdWipefs:") and text.endswith(": flash"))
    assert 'TYPE="vfat"' in blkid(w, "sda1")  # the boot flash

    start(w, md_invalidslot="yes")
    post(w, {"cmdWipefs": "disk1"}, expect=None)
    w.wait_log("cmdWipefs: failed: array started in normal mode")
    assert stop(w) == "HTTP/1.1 200 OK"
    assert disks(w)["disk1"]["status"] == "DISK_OK"
    post(w, {"cmdWipefs": "disk1"}, expect=None)
    w.wait_log("cmdWipefs: invalid target: disk1")
    assert 'TYPE="xfs"' in blkid(w, "sdc1")

    # disk settings are saved and the tuning reaches the driver and the queues
    post(w, {"md_num_stripes": "2048", "queueDepth": "1", "changeDisk": "Apply"})
    assert 'md_num_stripes="2048"' in w.path("/boot/config/disk.cfg").read_text()
    w.wait_log("mdcmd: set md_num_stripes 2048")
    w.wait_log("/usr/local/sbin/tune_queue 'sdc' 1")

    # a new configuration that keeps the disks in their slots
    ids = {n: disk_id(w, n) for n in ("sdb", "sdc", "sdd")}
    post(w, {"preserveArray": "yes", "cmdInit": "Apply"})
    assert w.path("/boot/config/super.old").exists()
    assert not w.path("/boot/config/super.dat").exists()
    cfg = w.path("/boot/config/disk.cfg").read_text()
    for slot, name in ((0, "sdb"), (1, "sdc"), (2, "sdd")):
        assert f'diskIdSlot.{slot}="{ids[name]}"' in cfg
    assert 'diskFsType.1="auto"' in cfg
    v = var(w)
    assert (v["mdState"], "preserveArray" in v) == ("NEW_ARRAY", False)

    # no array slots at all: the slot count change starts over
    w.path("/boot/config/super.dat").write_text("")
    post(w, {"SYS_ARRAY_SLOTS": "0", "changeSlots": "Apply"})
    assert not w.path("/boot/config/super.dat").exists()
    assert 'SYS_ARRAY_SLOTS="0"' in w.path("/boot/config/ident.cfg").read_text()
    assert "diskIdSlot.1=" not in w.path("/boot/config/disk.cfg").read_text()

    # a new configuration from nothing
    post(w, {"SYS_ARRAY_SLOTS": "4", "changeSlots": "Apply"})
    post(w, {"cmdInit": "Apply"})
    assert 'SYS_ARRAY_SLOTS="0"' in w.path("/boot/config/ident.cfg").read_text()
    assert "diskIdSlot.1=" not in w.path("/boot/config/disk.cfg").read_text()


def swap_dsbl_world(make_world):
    """Two 320 MiB xfs data disks (sdc, sdd) under a parity disk (sdb); disk1 failed, and
    the old parity disk has replaced it while a new one (sde) took the parity slot: the array
    waits in SWAP_DSBL for its copy onto the larger disk."""
    size = 320 * MIB
    specs = [disk(0), disk(1, partition=ARRAY_PARTITION), disk(2, partition=ARRAY_PARTITION),
             disk(3)]
    for s in specs[:3]:
        s["size"] = size
    for s in specs[1:3]:
        s["partition"]["size"] = f"{(size // 512 - 64) // 2 // 4 * 4}K"
    specs[3]["size"] = 400 * MIB
    w = make_world(daemon=False, machine={"disks": DEFAULT["disks"] + specs})
    w.run("mkfs.xfs -q -f /dev/sdc1 && mkfs.xfs -q -f /dev/sdd1", check=True)
    ids = start_synced_array(w)
    assert stop(w) == "HTTP/1.1 200 OK"
    post(w, {"slotId.1": "", "changeDevice": "Apply"})
    start(w)
    assert stop(w) == "HTTP/1.1 200 OK"
    post(w, {"slotId.0": ids["sde"], "slotId.1": ids["sdb"], "changeDevice": "Apply"})
    assert var(w)["mdState"] == "SWAP_DSBL"
    return w


def test_a_running_copy_is_never_wiped_and_a_cancelled_one_leaves_the_start_refused(
        make_world):
    w = swap_dsbl_world(make_world)
    with slow_reads(w, "sdb1", 16 * MIB):
        post(w, {"cmdCopy": "Copy"})
        assert var(w)["fsState"] == "Copying"
        # the copy's destination shows as a new disk until the copy ends
        post(w, {"cmdWipefs": "parity"}, expect="HTTP/1.1 500 Internal Server Error")
        w.wait_log("cmdWipefs: Copying")

        def percent():
            post(w, {"debug": ""})  # a refresh
            return int(var(w)["fsCopyPrcnt"])

        # Copy answers as soon as its threads run, so the cancel waits until the copy is well
        # past the first MiB that is compared below (5% of the 160 MiB partition).
        until(lambda: percent() >= 5, 60, "the copy to pass its first MiBs")
        post(w, {"cmdNoCopy": "Cancel"})
    w.wait_log("copy: disk1 to disk0 cancelled")
    assert 0 < int(var(w)["fsCopyPrcnt"]) < 100
    # what was copied is on the new disk: the first MiB of the source, as the media hold it
    # (the driver writes beneath the partitions' page cache)
    for dev in ("sdb1", "sde1"):
        w.run(f"dd if=/dev/{dev} of=/tmp/{dev}.head bs={MIB} count=1 iflag=direct", check=True)
    same = w.run("cmp /tmp/sdb1.head /tmp/sde1.head", check=False)
    assert same.returncode == 0, same.stdout + same.stderr
    since = len(w.log_texts())
    start(w)
    w.wait_log("swap_dsbl copy not complete", since=since)
    assert var(w)["fsState"] == "Stopped"


def test_a_copy_cut_short_by_the_daemons_end_says_so_and_starts_over_whole(make_world):
    w = swap_dsbl_world(make_world)

    def percent():
        post(w, {"debug": ""})  # a refresh
        return int(var(w)["fsCopyPrcnt"])

    with slow_reads(w, "sdb1", 16 * MIB):
        post(w, {"cmdCopy": "Copy"})
        until(lambda: percent() > 0, 60, "the copy to move")
        for pid in w.daemon_pids():  # a crash, an out-of-memory kill
            os.kill(pid, signal.SIGKILL)
        until(lambda: not w.daemon_pids(), 10, "the killed daemon to go")
    cut = int(var(w)["fsCopyPrcnt"])
    assert 0 < cut < 100
    since = len(w.log_texts())
    w.start_daemon(timeout=60)
    said = f"Parity-swap copy interrupted at {cut}%: it ended with the daemon; Copy starts it over"
    w.wait_log(said, since=since)
    v = var(w)
    assert (v["mdState"], v["fsState"], v["fsProgress"]) == ("SWAP_DSBL", "Stopped", said)

    # Copy starts it over and completes it: the new parity disk holds the source's bytes
    post(w, {"cmdCopy": "Copy"})
    until(lambda: percent() == 100, 120, "the copy to complete")
    w.wait_log("copy: disk1 to disk0 completed", since=since)
    src_kib = int(disks(w)["disk1"]["size"])
    w.run("blockdev --flushbufs /dev/sdb1 /dev/sde1", check=True)
    same = w.run(f"cmp -n {src_kib * 1024} /dev/sdb1 /dev/sde1", check=False)
    assert same.returncode == 0, same.stdout + same.stderr
