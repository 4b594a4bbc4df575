"""Putting disks into array slots and taking them out, as the Main page does, and what a
change of the disks plugged in does while the array is stopped."""

import pytest

from helpers import STATE, disk, disk_id, disks, ini_sections, machine, post

pytestmark = [pytest.mark.array, pytest.mark.asan]


def devs(w):
    return {d["device"]: d["id"] for d in ini_sections(w.path(f"{STATE}/devs.ini")).values()}


def loads(w):
    """How often the md driver was loaded so far."""
    return sum(1 for e in w.journal("modprobe") if e["argv"][1:2] == ["md-mod"])


def world_with_slots(make_world, count):
    w = make_world(machine=machine(*(disk(i) for i in range(count))), daemon=False)
    w.path("/boot/config/disk.cfg").write_text('SYS_ARRAY_SLOTS="4"\r\n')
    w.start_daemon()
    return w


def test_disks_go_into_slots_and_out_again(make_world):
    w = world_with_slots(make_world, 3)
    ids = {n: disk_id(w, n) for n in ("sdb", "sdc", "sdd")}
    assert set(devs(w)) == {"sdb", "sdc", "sdd"}
    # one pick at a time, as the Main page posts them: each keeps the ones before
    for slot, name in ((0, "sdb"), (1, "sdc"), (2, "sdd")):
        post(w, {f"slotId.{slot}": ids[name], "changeDevice": "apply"})
    d = disks(w)
    assert [(d[s]["device"], d[s]["status"]) for s in ("parity", "disk1", "disk2")] == \
        [("sdb", "DISK_NEW"), ("sdc", "DISK_NEW"), ("sdd", "DISK_NEW")]
    assert devs(w) == {}
    assert w.settings("/boot/config/disk.cfg")["diskIdSlot.1"] == ids["sdc"]

    # An empty pick takes the disk out; it shows among the unassigned disks again.
    post(w, {"slotId.1": "", "changeDevice": "apply"})
    d = disks(w)
    assert (d["disk1"]["device"], d["disk1"]["status"]) == ("", "DISK_NP")
    assert devs(w) == {"sdc": ids["sdc"]}


def test_a_recorded_disk_taken_out_stays_out(make_world):
    w = world_with_slots(make_world, 2)
    ids = {n: disk_id(w, n) for n in ("sdb", "sdc")}
    post(w, {"slotId.0": ids["sdb"], "slotId.1": ids["sdc"], "changeDevice": "apply"})
    # A first start records both disks in the driver's superblock.
    w.run("printf 'start NEW_ARRAY' > /proc/mdcmd && printf stop > /proc/mdcmd", check=True)
    post(w, {"slotId.1": "", "changeDevice": "apply"})
    d = disks(w)
    assert (d["disk1"]["device"], d["disk1"]["status"], d["disk1"]["idSb"]) == \
        ("", "DISK_NP_MISSING", ids["sdc"])
    assert w.settings("/boot/config/disk.cfg")["diskIdSlot.1"] == ""
    # the choice is saved: a new load (a disk plugged in) keeps the slot empty
    w.add_disk(disk(5))
    post(w, debug="")
    assert disks(w)["disk1"]["device"] == ""


def test_change_device_is_refused_while_started(make_world):
    w = world_with_slots(make_world, 2)
    ids = {n: disk_id(w, n) for n in ("sdb", "sdc")}
    post(w, {"slotId.0": ids["sdb"], "slotId.1": ids["sdc"], "changeDevice": "apply"})
    post(w, {"startState": "NEW_ARRAY", "startMode": "Maintenance", "cmdStart": "Start"},
         path="/update.htm", timeout=60, expect=None)
    assert w.settings(f"{STATE}/var.ini")["fsState"] == "Started"
    before = loads(w)
    status, _, _ = post(w, {"slotId.1": "", "changeDevice": "apply"}, expect=None)
    assert status == "HTTP/1.1 500 Internal Server Error"
    assert "changeDevice: not stopped" in w.log_texts(ident="orvand")
    assert loads(w) == before and disks(w)["disk1"]["device"] == "sdc"


def test_a_plugged_disk_reloads_the_driver_once_and_an_unchanged_set_never(make_world):
    w = world_with_slots(make_world, 1)
    before = loads(w)
    for _ in range(3):
        post(w, debug="")  # a status refresh, as the once-a-second poll does
    assert loads(w) == before
    w.add_disk(disk(4))
    post(w, debug="")
    post(w, debug="")
    assert loads(w) == before + 1
    assert "sdf" in devs(w)


def test_two_disks_reporting_one_serial_keep_their_own_records(make_world):
    # two enclosures whose bridges report the same serial for different disks
    w = make_world(daemon=False, machine=machine(disk(0, model="Disk", serial="SAME1"),
                                                 disk(1, model="Other", serial="SAME1")))
    w.path("/boot/config/disk.cfg").write_text('SYS_ARRAY_SLOTS="4"\r\n')
    w.start_daemon()
    ids = {n: disk_id(w, n) for n in ("sdb", "sdc")}
    assert ids["sdb"] != ids["sdc"]
    before = loads(w)
    for _ in range(3):
        post(w, debug="")
        assert devs(w) == ids
    assert loads(w) == before
    assert not [t for t in w.log_texts(ident="orvand") if t.startswith("renamed:")]
    # each goes into a slot by its own id
    post(w, {"slotId.1": ids["sdc"], "slotId.2": ids["sdb"], "changeDevice": "apply"})
    d = disks(w)
    assert (d["disk1"]["device"], d["disk1"]["id"]) == ("sdc", ids["sdc"])
    assert (d["disk2"]["device"], d["disk2"]["id"]) == ("sdb", ids["sdb"])
