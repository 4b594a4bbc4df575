"""Local users as the users page manages them: accounts made with the system's own tools on
the world's /etc and samba's password tool, passwords that never show on a command line or
in the log, refusals that change nothing, and copies on the boot volume after every change.
One world serves every check; each uses names of its own."""

import base64

import pytest

from helpers import post, state_sections
from testbed.fixtures import world_fixture

pytestmark = pytest.mark.asan


def b64(text):
    return base64.b64encode(text.encode()).decode()


def user_edit(w, command, name, desc="", password=None, confirm=None):
    fields = [("userName", name), ("userDesc", desc)]
    if password is not None:
        fields.append(("userPassword", b64(password)))
    if confirm is not None:
        fields.append(("userPasswordConf", b64(confirm)))
    fields.append(("cmdUserEdit", command))
    post(w, fields)


def users(w):
    return state_sections(w, "users.ini")


def smb_login(w, name, password):
    """Whether samba takes the name and password (smbclient lists the server's shares)."""
    r = w.run(["smbclient", "-L", "127.0.0.1", "-U", name], input=password + "\n")
    return r.returncode == 0


w = world_fixture()


def test_added_user_logs_in_to_samba_and_password_never_shows(w):
    password = "it's $(id) `x` \"q\" \\ pw"
    user_edit(w, "Add", "alice", "Alice A.", password, password)
    assert users(w)["alice"] == {"idx": "1", "name": "alice", "desc": "Alice A.", "passwd": "yes"}
    assert smb_login(w, "alice", password)
    assert not smb_login(w, "alice", "wrong")
    assert "alice:" in w.path("/boot/config/passwd").read_text()
    assert "alice:" in w.path("/boot/config/smbpasswd").read_text()
    assert "alice:" in w.path("/boot/config/shadow").read_text()
    assert not any(password in line or b64(password) in line for line in w.log_texts())

    # a new password replaces the old one for samba too
    user_edit(w, "Change", "alice", password="second pw", confirm="second pw")
    assert smb_login(w, "alice", "second pw")
    # an empty password: the list shows "no" and the copy on the boot volume follows
    user_edit(w, "Change", "alice", password="", confirm="")
    assert users(w)["alice"]["passwd"] == "no"
    shadow = w.path("/boot/config/shadow").read_text()
    assert [line.split(":")[1] for line in shadow.splitlines() if line.startswith("alice:")] == [""]

    user_edit(w, "Apply", "alice", "Alice B.")
    assert users(w)["alice"]["desc"] == "Alice B."
    assert "Alice B." in w.path("/boot/config/passwd").read_text()


@pytest.mark.parametrize("name, password, confirm, line", [
    ("Carol", "pw", "pw", "Invalid user name"),
    ("carol.x", "pw", "pw", "Invalid user name"),
    ("carol x", "pw", "pw", "Invalid user name"),
    ("c" * 41, "pw", "pw", "Invalid user name"),
    ("carol", "pw", "other", "Error password confirmation"),
    ("root", "pw", "pw", "User already exists"),
])
def test_refused_add_changes_nothing(w, name, password, confirm, line):
    before = (w.path("/etc/passwd").read_text(), users(w))
    seq = len(w.log_texts())
    user_edit(w, "Add", name, "x", password, confirm)
    assert line in w.log_texts()[seq:]
    assert not any("useradd" in text or "smbpasswd" in text for text in w.log_texts()[seq:])
    assert (w.path("/etc/passwd").read_text(), users(w)) == before


def test_name_too_long_for_the_system_is_not_added(w):
    # 33 characters: valid here, but Debian's useradd stops at 32.
    name = "d" * 33
    seq = len(w.log_texts())
    user_edit(w, "Add", name, "x", "pw", "pw")
    assert f"User not added: {name}" in w.log_texts()[seq:]
    assert name not in users(w)
    assert name not in w.path("/var/lib/samba/private/smbpasswd").read_text()


def test_deleting_a_user_removes_the_account_and_only_that_name(w):
    user_edit(w, "Add", "backup-2_x", "Backup", "pw", "pw")
    assert "backup-2_x" in users(w)
    user_edit(w, "Delete", "backup-2_x")
    assert "backup-2_x" not in users(w)
    assert "backup-2_x" not in w.path("/boot/config/passwd").read_text()
    assert "backup-2_x" not in w.path("/boot/config/smbpasswd").read_text()
    # a name that is no user of ours reaches no tool: root stays, a shell word is refused
    seq = len(w.log_texts())
    for name in ("root", "x;touch /tmp/owned", "daemon"):
        user_edit(w, "Delete", name)
    assert w.log_texts()[seq:].count("Invalid user name") == 3
    assert not w.path("/tmp/owned").exists()
    assert "root" in users(w)


def hashes(w):
    return {line.split(":")[0]: line.split(":")[1]
            for line in w.path("/etc/shadow").read_text().splitlines()}


def test_a_password_that_would_add_lines_reaches_no_tool(w):
    user_edit(w, "Add", "frank", "Frank", "frank's pw", "frank's pw")
    before = hashes(w), users(w), w.path("/var/lib/samba/private/smbpasswd").read_text()
    for password in ("x\nroot:owned", "x\rroot:owned", "x\r\nfrank:owned", "x\0root:owned",
                     "\n"):
        seq = len(w.log_texts())
        user_edit(w, "Change", "frank", password=password, confirm=password)
        user_edit(w, "Add", "grace", "Grace", password, password)
        ran = w.log_texts()[seq:]
        assert ran.count("Invalid password: a line break or NUL") == 2, (password, ran)
        assert not any(tool in text for text in ran
                       for tool in ("useradd", "chpasswd", "smbpasswd", "passwd -d")), ran
    assert (hashes(w), users(w), w.path("/var/lib/samba/private/smbpasswd").read_text()) == \
        before
    assert "grace" not in users(w)
    assert smb_login(w, "frank", "frank's pw")


def test_a_name_that_reads_as_an_option_is_no_user_name(w):
    before = (w.path("/etc/passwd").read_text(), users(w))
    seq = len(w.log_texts())
    for command in ("Add", "Delete"):
        user_edit(w, command, "-h", "x", "pw", "pw")
    assert w.log_texts()[seq:].count("Invalid user name") == 2
    assert not any("useradd" in t or "userdel" in t for t in w.log_texts()[seq:])
    assert (w.path("/etc/passwd").read_text(), users(w)) == before


def test_the_short_user_commands_act_as_the_users_page(w):
    def short(command, **fields):
        post(w, {**fields, command: "x"})

    short("cmdUserAdd", userName="heidi", userDesc="Heidi", userPassword=b64("first pw"),
          userPasswordConf=b64("first pw"))
    assert users(w)["heidi"]["desc"] == "Heidi" and smb_login(w, "heidi", "first pw")
    short("cmdUserApply", userName="heidi", userDesc="Heidi H.")
    assert users(w)["heidi"]["desc"] == "Heidi H."
    short("cmdUserChange", userName="heidi", userPassword=b64("second pw"))
    assert smb_login(w, "heidi", "second pw") and not smb_login(w, "heidi", "first pw")
    short("cmdUserDelete", userName="heidi")
    assert "heidi" not in users(w)
    assert "heidi:" not in w.path("/boot/config/passwd").read_text()


def test_a_user_command_missing_a_field_is_refused_and_the_daemon_goes_on(w):
    before = users(w)
    cases = [  # (command, fields posted, the first field missing)
        ("Add", {}, "userName"),
        ("Add", {"userName": "zed"}, "userDesc"),
        ("Add", {"userName": "zed", "userDesc": "Z"}, "userPassword"),
        ("Add", {"userName": "zed", "userDesc": "Z", "userPassword": b64("pw")},
         "userPasswordConf"),
        ("Apply", {"userName": "root"}, "userDesc"),
        ("Change", {"userName": "root"}, "userPassword"),
        ("Delete", {}, "userName"),
    ]
    for command, fields, missing in cases:
        since = len(w.log_texts(ident="orvand"))
        post(w, {**fields, "cmdUserEdit": command})
        log = w.log_texts(ident="orvand")[since:]
        assert f"cmdUserEdit: {command}: {missing} not posted" in log, log
        assert not [t for t in log if t.startswith("shcmd")], log
    assert users(w) == before
    assert w.daemon_pids()
    post(w, debug="")  # and it answers the next request


def test_control_bytes_of_a_posted_value_reach_the_log_only_printable(w):
    desc = "Eve \x1b]0;forged\x07\tand\x01"
    user_edit(w, "Add", "eve", desc, "pw", "pw")
    texts = w.log_texts(ident="orvand")
    shown = [t for t in texts if t.startswith("shcmd (") and "useradd" in t and "'eve'" in t]
    assert len(shown) == 1, shown
    assert "Eve \\x1b]0;forged\\x07\\x09and\\x01" in shown[0]
    assert not [t for t in texts if any(ord(c) < 0x20 or ord(c) == 0x7f for c in t)]
