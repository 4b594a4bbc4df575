"""Disk encryption: the daemon's cmdCryptsetup command driving the test bed's cryptsetup
(testbed/tests/test_cryptsetup.py tests the tool itself) with the web GUI's passphrase or
the key file."""

import base64
import os

import pytest

from helpers import DATA_DISK, post

INFO, ERR = 6, 3
TOOL = "/usr/sbin/cryptsetup"
# Quotes, a variable, a backslash and command substitution: all reach the tool as typed.
# Its base64url form differs from the standard one (- and _).
PASSPHRASE = "it's a $HOME \\ `pass` ~~~???"


pytestmark = [pytest.mark.asan, pytest.mark.usefixtures("host_cryptsetup")]


def tool(w, *args, key=None):
    """Runs the world's cryptsetup; the key, when given, on its standard input."""
    p = w.run([TOOL, *args], input=None if key is None else key + "\n")
    return p.returncode, p.stderr


# -- the daemon's cmdCryptsetup ----------------------------------------------------------

def encoded(passphrase):
    return base64.urlsafe_b64encode(passphrase.encode()).decode()


def files_holding(w, needles):
    """World files (everything the world's directories hold, its journal and stand-ins
    included, not the disk images) that contain any of the byte strings."""
    found = []
    for top, dirs, files in os.walk(w.dir):
        if top == str(w.dir):
            dirs[:] = [d for d in dirs if d != "disks"]
        for name in files:
            path = os.path.join(top, name)
            if not os.path.isfile(path) or os.path.islink(path):
                continue
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if any(n in data for n in needles):
                found.append(path)
    return found


@pytest.fixture
def daemon_world(make_world):
    """The daemon on the default machine, and a data disk plugged in once it runs: the
    command needs no more of the daemon than a device node."""
    w = make_world()
    w.add_disk(DATA_DISK)
    return w


def calls(w):
    return [e["argv"][1:] for e in w.journal("cryptsetup")]


def test_cmdCryptsetup_formats_and_opens_with_the_passphrase_and_never_shows_it(daemon_world):
    w = daemon_world
    post(w, dict(luksKey=encoded(PASSPHRASE), cmdCryptsetup="luksFormat /dev/sdb1"))
    post(w, dict(luksKey=encoded(PASSPHRASE),
                 cmdCryptsetup="luksOpen /dev/sdb1 sdb1 --allow-discards"))
    assert w.path("/dev/mapper/sdb1", follow=False).is_symlink()
    assert calls(w)[-2:] == [["luksFormat", "/dev/sdb1"],
                             ["luksOpen", "/dev/sdb1", "sdb1", "--allow-discards"]]
    texts = w.log_texts(INFO, ident="orvand")
    shown = [t.split(": ", 1)[1] for t in texts if t.startswith("shcmd (") and TOOL in t]
    assert shown == [f"{TOOL} luksFormat /dev/sdb1",
                          f"{TOOL} luksOpen /dev/sdb1 sdb1 --allow-discards"]
    post(w, dict(cmdCryptsetup="luksClose sdb1"))
    assert not w.path("/dev/mapper/sdb1", follow=False).is_symlink()

    # the tool got the passphrase exactly as typed
    assert tool(w, "luksOpen", "/dev/sdb1", "sdb1", key=PASSPHRASE)[0] == 0
    # as typed, and as quoted in the command line
    secret = [PASSPHRASE.encode(), PASSPHRASE.replace("'", "'\\''").encode()]
    assert not [t for _, t in w.log() if any(s.decode() in t for s in secret)]
    assert files_holding(w, secret) == []
    # the encoded key is no state file's either
    assert not [p for p in files_holding(w, [encoded(PASSPHRASE).encode()])
                if "/var/local/orvan/" in p]


def test_cmdCryptsetup_uses_the_key_file_without_a_passphrase(daemon_world):
    w = daemon_world
    w.path("/root/keyfile").write_text("from the key file")
    post(w, dict(luksKey="", cmdCryptsetup="luksFormat /dev/sdb1"))
    post(w, dict(cmdCryptsetup="luksOpen /dev/sdb1 sdb1"))
    assert calls(w)[-2:] == [["luksFormat", "/dev/sdb1", "--key-file=/root/keyfile"],
                             ["luksOpen", "/dev/sdb1", "sdb1", "--key-file=/root/keyfile"]]
    assert w.path("/dev/mapper/sdb1", follow=False).is_symlink()

    # a key file in /tmp, which any local user could swap for their own, is no key
    w.path("/tmp/keyfile").write_text("anyone's key")
    before = len(calls(w))
    post(w, dict(luksKey="", luksKeyfile="/tmp/keyfile", cmdCryptsetup="luksFormat /dev/sdb1"))
    assert calls(w)[before:] == []
    assert ("luksKeyfile refused: /tmp/keyfile is reached through /tmp, which other users "
            "can write") in w.log_texts(INFO, ident="orvand")
    post(w, dict(luksKeyfile="/root/keyfile"))

    # with neither key, nothing runs
    w.path("/root/keyfile").unlink()
    before = len(calls(w))
    post(w, dict(luksKey="", cmdCryptsetup="luksClose sdb1"))  # needs no key
    post(w, dict(luksKey="", cmdCryptsetup="luksOpen /dev/sdb1 sdb1"))
    assert calls(w)[before:] == [["luksClose", "sdb1"]]
    assert "cmdCryptsetup: Missing encryption key" in w.log_texts(INFO, ident="orvand")


def test_cmdCryptsetup_refuses_shell_syntax(daemon_world):
    w = daemon_world
    marker = "/tmp/escaped"
    values = [f"isLuks /dev/sdb1; touch {marker}", f"isLuks $(touch {marker})",
              f"isLuks /dev/sdb1 && touch {marker}", f"isLuks /dev/sdb1 > {marker}"]
    for value in values:
        post(w, dict(cmdCryptsetup=value))
    assert not w.path(marker).exists()
    assert calls(w) == []
    refused = [t for t in w.log_texts(ERR, ident="orvand") if "cmdCryptsetup" in t]
    assert len(refused) == len(values)
    # a plain argument list runs as given
    post(w, dict(cmdCryptsetup="isLuks /dev/sdb1"))
    assert calls(w) == [["isLuks", "/dev/sdb1"]]
