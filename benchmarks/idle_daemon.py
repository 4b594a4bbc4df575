#!/usr/bin/python3
"""The idle daemon on the 30-disk machine (testbed/machines/big.json), measured beside its
floor. Run on demand, as root, from the repository: it is no test and asserts nothing.

    ORVAND_BUILD=build/release python3 benchmarks/idle_daemon.py [--seconds N] [--smoke]

The array is started (its first parity sync cancelled) and every disk spun down; then for N
seconds the daemon runs untouched, and then as long again with every disk spun up. For each
window it prints, per second (one cycle of the spin-down poller):
  - the daemon's own CPU seconds (all its threads) and its children's (the tools it ran and
    waited for), from /proc/<pid>/stat;
  - the processes started by the daemon and its children (fork, vfork and clone without
    CLONE_THREAD, counted by strace -f over the same window);
  - the bytes the daemon wrote (wchar of /proc/<pid>/io: files, pipes, the log);
  - the daemon's resident memory at the start and the end.
Beside each, the floor: benchmarks/idle_floor.c run in the same world for the same time,
making only the calls a cycle cannot do without (the driver status and /proc/stat read, the
CPU-load file written, the state query of every spun-down disk, a SMART read of every
spinning disk each 30 s).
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
    io = dict(line.split(": ") for line in pathlib.Path(f"/proc/{pid}/io").read_text().splitlines())
    rss = re.search(r"VmRSS:\s+(\d+) kB", pathlib.Path(f"/proc/{pid}/status").read_text())
    return own, children, int(io["wchar"]), int(rss.group(1))


def count_forks(pid, seconds):
    """Processes started by pid and its descendants during the window."""
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
        p = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=fork,vfork,clone,clone3",
                              "-e", "signal=none", "-o", out.name, "-p", str(pid)],
                             stderr=subprocess.DEVNULL)
        time.sleep(seconds)
        p.terminate()
        p.wait()
        lines = out.read().splitlines()
    started = re.compile(r"(?:\b(?:v?fork|clone3?)\(|<\.\.\. (?:v?fork|clone3?) resumed>)"
                         r".*= [1-9][0-9]*$")
    return sum(1 for line in lines if started.search(line) and "CLONE_THREAD" not in line)


def measure(w, pid, seconds):
    a = proc_figures(pid)
    time.sleep(seconds)
    b = proc_figures(pid)
    forks = count_forks(pid, min(seconds, 10))
    return {"own": (b[0] - a[0]) / seconds, "children": (b[1] - a[1]) / seconds,
            "written": (b[2] - a[2]) / seconds, "forks": forks / min(seconds, 10),
            "rss": (a[3], b[3])}


def floor(w, seconds, query, smart):
    out = w.run(["/usr/local/libexec/idle_floor", str(seconds), ",".join(query) or "-",
                 ",".join(smart) or "-"], check=True, timeout=seconds + 60).stdout
    f = dict(zip(out.split()[::2], map(float, out.split()[1::2])))
    return {"own": f["self"] / seconds, "children": f["children"] / seconds,
            "written": f["written"] / seconds, "forks": f["forks"] / seconds}


def show(title, d, f):
    print(f"\n{title}")
    print(f"  {'per cycle (1 s)':<34}{'daemon':>12}{'floor':>12}{'ratio':>8}")
    for key, name in (("own", "CPU s, own"), ("children", "CPU s, children"),
                      ("forks", "processes started"), ("written", "bytes written")):
        ratio = f"{d[key] / f[key]:.2f}" if f[key] else "-"
        print(f"  {name:<34}{d[key]:>12.4f}{f[key]:>12.4f}{ratio:>8}")
    whole_d, whole_f = d["own"] + d["children"], f["own"] + f["children"]
    print(f"  {'CPU s, all':<34}{whole_d:>12.4f}{whole_f:>12.4f}"
          f"{whole_d / whole_f if whole_f else 0:>8.2f}")
    print(f"  daemon RSS kB at start/end: {d['rss'][0]} / {d['rss'][1]}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--smoke", action="store_true", help="a short run that only shows it works")
    args = ap.parse_args()
    seconds = 3 if args.smoke else args.seconds
    reason = unavailable()
    if reason:
        sys.exit(f"cannot run a test bed world here: {reason}")
    build = pathlib.Path(os.environ.get("ORVAND_BUILD", REPO / "build" / "release"))
    floor_bin = pathlib.Path(tempfile.mkdtemp()) / "idle_floor"
    subprocess.run(["cc", "-O2", "-o", floor_bin, REPO / "benchmarks" / "idle_floor.c"], check=True)
    w = World(orvand=build / "orvand", machine=MACHINES / "big.json")
    try:
        w.start(timeout=600)
        target = w.path("/usr/local/libexec/idle_floor")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(floor_bin.read_bytes())
        target.chmod(0o755)
        body = f"startState={var(w)['mdState']}&cmdStart=Start&csrf_token={w.csrf_token()}"
        assert w.http("POST", "/update.htm", body=body, timeout=600)[0] == "HTTP/1.1 200 OK"
        post(w, cmdNoCheck="Cancel")
        until(lambda: var(w)["fsState"] == "Started", 60, "the array started")
        pid = w.daemon_pids()[0]
        post(w, cmdSpindownAll="Apply")
        until(lambda: all(disks(w)[i]["spundown"] == "1" for i in IDENTS), 30, "all spun down")
        time.sleep(2)
        show("disks spun down", measure(w, pid, seconds), floor(w, seconds, ARRAY, []))
        post(w, cmdSpinupAll="Apply")
        until(lambda: all(disks(w)[i]["spundown"] == "0" for i in IDENTS), 60, "all spun up")
        time.sleep(2)
        show("disks spun up", measure(w, pid, seconds), floor(w, seconds, [], IDENTS))
    finally:
        w.stop()


if __name__ == "__main__":
    main()
