"""Secrets and the tools the daemon runs, as a user of the machine sees them: a LUKS
passphrase reaches cryptsetup on a pipe and shows in no process's command line or
environment and in no log line; cmdCryptsetup refuses the boot device under any other name
and runs nothing; a tool killed by a signal counts as failed."""

import base64
import json
import secrets
import threading
import urllib.parse

import pytest

from helpers import DATA_DISK, dumped_vars, post, until

INFO = 6
TOOL = "/usr/sbin/cryptsetup"
WISHES = "/run/testbed/cryptsetup-test.json"


pytestmark = [pytest.mark.asan, pytest.mark.usefixtures("host_cryptsetup")]


@pytest.fixture
def w(make_world):
    """The daemon on the default machine (the boot flash sda) and a data disk sdb."""
    world = make_world()
    world.add_disk(DATA_DISK)
    return world


def encoded(passphrase):
    return base64.urlsafe_b64encode(passphrase.encode()).decode()


def cryptsetup_wishes(w, **wishes):
    """Makes the world's cryptsetup slow ({"pause": s}) or kills it ({"signal": n})."""
    path = w.path(WISHES)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.with_suffix(".new").write_text(json.dumps(wishes))
    path.with_suffix(".new").rename(path)


def calls(w):
    return [e["argv"][1:] for e in w.journal("cryptsetup")]


def process_texts(w):
    """(command line, environment) of every process of the world, as /proc shows them."""
    found = []
    for pid in w.pids():
        texts = []
        for name in ("cmdline", "environ"):
            try:
                with open(f"/proc/{pid}/{name}", "rb") as f:
                    texts.append(f.read().replace(b"\0", b" "))
            except OSError:
                texts.append(b"")
        found.append(tuple(texts))
    return found


def test_while_cryptsetup_runs_no_process_and_no_log_line_shows_the_passphrase(w):
    passphrase = f"it's my $HOME `pass` {secrets.token_hex(6)}"
    forms = {  # every shape the secret could take on its way
        "as typed": passphrase,
        "quoted for a shell": passphrase.replace("'", "'\\''"),
        "base64url": encoded(passphrase),
        "base64": base64.b64encode(passphrase.encode()).decode(),
    }
    post(w, debug="all")
    cryptsetup_wishes(w, pause=3)
    formatting = threading.Thread(
        target=post, args=(w,), kwargs={"luksKey": encoded(passphrase),
                                        "cmdCryptsetup": "luksFormat /dev/sdb1"})
    formatting.start()
    try:
        until(lambda: ["luksFormat", "/dev/sdb1"] in calls(w), 10,
              "the daemon to call cryptsetup luksFormat /dev/sdb1", interval=0.05)
        # The tool is running (paused before it reads its input): look at every process.
        seen = process_texts(w)
        assert any(b"luksFormat" in cmdline for cmdline, _ in seen)
        for what, form in forms.items():
            assert not [c for c, e in seen if form.encode() in c or form.encode() in e], what
    finally:
        formatting.join()
    cryptsetup_wishes(w)

    # the volume took the passphrase exactly as typed
    opened = w.run([TOOL, "luksOpen", "/dev/sdb1", "sdb1"], input=passphrase + "\n")
    assert opened.returncode == 0, opened.stderr

    # No line shows the passphrase, whatever the form: the request's own debug lines of the
    # posted field (handle_request, exec_queries, put_record) mask it too.
    for what, form in forms.items():
        shown = [t for _, t in w.log() if form in t]
        assert shown == [], what


def by_id_links(w):
    """{by-id link name: the device it names} in the world's /dev."""
    links = w.run("cd /dev/disk/by-id && for l in *; do echo \"$l $(readlink -f $l)\"; done",
                  check=True).stdout.split("\n")
    return dict(line.split() for line in links if line)


def test_the_boot_device_under_any_other_name_is_refused_and_nothing_runs(w):
    by_id = by_id_links(w)
    flash_id = next(name for name, real in by_id.items() if real == "/dev/sda")
    flash_part_id = next(name for name, real in by_id.items() if real == "/dev/sda1")
    w.run("mknod /tmp/flash b $(stat -c '%t %T' /dev/sda | "
          "{ read a b; echo $((16#$a)) $((16#$b)); })", check=True)
    bypasses = [
        "luksFormat /dev//sda",
        "luksFormat dev/sda",                       # the daemon works in /
        "luksFormat /dev/disk/by-label/ZARVO",
        f"luksFormat /dev/disk/by-id/{flash_id}",
        f"luksErase /dev/disk/by-id/{flash_part_id}",
        "luksFormat --header /dev/sdb1 /dev/sda",   # a second device after an option
        "luksFormat /dev/sdb1 --batch-mode /dev/sda1",
        "luksFormat /dev/sdb1 --header=/dev/../dev/sda",
        "luksOpen /dev/sdb1 sdb1 -qd/dev/sda",      # a value in a cluster of short options
        "luksFormat /tmp/flash",                    # a node of its own with the same numbers
    ]
    key = encoded("a passphrase")
    for value in bypasses:
        post(w, luksKey=key, cmdCryptsetup=value)
    assert calls(w) == []
    texts = w.log_texts(INFO, ident="orvand")
    assert not [t for t in texts if t.startswith("shcmd (") and TOOL in t]
    refused = [t for t in texts if t.startswith("cmdCryptsetup: argument list refused: ")
               and t.endswith(" names the boot device")]
    assert len(refused) == len(bypasses)
    assert w.run("blkid -o value -s TYPE /dev/sda1").stdout.strip() == "vfat"

    # the daemon goes on: the next command runs
    post(w, cmdCryptsetup="isLuks /dev/sdb1")
    assert calls(w) == [["isLuks", "/dev/sdb1"]]

    # The plain name as the first device still trips the guard that ends the daemon, before
    # anything runs: a daemon asked to destroy its own boot device stops.
    try:
        w.http("POST", "/update", body=urllib.parse.urlencode(
            {"luksKey": key, "cmdCryptsetup": "luksFormat /dev/sda", "csrf_token": w.csrf_token()}))
    except (OSError, ValueError):
        pass  # the daemon ends before it answers
    w.wait_log("BUG: invalid target: sda")
    assert calls(w) == [["isLuks", "/dev/sdb1"]]


def test_cryptsetup_gets_the_device_that_was_checked_and_nothing_another_user_could_swap(w):
    # A local user's links and names: in /tmp, or in a directory open to everyone, they can
    # be pointed at another disk between the daemon's check and cryptsetup's open.
    w.run("ln -s /dev/sdb1 /tmp/data && ln -s /tmp/data /root/via-tmp && "
          "mkdir -m 777 /root/open && ln -s /dev/sdb1 /root/open/data", check=True)
    swappable = [
        "luksFormat /tmp/data",
        "luksFormat /tmp/not-yet",                       # a name anyone may still make
        "luksFormat /root/via-tmp",                      # root's own link, through /tmp
        "luksFormat /root/open/data",
        "luksOpen /dev/sdb1 sdb1 --key-file=/tmp/key",
        "luksOpen /dev/sdb1 sdb1 -d/root/open/key",
    ]
    key = encoded("a passphrase")
    for value in swappable:
        post(w, luksKey=key, cmdCryptsetup=value)
    assert calls(w) == []
    refused = [t for t in w.log_texts(INFO, ident="orvand")
               if t.startswith("cmdCryptsetup: argument list refused: ")
               and t.endswith(", which other users can write")]
    assert len(refused) == len(swappable), refused

    # Names that only root can change run, and cryptsetup gets the device they led to.
    sdb1_id = next(name for name, real in by_id_links(w).items() if real == "/dev/sdb1")
    w.path("/root/keyfile").write_text("from the key file")
    for value in (f"isLuks /dev/disk/by-id/{sdb1_id}", "isLuks dev//sdb1",
                  "isLuks /dev/sdb1 --key-file=/root/keyfile"):
        post(w, cmdCryptsetup=value)
    assert calls(w) == [["isLuks", "/dev/sdb1"], ["isLuks", "/dev/sdb1"],
                        ["isLuks", "/dev/sdb1", "--key-file=/root/keyfile"]]


def test_a_cryptsetup_killed_by_a_signal_shows_as_failed(w):
    w.path("/root/keyfile").write_text("from the key file")
    cases = [  # (fields, action, signal)
        ({"luksKey": encoded("a passphrase")}, "luksFormat /dev/sdb1", 9),
        ({"luksKey": encoded("a passphrase")}, "luksOpen /dev/sdb1 sdb1", 15),
        ({"luksKey": ""}, "luksFormat /dev/sdb1", 15),  # the key file
        ({}, "isLuks /dev/sdb1", 9),
    ]
    for fields, value, number in cases:
        cryptsetup_wishes(w, signal=number)
        since = len(w.log())
        post(w, **fields, cmdCryptsetup=value)
        texts = [t for _, t in w.log()[since:]]
        ran = [t for t in texts if t.startswith("shcmd (") and f"{TOOL} {value}" in t]
        assert len(ran) == 1, texts
        n = ran[0][len("shcmd ("):ran[0].index(")")]
        assert f"shcmd ({n}): exit status: {128 + number}" in texts, texts
    cryptsetup_wishes(w)
    # nothing was formatted behind the failures
    assert w.run([TOOL, "isLuks", "/dev/sdb1"]).returncode == 1


def test_no_key_material_is_logged_and_no_key_is_cut_short_or_left_for_others(w):
    since = len(w.log_texts(INFO, ident="orvand"))
    key = encoded("a passphrase")
    dumps = ["luksDump --dump-volume-key /dev/sdb1", "luksDump /dev/sdb1 --dump-master-key"]
    for value in dumps:
        post(w, luksKey=key, cmdCryptsetup=value)
    # cryptsetup reads a piped passphrase to its first line break; a NUL ends the text
    for passphrase in ("two\nlines", "ends with a break\n", "nul\0byte"):
        post(w, luksKey=encoded(passphrase), cmdCryptsetup="luksFormat /dev/sdb1")
    # a key left by an earlier list, even one with the token, keys no later command
    post(w, {"luksKey": key})
    post(w, cmdCryptsetup="luksFormat /dev/sdb1")
    assert calls(w) == []
    log = w.log_texts(INFO, ident="orvand")[since:]
    for value in dumps:
        option = [o for o in value.split() if o.startswith("--dump")][0]
        assert (f"cmdCryptsetup: argument list refused: {option} would write the volume key "
                "into the log") in log
    assert log.count("luksKey refused: a passphrase may not hold a line break or NUL") == 3
    assert "cmdCryptsetup: Missing encryption key" in log

    # With its own key the format runs, and the key is gone once it served.
    post(w, luksKey=key, cmdCryptsetup="luksFormat /dev/sdb1")
    assert calls(w) == [["luksFormat", "/dev/sdb1"]]
    assert "luksKey" not in dumped_vars(w)
    assert w.run([TOOL, "luksOpen", "/dev/sdb1", "sdb1"], input="a passphrase\n").returncode == 0
