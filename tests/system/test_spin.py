"""The once-a-second life on the test bed's NAS: spin-down by delay and group, spin commands,
SMART only from spinning disks, I/O counters, a parity sync seen without a request, and the
CPU-load file. Hours pass on the daemon's clock (testbed/fakeclock), never in real time.

One world serves the module, its cases in order: parity sdb, data disks disk1-disk3 on
sdc-sde (xfs), sdf unassigned; all of them with the platterctl and healthprobe stand-ins.
"""

import threading
import time

import pytest

from helpers import MACHINES, STATE, disks, dumped_vars, post, start, state_sections, until, var
from testbed.fixtures import world_fixture
from testbed.platters import (CLOCK_ENV, Clock, clock_seeds, platter, platter_stand_ins,
                              set_platter, set_proc_stat, standby_hits)
from testbed.waiting import WaitTimeout

pytestmark = pytest.mark.array

ARRAY = {"parity": "sdb", "disk1": "sdc", "disk2": "sdd", "disk3": "sde"}
MIN, HOUR = 60, 3600


def smart_table(temp):
    return ("ID# ATTRIBUTE_NAME          FLAG     VALUE WORST THRESH TYPE      UPDATED  "
            "WHEN_FAILED RAW_VALUE\n"
            f"194 Temperature_Celsius     0x0022   035   050   000    Old_age   Always       "
            f"-       {temp}\n")


def on_the_movable_clock(w):
    w.start_daemon(timeout=60, env=CLOCK_ENV)
    w.clock = Clock(w)


nas = world_fixture(MACHINES / "nas.json", stand_ins=platter_stand_ins(), seeds=clock_seeds,
                    daemon=False, prepare=on_the_movable_clock)


def log_count(w, text):
    return sum(1 for t in w.log_texts() if t == text)


def calls(w, tool, *argv):
    """The journalled calls of a stand-in whose arguments begin with argv."""
    return [e["argv"][1:] for e in w.journal(tool) if e["argv"][1:1 + len(argv)] == list(argv)]


def tick(w, seconds):
    """Lets `seconds` pass on the daemon's clock and waits for its next SMART cycle (every
    poll_attributes = 30 s), which the jump makes due at once."""
    seen = len(calls(w, "orvan_event", "poll_attributes"))
    w.clock.advance(seconds)
    until(lambda: len(calls(w, "orvan_event", "poll_attributes")) > seen, 15,
          "a SMART cycle of the spin-down poller")


def two_cycles():
    """Real time for two cycles of the poller, where the daemon's clock does not move."""
    time.sleep(2.5)


def write(w, mnt, name, mib=2):
    w.run(f"dd if=/dev/urandom of={mnt}/{name} bs=1M count={mib} conv=fsync status=none",
          check=True)
    quiet(w, mnt)


def quiet(w, *mnts):
    """XFS writes its log on its own for a while after a change (every 30 s until the log is
    covered): a freeze covers it now, so the disks are idle from here on, as a NAS's are
    between bursts, and only the test's own I/O wakes them."""
    w.run("; ".join(f"xfs_freeze -f {m} && xfs_freeze -u {m}" for m in mnts), check=True)
    # the poller sees this I/O at the present time of its clock, before the test moves it
    two_cycles()


def spun(w, slot):
    d = disks(w)[slot]
    return d["spundown"], d["color"]


def test_a_finished_parity_sync_shows_without_any_request(nas):
    w = nas
    start(w)
    until(lambda: [t for t in w.log_texts(ident="mdsim") if t.startswith("md: sync done")], 180,
          "the first parity sync")
    # nothing is posted from here on: the poller alone brings the pages up to date
    until(lambda: var(w)["mdResyncPos"] == "0" and disks(w)["parity"]["status"] == "DISK_OK",
          2.5, "the end of the sync in var.ini and disks.ini")
    assert disks(w)["parity"]["color"] == "green-on"
    quiet(w, "/mnt/disk1", "/mnt/disk2", "/mnt/disk3")


def test_spindown_delay_in_minutes(nas):
    w, clock = nas, nas.clock
    post(w, spindownDelay="10")
    tick(w, 9 * MIN)
    assert not [t for t in w.log_texts() if t.startswith("spinning down")]
    clock.advance(2 * MIN)
    until(lambda: all(spun(w, s) == ("1", "green-blink") for s in ARRAY), 10, "the spin-down")
    for slot, name in ARRAY.items():
        assert log_count(w, f"spinning down /dev/{name}") == 1
        assert calls(w, "platterctl", f"/dev/{name}", "down") == [[f"/dev/{name}", "down"]]
        assert disks(w)[slot]["temp"] == "*"
    # the unassigned disk follows the global delay too
    assert [d["spundown"] for d in state_sections(w, "devs.ini").values()] == ["1"]
    assert platter(w, "sdc")["state"] == "standby"


def test_a_write_wakes_its_disk_and_smart_is_read_only_from_spinning_disks(nas):
    w = nas
    set_platter(w, "sdd", smart=smart_table(38))
    before = len(w.log_texts())
    write(w, "/mnt/disk2", "wake")
    until(lambda: spun(w, "disk2") == ("0", "green-on"), 10, "disk2 awake")
    assert "read SMART /dev/sdd" in w.log_texts()[before:]
    assert calls(w, "platterctl", "/dev/sdd", "up") == []
    assert disks(w)["disk2"]["temp"] == "38"
    assert w.path(f"{STATE}/smart/disk2").read_text() == smart_table(38)
    smart = sorted(p.name for p in w.path(f"{STATE}/smart").iterdir())
    assert not [n for n in smart if n.endswith(".new")]
    # the first read of a disk switches SMART on, the later ones only read
    probes = calls(w, "healthprobe", "disk2")
    assert probes[0] == ["disk2", "-s on -A"] and probes[-1] == ["disk2", "-A"], probes
    # a disk that answers it is in standby has no temperature, and counts as spinning
    set_platter(w, "sde", smart="Device is in STANDBY mode, exit(2)\n")
    post(w, cmdSpinup="disk3")
    assert disks(w)["disk3"]["temp"] == "*" and spun(w, "disk3") == ("0", "green-on")
    set_platter(w, "sde")
    # nothing reached a sleeping disk
    assert all(h == {"smart": 0, "up": 0, "down": 0} for n, h in standby_hits(w).items()
               if n != "sde"), standby_hits(w)


def test_the_date_set_forward_or_back_spins_nothing_down(nas):
    w, clock = nas, nas.clock
    post(w, cmdSpinupAll="Apply")
    assert all(spun(w, s)[0] == "0" for s in ARRAY)
    downs = len(calls(w, "platterctl"))
    clock.set_date(3 * 24 * HOUR)
    two_cycles()
    clock.set_date(-10 * 24 * HOUR)
    two_cycles()
    assert all(spun(w, s)[0] == "0" for s in ARRAY)
    assert [c for c in calls(w, "platterctl")[downs:] if c[1:] == ["down"]] == []


def test_spindown_delay_in_hours_and_a_debug_selection_stops_nothing(nas):
    w, clock = nas, nas.clock
    post(w, spindownDelay="9", debug="iwrite_cpuload")
    tick(w, 8 * HOUR + 59 * MIN)
    assert all(spun(w, s)[0] == "0" for s in ARRAY)
    clock.advance(2 * MIN)
    until(lambda: all(spun(w, s)[0] == "1" for s in ARRAY), 10, "the spin-down after 9 h")
    assert "pspindown exiting" not in w.log_texts()
    post(w, debug="")


def test_spin_commands(nas):
    w = nas
    ups = len(calls(w, "platterctl", "/dev/sdc", "up"))
    post(w, cmdSpinup="disk1")
    assert spun(w, "disk1")[0] == "0" and spun(w, "disk2")[0] == "1"
    assert len(calls(w, "platterctl", "/dev/sdc", "up")) == ups + 1
    assert "spinning up /dev/sdc" in w.log_texts()
    post(w, cmdSpindown="disk1")
    assert spun(w, "disk1")[0] == "1"
    # a pool's disks: "disk" names the array, parity included; sdf is no array disk
    post(w, poolName="disk", cmdSpinupAll="Apply")
    assert all(spun(w, s)[0] == "0" for s in ARRAY)
    assert [d["spundown"] for d in state_sections(w, "devs.ini").values()] == ["1"]
    assert "poolName" not in dumped_vars(w)
    post(w, cmdSpindownAll="Apply")  # no pool: everything
    assert all(spun(w, s)[0] == "1" for s in ARRAY)
    # any other value only forgets the pool
    sent = len(calls(w, "platterctl"))
    post(w, poolName="disk", cmdSpinupAll="Spin Up")
    assert "poolName" not in dumped_vars(w)
    assert [c for c in calls(w, "platterctl")[sent:] if len(c) > 1] == []
    assert all(spun(w, s)[0] == "1" for s in ARRAY)


def hung_tools(w, name):
    """The world's processes still running a spin or SMART tool for the disk."""
    found = []
    for pid in w.pids():
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if any(a.endswith((b"platterctl", b"healthprobe")) for a in argv) and \
                f"/dev/{name}".encode() in argv:
            found.append(b" ".join(argv).decode(errors="replace"))
    return found


def test_requests_are_answered_while_a_spin_command_waits_for_a_hung_disk(nas):
    w = nas
    post(w, cmdSpinupAll="Apply")
    # the unassigned disk stops answering a spin-down (its tool's deadline is 10 s)
    set_platter(w, "sdf", hang=["down"])
    killed = "(110): platterctl down /dev/sdf: no answer in time, killed"
    mark = len(w.log_texts())
    spin = {}
    command = threading.Thread(
        target=lambda: spin.update(answer=post(w, cmdSpindownAll="Apply", timeout=60)))
    command.start()
    try:
        until(lambda: "spinning down /dev/sdf" in w.log_texts()[mark:], 10, "the spin-down")
        # fault: the command waited for the disk holding the lock (and the accept loop),
        # so the page's query and a status post waited with it
        page = w.http("GET", f"/update.htm?cmdStatus=Apply&csrf_token={w.csrf_token()}")
        status = post(w, cmdStatus="Apply")
        answered_before = command.is_alive() and \
            not [t for t in w.log_texts()[mark:] if t.endswith(killed)]
    finally:
        command.join()
        set_platter(w, "sdf")
    assert page[0] == "HTTP/1.1 200 OK" and status[0] == "HTTP/1.1 200 OK"
    assert answered_before, "the requests waited for the spin command"
    # the command's outcome is as it always was: the others down, the hung disk left alone
    assert spin["answer"][0] == "HTTP/1.1 200 OK"
    after = w.log_texts()[mark:]
    assert sum(1 for t in after if t.endswith(killed)) == 1
    assert all(spun(w, s) == ("1", "green-blink") for s in ARRAY)
    assert [d["spundown"] for d in state_sections(w, "devs.ini").values()] == ["0"]
    assert platter(w, "sdf")["state"] == "active"
    assert hung_tools(w, "sdf") == []
    sent = len(calls(w, "platterctl", "/dev/sdf"))
    post(w, cmdSpindownAll="Apply")
    assert len(calls(w, "platterctl", "/dev/sdf")) == sent


def test_groups_wake_and_sleep_together_on_each_members_own_delay(nas):
    w = nas
    post(w, spindownDelay="10", spinupGroups="yes", **{
        "diskSpinupGroup.1": "host3", "diskSpinupGroup.2": "host3 host9",
        "diskSpinupGroup.3": "host9 host3", "diskSpindownDelay.2": "30",
        "diskSpindownDelay.3": "0"})
    # disk1 wakes by itself (a read of the disk that bypasses the array, as a tool of the
    # user's might do); we spin its group-mates up
    assert all(spun(w, s)[0] == "1" for s in ARRAY)
    ups = {n: len(calls(w, "platterctl", f"/dev/{n}", "up")) for n in ("sdc", "sdd", "sde")}
    w.run("dd if=/dev/sdc of=/dev/null bs=64K count=4 skip=100 iflag=direct status=none",
          check=True)
    until(lambda: spun(w, "disk2")[0] == "0" and spun(w, "disk3")[0] == "0", 10,
          "the group's spin-up")
    # disk1 woke by itself: nothing is sent to it
    assert {n: len(calls(w, "platterctl", f"/dev/{n}", "up")) - c for n, c in ups.items()} == \
        {"sdc": 0, "sdd": 1, "sde": 1}
    # the group's delay: disk1 goes down; disk2's own 30 minutes are not over, disk3 never
    tick(w, 11 * MIN)
    assert [spun(w, s)[0] for s in ("disk1", "disk2", "disk3")] == ["1", "0", "0"]
    tick(w, 20 * MIN)
    assert [spun(w, s)[0] for s in ("disk1", "disk2", "disk3")] == ["1", "1", "0"]
    post(w, spinupGroups="no", **{"diskSpindownDelay.2": "-1", "diskSpindownDelay.3": "-1"})


def test_a_whole_day_never_reaches_a_disk_in_standby(nas):
    w = nas
    post(w, spindownDelay="15", poll_attributes="30")
    before = standby_hits(w)  # what the spin commands of the cases before sent, on purpose
    reads = sum(1 for t in w.log_texts() if t.startswith("read SMART"))
    for step in range(12):  # two hours a step
        if step % 3 == 1:
            write(w, f"/mnt/disk{1 + step % 3}", f"burst{step}")
        tick(w, 20 * MIN)
        tick(w, 100 * MIN)
    assert len(before) == 6 and standby_hits(w) == before
    assert sum(1 for t in w.log_texts() if t.startswith("read SMART")) > reads  # bursts woke disks


def test_a_spin_down_by_command_right_after_writes_wakes_no_disk(nas):
    w = nas
    post(w, cmdSpinupAll="Apply")
    before = standby_hits(w)
    # every array disk written (parity with them), the last byte on the disk just before
    # the command: the poller has not seen it yet
    w.run("; ".join(f"dd if=/dev/urandom of=/mnt/disk{n}/late bs=1M count=1 conv=fsync "
                    f"status=none && xfs_freeze -f /mnt/disk{n} && xfs_freeze -u /mnt/disk{n}"
                    for n in (1, 2, 3)), check=True)
    mark = len(w.log_texts())
    post(w, cmdSpindownAll="Apply")
    assert all(spun(w, s) == ("1", "green-blink") for s in ARRAY)
    tick(w, 30)
    tick(w, 30)
    # fault: the command judged the disks by the counters of the refresh before the writes;
    # the next refresh took the writes for the disks waking up by themselves and read SMART
    # from each, waking it for real, and again at the next SMART cycle
    assert standby_hits(w) == before
    after = w.log_texts()[mark:]
    assert [t for t in after if t.startswith(("read SMART", "spinning up"))] == []
    assert all(spun(w, s)[0] == "1" for s in ARRAY)
    assert {n: platter(w, n)["state"] for n in ARRAY.values()} == \
        {n: "standby" for n in ARRAY.values()}


def test_a_state_query_that_fails_or_hangs_changes_nothing(nas):
    w = nas
    # sde is spun down: a failing state query does not make it "awake"
    set_platter(w, "sde", fail={"query": 3})
    tick(w, MIN)
    assert spun(w, "disk3")[0] == "1"
    set_platter(w, "sde", hang=["query"])
    until(lambda: [t for t in w.log_texts()
                   if t.endswith("(110): platterctl /dev/sde: no answer in time, killed")], 20,
          "the hung query killed")
    # requests are served again, and the disk gets no more commands
    probes, sent = len(calls(w, "healthprobe", "disk3")), len(calls(w, "platterctl", "/dev/sde"))
    post(w, cmdSpinup="disk3")
    tick(w, MIN)
    assert len(calls(w, "platterctl", "/dev/sde")) == sent
    assert len(calls(w, "healthprobe", "disk3")) == probes
    assert spun(w, "disk3")[0] == "1"


def test_failed_spin_commands_leave_the_disk_alone(nas):
    w = nas
    # a spin-up that fails: no SMART read goes to a disk that may still sleep
    post(w, cmdSpindown="disk1")
    set_platter(w, "sdc", fail={"up": 1})
    probes, hits = len(calls(w, "healthprobe", "disk1")), standby_hits(w)["sdc"]["smart"]
    post(w, cmdSpinup="disk1")
    assert "platterctl /dev/sdc up: 1" in w.log_texts()
    assert len(calls(w, "healthprobe", "disk1")) == probes
    assert standby_hits(w)["sdc"]["smart"] == hits and spun(w, "disk1")[0] == "1"
    # a spin-down that fails
    post(w, cmdSpinup="disk2")
    set_platter(w, "sdd", fail={"down": 1})
    post(w, cmdSpindown="disk2")
    assert "platterctl /dev/sdd down: 1" in w.log_texts()
    sent = len(calls(w, "platterctl", "/dev/sdd"))
    post(w, cmdSpindown="disk2")
    post(w, cmdSpinup="disk2")
    assert len(calls(w, "platterctl", "/dev/sdd")) == sent
    assert spun(w, "disk2")[0] == "0"


def test_clear_statistics_and_counters_across_a_driver_reload(nas):
    w = nas
    write(w, "/mnt/disk1", "counted")
    until(lambda: int(disks(w)["disk1"]["numWrites"]) > 0, 10, "writes counted")
    post(w, clearStatistics="Apply")
    assert all(disks(w)[s]["numReads"] == "0" and disks(w)[s]["numWrites"] == "0"
               for s in ARRAY)
    write(w, "/mnt/disk1", "after")
    until(lambda: int(disks(w)["disk1"]["numWrites"]) > 0, 10, "writes counted again")
    # the stop spins every disk up, unloads the driver, and the counters start again from 0
    post(w, cmdStop="Stop", timeout=120)
    assert "Spinning up all drives..." in w.log_texts()
    tick(w, MIN)
    for slot in ARRAY:
        assert int(disks(w)[slot]["numReads"]) < 1 << 40, disks(w)[slot]
        assert int(disks(w)[slot]["numWrites"]) < 1 << 40, disks(w)[slot]


CPU_A = ("cpu  1000 0 0 9000 0 0 0 0 0 0\ncpu0 500 0 0 4500 0 0 0 0 0 0\n"
         "cpu1 500 0 0 4500 0 0 0 0 0 0\nintr 1\nctxt 2\n")
CPU_B = ("cpu  1075 0 0 9125 0 0 0 0 20 0\ncpu0 575 0 0 4525 0 0 0 0 20 0\n"
         "cpu1 500 0 0 4600 0 0 0 0 0 0\nintr 1\nctxt 2\n")
# cpu0 goes offline: cpu1 keeps its name
CPU_C = "cpu  1125 0 0 9175 0 0 0 0 20 0\ncpu1 550 0 0 4650 0 0 0 0 0 0\nintr 1\n"


def test_cpuload_is_exact_for_a_set_proc_stat(nas):
    w = nas
    path = w.path(f"{STATE}/cpuload.ini")
    set_proc_stat(w, CPU_A)
    two_cycles()  # the heartbeat's reference
    set_proc_stat(w, CPU_B)
    expected = "[cpu]\nhost=38\nguest=10\n[cpu0]\nhost=75\nguest=20\n[cpu1]\nhost=0\nguest=0\n"
    until(lambda: path.read_text() == expected, 5, "cpuload.ini for CPU_B")
    two_cycles()  # readings without ticks in between keep the values
    assert path.read_text() == expected
    set_proc_stat(w, CPU_C)
    expected = "[cpu]\nhost=50\nguest=0\n[cpu1]\nhost=50\nguest=0\n"
    until(lambda: path.read_text() == expected, 5, "cpuload.ini for CPU_C")


def test_requests_are_answered_while_the_poller_waits_for_a_hung_disk(nas):
    w = nas
    # the parity disk is the last one here with spin control (and its counters come from the
    # started array); its spin-down by delay hangs
    start(w)
    post(w, spindownDelay="15")
    quiet(w, "/mnt/disk1", "/mnt/disk2", "/mnt/disk3")
    assert spun(w, "parity")[0] == "0"
    set_platter(w, "sdb", hang=["down"])
    killed = "(110): platterctl down /dev/sdb: no answer in time, killed"
    mark = len(w.log_texts())
    try:
        # the start's last writes may count as activity at the first jump's time
        for _ in range(3):
            w.clock.advance(16 * MIN)
            try:
                until(lambda: "spinning down /dev/sdb" in w.log_texts()[mark:], 5, "")
                break
            except WaitTimeout:
                pass
        assert "spinning down /dev/sdb" in w.log_texts()[mark:]
        # fault: the poller waited for the disk holding the state lock
        post(w, cmdStatus="Apply")
        answered_before = not [t for t in w.log_texts()[mark:] if t.endswith(killed)]
        until(lambda: [t for t in w.log_texts()[mark:] if t.endswith(killed)], 20,
              "the hung spin-down killed")
    finally:
        set_platter(w, "sdb")
    assert answered_before, "the status post waited for the poller"
    two_cycles()
    assert spun(w, "parity")[0] == "0"
    assert hung_tools(w, "sdb") == []
    assert sum(1 for t in w.log_texts()[mark:] if t.endswith(killed)) == 1
