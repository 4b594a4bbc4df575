#!/usr/bin/python3
"""The idle daemon on the 30-disk machine (testbed/machines/big.json), measured beside its
floor. Run on demand, as root, from the repository: it is no test and asserts nothing.

    ORVAND_BUILD=build/release python3 benchmarks/idle_daemon.py [--seconds N] [--smoke] [--pools]

With --pools the machine also has a btrfs raid1 pool "cache" (two SSDs) and a zfs raidz1
pool "tank" (three disks), made, formatted and mounted before the windows, and each window
also prints the processes the daemon started per cycle by command (strace on execve, in a
window of its own).

The array is started (its first parity sync cancelled) and every disk spun down; the daemon
then runs untouched for N seconds, and for 2N with every disk spun up (a SMART cycle comes
every 30 s). For each window it prints, per cycle of the spin-down poller:
  - the daemon's own CPU seconds (all its threads) and its children's (the tools it ran and
    waited for), from /proc/<pid>/stat;
  - the processes the daemon started (strace on its threads, in a window of its own);
  - the bytes the daemon wrote (wchar of its threads: files, pipes, the log), and with
    the tools it ran (wchar of /proc/<pid>/io, which adds the children it reaped).
Beside each, the floor: benchmarks/idle_floor.c run in the same world for as many seconds,
making only the calls a cycle cannot do without (the driver status and /proc/stat read, the
CPU-load file written, the state query of every spun-down disk, a SMART read of every
spinning disk each 30 s). Last, a simulated day on the daemon's movable clock (a spin-down
delay, bursts of writes) shows whether its resident memory stays flat.
"""

import argparse
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))
sys.path.insert(0, str(REPO / "tests" / "system"))

from helpers import MACHINES, disks, post, until, var  # noqa: E402
from testbed.platters import CLOCK_ENV, Clock, clock_seeds  # noqa: E402
from testbed.world import World, unavailable  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
ARRAY = ["sd" + c for c in "bcdefghijklmnopqrstuvwxyz"] + ["sda" + c for c in "abcde"]
IDENTS = ["parity"] + [f"disk{i}" for i in range(1, 29)] + ["parity2"]


def strace_lines(tids, options, seconds):
    """What strace, given options, prints of the threads tids in `seconds` (signals left out)."""
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
        argv = ["strace", "-qq", *options, "-e", "signal=none", "-o", out.name]
        for t in tids:
            argv += ["-p", t]
        p = subprocess.Popen(argv, stderr=subprocess.DEVNULL)
        time.sleep(seconds)
        p.terminate()
        p.wait()
        return out.read().splitlines()


def proc_figures(pid):
    stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    fields = stat.rpartition(")")[2].split()
    # utime stime cutime cstime are fields 14-17 of the whole line
    own = (int(fields[11]) + int(fields[12])) / TICK
    children = (int(fields[13]) + int(fields[14])) / TICK
    rss = re.search(r"VmRSS:\s+(\d+) kB", pathlib.Path(f"/proc/{pid}/status").read_text())
    # /proc/<pid>/io counts the children the process reaped as well (the tools' own writes:
    # in the test bed, the stand-ins' journal); each thread's own file counts that thread.
    own_written = sum(wchar(t / "io") for t in pathlib.Path(f"/proc/{pid}/task").iterdir())
    return own, children, own_written, int(rss.group(1)), wchar(f"/proc/{pid}/io")


def wchar(path):
    for line in pathlib.Path(path).read_text().splitlines():
        if line.startswith("wchar: "):
            return int(line[len("wchar: "):])
    return 0


def count_forks(pid, seconds):
    """Processes the daemon starts in `seconds`: strace on every thread of it (not on its
    children, which start none: bash replaces itself with the tool, and the tools run
    alone). A window of its own, since tracing slows the daemon down."""
    tids = [t.name for t in pathlib.Path(f"/proc/{pid}/task").iterdir()]
    lines = strace_lines(tids, ["-e", "trace=fork,vfork,clone,clone3"], seconds)
    started = re.compile(r"(?:\b(?:v?fork|clone3?)\(|<\.\.\. (?:v?fork|clone3?) resumed>)"
                         r".*= [1-9][0-9]*$")
    return sum(1 for line in lines if started.search(line) and "CLONE_THREAD" not in line)


def stop_tracer(p):
    """Ends an strace: a tracer following children (-f) can be left waiting on a tracee
    that waits on it in turn, and only a kill ends that (its tracees then run on)."""
    p.terminate()
    try:
        p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def count_commands(pid, seconds):
    """Processes the daemon started in `seconds`, by command: every execve that succeeded
    in a child of a daemon thread (the tool, and a bash in front of it where there is one),
    named by the program and, for the pools' tools, their first argument."""
    tids = [t.name for t in pathlib.Path(f"/proc/{pid}/task").iterdir()]
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
        argv = ["strace", "-qq", "-f", "-e", "trace=execve", "-e", "signal=none", "-s", "64",
                "-o", out.name]
        for t in tids:
            argv += ["-p", t]
        p = subprocess.Popen(argv, stderr=subprocess.DEVNULL)
        time.sleep(seconds)
        stop_tracer(p)
        lines = out.read().splitlines()
    counts = {}
    call = re.compile(r'execve\("([^"]+)", \[(.*)\].* = 0$')
    for line in lines:
        m = call.search(line)
        if not m:
            continue
        words = re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(2))
        name = os.path.basename(m.group(1))
        if name in ("btrfs", "zfs", "zpool") and len(words) > 1:
            name += " " + words[1]
        elif name == "bash":
            line = words[2] if len(words) > 2 else ""
            program = line[5:].split()[0] if line.startswith("exec ") and line[5:].split() \
                else ""
            name = f'bash -c "exec {os.path.basename(program)} ..."' if program else "bash -c"
        counts[name] = counts.get(name, 0) + 1
    return counts


def lock_evidence(pid, seconds):
    """Where the poller's tools start relative to its locked refresh: strace -tt on the
    daemon's threads (clone for a tool, the read of /proc/mdstat that opens the refresh,
    the one-second sleep that ends the cycle). The poller is the thread that reads
    /proc/mdstat; a tool it starts before that read in a cycle runs with the lock released
    (the gather), one after it in the refresh, under the lock unless it released it (as
    post_event does for the event hook). Returns (before, during, a sample of the
    trace)."""
    tids = [t.name for t in pathlib.Path(f"/proc/{pid}/task").iterdir()]
    lines = strace_lines(tids, ["-tt", "-e", "trace=clone,clone3,vfork,openat,clock_nanosleep"],
                         seconds)
    poller = {line.split()[0] for line in lines if '"/proc/mdstat"' in line}
    if len(poller) != 1:
        return 0, 0, []
    tid = poller.pop()
    mine = [line for line in lines if line.split()[0] == tid]
    released = locked = 0
    refreshing = False
    sample = []
    for line in mine:
        if "nanosleep" in line:
            refreshing = False
        elif '"/proc/mdstat"' in line:
            refreshing = True
        elif re.search(r"\b(clone3?|vfork)\(", line) or "resumed>" in line and "= " in line:
            if not re.search(r"= [1-9][0-9]*$", line) or "CLONE_THREAD" in line:
                continue
            if refreshing:
                locked += 1
            else:
                released += 1
        else:
            continue
        if len(sample) < 12:
            sample.append(line)
    return released, locked, sample


def measure(w, pid, seconds, by_command=False):
    """Per cycle: the daemon's figures over `seconds` of wall time. A cycle is one pass of
    the spin-down poller: with the disks down, one state query of a disk that stayed down
    the whole window (the most queried one: a disk that woke is queried no more, and
    counting its queries would count too few cycles); with them up, the poller's second
    (its sleep and its work)."""
    def queries():
        per_disk = {}
        for e in w.journal("platterctl"):
            if len(e["argv"]) == 2:
                per_disk[e["argv"][1]] = per_disk.get(e["argv"][1], 0) + 1
        return per_disk
    tools = lambda: sum(1 for e in w.journal() if e["tool"] in ("platterctl", "healthprobe"))
    q0, t0, a = queries(), tools(), proc_figures(pid)
    time.sleep(seconds)
    b, q1, t1 = proc_figures(pid), queries(), tools()
    cycles = max((n - q0.get(d, 0) for d, n in q1.items()), default=0) or seconds
    awake = sum(1 for i in IDENTS if disks(w)[i]["spundown"] == "0")
    forks = count_forks(pid, seconds)
    q2 = queries()
    fork_cycles = max((n - q1.get(d, 0) for d, n in q2.items()), default=0) or seconds
    commands = None
    if by_command:
        commands = count_commands(pid, seconds)
        q3 = queries()
        command_cycles = max((n - q2.get(d, 0) for d, n in q3.items()), default=0) or seconds
        commands = {k: v / command_cycles for k, v in commands.items()}
    lock = lock_evidence(pid, seconds) if by_command else None
    return {"own": (b[0] - a[0]) / cycles, "children": (b[1] - a[1]) / cycles,
            "written": (b[2] - a[2]) / cycles, "written_all": (b[4] - a[4]) / cycles,
            "forks": forks / fork_cycles,
            "tools": (t1 - t0) / cycles, "rss": (a[3], b[3]), "cycles": cycles,
            "seconds": seconds, "awake": awake, "commands": commands, "lock": lock}


def floor(w, seconds, query, smart):
    out = w.run(["/usr/local/libexec/idle_floor", str(seconds), ",".join(query) or "-",
                 ",".join(smart) or "-"], check=True, timeout=seconds + 60).stdout
    f = dict(zip(out.split()[::2], map(float, out.split()[1::2])))
    cycles = f["cycles"]
    return {"own": f["self"] / cycles, "children": f["children"] / cycles,
            "written": f["written"] / cycles, "written_all": f["written_all"] / cycles,
            "forks": f["forks"] / cycles}


def show(title, d, f):
    print(f"\n{title}: {d['cycles']} cycles of the daemon in {d['seconds']} s, "
          f"{d['awake']} of {len(IDENTS)} disks spinning at the end")
    print(f"  {'per cycle':<34}{'daemon':>12}{'floor':>12}{'ratio':>8}")
    f = {**f, "tools": f["forks"]}  # every process the floor starts is a tool call
    for key, name in (("own", "CPU s, own"), ("children", "CPU s, children"),
                      ("forks", "processes started (strace)"),
                      ("tools", "spin and SMART tool calls"), ("written", "bytes written, own"),
                      ("written_all", "bytes written, children too")):
        ratio = f"{d[key] / f[key]:.2f}" if f[key] else "-"
        print(f"  {name:<34}{d[key]:>12.4f}{f[key]:>12.4f}{ratio:>8}")
    whole_d, whole_f = d["own"] + d["children"], f["own"] + f["children"]
    print(f"  {'CPU s, all':<34}{whole_d:>12.4f}{whole_f:>12.4f}"
          f"{whole_d / whole_f if whole_f else 0:>8.2f}")
    print(f"  daemon RSS kB at start/end: {d['rss'][0]} / {d['rss'][1]}")
    print(f"  daemon's own CPU: {100 * d['own'] * d['cycles'] / d['seconds']:.2f}% of a core")
    if d["commands"] is not None:
        print("  processes started per cycle, by command (strace on execve):")
        for name, n in sorted(d["commands"].items(), key=lambda kv: -kv[1]):
            print(f"    {name:<40}{n:>10.3f}")
        if not d["commands"]:
            print("    none")
    if d["lock"] is not None:
        released, locked, sample = d["lock"]
        print(f"  tools the poller started in {d['seconds']} s (strace -tt, a window of its own):"
              f" {released} before its refresh, with the state lock released; {locked} during"
              " the refresh (the SMART cycle's event hook among them, which post_event runs"
              " with the lock released)")
        for line in sample:
            print(f"    {line}")


def pool_disks():
    """Two SSDs for the btrfs pool, three disks for the zfs pool, after the array's 30."""
    ssd = lambda name, serial, host: {
        "name": name, "transport": "ata", "model": "Zarvo Pool SSD", "serial": serial,
        "size": "4G", "rotational": 0, "discard": 1, "controller": f"host{host}",
        "partition": {"start": "1M"}}
    hdd = lambda name, serial, host: {
        "name": name, "transport": "ata", "model": "Zarvo NAS Disk", "serial": serial,
        "size": "512M", "rotational": 1, "controller": f"host{host}",
        "partition": {"start": "1M"}}
    return [ssd("sdaf", "ZP1001", 40), ssd("sdag", "ZP1002", 41), hdd("sdah", "ZP1003", 42),
            hdd("sdai", "ZP1004", 43), hdd("sdaj", "ZP1005", 44)]


def make_pools(w):
    """cache (btrfs raid1 on sdaf, sdag) and tank (zfs raidz1 on sdah-sdaj), configured
    while the array is stopped; the start finds them without a file system."""
    from helpers import disk_id
    for name, devices, keys in (
            ("cache", ["sdaf", "sdag"], {}),
            ("tank", ["sdah", "sdai", "sdaj"],
             {"diskFsType": "zfs", "diskFsProfile": "raidz1", "diskFsWidth": "3"})):
        post(w, poolName=name, poolSlots=str(len(devices)), changeSlots="Apply")
        slot = int(disks(w)[name]["idx"])
        post(w, {**{f"slotId.{slot + i}": disk_id(w, d) for i, d in enumerate(devices)},
                 "changeDevice": "Apply"})
        if keys:
            post(w, {**{f"{k}.{slot}": v for k, v in keys.items()}, "changeDisk": "Apply"})


def tools_quiet(w, seconds=5):
    before = len(w.journal("zpool")) + len(w.journal("zfs"))
    time.sleep(seconds)
    return len(w.journal("zpool")) + len(w.journal("zfs")) == before


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--smoke", action="store_true", help="a short run that only shows it works")
    ap.add_argument("--pools", action="store_true",
                    help="a btrfs raid1 and a zfs raidz1 pool mounted beside the array")
    args = ap.parse_args()
    seconds = 3 if args.smoke else args.seconds
    reason = unavailable()
    if reason:
        sys.exit(f"cannot run a test bed world here: {reason}")
    build = pathlib.Path(os.environ.get("ORVAND_BUILD", REPO / "build" / "release"))
    floor_bin = pathlib.Path(tempfile.mkdtemp()) / "idle_floor"
    subprocess.run(["cc", "-O2", "-o", floor_bin, REPO / "benchmarks" / "idle_floor.c"], check=True)
    # The boot volume a tmpfs of the world's own: as a directory of the host's tmpfs its
    # free and used space would follow every other world on the machine, and the flash's
    # sizes in disks.ini would change (and the file be rewritten) every second.
    machine = MACHINES / "big.json"
    if args.pools:
        machine = json.loads(machine.read_text())
        machine["disks"] += pool_disks()
        # the world's zpool and zfs: the adapter over zfs-fuse, as every pool test has it
        machine["stand_ins"].update({"zpool": {"program": "zfs_adapter"},
                                        "zfs": {"program": "zfs_adapter"}})
    w = World(orvand=build / "orvand", machine=machine,
              seeds=clock_seeds(build / "orvand"), boot_size="256M")
    try:
        w.start(daemon=False, timeout=600)
        # the movable clock, at no offset until the simulated day
        w.start_daemon(timeout=600, env=CLOCK_ENV)
        target = w.path("/usr/local/libexec/idle_floor")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(floor_bin.read_bytes())
        target.chmod(0o755)
        if args.pools:
            make_pools(w)
        body = f"startState={var(w)['mdState']}&cmdStart=Start&csrf_token={w.csrf_token()}"
        assert w.http("POST", "/update.htm", body=body, timeout=600)[0] == "HTTP/1.1 200 OK"
        post(w, cmdCheckCancel="Cancel")
        until(lambda: var(w)["fsState"] == "Started", 60, "the array started")
        if args.pools:
            post(w, {"unmountable_mask": var(w)["fsUnmountableMask"], "cmdFormat": "Format"})
            until(lambda: var(w)["fsState"] == "Started", 600, "the pools formatted")
            d = disks(w)
            if (d["cache"]["fsStatus"], d["tank"]["fsStatus"]) != ("Mounted", "Mounted"):
                sys.exit("the pools did not mount:\n" + "\n".join(w.log_texts()[-60:]))
            # zfs settles its figures within half a minute of the format; then all is idle
            until(lambda: tools_quiet(w), 120, "the pools' tools to fall silent", interval=0)
        pid = w.daemon_pids()[0]
        # A file system writes a few more times after its last change (xfs covers its log,
        # one write every 30 s for about two minutes), and each write wakes its disks.
        # Spin down until 40 s pass with every disk asleep, as on a NAS left alone.
        all_down = lambda: all(disks(w)[i]["spundown"] == "1" for i in IDENTS)
        deadline = time.monotonic() + (10 if args.smoke else 400)
        while True:
            post(w, cmdSpindownAll="Apply")
            time.sleep(3 if args.smoke else 40)
            if all_down() or time.monotonic() > deadline:
                break
        show("disks spun down", measure(w, pid, seconds, args.pools),
             floor(w, seconds, ARRAY, []))
        post(w, cmdSpinupAll="Apply")
        until(lambda: all(disks(w)[i]["spundown"] == "0" for i in IDENTS), 60, "all spun up")
        time.sleep(2)
        up = 2 * seconds  # at least one SMART cycle (every 30 s)
        show("disks spun up", measure(w, pid, up, args.pools), floor(w, up, [], IDENTS))
        # a simulated day: spin-down after 15 minutes, a burst of writes every 4 hours
        post(w, spindownDelay="15")
        clock, rss = Clock(w), proc_figures(pid)[3]
        for step in range(3 if args.smoke else 48):
            if step % 8 == 0:
                w.run(f"dd if=/dev/zero of=/mnt/disk{1 + step % 28}/burst bs=1M count=4 "
                      "conv=fsync status=none", check=True)
            clock.advance(1800)
            time.sleep(1.5)
        print(f"\na simulated day: daemon RSS kB {rss} before, {proc_figures(pid)[3]} after")
    except BaseException:
        print("the world's log, its end:\n" + "\n".join(w.log_texts()[-40:]), file=sys.stderr)
        raise
    finally:
        w.stop()


if __name__ == "__main__":
    main()
