"""The daemon killed (kill -9, as a crash, an out-of-memory kill or a package upgrade would
end it) while the array runs, and started again: it takes the running array over. One NAS
serves every case: parity and an xfs disk1, a btrfs raid1 pool "cache", a ZFS pool "tank"
and a user share "media", each holding files whose checksums are read back after every
restart. The md driver (mdsim), the mounts, tierfs and samba outlive the daemon, as the
kernel's and the services' would.

A start or a stop is killed at a milestone the way test_faults holds a save: the event hook
the daemon runs at each step (its lock released meanwhile) is made to wait at that step's
event, and the daemon is killed while it waits."""

import os
import signal
import subprocess
import threading
import time

import pytest

from helpers import array_world, disk, disk_id, disks, post, state, state_sections, until, var
from testbed.platters import platter, platter_stand_ins, standby_hits

pytestmark = [pytest.mark.asan, pytest.mark.array]

INFO = 6
HOOK = "/usr/local/sbin/orvan_event"
HOLD = "/run/hold-event"
HELD = "/run/held-event"
# The hook records its call as the stand-in did, and waits when its event is the one named
# in HOLD (its pid in HELD, so the test ends the wait).
HOLDING_HOOK = f"""#!/bin/bash
/.world/bin/stand-in orvan_event "$@"
if [ -f {HOLD} ] && [ "$1" = "$(cat {HOLD})" ]; then
  echo $$ > {HELD}.new && mv {HELD}.new {HELD}
  exec sleep 600
fi
"""
VOLUMES = {"/mnt/disk1": "xfs", "/mnt/cache": "btrfs", "/mnt/tank": "tank",
           "/mnt/user": "fuse.tierfs", "/mnt/user0": "fuse.tierfs"}
FILES = ["/mnt/disk1/on-disk1.bin", "/mnt/cache/on-cache.bin", "/mnt/tank/on-tank.bin",
         "/mnt/user/media/in-share.bin"]
# What may change between two looks at the same machine: counters, times, sizes that the
# file systems settle, and the progress text.
MOVING = ("Reads", "Writes", "NumErrors", "Temp", "sbUpdated", "sbEvents", "mdResync",
          "fsFree", "fsUsed", "fsProgress")


def volumes_mounted(w):
    """The mount points of the NAS's volumes and views -> file system type as mounted (a
    ZFS dataset by its pool, as zfs-fuse shows it, or "zfs")."""
    found = {}
    for line in w.run("cat /proc/mounts", check=True).stdout.splitlines():
        source, point, fstype = line.split()[:3]
        if point in VOLUMES:
            found[point] = "tank" if source == "tank" else fstype
    return found


def checksums(w):
    return w.run(["sha256sum", *FILES], check=True).stdout


def stable(sections):
    """A state file's keys without those that move by themselves."""
    if isinstance(next(iter(sections.values()), None), dict):
        return {s: stable(keys) for s, keys in sections.items()}
    return {k: v for k, v in sections.items() if not any(m in k for m in MOVING)}


def snapshot(w):
    return {"var.ini": stable(state(w, "var.ini")), "disks.ini": stable(disks(w)),
            "shares.ini": stable(state_sections(w, "shares.ini"))}


def differences(before, after):
    """What changed: key -> (before, after), per section for a sectioned file."""
    if isinstance(next(iter(before.values()), None), dict):
        return {s: d for s in before.keys() | after.keys()
                if (d := differences(before.get(s, {}), after.get(s, {})))}
    return {k: (before.get(k), after.get(k)) for k in before.keys() | after.keys()
            if before.get(k) != after.get(k)}


def kill_daemon(w):
    for pid in w.daemon_pids():
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    until(lambda: not w.daemon_pids(), 10, "the killed daemon to go")


def restart(w):
    mark = len(w.log_texts(INFO, ident="orvand"))
    w.start_daemon(timeout=120)
    return w.log_texts(INFO, ident="orvand")[mark:]


def calls(w, tool, since):
    return [c["argv"][1:] for c in w.journal()[since:] if c["tool"] == tool]


def start(w, timeout=300):
    post(w, {"startState": var(w)["mdState"], "cmdStart": "Start"}, path="/update.htm",
         timeout=timeout)


def stop(w, timeout=300):
    post(w, cmdStop="Stop", timeout=timeout)


def started_fully(w):
    """The array as a normal start leaves it: started, every volume and view mounted."""
    v = var(w)
    assert (v["mdState"], v["fsState"]) == ("STARTED", "Started"), (v["mdState"], v["fsState"])
    assert volumes_mounted(w) == VOLUMES
    d = disks(w)
    assert [d[n]["fsStatus"] for n in ("disk1", "cache", "tank")] == ["Mounted"] * 3


def stopped_fully(w):
    v = var(w)
    assert (v["mdState"], v["fsState"]) == ("STOPPED", "Stopped"), (v["mdState"], v["fsState"])
    assert volumes_mounted(w) == {}
    assert not w.path("/boot/config/forcesync").exists()


def make_pool(w, name, devices, **keys):
    post(w, poolName=name, poolSlots=str(len(devices)), changeSlots="Apply")
    slot = int(disks(w)[name]["idx"])
    post(w, {**{f"slotId.{slot + i}": disk_id(w, d) for i, d in enumerate(devices)},
             "changeDevice": "Apply"})
    post(w, {**{f"{k}.{slot}": v for k, v in keys.items()}, "changeDisk": "Apply"})


def format_unmountable(w):
    post(w, {"unmountable_mask": var(w)["fsUnmountableMask"], "cmdFormat": "Format"})
    until(lambda: var(w)["fsState"] == "Started", 300, "the format to end")


def pools_share_and_files(w):
    """The array started with its btrfs and zfs pools and a share, files on each."""
    make_pool(w, "cache", ["sdd", "sde"], diskFsType="btrfs", diskFsProfile="raid1")
    make_pool(w, "tank", ["sdf"], diskFsType="zfs")
    post(w, {"shareSMBEnabled": "yes", "changeShare": "Apply"})
    post(w, {"startState": var(w)["mdState"], "md_invalidslot": "yes", "cmdStart": "Start"},
         path="/update.htm", timeout=300)
    format_unmountable(w)
    post(w, {"shareName": "media", "shareExport": "e", "shareSecurity": "public",
             "shareInclude": "disk1", "cmdEditShare": "Add Share"}, path="/update.htm")
    for path in FILES:
        w.run(f"head -c 2000000 /dev/urandom > {path}", check=True)
    w.run("sync", check=True)
    started_fully(w)
    w.path(HOOK).write_text(HOLDING_HOOK)
    w.sums = checksums(w)


# parity sdb, disk1 sdc; sdd and sde the btrfs pool, sdf the zfs pool, sdg and sdh spare,
# sdi a disk nobody assigns; disks that spin down and tell whether they sleep
w = array_world([disk(i) for i in range(2, 8)], stand_ins=platter_stand_ins(), timeout=120,
                prepare=pools_share_and_files)


def test_a_second_daemon_exits_with_its_message_and_changes_nothing(w):
    token = w.csrf_token()
    (first,) = w.daemon_pids()
    since = len(w.journal())
    r = w.run("/usr/local/sbin/orvand")
    assert r.returncode == 1
    assert r.stderr == f"orvand: already running (pid {w.daemon_world_pid()})\n"
    assert f"already running (pid {w.daemon_world_pid()})" in w.log_texts(INFO, ident="orvand")
    assert w.csrf_token() == token
    assert w.daemon_pids() == [first]
    # the first daemon's own refreshes go on meanwhile: only the refused one's calls count
    refused = [c for c in w.journal()[since:] if c.get("orvand_pid") != w.daemon_world_pid()]
    assert refused == [], "the refused daemon ran a tool"
    # the first one serves on, with its token
    post(w, cmdStatus="Apply")


def test_a_killed_daemon_takes_the_started_array_over_and_its_stop_is_clean(w):
    # the parity disk sleeps: the new daemon must neither wake it nor show it spinning
    post(w, cmdSpindown="parity")
    until(lambda: platter(w, "sdb")["state"] == "standby", 30, "the parity disk to sleep")
    until(lambda: disks(w)["parity"]["spundown"] == "1", 30, "the page to show it asleep")
    before = snapshot(w)
    since = len(w.journal())
    kill_daemon(w)
    log = restart(w)
    assert "md driver runs a started array: taking it over" in log
    assert calls(w, "rmmod", since) == [] and calls(w, "modprobe", since) == [["zfs"]]
    assert not [c for c in calls(w, "rc.samba", since) if c != ["status"]], \
        "samba was restarted or reloaded although its configuration is the same"
    after = snapshot(w)
    if platter(w, "sdb")["state"] != "standby":
        # Real I/O woke it: xfs writes its log every 30 s for a while after the last change,
        # and the array carries each write to parity. The new daemon must then show it
        # spinning (checked below with the other truths about the disk), not as it was.
        for snap in (before, after):
            for key in ("color", "spundown"):
                snap["disks.ini"]["parity"].pop(key)
    for name in before:
        assert after[name] == before[name], (name, differences(before[name], after[name]))
    assert volumes_mounted(w) == VOLUMES
    assert checksums(w) == w.sums
    assert w.path("/boot/config/forcesync").exists()
    time.sleep(3)  # the poller's refreshes, once a second, and a status request
    post(w, cmdStatus="Apply")
    # the page tells the truth about the disk, and nothing reached it while it slept
    asleep = platter(w, "sdb")["state"] == "standby"
    assert disks(w)["parity"]["spundown"] == ("1" if asleep else "0")
    assert not any(standby_hits(w).get("sdb", {}).values()), standby_hits(w)

    # a normal stop: everything unmounted, the driver stopped, no forcesync left
    stop(w)
    stopped_fully(w)
    assert w.run("/usr/sbin/zpool list -H -o name").stdout.strip() == ""
    # and a start afterwards works, with every file whole
    start(w)
    started_fully(w)
    assert checksums(w) == w.sums


SLOW_READER = """
import sys, time
with open("/tmp/big.fifo", "rb") as src, open("/tmp/big.bin", "wb") as out:
    while block := src.read(65536):
        out.write(block)
        out.flush()
        time.sleep(0.01)
"""
BIG = 60_000_000


def test_an_smb_download_across_the_restart_arrives_whole(w):
    w.run(f"head -c {BIG} /dev/urandom > /mnt/user/media/big.bin", check=True)
    want = w.run("sha256sum < /mnt/user/media/big.bin", check=True).stdout
    smbd = set(w.pids("smbd"))
    assert smbd, "samba does not run"
    w.path("/tmp/slow_reader.py").write_text(SLOW_READER)
    # smbclient writes into a pipe that a slow reader empties at about 6 MB/s: the download
    # takes ten seconds, and the kill and the restart land in the middle of it
    cmd = ("rm -f /tmp/big.fifo /tmp/big.bin /tmp/smbclient.rc; mkfifo /tmp/big.fifo; "
           "python3 /tmp/slow_reader.py & "
           "smbclient //127.0.0.1/media -N -c 'get big.bin /tmp/big.fifo' "
           ">/tmp/smbclient.out 2>&1; echo $? > /tmp/smbclient.rc; wait")
    downloader = subprocess.Popen(w.enter_argv(cmd), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        until(lambda: w.path("/tmp/big.bin").exists() and
              w.path("/tmp/big.bin").stat().st_size > 1_000_000, 60, "the download to begin")
        kill_daemon(w)
        restart(w)
        assert not w.path("/tmp/smbclient.rc").exists(), \
            "the download ended before the restart was over: the test shows nothing"
        downloader.wait(timeout=300)
    finally:
        if downloader.poll() is None:
            os.killpg(downloader.pid, signal.SIGKILL)
            downloader.wait()
    assert w.path("/tmp/smbclient.rc").read_text().strip() == "0", \
        w.path("/tmp/smbclient.out").read_text()
    assert w.run("sha256sum < /tmp/big.bin", check=True).stdout == want
    assert smbd <= set(w.pids("smbd")), "smbd was restarted"
    w.run("rm -f /tmp/big.bin /tmp/big.fifo /mnt/user/media/big.bin", check=True)


def wait_resync(w, moving, timeout=60):
    """Waits until var.ini shows the check's position moving (True) or still (False)."""
    positions = []

    def seen():
        positions.append(int(var(w)["mdResyncPos"]))
        return len(positions) > 2 and (positions[-1] > positions[-3]) == moving
    until(seen, timeout, f"the check's position to be {'moving' if moving else 'still'}",
          interval=1)
    return positions[-1]


def test_a_parity_check_runs_on_across_the_restart_and_is_paused_resumed_and_cancelled(w):
    # slow enough to be seen running for minutes
    w.run("echo -n 'set md_sync_speed 1000' > /proc/mdcmd", check=True)
    try:
        post(w, {"optionCorrect": "nocorrect", "cmdCheck": "Check"})
        wait_resync(w, True)
        kill_daemon(w)
        restart(w)
        v = var(w)
        assert int(v["mdResync"]) > 0 and int(v["mdResyncPos"]) > 0, v
        wait_resync(w, True)
        post(w, cmdCheckPause="Pause")
        paused = wait_resync(w, False)
        assert var(w)["mdResync"] == "0" and int(var(w)["mdResyncPos"]) >= paused
        post(w, cmdCheckResume="Resume")
        wait_resync(w, True)
        post(w, cmdCheckCancel="Cancel")
        until(lambda: var(w)["mdResyncPos"] == "0", 30, "the check to end")
    finally:
        w.run("echo -n 'set md_sync_speed 0' > /proc/mdcmd")
    assert checksums(w) == w.sums


def release_hook(w):
    """Ends a held event hook (the killed daemon's child, which outlives it)."""
    w.path(HOLD).unlink(missing_ok=True)
    if w.path(HELD).exists():
        w.run(f"kill {w.path(HELD).read_text().strip()}")
        w.path(HELD).unlink()


def send_later(w, body, path):
    """Posts in a thread whose answer (or the reset of a killed daemon) nobody waits for;
    body is the form's fields (token included) or its text."""
    def send():
        try:
            w.http("POST", path, body=body, timeout=300)
        except (OSError, ValueError):
            pass
    t = threading.Thread(target=send)
    t.start()
    return t


def kill_at(w, event, body, path):
    """Sends the request, holds its run at `event`'s hook, kills the daemon there and starts
    it again; the restarted daemon's log."""
    w.path(HOLD).write_text(event)
    sender = send_later(w, body, path)
    try:
        until(lambda: w.path(HELD).exists(), 300, f"the {event} hook")
        kill_daemon(w)
    finally:
        release_hook(w)
        sender.join(timeout=60)
    return restart(w)


# Where a start is cut: before the driver starts; after it started (pools started), before
# forcesync; after the array started, before anything is mounted; with everything mounted,
# before the services; with the services restarted, before docker, libvirt and the sync.
START_MILESTONES = [("starting", "stopped"), ("driver_loaded", "started"),
                    ("array_started", "started"), ("disks_mounted", "started"),
                    ("svcs_restarted", "started")]
# Where a stop is cut: before anything; with the services stopped; before the unmounts;
# with everything unmounted, the driver still running; with the driver stopped and loaded
# again, before the services come back.
STOP_MILESTONES = [("stopping", "started"), ("stopping_svcs", "started"),
                   ("unmounting_disks", "started"), ("stopping_array", "started"),
                   ("driver_loaded", "stopped")]


@pytest.mark.parametrize("event,outcome", START_MILESTONES)
def test_a_start_killed_at_a_milestone_ends_started_or_stopped(w, event, outcome):
    if var(w)["mdState"] == "STARTED":
        stop(w)
    stopped_fully(w)
    fields = {"startState": var(w)["mdState"], "cmdStart": "Start", "csrf_token": w.csrf_token()}
    log = kill_at(w, event, fields, "/update.htm")
    said = [t for t in log if t.startswith("array start was interrupted")]
    if outcome == "stopped":
        assert said and said[0].endswith("undone, the array is stopped"), log
        stopped_fully(w)
        start(w)
    else:
        assert said and said[0].endswith("completed"), log
    started_fully(w)
    assert w.run("/etc/rc.d/rc.samba status").returncode == 0
    assert checksums(w) == w.sums


@pytest.mark.parametrize("event,outcome", STOP_MILESTONES)
def test_a_stop_killed_at_a_milestone_ends_started_or_stopped(w, event, outcome):
    if var(w)["mdState"] != "STARTED":
        start(w)
    started_fully(w)
    log = kill_at(w, event, {"cmdStop": "Stop", "csrf_token": w.csrf_token()}, "/update")
    said = [t for t in log if t.startswith("array stop was interrupted")]
    if outcome == "started":
        # the owner's next Stop completes it
        assert said and said[0].endswith("Stop completes it"), log
        v = var(w)
        assert (v["mdState"], v["fsState"]) == ("STARTED", "Started")
        assert not disks(w)["disk1"]["fsStatus"].startswith("Unmountable"), \
            "a disk the stop unmounted is offered for Format"
        stop(w)
    else:
        assert said and said[0].endswith("completed"), log
    stopped_fully(w)
    start(w)
    started_fully(w)
    assert checksums(w) == w.sums


def test_a_format_of_two_volumes_killed_between_them_offers_the_unfinished_one_again(w):
    if var(w)["mdState"] == "STARTED":
        stop(w)
    make_pool(w, "one", ["sdg"], diskFsType="xfs")
    make_pool(w, "two", ["sdh"], diskFsType="xfs")
    start(w)
    d = disks(w)
    assert d["one"]["fsStatus"].startswith("Unmountable") and \
        d["two"]["fsStatus"].startswith("Unmountable")
    # Format takes every unmountable volume: with the others mounted, only the new two
    assert [d[n]["fsStatus"] for n in ("disk1", "cache", "tank")] == ["Mounted"] * 3
    # the second volume's mkfs waits at a gate that never opens
    w.path("/usr/local/sbin/mkfs.xfs").write_text(
        "#!/bin/sh\n"
        "case \"$*\" in *sdh*) echo $$ > /run/gate.pid; exec sleep 600;; esac\n"
        "exec /usr/sbin/mkfs.xfs \"$@\"\n")
    w.path("/usr/local/sbin/mkfs.xfs").chmod(0o755)
    try:
        post(w, {"unmountable_mask": var(w)["fsUnmountableMask"], "cmdFormat": "Format"})
        until(lambda: w.path("/run/gate.pid").exists(), 120, "the second volume's format")
        kill_daemon(w)
        w.run(f"kill {w.path('/run/gate.pid').read_text().strip()}")
    finally:
        w.path("/usr/local/sbin/mkfs.xfs").unlink()
    log = restart(w)
    assert "format was interrupted: a volume it did not finish is offered for Format again" \
        in log
    v, d = var(w), disks(w)
    assert v["fsState"] == "Started"
    assert d["one"]["fsStatus"] == "Mounted"
    assert d["two"]["fsStatus"] == "Unmountable: no file system"
    assert v["fsUnmountableMask"] == d["two"]["idx"]
    kept = w.run("head -c 1000000 /dev/urandom | tee /mnt/one/kept.bin | sha256sum",
                 check=True).stdout
    format_unmountable(w)
    assert disks(w)["two"]["fsStatus"] == "Mounted"
    assert w.run("sha256sum < /mnt/one/kept.bin", check=True).stdout == kept
    assert checksums(w) == w.sums


def paused_balance_left_behind(w):
    """Kills the daemon and leaves what a daemon killed under a balance leaves: the balance
    in the kernel, here paused so that the test sees it whatever the speed of the disks."""
    kill_daemon(w)
    for _ in range(5):
        w.run("btrfs balance start --full-balance --bg /mnt/cache", check=True)
        if w.run("btrfs balance pause /mnt/cache").returncode == 0:
            return
    pytest.fail("the balance ended each time before it could be paused")


def test_a_balance_found_at_a_restart_is_the_pools_job_until_it_ends_or_is_cancelled(w):
    if var(w)["mdState"] != "STARTED":
        start(w)
    started_fully(w)
    # something for the balance to move, in more than one chunk
    w.run("head -c 150000000 /dev/urandom > /mnt/cache/ballast.bin && sync", check=True)
    ballast = w.run("sha256sum /mnt/cache/ballast.bin", check=True).stdout
    try:
        paused_balance_left_behind(w)
        log = restart(w)
        assert [t for t in log if t.startswith("cache: btrfs balance paused found running, ")
                and t.endswith("% done: shown as the pool's job")], log
        job = disks(w)["cache"]
        assert job["fsJob"] == "balance paused" and 0 <= int(job["fsJobPrcnt"]) < 100, job
        time.sleep(3)  # the poller's refreshes follow it: still there
        assert disks(w)["cache"]["fsJob"] == "balance paused"
        post(w, cmdPoolJobCancel="cache", timeout=120)
        assert (disks(w)["cache"]["fsJob"], disks(w)["cache"]["fsJobPrcnt"]) == ("", "0")
        assert "No balance found" in w.run("btrfs balance status /mnt/cache").stdout
        # nothing else to cancel; a pool without a job or no pool is refused
        for name in ("cache", "tank", "nosuch"):
            post(w, cmdPoolJobCancel=name, expect=None)
            w.wait_log(f"cmdPoolJobCancel: no job runs on a pool named {name}")

        # again, and this time it goes on to its end, which the page follows
        paused_balance_left_behind(w)
        restart(w)
        assert disks(w)["cache"]["fsJob"] == "balance paused"
        w.run("btrfs balance resume /mnt/cache", check=True, timeout=120)
        until(lambda: disks(w)["cache"]["fsJob"] == "", 30, "the page to see the balance end")
        assert disks(w)["cache"]["fsJobPrcnt"] == "0"
        assert w.run("sha256sum /mnt/cache/ballast.bin", check=True).stdout == ballast
        assert checksums(w) == w.sums
    finally:
        w.run("btrfs balance cancel /mnt/cache; rm -f /mnt/cache/ballast.bin")


def mount_source(w, point):
    """The device of the last mount at point, or None."""
    found = None
    for line in w.run("cat /proc/mounts", check=True).stdout.splitlines():
        source, at = line.split()[:2]
        if at == point:
            found = source
    return found


def test_a_foreign_file_system_at_a_disks_mount_point_is_not_taken_over(w):
    if var(w)["mdState"] != "STARTED":
        start(w)
    started_fully(w)
    # While the daemon is dead, someone mounts an unassigned disk's xfs where disk1 was,
    # with the same type as disk1's own; it holds a file of its own and a root only root
    # may enter.
    kill_daemon(w)
    w.run("umount /mnt/disk1 && mkfs.xfs -q -f /dev/sdi && mount /dev/sdi /mnt/disk1 && "
          "head -c 1000000 /dev/urandom > /mnt/disk1/foreign.bin && chmod 0700 /mnt/disk1 && "
          "sync", check=True)
    foreign = w.run("sha256sum /mnt/disk1/foreign.bin", check=True).stdout
    log = restart(w)
    reason = "another file system is mounted at its mount point"
    assert any(t.startswith("disk1: /mnt/disk1 holds xfs from /dev/sdi") and
               t.endswith("left alone") for t in log), log
    assert "disk1: mounted at /mnt/disk1: taken over" not in log
    d, v = disks(w), var(w)
    assert d["disk1"]["fsStatus"] == f"Unmountable: {reason}"
    # Format would erase the real disk1 under the mount: it is not offered
    assert d["disk1"]["idx"] not in v["fsUnmountableMask"].split(",")
    # nothing changed the foreign file system's owner or mode, nor its file
    assert w.run("stat -c %a:%U /mnt/disk1", check=True).stdout.strip() == "700:root"
    assert not [t for t in log if "/mnt/disk1'" in t and ("chmod" in t or "chown" in t)], log
    assert w.run("sha256sum /mnt/disk1/foreign.bin", check=True).stdout == foreign
    assert mount_source(w, "/mnt/disk1") == "/dev/sdi"
    # the pools and the share were the array's own: taken over as ever
    assert [d[n]["fsStatus"] for n in ("cache", "tank")] == ["Mounted"] * 2

    # Stop leaves the foreign file system alone; Start mounts the real disk1, files whole
    stop(w)
    assert mount_source(w, "/mnt/disk1") == "/dev/sdi"
    assert w.run("sha256sum /mnt/disk1/foreign.bin", check=True).stdout == foreign
    start(w)
    assert mount_source(w, "/mnt/disk1") == "/dev/md1p1"
    assert disks(w)["disk1"]["fsStatus"] == "Mounted"
    assert checksums(w) == w.sums
    # the foreign mount lies beneath disk1's own: both go, and the array comes back as it was
    stop(w)
    w.run("umount /mnt/disk1", check=True)
    assert mount_source(w, "/mnt/disk1") is None
    start(w)
    started_fully(w)
    assert checksums(w) == w.sums
