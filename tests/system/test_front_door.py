"""The front door as anyone on the machine meets it: the socket takes clients that are slow,
silent or never close, tokenless posts that try to steer the daemon, floods of new names,
and secrets that must stay out of the log and the dumps."""

import base64
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import time
import urllib.parse

import pytest

from helpers import STATE, disks, dumped_vars, mounted, nas, post, start

INFO, ERR = 6, 3
FILES = ("var", "disks", "devs", "users", "shares", "sec", "sec_nfs")

# What the daemon promises (daemon/request.h): a request is read within 5 s, a closing
# client gets 2 s, so one bad client holds the next one up by at most 7 s.
READ_S, DRAIN_S = 5, 2
DEADLINE_S = READ_S + DRAIN_S
# posts may hold 1024 names and 1 MiB (state/var.h)
POSTED_NAMES, POSTED_BYTES = 1024, 1 << 20


def php_ini(path):
    """PHP's parse_ini_file of a state file, sections kept, as the web GUI reads it."""
    if not shutil.which("php"):
        pytest.skip("php is missing (Debian php-cli)")
    code = ("$r = parse_ini_file($argv[1], true); if ($r === false) exit(3);"
            "echo json_encode($r, JSON_FORCE_OBJECT);")
    out = subprocess.run(["php", "-r", code, str(path)], capture_output=True, text=True)
    assert out.returncode == 0, f"PHP rejects {path}: {out.stderr}"
    return json.loads(out.stdout)


def connect(world):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(30)
    s.connect(world.socket_path)
    return s


# -- slow, silent and never-closing clients -------------------------------------------

BAD_CLIENTS = {
    "silent": b"",
    "half_a_request_line": b"GET /upd",
    "half_the_headers": b"GET /x HTTP/1.1\r\nHost: lo",
    "short_body": b"POST /update HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                  b"Content-Length: 100\r\n\r\na=1",
    # a whole request, answered, but the client never closes its side
    "never_closes": b"GET /nothing HTTP/1.1\r\n\r\n",
}


@pytest.mark.parametrize("kind", list(BAD_CLIENTS))
def test_a_bad_client_delays_another_by_at_most_the_deadline(world, kind):
    bad = connect(world)
    bad.sendall(BAD_CLIENTS[kind])
    try:
        time.sleep(0.2)  # the daemon is busy with it now
        start = time.monotonic()
        status, _, _ = world.http("GET", "/nothing", timeout=DEADLINE_S + 5)
        waited = time.monotonic() - start
        assert status == "HTTP/1.1 404 Not found"
        assert waited < DEADLINE_S + 1, f"the next client waited {waited:.1f} s"
    finally:
        bad.close()
    if kind != "never_closes":
        assert "client too slow: request not read in time" in world.log_texts(INFO, ident="orvand")


def test_many_header_lines_are_refused(world):
    head = "GET /x HTTP/1.1\r\n" + "X: y\r\n" * 100
    assert world.request((head + "\r\n").encode()).startswith(b"HTTP/1.1 404 ")
    assert world.request((head + "X: z\r\n\r\n").encode()).startswith(b"HTTP/1.1 413 ")
    assert any(t.endswith("too many header lines") for t in world.log_texts(ERR, ident="orvand"))


def test_a_cmd_script_streams_for_longer_than_the_deadlines(world):
    prog = "/usr/local/orvan/tests/ticks"
    host = world.path(prog)
    host.parent.mkdir(parents=True, exist_ok=True)
    host.write_text("#!/bin/bash\nfor i in $(seq 1 9); do echo tick$i; sleep 1; done\n")
    host.chmod(0o755)
    query = urllib.parse.urlencode({"cmd": prog, "csrf_token": world.csrf_token()})
    raw = world.request(f"GET /logging.htm?{query} HTTP/1.1\r\n\r\n".encode(), timeout=40)
    for i in range(1, 10):
        assert f'<script>addLog("tick{i}\\n");</script>'.encode() in raw, i


# -- tokenless posts that try to steer the daemon ---------------------------------------

STEERING = [
    "userCount=7",
    "flashDevice=sdz",
    "mdState=STARTED",
    "fsState=Started",
    "rdevStatus.0=DISK_OK",
    "reservedNames=x%22%0AmdState=%22STARTED",
    "START_PAGE=Main%22%0D%0AUSE_SSH=%22yes",
    "slotId.1=X%22%0D%0AstartArray=%22yes",
    "COMMENT=%22",
    "NAME=a%24%7Bb",
]


def _leaves(d, path=()):
    for k, v in d.items():
        if isinstance(v, dict):
            yield from _leaves(v, path + (k,))
        else:
            yield path + (k,), v


def test_tokenless_posts_leave_the_daemon_its_own_state(world):
    post(world, debug="")  # the first refresh after start-up
    before = {name: php_ini(world.path(f"{STATE}/{name}.ini")) for name in FILES}
    flash = dumped_vars(world)["flashDevice"]
    for field in STEERING:
        # without the token nothing of it is looked at; with it, each is refused by name
        post(world, field, token=False)
        post(world, field)
    # a command rewrites every state file
    post(world, debug="")
    assert len(world.daemon_pids()) == 1
    after = {name: php_ini(world.path(f"{STATE}/{name}.ini")) for name in FILES}
    def flat(files):
        # a mounted volume's usage is measured afresh at each refresh: the boot volume's
        # free space moves with whatever anybody writes to it
        return {(n, *path): v for n, d in files.items() for path, v in _leaves(d)
                if path[-1] not in ("fsFree", "fsUsed")}
    changed = {k: (flat(before).get(k), v) for k, v in flat(after).items()
               if flat(before).get(k) != v}
    # every file readable, no key forged or lost, nothing changed
    assert flat(after) == flat(before), changed
    variables = dumped_vars(world)
    assert variables["flashDevice"] == flash
    assert variables["userCount"] == str(len(before["users"]))
    assert variables["mdState"] == "STOPPED"
    assert after["disks"]["flash"]["device"] == flash
    for name in ("START_PAGE", "slotId.1", "COMMENT", "NAME"):
        assert variables.get(name, "") == before["var"].get(name, ""), name
    texts = world.log_texts(INFO, ident="orvand")
    for name in ("userCount", "flashDevice", "mdState", "fsState", "rdevStatus.0",
                 "reservedNames"):
        assert f"exec_queries: {name}: set by the daemon only" in texts, name
    for name in ("START_PAGE", "slotId.1", "COMMENT", "NAME"):
        assert f"exec_queries: {name}: value would break its line" in texts, name


def test_a_flash_device_line_in_disk_cfg_changes_nothing(make_world):
    w = make_world(seeds={"/boot/config/disk.cfg": '# Generated settings:\r\nflashDevice="sdz"\r\n'
                          'mdState="STARTED"\r\nstartArray="no"\r\n'})
    variables = dumped_vars(w)
    assert variables["flashDevice"] == "sda"
    assert variables["mdState"] == "STOPPED"
    assert php_ini(w.path(f"{STATE}/disks.ini"))["flash"]["device"] == "sda"
    texts = w.log_texts(INFO, ident="orvand")
    for key in ("flashDevice", "mdState"):
        assert f"/boot/config/disk.cfg: {key}: set by the daemon only, line skipped" in texts


# Slot settings for slots that do not carry them: the parity slots have no file system, the
# boot slot (30 beside a full array) is described by the daemon alone, 31 is no slot here,
# and "00" names nobody. A parity slot with a file-system type used to end the daemon at the
# next status refresh.
FOREIGN_SLOT_SETTINGS = {"diskFsType.0": "xfs", "diskComment.29": "x", "diskFsType.30": "luks:xfs",
                         "diskComment.30": "mine", "diskExport.30": "e", "diskFsType.31": "xfs",
                         "diskFsType.00": "xfs"}


def test_slot_settings_for_slots_without_them_are_refused_and_the_array_starts(make_world):
    w = nas(make_world, settings='diskFsType.0="xfs"\r\ndiskComment.30="mine"\r\n')
    post(w, FOREIGN_SLOT_SETTINGS)
    # what the slots do carry is still taken
    post(w, {"diskComment.1": "music", "diskSpindownDelay.0": "15"})
    start(w)
    assert len(w.daemon_pids()) == 1
    assert w.path("/mnt/disk1").is_dir() and "/mnt/parity" not in mounted(w)
    assert set(mounted(w)) >= {"/mnt/disk1", "/mnt/disk2", "/mnt/disk3"}
    slots = disks(w)
    assert "fsType" not in slots["parity"] and "fsType" not in slots["parity2"]
    assert slots["flash"]["fsType"] == "vfat"
    assert slots["flash"]["comment"] == "Zarvo OS boot device"
    assert slots["disk1"]["comment"] == "music"
    assert slots["parity"]["spindownDelay"] == "15"
    variables = dumped_vars(w)
    assert "diskFsType.31" not in variables and "diskFsType.00" not in variables
    texts = w.log_texts(INFO, ident="orvand")
    for name in FOREIGN_SLOT_SETTINGS:
        assert f"exec_queries: {name}: not a setting of that slot" in texts, name
    for key in ("diskFsType.0", "diskComment.30"):
        assert f"/boot/config/disk.cfg: {key}: not a setting of that slot, line skipped" in texts


# -- floods ---------------------------------------------------------------------------

def resident_kib(world):
    (pid,) = world.daemon_pids()
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_a_flood_of_new_names_leaves_memory_flat(world):
    # 10^5 new names of about 1 KiB each (name and value), 120 to a post: 100 MiB in all,
    # a hundred times what posts may hold
    per_post, posts = 120, 834
    value = "v" * 980

    def flood(first, count):
        for p in range(first, first + count):
            body = "&".join(f"flood{p:04d}x{i:03d}={value}" for i in range(per_post))
            assert len(body) < 128 * 1024
            post(world, body)

    flood(0, 20)  # both bounds are passed; what stays allocated is allocated now
    settled = resident_kib(world)
    flood(20, posts - 20)
    grown = resident_kib(world) - settled
    # The bound: posts hold at most 1024 names and 1 MiB; the rest of the flood costs no
    # more than a few MiB of allocator slack, however long it goes on.
    assert grown < 8 * 1024, f"resident memory grew by {grown} KiB"
    names = [n for n in dumped_vars(world) if n.startswith("flood")]
    assert 0 < len(names) <= POSTED_NAMES
    assert len(names) * (len(names[0]) + len(value) + 2) <= POSTED_BYTES
    assert any("posted variables dropped" in t for t in world.log_texts(INFO, ident="orvand"))
    # the web GUI's own fields still work during and after it
    post(world, myField="kept")
    assert dumped_vars(world)["myField"] == "kept"


def test_a_huge_posted_value_is_refused(world):
    # one request may carry 128 KiB: no setting is longer than a request line
    huge = "x" * 60_000
    post(world, COMMENT=huge, bigNew=huge, small="1")
    variables = dumped_vars(world)
    assert variables.get("COMMENT", "") == ""
    assert "bigNew" not in variables and variables["small"] == "1"
    texts = world.log_texts(INFO, ident="orvand")
    for name in ("COMMENT", "bigNew"):
        assert f"exec_queries: {name}: value too long" in texts


# -- secrets --------------------------------------------------------------------------

def test_debug_all_logs_no_secret_and_dumps_are_private(world):
    passphrase = "correct horse battery staple"
    key = base64.urlsafe_b64encode(passphrase.encode()).decode()
    secrets = {"luksKey": key, "DOMAIN_PASSWD": "dom-Secret-1",
               "userPassword": "dXNlci1TZWNyZXQtMg==", "userPasswordConf": "dXNlci1TZWNyZXQtMg=="}
    world.path("/root/dump_act").write_text("old\n")
    world.path("/root/dump_act").chmod(0o644)
    post(world, debug="all")
    start = len(world.log(ident="orvand"))
    post(world, secrets)
    post(world, secrets, token=False)
    query = urllib.parse.urlencode(secrets)
    assert world.http("GET", f"/update.htm?{query}")[0] == "HTTP/1.1 200 OK"
    # the form in a header, and an encoded "=" that makes a name of the whole pair
    world.request(f"GET /update.htm HTTP/1.1\r\nReferer: http://tower/Main?{query}\r\n"
                  f"\r\n".encode())
    post(world, "&".join(f"{n}%3D{urllib.parse.quote(v, safe='')}=1"
                         for n, v in secrets.items()))
    post(world, dump="var")
    post(world, dump="act")
    post(world, debug="")
    lines = [t for _, t in world.log(ident="orvand")[start:]]
    assert any("postdata" in t for t in lines)  # the debug lines were there
    forms = {passphrase}
    for value in secrets.values():
        forms |= {value, urllib.parse.quote_plus(value), urllib.parse.quote(value, safe="")}
    leaked = [t for t in lines for f in forms if f in t]
    assert leaked == []
    for dump in ("/root/dump_var", "/root/dump_act"):
        assert stat.S_IMODE(os.stat(world.path(dump)).st_mode) == 0o600, dump
    dump_text = world.path("/root/dump_var").read_text()
    assert not any(f in dump_text for f in forms)
    assert "luksKey=***\n" in dump_text


# -- the cmd child and the publisher's locks ---------------------------------------------

def test_cmd_requests_under_debug_all_with_state_files_changing_never_hang(world):
    # A program forked while another thread held a lock (the logger's, the debug selectors')
    # used to wait for it forever: this load hung within a few hundred requests.
    prog = "/usr/local/orvan/tests/hello"
    host = world.path(prog)
    host.parent.mkdir(parents=True, exist_ok=True)
    host.write_text("#!/bin/bash\necho hello\n")
    host.chmod(0o755)
    post(world, debug="all")
    # the publisher thread logs and allocates for every file moved in, all the while
    churns = [world.run(f"nohup bash -c 'while :; do date +%N > {STATE}/churn{k}.ini.new; "
                        f"mv {STATE}/churn{k}.ini.new {STATE}/churn{k}.ini; done'"
                        " >/dev/null 2>&1 & echo $!").stdout.strip() for k in range(3)]
    try:
        for i in range(1000):
            fields = {"cmd": prog, "csrf_token": world.csrf_token()}
            if i % 2:
                fields["title"] = "job"
            query = urllib.parse.urlencode(fields)
            raw = world.request(f"GET /logging.htm?{query} HTTP/1.1\r\n\r\n".encode(), timeout=10)
            assert b'addLog("hello\\n")' in raw, i
    finally:
        world.run("kill " + " ".join(churns))
        post(world, debug="", expect=None)
    assert sum("debug: publish: " in t for t in world.log_texts(ident="orvand")) > 100


# -- small guards -----------------------------------------------------------------------

@pytest.mark.parametrize("plant", ["link", "foreign_dir", "open_dev_dir", "names_taken"])
def test_a_tmp_orvan_the_daemon_did_not_make_is_refused(make_world, plant):
    w = make_world(daemon=False)
    orvan = w.path("/tmp/orvan")
    if plant == "names_taken":
        # a local user who also took every name the daemon's process id could give a place
        # to move it aside: the move must still succeed
        orvan.mkdir()
        os.chown(orvan, 1000, 1000)
        for pid in range(1, 2000):
            taken = w.path(f"/tmp/orvan.refused.{pid}")
            taken.mkdir()
            (taken / "x").write_text("")
        refused = "/tmp/orvan: not owned by root"
    elif plant == "link":
        w.path("/tmp/elsewhere").mkdir()
        os.symlink("/tmp/elsewhere", orvan)
        refused = "/tmp/orvan: a symbolic link"
    elif plant == "foreign_dir":
        orvan.mkdir()
        os.chown(orvan, 1000, 1000)
        refused = "/tmp/orvan: not owned by root"
    else:
        (orvan / "dev").mkdir(parents=True)
        (orvan / "dev").chmod(0o777)
        refused = "/tmp/orvan/dev: writable by others"
    w.start_daemon()
    for d in ("/tmp/orvan", "/tmp/orvan/dev", "/tmp/orvan/mnt"):
        st = os.lstat(w.path(d, follow=False))
        assert stat.S_ISDIR(st.st_mode) and st.st_uid == 0, d
        assert st.st_mode & 0o022 == 0, d
    assert any(t.startswith(f"refusing {refused}; moved to ")
               for t in w.log_texts(INFO, ident="orvand"))


def test_only_plain_state_file_names_are_published(world):
    for name in ("odd name.ini", "q?x=1.ini"):
        line = f"publish: not a plain file name, not published: {name}"
        # the publisher's watch starts with its thread, just as the socket is served: a move
        # is repeated until one is seen
        for _ in range(50):
            world.path(f"{STATE}/{name}.new").write_text("a=1\n")
            os.rename(world.path(f"{STATE}/{name}.new"), world.path(f"{STATE}/{name}"))
            try:
                world.wait_log(line, timeout=0.2)
                break
            except AssertionError:
                continue
        assert line in world.log_texts(INFO, ident="orvand")
