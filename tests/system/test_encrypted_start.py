"""A NAS of 28 encrypted data disks (testbed/machines/big.json, every data disk luks:xfs)
started and stopped as its owner does, with the web GUI's passphrase: the volumes open and
mount side by side, yet every file comes back whole, the log reads one disk after another,
a disk whose key is wrong and one whose file system is damaged show why they did not mount
while the other 26 do, and a daemon killed in the middle of the opens leaves an array its
restart puts back in order."""

import base64
import json
import os
import re
import signal
import threading

import pytest

from helpers import MACHINES, disks, post, until, var, world_fixture

pytestmark = [pytest.mark.array, pytest.mark.asan, pytest.mark.usefixtures("host_cryptsetup")]

INFO = 6
KEY = "correct horse battery staple"
WRONG_SLOT, DAMAGED_SLOT = 9, 20
DATA_SLOTS = range(1, 29)
GOOD_SLOTS = [s for s in DATA_SLOTS if s not in (WRONG_SLOT, DAMAGED_SLOT)]
PAUSE = "/run/testbed/cryptsetup-test.json"

# Each data disk made an encrypted xfs (pbkdf2, as the test bed formats): opened through
# the test bed's cryptsetup, the file system made inside, closed again; eight at a time. The
# key comes on the tools' standard input. One disk gets another key; one has its file
# system's allocation group headers zeroed (blkid still sees xfs, the mount fails).
PREPARE = r"""
prep() {
  d=$1 key=$2 damage=$3
  printf '%s\n' "$key" | cryptsetup luksFormat --type luks2 /dev/${d}1 || exit 1
  printf '%s\n' "$key" | cryptsetup luksOpen /dev/${d}1 prep-$d || exit 1
  mkfs.xfs -q -f /dev/mapper/prep-$d || exit 1
  if [ "$damage" = yes ]; then
    dd if=/dev/zero of=/dev/mapper/prep-$d bs=512 seek=1 count=3 conv=notrunc,fsync \
      status=none || exit 1
  fi
  cryptsetup luksClose prep-$d
}
export -f prep
xargs -P 8 -L 1 bash -c 'prep "$@"' prep < /tmp/prep.list
"""


def data_disk(slot):
    """The device of data slot n on big.json (sdc is disk1 ... sdad is disk28)."""
    names = [f"sd{c}" for c in "bcdefghijklmnopqrstuvwxyz"] + ["sdaa", "sdab", "sdac", "sdad"]
    return names[slot]


def encoded(passphrase):
    return base64.urlsafe_b64encode(passphrase.encode()).decode()


def start(w, **fields):
    post(w, {"startState": var(w)["mdState"], "luksKey": encoded(KEY), **fields,
             "cmdStart": "Start"}, path="/update.htm", timeout=300)


def stop(w):
    return post(w, cmdStop="Stop", expect=None, timeout=300)[0]


def mounted(w):
    lines = w.run("cat /proc/mounts", check=True).stdout.splitlines()
    return {f[1] for f in (line.split() for line in lines) if re.fullmatch(r"/mnt/disk\d+", f[1])}


def mappings(w):
    """The open volumes' mappings."""
    return sorted(p.name for p in w.path("/dev/mapper").iterdir() if p.name != "control") \
        if w.path("/dev/mapper").is_dir() else []


def write_files(w):
    """A file of random bytes on every mounted disk; their checksums."""
    script = "; ".join(f"head -c 1048576 /dev/urandom > /mnt/disk{s}/data-{s}.bin"
                       for s in GOOD_SLOTS)
    w.run(script + "; sync", check=True)
    return checksums(w)


def checksums(w):
    files = [f"/mnt/disk{s}/data-{s}.bin" for s in GOOD_SLOTS]
    return w.run(["sha256sum", *files], check=True).stdout


def in_slot_order(log, pattern):
    """The slot numbers of the log lines that match pattern (its group 1), as logged."""
    return [int(m.group(1)) for t in log if (m := re.fullmatch(pattern, t))]


def started_with_two_unmountable(w):
    v = var(w)
    assert (v["fsState"], v["mdState"], v["fsNumMounted"]) == ("Started", "STARTED", "26")
    assert v["fsUnmountableMask"] == f"{WRONG_SLOT},{DAMAGED_SLOT}"
    d = disks(w)
    assert d[f"disk{WRONG_SLOT}"]["fsStatus"] == "Unmountable: wrong file system"
    assert d[f"disk{WRONG_SLOT}"]["luksState"] == "3"  # "Wrong encryption key"
    assert d[f"disk{DAMAGED_SLOT}"]["fsStatus"] == "Unmountable: wrong or no file system"
    assert d[f"disk{DAMAGED_SLOT}"]["luksState"] == "1"
    assert [d[f"disk{s}"]["fsStatus"] for s in GOOD_SLOTS] == ["Mounted"] * 26
    assert mounted(w) == {f"/mnt/disk{s}" for s in GOOD_SLOTS}


def prepare(w):
    w.path("/tmp/prep.list").write_text("".join(
        f"{data_disk(s)} '{KEY + ' but not this one' if s == WRONG_SLOT else KEY}' "
        f"{'yes' if s == DAMAGED_SLOT else 'no'}\n" for s in DATA_SLOTS))
    w.run(["bash", "-c", PREPARE], check=True, timeout=300)
    w.start_daemon(timeout=300)


def encrypted_big():
    machine = json.loads((MACHINES / "big.json").read_text())
    cfg = machine["seeds"]["/boot/config/disk.cfg"].replace('="xfs"', '="luks:xfs"')
    # without the first boot's hook, which would make plain xfs on every data disk
    machine["seeds"] = {"/boot/config/disk.cfg": cfg}
    return machine


w = world_fixture(encrypted_big(), prepare=prepare, daemon=False, timeout=300)


def test_28_encrypted_disks_start_side_by_side_and_keep_every_file(w):
    mark = len(w.log_texts(INFO, ident="orvand"))
    start(w, md_invalidslot="yes")
    started_with_two_unmountable(w)
    log = w.log_texts(INFO, ident="orvand")[mark:]
    # one line per disk, in slot order, though the work ran side by side
    assert in_slot_order(log, r"mounting /mnt/disk(\d+)") == list(DATA_SLOTS)
    assert in_slot_order(log, r"disk(\d+): (?:Encrypted volume present|Wrong encryption key)") \
        == list(DATA_SLOTS)
    # the volume that did not open holds no file system blkid knows; the damaged one fails
    # its mount
    for said in (f"disk{WRONG_SLOT}: Wrong encryption key",
                 f"disk{WRONG_SLOT}: mount error: wrong file system",
                 f"disk{DAMAGED_SLOT}: mount error: wrong or no file system"):
        assert said in log
    # the passphrase reached the tool on a pipe only
    assert not any(KEY in t for t in w.log_texts(None)), "the passphrase was logged"
    assert all(KEY not in " ".join(c["argv"]) for c in w.journal("cryptsetup"))

    sums = write_files(w)
    assert stop(w) == "HTTP/1.1 200 OK"
    assert (var(w)["fsState"], mounted(w), mappings(w)) == ("Stopped", set(), [])

    start(w)
    started_with_two_unmountable(w)
    assert checksums(w) == sums
    w.sums = sums


def test_a_daemon_killed_in_the_middle_of_the_opens_is_undone_by_its_restart(w):
    sums = w.sums
    assert stop(w) == "HTTP/1.1 200 OK"
    # every open waits a moment at the tool, so the kill finds some volumes open, some not
    w.path(PAUSE).write_text(json.dumps({"pause": 1.5}))
    body = {"startState": var(w)["mdState"], "luksKey": encoded(KEY), "cmdStart": "Start",
            "csrf_token": w.csrf_token()}

    def send():
        try:
            w.http("POST", "/update.htm", body=body, timeout=300)
        except (OSError, ValueError):
            pass
    sender = threading.Thread(target=send)
    sender.start()
    try:
        until(lambda: any(n.startswith("md") for n in mappings(w)), 120, "a first volume open")
        opened = mappings(w)
        assert 0 < len(opened) < 27, opened
        for pid in w.daemon_pids():
            os.kill(pid, signal.SIGKILL)
        until(lambda: not w.daemon_pids(), 10, "the killed daemon to go")
    finally:
        w.path(PAUSE).unlink()
        sender.join(timeout=60)
    # the opens the killed daemon had started finish without it
    until(lambda: w.run("pgrep -f /usr/sbin/cryptsetup").returncode != 0, 60,
          "the killed daemon's opens to end")

    mark = len(w.log_texts(INFO, ident="orvand"))
    w.start_daemon(timeout=300)
    log = w.log_texts(INFO, ident="orvand")[mark:]
    # the passphrase went with the killed daemon: the start is undone, nothing left open
    assert "array start was interrupted before its encrypted volumes were opened " \
           "(Missing encryption key): undone, the array is stopped" in log, log
    v = var(w)
    assert (v["fsState"], v["mdState"]) == ("Stopped", "STOPPED")
    assert (mounted(w), mappings(w)) == (set(), [])

    start(w)
    started_with_two_unmountable(w)
    assert checksums(w) == sums
