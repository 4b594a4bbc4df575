"""Starting and stopping the array as a user does: the volumes on mdsim's array devices
mount for real (xfs), show their sizes and colours, keep their files across a stop, and a
busy disk holds the stop until it is free."""

import os
import pathlib
import signal
import socket
import threading
import time

import pytest

from helpers import (STATE, UNION, disk, disks, ini_sections, mounted, nas, post, settled_sizes,
                     start, stop, until, var)

pytestmark = [pytest.mark.array, pytest.mark.asan]

START_EVENTS = ("starting", "array_started", "disks_mounted", "started", "stopped")


def events(w, since=0):
    return [e["argv"][1] for e in w.journal("orvan_event")[since:] if e["argv"][1] in START_EVENTS]


def test_a_started_array_mounts_its_disks_and_keeps_their_files_across_a_stop(make_world):
    w = nas(make_world)
    assert var(w)["mdState"] == "NEW_ARRAY"
    start(w)
    v = var(w)
    assert (v["fsState"], v["mdState"], v["fsNumMounted"], v["fsUnmountableMask"]) == \
        ("Started", "STARTED", "3", "")
    assert events(w) == ["starting", "array_started", "disks_mounted", "started"]
    assert mounted(w) == {**{f"/mnt/disk{n}": "xfs" for n in (1, 2, 3)}, **UNION}
    assert w.path("/boot/config/forcesync").is_file()

    data = w.run("head -c 3000000 /dev/urandom | tee /mnt/disk2/photo.raw | md5sum",
                 check=True).stdout
    w.run(["sync"], check=True)
    post(w, debug="")  # a status refresh measures the volumes again
    d = disks(w)
    for n in (1, 2, 3):
        disk = d[f"disk{n}"]
        assert (disk["fsStatus"], disk["fsColor"]) == ("Mounted", "green-on"), n
        assert (disk["fsSize"], disk["fsFree"], disk["fsUsed"]) == \
            settled_sizes(w, f"/mnt/disk{n}"), n
        # an array disk never trims: the choice is stored on the volume too
        assert disk["autotrim"] == "off"
        attr = w.run(["python3", "-c", "import os; print(os.getxattr('/mnt/disk%d', "
                      "'user.zarvo.autotrim'))" % n], check=True).stdout.strip()
        assert attr == repr(b"off\x00")

    assert stop(w) == "HTTP/1.1 200 OK"
    v = var(w)
    assert (v["fsState"], v["sbClean"], v["fsNumMounted"]) == ("Stopped", "yes", "0")
    assert v["mdState"] != "STARTED"
    assert mounted(w) == {}
    assert not w.path("/boot/config/forcesync").exists()

    start(w)
    assert var(w)["fsState"] == "Started"
    assert w.run("md5sum < /mnt/disk2/photo.raw", check=True).stdout == data


def test_the_stop_posts_its_events_in_order(make_world):
    w = nas(make_world, data=(("xfs", "xfs"),))
    start(w, md_invalidslot="yes")
    since = len(w.journal("orvan_event"))
    assert stop(w) == "HTTP/1.1 200 OK"
    posted = [e["argv"][1] for e in w.journal("orvan_event")[since:]
              if e["argv"][1] != "poll_attributes"]  # the poller's, every 30 s
    # the services stop first and come back, with the array stopped, before the end
    assert posted == ["stopping", "stopping_svcs", "unmounting_disks", "stopping_array",
                      "driver_loaded", "svcs_restarting", "svcs_restarted", "stopped"]


@pytest.mark.parametrize("invalidslot", [False, True], ids=["sync", "md_invalidslot"])
def test_a_new_array_syncs_its_parity_unless_told_it_is_valid(make_world, invalidslot):
    w = nas(make_world, data=(("xfs", "xfs"), ("xfs", "xfs")), spares=0)
    w.run("printf 'set md_sync_speed 5000' > /proc/mdcmd", check=True)
    start(w, {"md_invalidslot": "yes"} if invalidslot else {})
    if invalidslot:
        w.wait_log("skipping parity sync")
        assert not [t for t in w.log_texts(ident="mdsim") if t.startswith("md: sync start")]
        return
    # The page offers a check unless var.ini shows the sync: it must, as soon as it says
    # Started (a check posted then is refused by the busy driver, and the page shows nothing).
    v = var(w)
    assert (v["fsState"], v["mdResync"] != "0", v["mdResyncAction"]) == ("Started", True,
                                                                        "recon P")
    w.run("printf 'set md_sync_speed 0' > /proc/mdcmd", check=True)
    w.wait_log("md: sync done: recon P, exit 0", timeout=120)
    # the parity mdsim computed is right: a check that only counts finds nothing
    w.run("printf 'check nocorrect' > /proc/mdcmd", check=True)
    w.wait_log("md: sync done: check P, exit 0, 0 errors", timeout=120)


def test_after_an_unclean_stop_the_start_corrects_parity(make_world):
    w = nas(make_world, data=(("xfs", "xfs"),), spares=0)
    start(w, md_invalidslot="yes")  # parity taken as valid: nothing to sync
    assert stop(w) == "HTTP/1.1 200 OK"
    start(w)
    w.wait_log("nothing to sync")  # the stop was clean
    assert stop(w) == "HTTP/1.1 200 OK"

    # The machine lost power while started: the marker of the last start is still there.
    for pid in w.daemon_pids():
        os.kill(pid, signal.SIGKILL)
    # one daemon at a time: the next one starts once the killed one is gone
    until(lambda: not w.daemon_pids(), 10, "the killed daemon to go")
    w.path("/boot/config/forcesync").write_text("")
    w.start_daemon()
    assert var(w)["sbClean"] == "no"
    start(w)
    w.wait_log("mdcmd: check correct")
    w.wait_log("md: sync start: check P")


def test_each_unmountable_reason_shows_on_its_own_disk(make_world):
    # disk6 is "auto" too, but holds xfs: the start finds its type, records it and mounts it
    w = nas(make_world, data=(("auto", "none"), ("xfs", "none"), ("xfs", "vfat"),
                              ("luks:xfs", "xfs"), ("xfs", "corrupt"), ("auto", "xfs")),
            spares=0)
    start(w, md_invalidslot="yes")
    d = disks(w)
    assert [d[f"disk{n}"]["fsStatus"] for n in range(1, 7)] == [
        "Unmountable: unsupported or no file system",
        "Unmountable: no file system",
        "Unmountable: wrong file system",
        "Unmountable: Volume not encrypted",
        "Unmountable: wrong or no file system",
        "Mounted"]
    assert [d[f"disk{n}"]["fsColor"] for n in range(1, 7)] == ["grey-off"] * 5 + ["green-on"]
    v = var(w)
    assert (v["fsUnmountableMask"], v["fsNumUnmountable"], v["fsNumMounted"]) == \
        ("1,2,3,4,5", "5", "1")
    assert v["fsState"] == "Started"  # a volume that does not mount never stops the start
    assert mounted(w) == {"/mnt/disk6": "xfs", **UNION}
    assert not w.path("/mnt/disk5").exists()  # the failed mount's directory is gone
    assert "disk5: mount error: wrong or no file system" in w.log_texts(ident="orvand")
    cfg = w.path("/boot/config/disk.cfg").read_text()
    assert 'diskFsType.1="auto"' in cfg and 'diskFsType.6="xfs"' in cfg


def test_a_reiserfs_disk_mounts_and_keeps_its_files(make_world):
    w = nas(make_world, data=(("reiserfs", "reiserfs"),), spares=0)
    assert 'TYPE="reiserfs"' in w.run("blkid /dev/sdc1", check=True).stdout
    start(w, md_invalidslot="yes")
    d = disks(w)["disk1"]
    assert (d["fsStatus"], d["autotrim"], d["compression"]) == ("Mounted", "off", "off")
    assert "reiserfs: resizing /mnt/disk1" in w.log_texts(ident="orvand")
    w.run("echo written before the stop > /mnt/disk1/letter.txt", check=True)
    assert stop(w) == "HTTP/1.1 200 OK"
    assert mounted(w) == {}
    start(w)
    assert w.run("cat /mnt/disk1/letter.txt", check=True).stdout == "written before the stop\n"


def test_a_busy_disk_holds_the_stop_while_the_daemon_answers_and_says_why(make_world):
    w = nas(make_world, data=(("xfs", "xfs"), ("xfs", "xfs")), spares=0)
    start(w, md_invalidslot="yes")
    sums = w.run("head -c 2000000 /dev/urandom | tee /mnt/disk1/notes.bin | md5sum && "
                 "head -c 2000000 /dev/urandom | tee /mnt/disk2/other.bin | md5sum",
                 check=True).stdout
    holder = w.run("sleep 600 < /mnt/disk1/notes.bin > /dev/null 2>&1 & echo $!",
                   check=True).stdout.strip()
    since = len(w.journal("orvan_event"))
    answer = []
    stopping = threading.Thread(target=lambda: answer.append(stop(w, timeout=300)))
    stopping.start()
    try:
        until(lambda: var(w)["fsProgress"] == "Retry unmounting disk share(s)...", 60,
              lambda: f"the stop to retry, fsProgress {var(w)['fsProgress']!r}", interval=0.2)
        # What it waits for, and who holds it: the state files say so.
        v = var(w)
        assert (v["fsBusy"], v["fsBusyBy"]) == ("/mnt/disk1", f"sleep ({holder})")
        d = disks(w)
        assert d["disk1"]["fsBusy"] == f"sleep ({holder})" and "fsBusy" not in d["disk2"]
        # fault: the stop held the state lock through its retries, and ran on the one
        # thread that answers requests: nothing was answered until the disk let go.
        assert w.http("GET", "/update.htm", timeout=20)[0] == "HTTP/1.1 200 OK"
        post(w, cmdStatus="Apply", timeout=20)
        assert "restart_services: the array is stopping: the services start when it has " \
            "stopped" in w.log_texts(ident="orvand")
        # A second stop and a start are refused while it runs.
        assert post(w, cmdStop="Stop", expect=None, timeout=20)[0] == \
            "HTTP/1.1 500 Internal Server Error"
        assert post(w, startState="STARTED", cmdStart="Start", expect=None,
                    timeout=20)[0] == "HTTP/1.1 500 Internal Server Error"
        log = w.log_texts(ident="orvand")
        assert "cmdStop: Stopping" in log and "cmdStart: already started" in log
        time.sleep(6)  # a second round of retries: still waiting, nothing given up
        assert var(w)["fsState"] == "Stopping" and not answer
        assert mounted(w) == {"/mnt/disk1": "xfs"}
    finally:
        w.run(f"kill {holder}")
        stopping.join(timeout=60)
    assert answer == ["HTTP/1.1 200 OK"]
    v = var(w)
    assert (v["fsState"], v["fsProgress"], v["sbClean"], v["fsBusy"], v["fsBusyBy"]) == \
        ("Stopped", "", "yes", "", "")
    assert "fsBusy" not in disks(w)["disk1"]
    assert mounted(w) == {}
    stop_events = [e["argv"][1] for e in w.journal("orvan_event")[since:]]
    assert stop_events == ["stopping", "stopping_svcs", "unmounting_disks", "stopping_array",
                           "driver_loaded", "svcs_restarting", "svcs_restarted", "stopped"]
    start(w)
    assert w.run("md5sum < /mnt/disk1/notes.bin && md5sum < /mnt/disk2/other.bin",
                 check=True).stdout == sums


def test_a_disk_unmounted_behind_the_daemons_back_does_not_hold_the_stop(make_world):
    w = nas(make_world, spares=0)
    start(w, md_invalidslot="yes")
    data = w.run("head -c 1000000 /dev/urandom | tee /mnt/disk2/kept.bin | md5sum",
                 check=True).stdout
    post(w, {"shareName": "photos", "cmdEditShare": "Add Share"}, path="/update.htm")
    photo = w.run("mkdir -p /mnt/disk2/photos && head -c 1000000 /dev/urandom | "
                  "tee /mnt/disk2/photos/p.bin | md5sum", check=True).stdout
    w.run("sync && umount /mnt/disk2", check=True)  # an admin at the shell
    post(w, cmdStatus="Apply")
    # fault: the union saw photos empty without disk2, and the share and its settings went
    # while disk2 held its files
    post(w, {"shareName": "photos", "cmdEditShare": "Delete"}, path="/update.htm", expect=None)
    w.wait_log("delete_share: photos: disk2 is not mounted and may hold its files: not deleted")
    assert w.path("/boot/config/shares/photos.cfg").exists()
    # fault: the stop retried the umount that failed "not mounted" for ever
    assert stop(w, timeout=60) == "HTTP/1.1 200 OK"
    v = var(w)
    assert (v["fsState"], v["sbClean"]) == ("Stopped", "yes")
    assert mounted(w) == {}
    # told by the stop, or by a status refresh that came between the umount and the stop
    assert [t for t in w.log_texts(ident="orvand")
            if "/mnt/disk2" in t and "unmounted outside the daemon" in t]
    start(w)
    assert disks(w)["disk2"]["fsStatus"] == "Mounted"
    assert w.run("md5sum < /mnt/disk2/kept.bin", check=True).stdout == data
    assert w.run("md5sum < /mnt/user/photos/p.bin", check=True).stdout == photo


def test_a_maintenance_start_mounts_nothing(make_world):
    w = nas(make_world, data=(("xfs", "xfs"),), spares=0)
    start(w, md_invalidslot="yes", startMode="Maintenance")
    v = var(w)
    assert (v["fsState"], v["mdState"], v["startMode"]) == ("Started", "STARTED", "Maintenance")
    assert events(w) == ["starting", "array_started", "started"]
    assert mounted(w) == {}
    assert stop(w) == "HTTP/1.1 200 OK"
    assert var(w)["startMode"] == "Normal"


def test_refused_starts_and_stops_change_nothing(make_world):
    w = nas(make_world, data=(("xfs", "xfs"),), spares=0)
    assert stop(w) == "HTTP/1.1 500 Internal Server Error"
    assert "cmdStop: not started" in w.log_texts(ident="orvand")
    # The page showed a state the driver no longer has.
    post(w, {"startState": "STOPPED", "cmdStart": "Start"}, path="/update.htm", timeout=60,
         expect=None)
    v = var(w)
    assert (v["fsState"], v["fsProgress"], v["mdState"]) == \
        ("Stopped", "stale configuration", "NEW_ARRAY")
    assert events(w) == ["stopped"]
    assert mounted(w) == {}
    start(w, md_invalidslot="yes")
    post(w, {"startState": "STARTED", "cmdStart": "Start"}, path="/update.htm", expect=None)
    assert "cmdStart: already started" in w.log_texts(ident="orvand")
    assert var(w)["fsState"] == "Started"


@pytest.mark.parametrize("case", ["enabled", "new disk", "safe mode"])
def test_autostart_at_daemon_start(make_world, case):
    w = nas(make_world, data=(("xfs", "xfs"),), spares=0, daemon=False,
            settings='startArray="yes"\r\n',
            cmdline="BOOT_IMAGE=/bzimage zarvosafemode" if case == "safe mode" else None)
    if case == "enabled":
        # an array the driver knows: every disk is the one its superblock records
        w.start_daemon()
        start(w, md_invalidslot="yes")
        assert stop(w) == "HTTP/1.1 200 OK"
        for pid in w.daemon_pids():
            os.kill(pid, signal.SIGTERM)
        # one daemon at a time: the next one starts once the ended one is gone
        until(lambda: not w.daemon_pids(), 10, "the ended daemon to go")
        w.start_daemon()
        w.wait_log("Autostart enabled")
        until(lambda: var(w)["fsState"] == "Started", 60,
              lambda: f"the autostart, var.ini {var(w)}", interval=0.2)
        assert mounted(w) == {"/mnt/disk1": "xfs", **UNION}
        return
    w.start_daemon()
    reason = {"new disk": "Autostart disabled (device configuration change)",
              "safe mode": "Autostart disabled (safe mode specified)"}[case]
    v = var(w)
    assert (v["fsProgress"], v["fsState"], v["mdState"]) == (reason, "Stopped", "NEW_ARRAY")
    assert reason in w.log_texts(ident="orvand")


def test_the_test_beds_small_nas_starts_with_its_data_disks_mounted(make_world):
    w = make_world(machine=pathlib.Path(__file__).resolve().parents[2]
                   / "testbed/machines/nas.json")
    assert [s["device"] for s in ini_sections(w.path(f"{STATE}/devs.ini")).values()] == ["sdf"]
    start(w)
    assert mounted(w) == {**{f"/mnt/disk{n}": "xfs" for n in (1, 2, 3)}, **UNION}
    assert var(w)["fsNumMounted"] == "3"
    w.wait_log("md: sync start: recon P")


def test_a_start_in_progress_refuses_a_second_start_and_a_stop(make_world):
    w = nas(make_world, data=(("xfs", "xfs"),), spares=0)
    # Each event hook takes a while, and the start gives up the lock while one runs: a
    # double click, a second page or a refresh can come in between.
    w.set_stand_in("orvan_event", pause=3)
    shown = var(w)["mdState"]
    started = []

    def first_start():
        start(w, md_invalidslot="yes")
        started.append(True)

    def hook_running(name):
        return [e for e in w.journal("orvan_event") if e["argv"][1:] == [name]]

    def loads():
        return sum(1 for e in w.journal("modprobe") if e["argv"][1:2] == ["md-mod"])

    t = threading.Thread(target=first_start)
    t.start()
    until(lambda: hook_running("starting"), 60, "the starting hook")
    before = loads()
    w.add_disk(disk(2))
    post(w, {"startState": shown, "cmdStart": "Start"},
         expect="HTTP/1.1 500 Internal Server Error")
    # a refresh during the start leaves the driver to it, plugged disk or not
    post(w, debug="")
    assert var(w)["fsState"] == "Starting"
    assert loads() == before
    until(lambda: hook_running("array_started"), 60, "the array_started hook")
    assert stop(w) == "HTTP/1.1 500 Internal Server Error"
    t.join(timeout=180)
    assert started, "the first start did not answer"

    texts = w.log_texts(ident="orvand")
    assert "cmdStart: Starting" in texts and "cmdStop: Starting" in texts
    v = var(w)
    assert (v["fsState"], v["mdState"]) == ("Started", "STARTED")
    assert events(w) == ["starting", "array_started", "disks_mounted", "started"]
    assert mounted(w) == {"/mnt/disk1": "xfs", **UNION}
    w.set_stand_in("orvan_event")
    assert stop(w) == "HTTP/1.1 200 OK"
    assert var(w)["fsState"] == "Stopped"


def test_stale_start_options_a_browser_that_keeps_its_end_open_and_a_refused_md_stop(make_world):
    w = nas(make_world, data=(("xfs", "xfs"),), spares=0)
    # a list of its own, even with the token: it does not take the owner's parity as valid
    post(w, md_invalidslot="yes")

    # The start, from a browser that reads the answer but keeps its end of the connection
    # open: the daemon goes on serving everyone else.
    body = f"startState={var(w)['mdState']}&cmdStart=Start&csrf_token={w.csrf_token()}"
    browser = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    browser.settimeout(120)
    try:
        browser.connect(w.socket_path)
        browser.sendall((f"POST /update.htm HTTP/1.1\r\nContent-Type: "
                         f"application/x-www-form-urlencoded\r\nContent-Length: {len(body)}"
                         f"\r\n\r\n{body}").encode())
        answer = b""
        while chunk := browser.recv(4096):  # until the start thread shuts its side
            answer += chunk
        assert answer.startswith(b"HTTP/1.1 200 OK"), answer[:80]
        # Another client is served while the start still waits for this browser to close:
        # the start's connection is still open when that answer comes.
        post(w, seen="1", token=False, timeout=15)
        browser.sendall(b"\n")
    finally:
        browser.close()
    assert var(w)["fsState"] == "Started"
    w.wait_log("md: sync start: recon P", timeout=60)
    assert "skipping parity sync" not in w.log_texts(ident="orvand")

    assert stop(w) == "HTTP/1.1 200 OK"
    assert not w.path("/boot/config/forcesync").exists()

    # A process holds the array device for itself (as a mount would): the driver refuses the
    # stop, and the stop says so and keeps the marker that makes the next start check parity.
    start(w, startMode="Maintenance")
    holder = w.run("python3 -c 'import os, time; os.open(\"/dev/md1p1\", os.O_RDONLY | os.O_EXCL); "
                   "print(flush=True); time.sleep(600)' > /tmp/held 2>&1 & echo $!",
                   check=True).stdout.strip()
    try:
        until(lambda: w.path("/tmp/held").read_text() == "\n", 10, "the device to be held")
        assert stop(w) == "HTTP/1.1 200 OK"
        assert ("stop_array: the md driver did not stop the array: /boot/config/forcesync kept"
                in w.log_texts(ident="orvand"))
        assert w.path("/boot/config/forcesync").is_file()
        assert var(w)["sbClean"] != "yes"
    finally:
        w.run(f"kill {holder}")
    assert stop(w) == "HTTP/1.1 200 OK"
    assert not w.path("/boot/config/forcesync").exists()
    assert var(w)["sbClean"] == "yes"
