#!/usr/bin/python3
"""The idle daemon on the 30-disk machine (testbed/machines/big.json), measured beside its
floor. Run on demand, as root, from the repository: it is no test and asserts nothing.

    ORVAND_BUILD=build/release python3 benchmarks/idle_daemon.py [--seconds N] [--smoke]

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
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
        argv = ["strace", "-qq", "-e", "trace=fork,vfork,clone,clone3", "-e", "signal=none",
                "-o", out.name]
        for t in tids:
            argv += ["-p", t]
        p = subprocess.Popen(argv, stderr=subprocess.DEVNULL)
        time.sleep(seconds)
        p.terminate()
        p.wait()
        lines = out.read().splitlines()
    started = re.compile(r"(?:\b(?:v?fork|clone3?)\(|<\.\.\. (?:v?fork|clone3?) resumed>)"
                         r".*= [1-9][0-9]*$")
    return sum(1 for line in lines if started.search(line) and "CLONE_THREAD" not in line)


def measure(w, pid, seconds):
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
    return {"own": (b[0] - a[0]) / cycles, "children": (b[1] - a[1]) / cycles,
            "written": (b[2] - a[2]) / cycles, "written_all": (b[4] - a[4]) / cycles,
            "forks": forks / fork_cycles,
            "tools": (t1 - t0) / cycles, "rss": (a[3], b[3]), "cycles": cycles,
            "seconds": seconds, "awake": awake}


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--smoke", action="store_true", help="a short run that only shows it works")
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
    w = World(orvand=build / "orvand", machine=MACHINES / "big.json",
              seeds=clock_seeds(build / "orvand"), boot_size="256M")
    try:
        w.start(daemon=False, timeout=600)
        # the movable clock, at no offset until the simulated day
        w.start_daemon(timeout=600, env=CLOCK_ENV)
        target = w.path("/usr/local/libexec/idle_floor")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(floor_bin.read_bytes())
        target.chmod(0o755)
        body = f"startState={var(w)['mdState']}&cmdStart=Start&csrf_token={w.csrf_token()}"
        assert w.http("POST", "/update.htm", body=body, timeout=600)[0] == "HTTP/1.1 200 OK"
        post(w, cmdCheckCancel="Cancel")
        until(lambda: var(w)["fsState"] == "Started", 60, "the array started")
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
        show("disks spun down", measure(w, pid, seconds), floor(w, seconds, ARRAY, []))
        post(w, cmdSpinupAll="Apply")
        until(lambda: all(disks(w)[i]["spundown"] == "0" for i in IDENTS), 60, "all spun up")
        time.sleep(2)
        up = 2 * seconds  # at least one SMART cycle (every 30 s)
        show("disks spun up", measure(w, pid, up), floor(w, up, [], IDENTS))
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
    finally:
        w.stop()


if __name__ == "__main__":
    main()
