"""The fault campaign: one small NAS (a parity disk, three xfs data disks, a boot volume of
its own) that loses power in the middle of saves, runs out of room on its boot volume, loses
a disk while its array starts, and serves a crowd of clients, some of them floods, while the
array starts and stops. Each ends with the data read back byte for byte.

A power cut is a SIGKILL that lands inside a file's rewrite for certain: strace, attached to
the daemon inside the world, holds one call of the rewrite (the ".new" file's creation, a
block's write, its fsync, its rename, the directory's sync) until the kill."""

import collections
import errno
import os
import random
import re
import shutil
import signal
import subprocess
import threading
import time
import urllib.parse

import pytest

from helpers import (STATE, assign_nas, disks, dumped_vars, mounted, nas_machine, post, start,
                     state_sections, stop, until, var)
from testbed.fixtures import world_fixture
from testbed.world import parse_response

BOOT_SIZE_MIB = 32
CONFIG = "/boot/config"
SHARE = "kept"


def recorded(w):
    """The array recorded (parity taken as valid) with a share on it, and stopped again."""
    assign_nas(w)
    w.start_daemon()
    start(w, md_invalidslot="yes")
    assert var(w)["fsState"] == "Started"
    post(w, {"shareName": SHARE, "shareComment": "first", "cmdEditShare": "Add Share"},
         path="/update.htm")
    assert w.path(f"{CONFIG}/shares/{SHARE}.cfg").is_file()
    assert stop(w) == "HTTP/1.1 200 OK"


# The module's NAS, with a boot volume of its own.
w = world_fixture(nas_machine(spares=0), daemon=False, boot_size=f"{BOOT_SIZE_MIB}M",
                  prepare=recorded)


def boot_files(w):
    """Every file on the boot volume's config directory: world path -> bytes."""
    root = w.path(CONFIG)
    return {f"{CONFIG}/{p.relative_to(root)}": p.read_bytes()
            for p in sorted(root.rglob("*")) if p.is_file()}


def state_files(w):
    return {p.name: p.read_bytes() for p in sorted(w.path(STATE).glob("*.ini"))}


def with_values(text, values):
    """A settings file's bytes with the named keys' values replaced, as a save writes it."""
    for key, value in values.items():
        text, n = re.subn(rb'(?m)^' + re.escape(key.encode()) + rb'="[^"\r\n]*"\r$',
                          key.encode() + b'="' + value.encode() + b'"\r', text)
        assert n == 1, f"{key} is not a line of the file"
    return text


def kill_daemon(w):
    kill_now(w)
    until(lambda: not w.daemon_pids(), 10, "the killed daemon to go")


def kill_now(w):
    """SIGKILL to the daemon and any child of it that still bears its name."""
    for pid in w.daemon_pids():
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass  # a child that ended, or exec'd, meanwhile


def send_later(w, body, path):
    """Posts in a thread whose answer (or the reset of a killed daemon) nobody waits for."""
    def send():
        try:
            w.http("POST", path, body=body, timeout=60)
        except (OSError, ValueError):
            pass  # killed in the middle: the connection ends without a whole answer
    t = threading.Thread(target=send)
    t.start()
    return t


# -- a power cut (kill -9) in the middle of saves ---------------------------------------

def saves(started, kind=None, w=None):
    """The saves one request makes: (form fields, page, {file: {key: new value}}). Given the
    world, the flash export is always changed, so the state file sec.ini changes too."""
    n = random.randrange(10**6)
    if started:
        return ({"shareNameOrig": SHARE, "shareName": SHARE, "shareComment": f"c{n}",
                 "cmdEditShare": "Apply"}, "/update.htm",
                {f"{CONFIG}/shares/{SHARE}.cfg": {"shareComment": f"c{n}"}})
    export = random.choice(["e", "-"])
    if w is not None:
        export = "e" if (w.settings(f"{CONFIG}/flash.cfg") or {}).get("flashExport") == "-" \
            else "-"
    return [
        ({"COMMENT": f"box {n}", "shareAvahiSMBModel": f"m{n}", "changeShare": "Apply"},
         "/update", {f"{CONFIG}/ident.cfg": {"COMMENT": f"box {n}"},
                     f"{CONFIG}/share.cfg": {"shareAvahiSMBModel": f"m{n}"}}),
        ({"shareName": "disk1", "shareVolsizelimit": str(n), "changeShareSecurity": "Apply"},
         "/update", {f"{CONFIG}/disk.cfg": {"diskVolsizelimit.1": str(n)}}),
        ({"shareName": "flash", "shareExport": export, "changeShareSecurity": "Apply"},
         "/update", {f"{CONFIG}/flash.cfg": {"flashExport": export}}),
    ][random.randrange(3) if kind is None else kind]


def check_after_cut(w, before, expected, state_before, tally):
    """Every file is the old one or the whole new one; the state files are whole."""
    after = boot_files(w)
    for path, old in before.items():
        # the md driver's superblock is the driver's to write, whenever its array changes
        if path.endswith(".new") or path == f"{CONFIG}/super.dat":
            continue
        assert path in after, f"{path} is gone"
        new = after[path]
        if new == old:
            tally["old"] += 1
            continue
        assert expected is not None and path in expected and \
            new == with_values(old, expected[path]), \
            f"{path} is neither the old file nor the new one: {new!r}"
        tally["new"] += 1
    tally["left .new"] += sum(1 for p in after if p.endswith(".new"))
    for name, text in state_files(w).items():
        if text == state_before.get(name):
            continue
        # cpuload.ini has a form of its own: [cpuN] and host=N lines, nothing quoted
        form = (rb'\[cpu[0-9]*\]|[a-z]+=[0-9]+' if name == "cpuload.ini"
                else rb'\["[^"]*"\]|[^=\n]+="[^\n]*"')
        assert text.endswith(b"\n") and all(
            re.fullmatch(form, line) for line in text.splitlines()), \
            f"{name} is cut: {text[-200:]!r}"
        if name == "var.ini":
            assert text.splitlines()[-1].startswith(b"csrf_token="), "var.ini is cut"


def check_loaded(w):
    """The restarted daemon holds what the files say, and never a ".new" beside them."""
    files = {p: w.settings(p) for p in (f"{CONFIG}/ident.cfg", f"{CONFIG}/share.cfg",
                                        f"{CONFIG}/disk.cfg", f"{CONFIG}/flash.cfg")}
    v = var(w)
    assert v["COMMENT"] == files[f"{CONFIG}/ident.cfg"]["COMMENT"]
    assert v["NAME"] != "poison"
    assert v["shareAvahiSMBModel"] == files[f"{CONFIG}/share.cfg"]["shareAvahiSMBModel"]
    held = dumped_vars(w)
    assert "diskVolsizelimit.1" in held, sorted(k for k in held if "Volsize" in k)
    assert held["diskVolsizelimit.1"] == files[f"{CONFIG}/disk.cfg"]["diskVolsizelimit.1"]
    assert held["flashExport"] == files[f"{CONFIG}/flash.cfg"]["flashExport"]


# The calls a save makes on its ".new" file, by name (as strace knows them) and number (as
# /proc/<pid>/syscall shows them), per machine.
SAVE_CALLS = {
    "x86_64": {"openat": 257, "write": 1, "fsync": 74, "rename": 82, "dirsync": ("fsync", 74)},
    "aarch64": {"openat": 56, "write": 64, "fsync": 82, "rename": ("renameat", 38),
                "dirsync": ("fsync", 82)},
}
# Where a save is held for its cut: the call, and its entry or its exit. openat's exit and
# write's entry find the ".new" empty or partly written, write's exit finds one more block
# written, fsync's and rename's entries find it whole but not yet in place. On the boot
# volume the rename is followed by an fsync of the directory ("dirsync"): its entry finds the
# new file in place.
CUT_POINTS = [("openat", "exit"), ("write", "enter"), ("write", "exit"), ("fsync", "enter"),
              ("rename", "enter")]
DIRSYNC = ("dirsync", "enter")
HOLD_US = 30_000_000  # far longer than a test waits: only the kill ends a hold
STDIO_BLOCK = 4096  # the files are written out in blocks of the boot volume's st_blksize


def save_calls():
    calls = SAVE_CALLS.get(os.uname().machine)
    if calls is None:
        pytest.skip(f"no table of save calls for {os.uname().machine}")
    if not shutil.which("strace"):
        pytest.skip("strace is missing (Debian strace; scripts/setup installs it)")
    return calls


def call_name(call):
    entry = save_calls()[call]
    return entry if isinstance(entry, tuple) else (call, entry)


def held_path(target, call):
    """The path of the held call: the target's ".new", or for dirsync its directory."""
    return target.rsplit("/", 1)[0] if call == "dirsync" else target + ".new"


def proc_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def hold_save(w, target, call, moment, nth):
    """Attaches strace to the daemon inside the world, so that the nth `call` on target's
    ".new" file stops at its entry or exit for HOLD_US; returns the strace process and the
    daemon's host pid once every thread of the daemon is traced."""
    name, _ = call_name(call)
    argv = ["strace", "-f", "-qq", "-o", "/dev/null", "-p", str(w.daemon_world_pid()),
            "-P", held_path(target, call), "-e", f"trace={name}",
            "-e", f"inject={name}:delay_{moment}={HOLD_US}:when={nth}"]
    with open(w.dir / "strace.err", "ab") as err:
        tracer = subprocess.Popen(w.enter_argv(argv), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
    (host,) = w.daemon_pids()

    def attached():
        assert tracer.poll() is None, (w.dir / "strace.err").read_text()
        tasks = os.listdir(f"/proc/{host}/task")
        return all(re.search(r"(?m)^TracerPid:\s*[1-9]",
                             proc_text(f"/proc/{host}/task/{t}/status")) for t in tasks)
    until(attached, 20, "strace to attach to every thread of the daemon")
    return tracer, host


def held_thread(host, target, call):
    """The daemon's thread that sits in `call` on target's ".new" (or for dirsync, its
    directory) for the hold: seen stopped
    in that call twice, a tenth of a second apart (a traced call that is not held stops
    for microseconds), and, for a call on a descriptor, on that very file."""
    _, number = call_name(call)

    def stopped_in_call():
        found = set()
        for tid in os.listdir(f"/proc/{host}/task"):
            state = re.search(r"(?m)^State:\s*(\S)", proc_text(f"/proc/{host}/task/{tid}/status"))
            args = proc_text(f"/proc/{host}/task/{tid}/syscall").split()
            if not (state and state.group(1) == "t" and args and args[0] == str(number)):
                continue
            if call in ("write", "fsync", "dirsync"):
                try:
                    fd_path = os.readlink(f"/proc/{host}/fd/{int(args[1], 16)}")
                except (OSError, ValueError, IndexError):
                    continue
                if not fd_path.endswith(held_path(target, call)):
                    continue
            found.add((tid, " ".join(args)))
        return found

    first = stopped_in_call()
    if not first:
        return None
    time.sleep(0.1)
    both = first & stopped_in_call()
    return next(iter(both))[0] if both else None


def cut_in_the_write(w, save, target, point, tally):
    """One save (form fields, page, expected changes) held at `point` on target's ".new" and
    killed there; the files are judged. Returns what the cut found in the ".new"."""
    call, moment = point
    fields, page, expected = save
    before, state_before = boot_files(w), state_files(w)
    on_boot = target.startswith(CONFIG + "/")
    # the whole new file, where the test knows it (a settings file); a state file's is
    # judged by its form
    whole = with_values(before[target], expected[target]) if target in expected else None
    old = before[target] if on_boot else state_before[target.rsplit("/", 1)[1]]
    size = len(whole if whole is not None else old)
    nth = random.randint(1, -(-size // STDIO_BLOCK)) if call == "write" else 1
    tracer, host = hold_save(w, target, call, moment, nth)
    sender = None
    try:
        body = urllib.parse.urlencode({**fields, "csrf_token": w.csrf_token()})
        sender = send_later(w, body, page)
        until(lambda: held_thread(host, target, call) or not sender.is_alive(), 30,
              f"the save to reach {call} ({moment}) on {target}.new")
        assert held_thread(host, target, call), \
            f"the save of {fields} ended without reaching {call} #{nth} ({moment}) on {target}"
        if call == "dirsync":
            # The cut lands after the rename: the new file is in place, no ".new" beside it.
            temp = None
            assert whole is not None and w.path(target).read_bytes() == whole
            assert not w.path(target + ".new").exists()
            what = "renamed, its directory not synced"
        else:
            # The cut lands inside the write: the ".new" is there, written as far as the held
            # call lets it be, and the file it will replace is untouched.
            temp = w.path(target + ".new").read_bytes()
            assert w.path(target).read_bytes() == old, f"{target} changed before its rename"
            if call == "openat" or (call == "write" and moment == "enter"):
                assert len(temp) == (nth - 1) * STDIO_BLOCK, (point, nth, len(temp))
            elif call == "write" and whole is not None:
                assert len(temp) == min(nth * STDIO_BLOCK, size), (point, nth, len(temp))
            if whole is not None:
                assert whole.startswith(temp), f"{target}.new is not the new file's start: {temp!r}"
                if call in ("fsync", "rename"):
                    assert temp == whole
            elif call in ("fsync", "rename"):
                assert temp.endswith(b"\n") and temp.splitlines()[-1].startswith(b"csrf_token=") \
                    or target.endswith("sec.ini"), temp[-200:]
            ends = call in ("fsync", "rename") or (whole is not None and temp == whole)
            what = ".new empty" if not temp else ".new whole" if ends else ".new partly"
        # A traced process killed in a held call runs no more of it, but strace keeps it in
        # its exit until the hold ends: end strace too, once the kill is sent.
        kill_now(w)
        os.killpg(tracer.pid, signal.SIGKILL)
        kill_daemon(w)
        tally["held"] += 1
        tally[f"at {call} {moment}"] += 1
        tally[what] += 1
    finally:
        if tracer.poll() is None:
            os.killpg(tracer.pid, signal.SIGKILL)
        tracer.wait()
        if sender is not None:
            sender.join(timeout=60)
    # the held call never ran: the file stays as the cut found it, and its ".new"
    if temp is None:
        assert w.path(target).read_bytes() == whole
        assert not w.path(target + ".new").exists()
    else:
        assert w.path(target).read_bytes() == old
        assert w.path(target + ".new").read_bytes() == temp
    check_after_cut(w, before, expected, state_before, tally)
    return temp


def restart_after_cut(w, tally):
    """Starts the daemon again in the world of the cut, and checks what it loaded."""
    # a ".new" that a cut left, or one planted, is never read as settings
    if not w.path(f"{CONFIG}/ident.cfg.new").exists():
        w.path(f"{CONFIG}/ident.cfg.new").write_bytes(
            b'# Generated settings:\r\nNAME="poison"\r\nCOMMENT="poison"\r\n')
    w.start_daemon(timeout=30)
    check_loaded(w)
    # the next cut proves its ".new" afresh
    for d in (CONFIG, STATE):
        for p in w.path(d).rglob("*.new"):
            p.unlink()
    tally["rounds"] += 1


# The files each save writes: on the boot volume, and a state file its command rewrites.
SAVE_TARGETS = [
    [f"{CONFIG}/ident.cfg", f"{CONFIG}/share.cfg", f"{STATE}/var.ini"],
    [f"{CONFIG}/disk.cfg", f"{STATE}/sec.ini"],
    [f"{CONFIG}/flash.cfg", f"{STATE}/sec.ini"],
]


def test_a_power_cut_inside_a_save_leaves_each_file_old_or_new_and_whole(w):
    save_calls()
    seed = os.environ.get("ORVAN_FAULT_SEED", str(time.time_ns()))
    random.seed(seed)
    tally = collections.Counter()
    began = time.monotonic()
    # Each save twice whole: the first writes the files as the daemon holds them (ident.cfg
    # gets the array's width, say); the second changes only what was posted.
    for kind in range(3):
        for _ in range(2):
            fields, page, expected = saves(False, kind)
            before = boot_files(w)
            post(w, fields, path=page)
        for path, values in expected.items():
            assert w.path(path).read_bytes() == with_values(before[path], values)
    # every cut point on every file, in a random order
    cuts = [(kind, target, point) for kind, targets in enumerate(SAVE_TARGETS)
            for target in targets for point in CUT_POINTS]
    # and after the rename, where a save writes one file of its directory
    cuts += [(1, f"{CONFIG}/disk.cfg", DIRSYNC), (2, f"{CONFIG}/flash.cfg", DIRSYNC)]
    random.shuffle(cuts)
    for kind, target, point in cuts:
        cut_in_the_write(w, saves(False, kind, w), target, point, tally)
        restart_after_cut(w, tally)

    print(f"power cuts inside a write (seed {seed}, {time.monotonic() - began:.0f} s): "
          f"{dict(sorted(tally.items()))}")
    assert tally["held"] == tally["rounds"] == len(cuts)
    assert tally[".new empty"] and tally[".new partly"] and tally[".new whole"]
    assert tally["renamed, its directory not synced"] == 2


# -- a power cut while a share file is rewritten, the array started ---------------------

def take_down_storage(w):
    """What the next boot finds after a power cut: no file system mounted, no md driver, an
    empty /mnt (it lives in memory). The world has no reboot, so its array is taken down by
    hand as a clean stop would."""
    w.run("umount /mnt/user /mnt/user0 && umount /mnt/disk1 /mnt/disk2 /mnt/disk3 && "
          "rmdir /mnt/user /mnt/user0 /mnt/disk1 /mnt/disk2 /mnt/disk3 && "
          "echo stop > /proc/mdcmd && rmmod md-mod", check=True)


def test_a_power_cut_inside_a_share_file_rewrite_leaves_it_old_or_new_and_whole(w):
    save_calls()
    seed = os.environ.get("ORVAN_FAULT_SEED", str(time.time_ns()))
    random.seed(seed)
    tally = collections.Counter()
    share_file = f"{CONFIG}/shares/{SHARE}.cfg"
    start(w, md_invalidslot="yes")
    for _ in range(2):  # the share file as the daemon writes it
        post(w, saves(True)[0], path="/update.htm")
    points = CUT_POINTS + [DIRSYNC]
    random.shuffle(points)
    for point in points:
        save = saves(True)
        temp = cut_in_the_write(w, save, share_file, point, tally)
        take_down_storage(w)
        w.start_daemon(timeout=30)
        start(w, md_invalidslot="yes")
        # the share holds what its file says, never what the cut's ".new" said
        comment = w.settings(share_file)["shareComment"]
        assert state_sections(w, "shares.ini")[SHARE]["comment"] == comment
        assert (comment == save[2][share_file]["shareComment"]) == (point == DIRSYNC)
        if temp:
            assert w.path(share_file + ".new").read_bytes() == temp
        tally["rounds"] += 1
    assert stop(w) == "HTTP/1.1 200 OK"
    print(f"power cuts inside a share file rewrite (seed {seed}): {dict(sorted(tally.items()))}")
    assert tally["held"] == tally["rounds"] == len(points)
    assert tally["new"] == 1


# -- a full boot volume ----------------------------------------------------------------

def fill(path):
    """Writes path until its file system is full; returns the bytes it took."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    taken = 0
    try:
        for size in (1 << 20, 4096, 1):
            while True:
                try:
                    taken += os.write(fd, b"\0" * size)
                except OSError as e:
                    assert e.errno == errno.ENOSPC, e
                    break
    finally:
        os.close(fd)
    return taken


def test_a_full_boot_volume_fails_every_save_and_keeps_the_old_files(w):
    for kind in range(3):  # the files as the daemon writes them
        post(w, saves(False, kind)[0])
    before = boot_files(w)
    since = len(w.log("orvand"))
    filler = w.path("/boot/filler")
    taken = fill(filler)
    try:
        assert taken <= BOOT_SIZE_MIB << 20
        for kind in range(3):
            fields, page, expected = saves(False, kind)
            post(w, fields, path=page, expect=None)
            errors = [t for p, t in w.log("orvand")[since:] if p == 3]
            for path in expected:
                assert any(t.endswith(f": write: {path}.new") for t in errors), \
                    f"no log line for {path}: {errors}"
            assert boot_files(w) == before  # the old files stay, and no ".new" beside them
            # the daemon keeps serving
            post(w, debug="")
            assert var(w)["fsState"] == "Stopped"
    finally:
        filler.unlink()
    # room again: the next save goes through
    fields, page, expected = saves(False, 0)
    post(w, fields, path=page)
    for path, values in expected.items():
        assert w.path(path).read_bytes() == with_values(before[path], values)


# -- a crowd, some of it floods, while the array starts and stops ---------------------

CLIENTS = 200
FLOODS = CLIENTS // 10
TOKENED_ROUNDS, FLOOD_ROUNDS = 40, 8  # each client's bound; a client ends sooner with the stop
CROWD_S = 240  # and no client asks after this many seconds
# The leak guard: the daemon serves one request at a time, reads at most 128 KiB of it, and
# keeps at most 1 MiB of posted names; a crowd may cost allocator slack on top, never a
# growth with the number of requests. Measured here: VmRSS 3.3 MiB before the crowd, a peak
# (VmHWM) of 5.5 MiB during it.
RSS_GROWTH_BOUND_KIB = 32 * 1024


def memory_kib(host):
    """VmRSS and VmHWM of a process, in KiB (0 once it is gone)."""
    found = dict(re.findall(r"(?m)^(VmRSS|VmHWM):\s*(\d+) kB", proc_text(f"/proc/{host}/status")))
    return int(found.get("VmRSS", 0)), int(found.get("VmHWM", 0))


def form(path, body):
    return (f"POST {path} HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            f"Content-Length: {len(body)}\r\n\r\n{body}").encode()


def test_a_crowd_with_floods_is_served_during_a_start_and_a_stop_in_bounded_memory(w):
    page = w.path("/usr/local/orvan/update.htm").read_bytes()
    token = w.csrf_token()
    (host,) = w.daemon_pids()
    began = time.monotonic()
    deadline = began + CROWD_S
    rss0, _ = memory_kib(host)
    samples = []
    done = threading.Event()
    stopped = threading.Event()  # the stop has answered: the crowd winds down
    lock = threading.Lock()
    answered = collections.Counter()
    answer_times = []
    wrong = []

    def sampler():
        while not done.wait(0.02):
            samples.append((time.monotonic(), *memory_kib(host)))

    def tokened(i):
        for r in range(TOKENED_ROUNDS):
            if stopped.is_set() or time.monotonic() > deadline:
                return
            # the Main page's poll of a field, and a page with the token, in turn
            path = "/update" if r % 2 else "/update.htm"
            body = f"crowd{i:03d}=r{r}&csrf_token={token}"
            sent = time.monotonic()
            try:
                status, _, answer = parse_response(w.request(form(path, body), timeout=180))
            except (OSError, ValueError) as e:
                with lock:
                    wrong.append((i, r, repr(e)))
                continue
            with lock:
                answered["tokened"] += 1
                answer_times.append(time.monotonic())
                answered["slowest ms"] = max(answered["slowest ms"],
                                             int((time.monotonic() - sent) * 1000))
                if status != "HTTP/1.1 200 OK" or answer != (page if path.endswith("htm")
                                                             else b""):
                    wrong.append((i, r, status, answer[:80]))

    def flood(i):
        for r in range(FLOOD_ROUNDS):
            if stopped.is_set() or time.monotonic() > deadline:
                return
            body = "&".join(f"flood{i:02d}x{r:02d}y{k:03d}={'v' * 980}" for k in range(120))
            try:
                w.request(form("/update", body), timeout=180)
            except OSError:
                pass  # a flood's answer is not what is judged
            with lock:
                answered["flood"] += 1

    sampling = threading.Thread(target=sampler)
    sampling.start()
    crowd = [threading.Thread(target=flood if i < FLOODS else tokened, args=(i,))
             for i in range(CLIENTS)]
    random.shuffle(crowd)
    try:
        for t in crowd:
            t.start()
        until(lambda: answered["tokened"] >= CLIENTS, 120, "the crowd to be under way")
        start_at = time.monotonic()
        start(w, md_invalidslot="yes", timeout=180)
        started_at = time.monotonic()
        assert var(w)["fsState"] == "Started"
        assert set(mounted(w)) >= {"/mnt/disk1", "/mnt/disk2", "/mnt/disk3", "/mnt/user"}
        at_start = answered["tokened"]
        until(lambda: answered["tokened"] >= at_start + CLIENTS // 2, 120,
              "the crowd to go on after the start")
        stop_at = time.monotonic()
        assert stop(w, timeout=180) == "HTTP/1.1 200 OK"
        stopped_at = time.monotonic()
        stopped.set()
        for t in crowd:
            t.join(timeout=CROWD_S + 120)
        assert not any(t.is_alive() for t in crowd), "a client never got its answer"
    finally:
        stopped.set()
        done.set()
        sampling.join()
    ran = time.monotonic() - began
    assert var(w)["fsState"] == "Stopped"
    assert not set(mounted(w)) & {"/mnt/disk1", "/mnt/disk2", "/mnt/disk3", "/mnt/user"}
    assert not wrong, f"{len(wrong)} tokened requests not answered whole: {wrong[:5]}"
    during = {"start": sum(start_at <= t <= started_at for t in answer_times),
              "stop": sum(stop_at <= t <= stopped_at for t in answer_times)}
    peak_rss = max(s[1] for s in samples)
    peak_hwm = max(s[2] for s in samples)
    print(f"crowd: {CLIENTS} clients ({FLOODS} tokenless floods), {dict(answered)} in {ran:.0f} s;"
          f" start {started_at - start_at:.1f} s, stop {stopped_at - stop_at:.1f} s, tokened "
          f"answers during them {during}; "
          f"VmRSS {rss0} KiB before, peak {peak_rss} KiB, VmHWM {peak_hwm} KiB "
          f"({len(samples)} samples)")
    assert peak_hwm - rss0 < RSS_GROWTH_BOUND_KIB
    assert answered["flood"] > 0
    # the daemon serves on
    post(w, debug="")


# -- a disk pulled while the array starts ---------------------------------------------

def test_a_disk_pulled_during_the_start_is_missing_and_the_others_keep_their_files(w):
    start(w, md_invalidslot="yes")
    assert mounted(w) == {"/mnt/disk1": "xfs", "/mnt/disk2": "xfs", "/mnt/disk3": "xfs",
                          "/mnt/user": "fuse.tierfs", "/mnt/user0": "fuse.tierfs"}
    sums = {}
    for n in (1, 2, 3):
        sums[n] = w.run(f"head -c 3000000 /dev/urandom | tee /mnt/disk{n}/photo{n}.raw | md5sum",
                        check=True).stdout
    assert stop(w) == "HTTP/1.1 200 OK"

    # every event hook takes a second: the start is caught between its first two steps
    w.set_stand_in("orvan_event", pause=1)
    since = len(w.journal("orvan_event"))
    starting = threading.Thread(target=start, args=(w,), kwargs={"md_invalidslot": "yes"})
    starting.start()
    until(lambda: any(e["argv"][1:] == ["starting"] for e in w.journal("orvan_event")[since:]),
          60, "the start's starting hook")
    w.remove_disk("sdd")  # disk2
    starting.join(timeout=180)
    assert not starting.is_alive(), "the start did not end"
    w.set_stand_in("orvan_event")

    v, d = var(w), disks(w)
    assert v["fsState"] == "Started"
    assert d["disk2"]["fsStatus"].startswith("Unmountable") or "_NP" in d["disk2"]["status"] \
        or "DSBL" in d["disk2"]["status"], d["disk2"]
    assert (d["disk1"]["fsStatus"], d["disk3"]["fsStatus"]) == ("Mounted", "Mounted")
    on = mounted(w)
    assert on["/mnt/disk1"] == on["/mnt/disk3"] == "xfs"
    for n in (1, 3):
        assert w.run(f"md5sum < /mnt/disk{n}/photo{n}.raw", check=True).stdout == sums[n]
    print(f"pulled disk2: status {d['disk2']['status']}, {d['disk2']['fsStatus']}")

