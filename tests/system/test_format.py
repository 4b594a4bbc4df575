"""Formatting new disks in a started array as a user does from the Main page: only with the
mask the page showed, each new disk gets its file system (the default for "auto"), mounts and
keeps files, and the daemon answers requests while it formats."""

import base64
import threading

import pytest

from helpers import (UNION, assign_nas, disks, dumped_vars, mounted, nas, nas_machine, post,
                     start, stop, until, var)

pytestmark = pytest.mark.array


def test_new_disks_format_with_the_mask_the_page_showed_and_hold_files(make_world):
    # disk3 and disk5 are new and blank; the others hold xfs already
    w = nas(make_world, data=(("xfs", "xfs"), ("xfs", "xfs"), ("xfs", "none"), ("xfs", "xfs"),
                              ("xfs", "none")), spares=0)
    start(w, md_invalidslot="yes")
    v = var(w)
    assert (v["fsState"], v["fsUnmountableMask"]) == ("Started", "3,5")
    d = disks(w)
    assert d["disk3"]["fsStatus"].startswith("Unmountable")
    assert d["disk5"]["fsStatus"].startswith("Unmountable")

    # a page that showed only one of them formats nothing
    post(w, {"unmountable_mask": "3", "cmdFormat": "Format"}, expect=None)
    w.wait_log("cmdFormat: invalid mask1: 3 mask2: 3,5")
    assert var(w)["fsState"] == "Started"
    assert "/mnt/disk3" not in mounted(w)

    # Each volume's mkfs waits at a gate the test opens: disk3's until a status request is
    # on its way, disk5's until that request is answered (or the test gives up on it).
    w.path("/usr/local/sbin/mkfs.xfs").write_text(
        "#!/bin/sh\n"
        "for v in md3p1 md5p1; do case \"$*\" in *\"$v\"*)\n"
        "  touch /run/gate.$v.waiting\n"
        "  while [ ! -e /run/gate.$v.open ]; do sleep 0.05; done;; esac; done\n"
        "exec /usr/sbin/mkfs.xfs \"$@\"\n")
    w.path("/usr/local/sbin/mkfs.xfs").chmod(0o755)
    answered = []

    def status_request():
        post(w, {"cmdStatus": "Apply"}, timeout=120)
        answered.append(True)

    post(w, {"unmountable_mask": "3,5", "cmdFormat": "Format"})
    until(lambda: w.path("/run/gate.md3p1.waiting").exists(), 60, "disk3's format")
    t = threading.Thread(target=status_request)
    try:
        t.start()
        # the request reaches the daemon while disk3 is in hand and waits for it alone
        t.join(timeout=5)
        assert not answered, "a status request was answered while a volume was being made"
        w.path("/run/gate.md3p1.open").touch()
        until(lambda: w.path("/run/gate.md5p1.waiting").exists(), 60, "disk5's format")
        t.join(timeout=60)
        assert answered, "the status request waited for the whole format"
    finally:
        w.path("/run/gate.md3p1.open").touch()
        w.path("/run/gate.md5p1.open").touch()
        t.join()

    until(lambda: var(w)["fsState"] == "Started", 120, "the format to end")
    assert mounted(w) == {**{f"/mnt/disk{n}": "xfs" for n in (1, 2, 3, 4, 5)}, **UNION}
    d = disks(w)
    for n in (3, 5):
        assert (d[f"disk{n}"]["fsStatus"], d[f"disk{n}"]["fsColor"]) == ("Mounted", "green-on")
    assert var(w)["fsUnmountableMask"] == ""
    data = w.run("head -c 2000000 /dev/urandom | tee /mnt/disk5/new.bin | md5sum",
                 check=True).stdout
    w.run("sync", check=True)
    assert w.run("md5sum < /mnt/disk5/new.bin", check=True).stdout == data
    assert 'diskFsType.3="xfs"' in w.path("/boot/config/disk.cfg").read_text()


def test_an_auto_disk_takes_the_default_type_and_a_failing_disk_stops_no_other(make_world):
    # disk1 cannot be made (its zpool fails); the others follow it
    w = nas(make_world, data=(("zfs", "none"), ("auto", "none"), ("reiserfs", "none")),
            spares=0, settings='defaultFsType="reiserfs"\r\n')
    start(w, md_invalidslot="yes")
    assert var(w)["fsUnmountableMask"] == "1,2,3"
    w.set_stand_in("zpool", exit=1, stderr="cannot create 'disk1': I/O error\n")
    post(w, {"unmountable_mask": "1,2,3", "cmdFormat": "Format"})
    until(lambda: var(w)["fsState"] == "Started", 120, "the format to end")
    w.wait_log("creating volume: disk2 (reiserfs)")
    # (the test bed keeps a reiserfs volume's files in a stand-in mount)
    assert set(mounted(w)) == {"/mnt/disk2", "/mnt/disk3", *UNION}
    assert 'TYPE="reiserfs"' in w.run("blkid /dev/md2p1", check=True).stdout
    d = disks(w)
    assert d["disk1"]["fsStatus"].startswith("Unmountable")
    assert [d[f"disk{n}"]["fsStatus"] for n in (2, 3)] == ["Mounted", "Mounted"]
    assert var(w)["fsUnmountableMask"] == "1"
    assert 'diskFsType.2="reiserfs"' in w.path("/boot/config/disk.cfg").read_text()
    w.run("echo kept > /mnt/disk2/note.txt", check=True)
    assert w.run("cat /mnt/disk2/note.txt", check=True).stdout == "kept\n"


def test_an_encrypted_default_formats_with_the_posted_key(make_world):
    w = nas(make_world, data=(("auto", "none"),), spares=0,
            settings='defaultFsType="luks:xfs"\r\n')
    start(w, md_invalidslot="yes")
    key = base64.urlsafe_b64encode(b"correct horse battery").decode()
    post(w, {"luksKey": key, "unmountable_mask": "1", "cmdFormat": "Format"})
    until(lambda: var(w)["fsState"] == "Started", 120, "the format to end")
    w.wait_log("creating volume: disk1 (xfs - encrypted)")
    assert mounted(w) == {"/mnt/disk1": "xfs", **UNION}
    assert 'TYPE="crypto_LUKS"' in w.run("blkid -p /dev/md1p1", check=True).stdout
    assert 'diskFsType.1="luks:xfs"' in w.path("/boot/config/disk.cfg").read_text()
    assert "correct horse" not in "\n".join(w.log_texts())


def test_a_btrfs_array_disk_formats_with_its_uuid_recorded(make_world):
    w = nas(make_world, data=(("btrfs", "none"),), spares=0)
    start(w, md_invalidslot="yes")
    post(w, {"unmountable_mask": "1", "cmdFormat": "Format"})
    until(lambda: var(w)["fsState"] == "Started", 120, "the format to end")
    w.wait_log("/sbin/mkfs.btrfs -f -d single -m dup  /dev/'md1p1'")
    found = w.run("blkid -p -s TYPE -s UUID -o export /dev/md1p1", check=True).stdout
    assert "TYPE=btrfs" in found
    uuid = [line[5:] for line in found.splitlines() if line.startswith("UUID=")][0]
    cfg = w.path("/boot/config/disk.cfg").read_text()
    assert 'diskFsType.1="btrfs"' in cfg and 'diskAutotrim.1="off"' in cfg
    post(w, {"dump": "var"})
    assert f"diskUUID.1={uuid}" in w.path("/root/dump_var").read_text().splitlines()

    # it mounts, holds a file, and has it back after a stop and a start
    assert mounted(w) == {"/mnt/disk1": "btrfs", **UNION}
    d = disks(w)["disk1"]
    assert (d["fsStatus"], d["fsColor"]) == ("Mounted", "green-on")
    assert var(w)["fsUnmountableMask"] == ""
    data = w.run("head -c 2000000 /dev/urandom | tee /mnt/disk1/kept.bin | md5sum",
                 check=True).stdout
    assert stop(w) == "HTTP/1.1 200 OK"
    assert mounted(w) == {}
    start(w)
    assert mounted(w) == {"/mnt/disk1": "btrfs", **UNION}
    assert w.run("md5sum < /mnt/disk1/kept.bin", check=True).stdout == data
    w.wait_log("mounting: disk1 devices: 1 slots: 1 missing: 0")


def test_a_format_on_a_stopped_array_is_refused(make_world):
    w = nas(make_world, data=(("xfs", "none"),), spares=0)
    post(w, {"unmountable_mask": var(w).get("fsUnmountableMask", ""), "cmdFormat": "Format"},
         expect="HTTP/1.1 500 Internal Server Error")
    w.wait_log("cmdFormat: not started")
    assert var(w)["fsState"] == "Stopped"
    assert w.run("blkid -p /dev/sdc1", check=False).stdout == ""


def test_an_encrypted_format_without_its_own_key_makes_no_plain_file_system(make_world):
    w = nas(make_world, data=(("auto", "none"),), spares=0,
            settings='defaultFsType="luks:xfs"\r\n')
    start(w, md_invalidslot="yes")
    key = base64.urlsafe_b64encode(b"correct horse battery").decode()
    # a key in an earlier list, even one with the token, and the owner's format without one
    post(w, {"luksKey": key})
    post(w, {"unmountable_mask": "1", "cmdFormat": "Format"})
    until(lambda: var(w)["fsState"] == "Started", 120, "the format to end")
    w.wait_log("initialize_disk: md1p1: not encrypted: Missing encryption key")
    assert w.run("blkid -p /dev/md1p1", check=False).stdout == ""
    assert mounted(w) == UNION
    assert disks(w)["disk1"]["fsStatus"].startswith("Unmountable")

    # with its key in its own list it is encrypted, and the key goes once it served
    post(w, {"luksKey": key, "unmountable_mask": "1", "cmdFormat": "Format"})
    until(lambda: var(w)["fsState"] == "Started", 120, "the format to end")
    assert mounted(w) == {"/mnt/disk1": "xfs", **UNION}
    assert 'TYPE="crypto_LUKS"' in w.run("blkid -p /dev/md1p1", check=True).stdout
    assert "luksKey" not in dumped_vars(w)


def test_a_disk_that_did_not_answer_is_never_formatted_and_is_probed_again(make_world):
    data = (("xfs", "xfs"), ("xfs", "xfs"))
    # blkid answers as ever, but for a device the test names, where it hangs
    w = make_world(daemon=False, machine=nas_machine(data, 0),
                   stand_ins={"blkid": {"program": "blkid"}})
    assign_nas(w, data)
    w.start_daemon()
    start(w)
    kept = w.run("head -c 1000000 /dev/urandom | tee /mnt/disk2/kept.bin | sha256sum && sync",
                 check=True).stdout
    stop(w)
    w.path("/run/blkid-hangs").write_text("/dev/md2p1\n")
    start(w)  # the probe is killed at its deadline
    assert [c["argv"][1:] for c in w.journal("blkid")] == [["/dev/md2p1"]]
    d, v = disks(w), var(w)
    assert d["disk2"]["fsStatus"] == "Unmountable: the disk did not answer"
    assert d["disk1"]["fsStatus"] == "Mounted"
    assert (v["fsUnmountableMask"], v["fsNumUnmountable"]) == ("", "1")

    # a page that names it anyway is refused; the mask the page showed formats nothing
    post(w, {"unmountable_mask": "2", "cmdFormat": "Format"}, expect=None)
    w.wait_log("cmdFormat: invalid mask1: 2 mask2: ")
    post(w, {"unmountable_mask": "", "cmdFormat": "Format"})
    w.wait_log("cmdFormat: disk2: not formatted: Unmountable: the disk did not answer")
    until(lambda: var(w)["fsState"] == "Started", 60, "the format to end")
    assert disks(w)["disk2"]["fsStatus"] == "Unmountable: the disk did not answer"

    # the disk answers again: the next status refresh mounts it, its file whole
    w.path("/run/blkid-hangs").unlink()
    post(w, cmdStatus="Apply", timeout=60)
    assert disks(w)["disk2"]["fsStatus"] == "Mounted"
    assert w.run("sha256sum < /mnt/disk2/kept.bin", check=True).stdout == kept


def test_a_share_on_a_disk_mounted_after_the_union_keeps_its_files_and_settings(make_world):
    data = (("xfs", "xfs"), ("xfs", "xfs"))
    w = make_world(daemon=False, machine=nas_machine(data, 0),
                   stand_ins={"blkid": {"program": "blkid"}})
    assign_nas(w, data)
    w.start_daemon()
    start(w)
    post(w, {"shareName": "media", "cmdEditShare": "Add Share"}, path="/update.htm")
    kept = w.run("mkdir -p /mnt/disk2/media && head -c 1000000 /dev/urandom | "
                 "tee /mnt/disk2/media/kept.bin | sha256sum && sync", check=True).stdout
    stop(w)
    # disk2 does not answer through the start: the user shares span disk1 alone, and once
    # it answers a status refresh mounts it beside them
    w.path("/run/blkid-hangs").write_text("/dev/md2p1\n")
    start(w)
    w.path("/run/blkid-hangs").unlink()
    post(w, cmdStatus="Apply", timeout=60)
    assert disks(w)["disk2"]["fsStatus"] == "Mounted"

    # fault: the union saw the share empty, so its delete went through and its settings were
    # gone while disk2 held its files
    post(w, {"shareName": "media", "cmdEditShare": "Delete"}, path="/update.htm")
    w.wait_log("delete_share: media: disk2 holds its files: not deleted")
    assert w.path("/boot/config/shares/media.cfg").is_file()
    assert w.run("sha256sum < /mnt/disk2/media/kept.bin", check=True).stdout == kept
