"""orvanctl, the command-line client, as a user at the NAS's shell runs it: the real client
and the real daemon in one world, its
live progress on a real terminal (tmux), in a file and as JSON, Ctrl-C and re-attaching,
refusals and their reasons, a password that never shows, the exit codes; and the Debian
package with both programs and their manual pages. The world is the test bed's small NAS
(testbed/machines/nas.json), shared by the module's cases as one user's session."""

import base64
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import threading
import time

import pytest

from helpers import disks, post, state_sections, until, var
from testbed import world as testbed
from testbed.fixtures import world_fixture
from testbed.platters import platter, platter_stand_ins
from testbed.world import MACHINES

ORVANCTL = "/usr/local/bin/orvanctl"
# The test bed's small NAS: parity and three xfs data disks of 1 GiB, one unassigned disk.
NAS = MACHINES / "nas.json"
SPEED_KIB_S = 80000  # a check of the 1 GiB disks takes about 13 s
LINE = re.compile(r"parity check \((correcting|read-only)\)\s+(\d+\.\d)%")


def client_built(w):
    client = testbed.default_orvand().parent / "cli" / "orvanctl"
    if not client.is_file():
        pytest.skip(f"{client} is missing (build it: cmake --build build/release)")


# One world for the module: the cases follow each other as a user's session would. Its disks
# answer spin commands and SMART reads as the NAS's disks do.
w = world_fixture(NAS, stand_ins=platter_stand_ins(), timeout=10, prepare=client_built)


def ctl(w, *args, input=None, timeout=60):
    return w.run([ORVANCTL, *args], input=input, timeout=timeout)


def syncs_done(w, what):
    return [t for t in w.log_texts(ident="mdsim") if t.startswith(f"md: sync done: {what}")]


class Refresher:
    """Rewrites the state files twice a second while a check runs, as the daemon's
    once-a-second status poller does on a NAS; this build's daemon may lack that poller
    (it comes with spin control), and then nothing else would move var.ini during a check.
    A harmless command does it: an empty debug selection."""

    def __init__(self, w):
        self.w, self.stop = w, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.wait(0.5):
            try:
                post(self.w, {"debug": ""}, expect=None)
            except OSError:
                pass  # a busy daemon: the next round refreshes

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(15)


class Terminal:
    """A command in a tmux pane (a real terminal) on the host, running inside the world;
    the pane stays after it ends, with its exit status."""

    def __init__(self, w, command):
        self.server = f"orvan-cli-{os.getpid()}-{w.id}"
        inner = shlex.join(w.enter_argv(f"{command}; echo EXIT=$?; sleep 600"))
        # Ctrl-C reaches the command alone, as an interactive shell would have it: the
        # wrappers around it (nsenter, bash) ignore it.
        line = shlex.join(["bash", "-c", f"trap '' INT; {inner}"])
        self.tmux("new-session", "-d", "-x", "160", "-y", "12", line)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.server, *args], capture_output=True,
                              text=True, check=True).stdout

    def screen(self):
        return self.tmux("capture-pane", "-p")

    def keys(self, *keys):
        self.tmux("send-keys", *keys)

    def close(self):
        subprocess.run(["tmux", "-L", self.server, "kill-server"], capture_output=True)


@pytest.fixture
def terminal(w):
    if not shutil.which("tmux"):
        pytest.skip("tmux is missing (scripts/setup installs it)")
    opened = []

    def open_(command):
        t = Terminal(w, command)
        opened.append(t)
        return t

    yield open_
    for t in opened:
        t.close()


@pytest.mark.parametrize("args", [
    [],
    ["--frobnicate", "status"],
    ["check", "--sideways"],
    ["spin", "up", "disk1", "disk2"],
    ["user", "add", "bob", "--password", "hunter2"],
    ["log", "-n", "many"],
])
def test_a_bad_command_line_exits_2_with_the_usage(args):
    client = testbed.default_orvand().parent / "cli" / "orvanctl"
    if not client.is_file():
        pytest.skip(f"{client} is missing")
    r = subprocess.run([client, *args], capture_output=True, text=True, timeout=10)
    assert r.returncode == 2, r
    assert r.stderr.startswith("orvanctl: ") and "usage: orvanctl" in r.stderr
    assert r.stdout == ""


def test_start_and_a_refused_second_start(w):
    r = ctl(w, "check")  # nothing to check on a stopped array
    assert r.returncode == 1 and "the array is not started" in r.stderr, r
    r = ctl(w, "start", timeout=120)
    assert (r.returncode, r.stdout) == (0, "array started\n"), r
    assert var(w)["fsState"] == "Started"

    r = ctl(w, "start")
    assert r.returncode == 1, r
    assert "orvand: cmdStart: already started\n" in r.stderr
    r = ctl(w, "--json", "start")
    assert r.returncode == 1
    assert json.loads(r.stdout) == {"command": "cmdStart", "ok": False,
                                    "log": ["cmdStart: already started"]}


def test_status_shows_what_the_state_files_hold(w):
    until(lambda: syncs_done(w, "recon P, exit 0"), 120, "the first parity sync")
    post(w, {"debug": ""})  # the state files as of now
    r = ctl(w, "--json", "status")
    assert r.returncode == 0, r
    shown = json.loads(r.stdout)
    v = var(w)
    assert shown["array"] == {k: val for k, val in v.items() if k != "csrf_token"}
    assert shown["job"] is None
    on_file = disks(w)
    assert [d["section"] for d in shown["disks"]] == list(on_file)
    for d in shown["disks"]:
        assert {k: val for k, val in d.items() if k != "section"} == on_file[d["section"]]
    assert shown["shares"] == [dict(section=n, **keys) for n, keys in
                               state_sections(w, "shares.ini").items()]
    devs = state_sections(w, "devs.ini")
    assert [d["device"] for d in devs.values()] == ["sdf"]
    assert shown["unassigned"] == [dict(section=n, **keys) for n, keys in devs.items()]

    text = ctl(w, "status").stdout.splitlines()
    assert text[0] == (f"array: {v['mdState']}, {v['fsState']}; {v['mdNumDisks']} disks, "
                       f"{v['mdNumDisabled']} disabled, {v['mdNumInvalid']} invalid, "
                       f"{v['mdNumMissing']} missing")
    rows = {line.split()[0]: line.split() for line in text
            if line.split() and line.split()[0] in on_file}
    assert set(rows) == set(on_file)
    for name, d in on_file.items():
        device, status, size, fs, free, temp, spin, errors = cells(rows[name])
        assert (device, status, fs, temp, errors) == (
            d["device"] or "-", d["status"], d.get("fsType") or "-", d["temp"], d["numErrors"])
        assert size == iec(d["size"])
        assert free == (iec(d["fsFree"]) if d.get("fsFree") else "-")
        assert spin == ("down" if d["spundown"] == "1" else "up")
    (unassigned,) = [line.split() for line in text if line.startswith("dev1 ")]
    d = devs["dev1"]
    assert cells(unassigned) == [d["device"], iec(int(d["sectors"]) * int(d["sector_size"]) // 1024),
                                 d["temp"], "down" if d["spundown"] == "1" else "up"]


def cells(row):
    """The columns of a disk row after its name, sizes joined with their unit."""
    words, out = row[1:], []
    while words:
        word = words.pop(0)
        if words and words[0] in ("KiB", "MiB", "GiB", "TiB", "PiB"):
            word += " " + words.pop(0)
        out.append(word)
    return out


def iec(kib):
    """A size in KiB as the man page says status shows it: binary units, one decimal, in the
    unit where the rounded value stays below 1024."""
    value = int(kib)
    if value < 1024:
        return f"{value} KiB"
    for unit in ("MiB", "GiB", "TiB", "PiB"):
        value /= 1024
        if float(f"{value:.1f}") < 1024 or unit == "PiB":
            return f"{value:.1f} {unit}"


def test_check_progress_on_a_terminal_in_a_file_and_as_json(w, terminal):
    w.run(f"printf 'set md_sync_speed {SPEED_KIB_S}' > /proc/mdcmd", check=True)
    before = len(syncs_done(w, "check P"))
    with Refresher(w):
        term = terminal(f"{ORVANCTL} check --correct")
        seen, screens = [], []

        def sample():
            screen = term.screen()
            screens.append(screen)
            seen.extend(float(m.group(2)) for m in LINE.finditer(screen))
            return screen

        until(lambda: seen and 0 < seen[-1] < 50 or "EXIT=" in sample(), 30,
              "the check's live line")
        # two more clients attach to the same check: one writing to a file, one JSON
        w.run(f"({ORVANCTL} watch > /tmp/plain.txt 2>/tmp/plain.err; echo $? > /tmp/plain.rc) "
              f">/dev/null 2>&1 & ({ORVANCTL} --json watch > /tmp/json.txt; "
              "echo $? > /tmp/json.rc) >/dev/null 2>&1 &", check=True)
        until(lambda: "EXIT=" in sample(), 90, "the end of the check", interval=0.2)
        until(lambda: w.path("/tmp/plain.rc").exists() and w.path("/tmp/json.rc").exists(), 20,
              "the watchers' end")
    assert len(syncs_done(w, "check P, exit 0")) > before

    final = screens[-1]
    assert "EXIT=0" in final, final
    # one live line, rewritten in place, now saying how the check ended
    assert len(LINE.findall(final)) == 1, final
    assert re.search(r"parity check \(correcting\)  100\.0%  .* 0 errors  done", final), final
    assert seen == sorted(seen) and seen[0] < 50 and seen[-1] == 100.0, seen
    assert len(set(seen)) >= 3, seen
    assert any(re.search(r"\d+\.\d MiB/s  ETA \d+(s|m\d\ds)", s) for s in screens), screens

    plain = w.path("/tmp/plain.txt").read_text()
    assert w.path("/tmp/plain.rc").read_text().strip() == "0"
    assert "\r" not in plain and "\x1b" not in plain
    lines = plain.splitlines()
    assert all(LINE.match(line) for line in lines), plain
    assert lines[-1].endswith("0 errors  done") and "100.0%" in lines[-1]
    assert len(lines) >= 3

    assert w.path("/tmp/json.rc").read_text().strip() == "0"
    objects = [json.loads(line) for line in w.path("/tmp/json.txt").read_text().splitlines()]
    assert len(objects) >= 3
    assert {o["job"] for o in objects} == {"check"}
    assert all(o["correcting"] for o in objects)
    percents = [o["percent"] for o in objects]
    assert percents == sorted(percents), percents
    assert objects[-1]["state"] == "done" and objects[-1]["percent"] == 100.0
    assert any(o["speed_kib_s"] > 0 and o["eta_s"] is not None for o in objects[:-1]), objects


def test_ctrl_c_during_watch_leaves_the_check_running_and_watch_reattaches(w, terminal):
    w.run(f"printf 'set md_sync_speed {SPEED_KIB_S}' > /proc/mdcmd", check=True)
    before = len(syncs_done(w, "check P"))
    with Refresher(w):
        # a read-only check started by another client (which follows it in a log file)
        w.run(f"{ORVANCTL} check > /tmp/check.log 2>&1 &", check=True)
        until(lambda: int(var(w)["mdResync"]) > 0, 15, "the check")
        term = terminal(f"{ORVANCTL} watch")
        until(lambda: (m := LINE.search(term.screen())) and float(m.group(2)) >= 5, 30,
              "the check's live line")
        term.keys("C-c")
        until(lambda: "EXIT=" in term.screen(), 10, "orvanctl to leave")
        screen = term.screen()
        assert "EXIT=130" in screen, screen
        assert "see it again with: orvanctl watch" in screen
        # the check goes on
        assert len(syncs_done(w, "check P")) == before
        until(lambda: int(var(w)["mdResync"]) > 0 and int(var(w)["mdResyncPos"]) > 0, 10,
              "the check running on")
        r = ctl(w, "watch", timeout=90)
    assert r.returncode == 0, r
    lines = r.stdout.splitlines()
    assert all(LINE.match(line) for line in lines), r.stdout
    assert lines[-1].startswith("parity check (read-only)  100.0%") and lines[-1].endswith("done")
    assert syncs_done(w, "check P, exit 0")[before:]


def test_check_pause_resume_cancel_follow_the_running_check(w):
    r = ctl(w, "check", "pause")
    assert (r.returncode, r.stderr) == (1, "orvanctl: no parity check is running\n"), r
    w.run("printf 'set md_sync_speed 20000' > /proc/mdcmd", check=True)
    cancelled = len(syncs_done(w, "check P, exit -4"))
    w.run(f"({ORVANCTL} check > /tmp/cancelled.log 2>&1; echo $? > /tmp/cancelled.rc) "
          ">/dev/null 2>&1 &", check=True)
    until(lambda: int(var(w)["mdResync"]) > 0, 15, "the check")

    r = ctl(w, "check", "pause")
    assert r.returncode == 0 and "check paused" in r.stdout, r
    w.wait_log("md: sync paused")
    paused_at = int(var(w)["mdResyncPos"])
    time.sleep(2)
    post(w, {"debug": ""})
    assert int(var(w)["mdResyncPos"]) == paused_at

    r = ctl(w, "check", "resume")
    assert r.returncode == 0 and "check resumed" in r.stdout, r
    until(lambda: int(var(w)["mdResyncPos"]) > paused_at, 15, "the check moving on")

    r = ctl(w, "check", "cancel")
    assert r.returncode == 0 and "check cancelled" in r.stdout, r
    until(lambda: len(syncs_done(w, "check P, exit -4")) > cancelled, 30, "the cancelled check")
    # the client that started the check saw it end, and says it did not finish
    until(lambda: w.path("/tmp/cancelled.rc").exists(), 20, "the first client's end")
    assert w.path("/tmp/cancelled.rc").read_text().strip() == "1"
    assert "cancelled" in w.path("/tmp/cancelled.log").read_text()


def test_spin_down_and_up_reach_the_disk_named_or_every_disk(w):
    dev = disks(w)["disk1"]["device"]
    r = ctl(w, "spin", "down", "disk1")
    assert r.returncode == 0 and "spin-down requested" in r.stdout, r
    until(lambda: platter(w, dev)["state"] == "standby", 10, "disk1 spun down")
    until(lambda: disks(w)["disk1"]["spundown"] == "1", 10, "disks.ini showing it")
    assert disks(w)["disk2"]["spundown"] == "0"

    r = ctl(w, "spin", "up")
    assert r.returncode == 0 and "spin-up requested" in r.stdout, r
    until(lambda: disks(w)["disk1"]["spundown"] == "0", 10, "disk1 spun up")
    assert platter(w, dev)["state"] != "standby"

    r = ctl(w, "spin", "down", "disk9")
    assert (r.returncode, r.stderr) == (1, "orvanctl: no disk or pool named disk9\n"), r


def test_user_add_takes_the_password_from_stdin_and_shows_it_nowhere(w):
    password = "it's $(id) `x` \"q\" pw"
    secrets = [password.encode(), base64.b64encode(password.encode())]
    found, scans, done = [], [0], threading.Event()

    def scan():
        # every process's argument list on the machine, the world's included
        while not done.is_set():
            for cmdline in pathlib.Path("/proc").glob("[0-9]*/cmdline"):
                try:
                    args = cmdline.read_bytes()
                except OSError:
                    continue
                found.extend(args for s in secrets if s in args)
            scans[0] += 1

    scanner = threading.Thread(target=scan, daemon=True)
    scanner.start()
    try:
        r = ctl(w, "user", "add", "alice", "--desc", "Alice A.", input=password + "\n")
    finally:
        done.set()
        scanner.join(10)
    assert (r.returncode, r.stdout) == (0, "user added\n"), r
    assert scans[0] >= 3 and not found, (scans, found)
    users = state_sections(w, "users.ini")
    assert users["alice"]["desc"] == "Alice A." and users["alice"]["passwd"] == "yes"
    assert "alice\tAlice A.\tyes" in ctl(w, "user", "list").stdout.splitlines()
    log = "\n".join(w.log_texts()) + w.path("/var/log/syslog").read_text()
    assert not any(s.decode() in log for s in secrets)

    r = ctl(w, "user", "add", "alice", input="other\n")
    assert r.returncode == 1 and "orvand: User already exists" in r.stderr, r


def test_a_share_is_added_listed_and_removed(w):
    r = ctl(w, "share", "add", "media", "--comment", "films and music")
    assert (r.returncode, r.stdout) == (0, "share added\n"), r
    assert state_sections(w, "shares.ini")["media"]["comment"] == "films and music"
    listed = json.loads(ctl(w, "--json", "share", "list").stdout)
    assert [(s["section"], s["comment"]) for s in listed] == [("media", "films and music")]
    assert ctl(w, "share", "add", "media").returncode == 1  # there already: nothing changed
    r = ctl(w, "share", "rm", "media")
    assert (r.returncode, r.stdout) == (0, "share removed\n"), r
    assert "media" not in state_sections(w, "shares.ini")
    assert ctl(w, "share", "rm", "media").returncode == 1
    # a name the daemon would refuse is never posted: the daemon hears nothing of it
    mark = len(w.log_texts(ident="orvand"))
    for verb in ("add", "rm"):
        r = ctl(w, "share", verb, 'old"share')
        assert (r.returncode, r.stderr) == \
            (2, 'orvanctl: not a share name: old"share: a share name may not hold "\n'), r
    r = ctl(w, "share", "rm", "disk1")
    assert (r.returncode, r.stderr) == (2, "orvanctl: not a share name: disk1: a reserved name\n")
    assert not [t for t in w.log_texts(ident="orvand")[mark:] if "cmdEditShare" in t]


def control_bytes(text):
    """The control characters in a client's output, line ends aside."""
    return sorted({c for c in text if (ord(c) < 0x20 and c != "\n") or 0x7f <= ord(c) <= 0x9f})


def test_log_and_status_show_escape_sequences_escaped_and_format_says_nothing_to_do(w):
    # a line of the daemon's identity and a share comment that would retitle and clear the
    # terminal, were they printed raw
    w.run("logger -t orvand \"evil $(printf '\\033]0;owned\\007\\033[2J') tail\"", check=True)
    until(lambda: any("evil" in t for t in w.log_texts(ident="orvand")), 10, "the log line")
    comment = "films \x1b[31mred\x1b[0m \x9b2J"
    post(w, {"shareName": "esc", "shareComment": comment, "cmdEditShare": "Add Share"},
         path="/update.htm")
    assert state_sections(w, "shares.ini")["esc"]["comment"] == comment
    try:
        log = ctl(w, "log")
        assert log.returncode == 0, log
        assert control_bytes(log.stdout) == []
        assert "evil \\x1b]0;owned\\x07\\x1b[2J tail" in log.stdout
        status = ctl(w, "status")
        assert status.returncode == 0, status
        assert control_bytes(status.stdout) == []
        assert "films \\x1b[31mred\\x1b[0m \\xc2\\x9b2J" in status.stdout
        listed = ctl(w, "share", "list")
        assert control_bytes(listed.stdout.replace("\t", " ")) == []
    finally:
        post(w, {"shareName": "esc", "cmdEditShare": "Delete"}, path="/update.htm")

    # every volume mounts: nothing to format, and nothing posted
    assert var(w)["fsUnmountableMask"] == ""
    mark = len(w.log_texts(ident="orvand"))
    r = ctl(w, "format")
    assert (r.returncode, r.stdout) == (0, "nothing to format\n"), r
    assert not [t for t in w.log_texts(ident="orvand")[mark:] if "cmdFormat" in t]


def test_without_the_daemons_socket_every_command_exits_3(w):
    w.run("mv /var/run/orvand.socket /var/run/orvand.socket.away", check=True)
    try:
        for args in (["status"], ["start"], ["check"], ["watch"], ["user", "list"]):
            r = ctl(w, *args)
            assert r.returncode == 3, (args, r)
            assert "the daemon is not running" in r.stderr
    finally:
        w.run("mv /var/run/orvand.socket.away /var/run/orvand.socket", check=True)


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """The Debian package CPack builds from the release build."""
    build = testbed.default_orvand().parent
    if not (build / "CPackConfig.cmake").is_file():
        pytest.skip(f"no CPack configuration in {build}")
    for tool in ("cpack", "dpkg-deb", "lintian", "man"):
        if not shutil.which(tool):
            pytest.skip(f"{tool} is missing (scripts/setup installs it)")
    out = tmp_path_factory.mktemp("package")
    subprocess.run(["cpack", "-G", "DEB", "--config", str(build / "CPackConfig.cmake"),
                    "-B", str(out)], check=True, capture_output=True, timeout=900)
    (deb,) = out.glob("orvand_*.deb")  # the daemon's package, beside the GUI's and tierfs
    return deb


def test_the_package_holds_both_programs_and_pages_and_lintian_accepts_it(package, tmp_path):
    listing = subprocess.run(["dpkg-deb", "-c", package], capture_output=True, text=True,
                             check=True).stdout
    files = {line.split()[-1] for line in listing.splitlines()}
    for path in ("./usr/sbin/orvand", "./usr/bin/orvanctl",
                 "./usr/share/man/man8/orvand.8.gz", "./usr/share/man/man1/orvanctl.1.gz",
                 "./usr/share/doc/orvand/copyright", "./usr/share/doc/orvand/changelog.Debian.gz"):
        assert path in files, listing
    depends = subprocess.run(["dpkg-deb", "-f", package, "Depends"], capture_output=True,
                             text=True, check=True).stdout
    for name in ("libc6", "libcrypt1", "libstdc++6", "bash", "ovmf"):
        assert re.search(rf"(^|, ){re.escape(name)}\b", depends), depends

    lint = subprocess.run(["lintian", "--no-tag-display-limit", package], capture_output=True,
                          text=True, timeout=600)
    errors = [line for line in lint.stdout.splitlines() if line.startswith("E:")]
    assert not errors, lint.stdout + lint.stderr

    subprocess.run(["dpkg-deb", "-x", package, tmp_path], check=True)
    for page, title in (("man8/orvand.8.gz", "orvand - storage-management daemon"),
                        ("man1/orvanctl.1.gz", "orvanctl - command-line client")):
        r = subprocess.run(["man", "--warnings", "-l", tmp_path / "usr/share/man" / page],
                           capture_output=True, text=True, env={**os.environ, "MANPAGER": "cat",
                                                                "MANWIDTH": "80", "LANG": "C"})
        assert r.returncode == 0 and not r.stderr, r.stderr
        assert title in r.stdout.replace("\u2010", "-").replace("\u2212", "-")
        assert "EXIT STATUS" in r.stdout or "SIGNALS" in r.stdout
