"""The exports as an SMB client meets them, on the test bed's NAS (parity and three xfs data
disks on mdsim) with the array started: samba reads every generated file, a user on a
share's write list writes a file that lands on a data disk, others are kept out by the
share's security, the volumes are exported by the shareDisk rule, NFS lines get their fsids,
and a deleted user leaves every access list. One started NAS serves every check."""

import base64
import hashlib
import json
import os

import pytest


from helpers import MACHINES, post, state, state_sections
from testbed.fixtures import world_fixture

pytestmark = pytest.mark.asan

NAS = json.loads((MACHINES / "nas.json").read_text())
# disk1 is left out of the user shares, so shareDisk "auto" exports it by itself.
SHARE_CFG = ('shareUser="e"\r\nshareUserExclude="disk1"\r\nshareNFSEnabled="yes"\r\n'
             'shareDisk="auto"\r\n')
CRONSYNC = {"cronsync": {"path": "/usr/local/sbin/cronsync"}}
PASSWORDS = {"alice": "alice's pw", "bob": "bob $pw"}
SHARES = {
    "media": {"shareExport": "e", "shareSecurity": "private", "shareWriteList": "alice",
              "shareComment": "Films\n\tpath = /etc"},
    "pub": {"shareExport": "e", "shareSecurity": "public"},
    "sec": {"shareExport": "e", "shareSecurity": "secure"},
    "closed": {"shareExport": "e", "shareSecurity": "private"},
    "tm": {"shareExport": "et", "shareSecurity": "public", "shareVolsizelimit": ""},
    "lists": {"shareExport": "e", "shareSecurity": "private",
              "shareReadList": "alice,bob,carol", "shareWriteList": "bobby"},
    "nfs": {"shareExportNFS": "e", "shareSecurityNFS": "public"},
    "nohosts": {"shareExportNFS": "e", "shareSecurityNFS": "private"},
}


def b64(text):
    return base64.b64encode(text.encode()).decode()


def started_with_users_and_shares(w):
    post(w, {"startState": state(w, "var.ini")["mdState"], "md_invalidslot": "yes",
             "cmdStart": "Start"}, path="/update.htm", timeout=120)
    assert state(w, "var.ini")["fsState"] == "Started"
    for name, pw in PASSWORDS.items():
        post(w, {"userName": name, "userDesc": name, "userPassword": b64(pw),
                 "userPasswordConf": b64(pw), "cmdUserEdit": "Add"})
    for name, fields in SHARES.items():
        post(w, {"shareName": name, **fields, "cmdEditShare": "Add Share"}, path="/update.htm")


w = world_fixture(NAS, stand_ins=CRONSYNC, seeds={"/boot/config/share.cfg": SHARE_CFG},
                  prepare=started_with_users_and_shares)


def smb(w, share, user, command):
    """smbclient's exit status and output for one command on a share, as user (None: guest)."""
    auth = ["-N"] if user is None else ["-U", f"{user}%{PASSWORDS[user]}"]
    r = w.run(["smbclient", f"//127.0.0.1/{share}", *auth, "-c", command], timeout=60)
    return r.returncode, r.stdout + r.stderr


def section(w, name):
    text = w.path("/etc/samba/smb-shares.conf").read_text()
    blocks = {}
    current = None
    for line in text.splitlines():
        if line.startswith("["):
            current = blocks.setdefault(line.strip("[]"), [])
        elif current is not None:
            current.append(line.strip())
    return blocks.get(name)


def test_samba_reads_every_generated_file(w):
    r = w.run(["testparm", "-s", "/etc/samba/smb.conf"])
    assert r.returncode == 0, r.stderr
    assert "Unknown parameter" not in r.stderr and "Ignoring" not in r.stderr
    assert {"media", "pub", "sec", "closed", "tm", "lists"} <= set(
        line.strip("[]") for line in r.stdout.splitlines() if line.startswith("["))
    # a comment with a line break stays one line: no path slips in
    assert [line for line in section(w, "media") if line.startswith("path")] == \
        ["path = /mnt/user/media"]
    assert state(w, "var.ini")["shareSMBCount"] == str(len(section_names(w)))


def section_names(w):
    text = w.path("/etc/samba/smb-shares.conf").read_text()
    return [line for line in text.splitlines() if line.startswith("[")]


def test_user_on_the_write_list_writes_a_file_that_lands_on_a_data_disk(w):
    w.path("/tmp/report.txt").write_text("quarterly\n")
    rc, out = smb(w, "media", "alice", "put /tmp/report.txt report.txt")
    assert rc == 0, out
    found = [d for d in (1, 2, 3)
             if w.run(["test", "-f", f"/mnt/disk{d}/media/report.txt"]).returncode == 0]
    assert found and found != [1]  # disk1 is outside the user shares
    assert w.run(["cat", f"/mnt/disk{found[0]}/media/report.txt"]).stdout == "quarterly\n"
    rc, out = smb(w, "media", "alice", "ls")
    assert rc == 0 and "report.txt" in out, out
    # bob is on no list of media: samba keeps him out
    rc, out = smb(w, "media", "bob", "ls")
    assert rc != 0 and "NT_STATUS_ACCESS_DENIED" in out, out


def test_guests_read_public_and_secure_shares_but_write_only_public(w):
    assert smb(w, "pub", None, "ls")[0] == 0
    w.path("/tmp/g.txt").write_text("guest\n")
    assert smb(w, "pub", None, "put /tmp/g.txt g.txt")[0] == 0
    assert smb(w, "sec", None, "ls")[0] == 0
    rc, out = smb(w, "sec", None, "put /tmp/g.txt g.txt")
    assert rc != 0 and "NT_STATUS_ACCESS_DENIED" in out


def test_private_share_without_lists_lets_nobody_in(w):
    assert "invalid users = @users" in section(w, "closed")
    assert not any(line.startswith("valid users") for line in section(w, "closed"))


def test_time_machine_share_gets_the_fruit_lines_without_a_size(w):
    lines = section(w, "tm")
    assert "fruit:time machine = yes" in lines and "fruit:metadata = stream" in lines
    assert not any(line.startswith("fruit:time machine max size") for line in lines)


def exportable(w):
    disks = state_sections(w, "disks.ini")
    return {name: disks[name]["exportable"] for name in ("disk1", "disk2", "disk3")}


def test_volumes_are_exported_by_the_share_disk_rule(w):
    post(w, {"shareName": "disk1", "shareExport": "e", "changeShareSecurity": "Apply"})
    assert exportable(w) == {"disk1": "yes", "disk2": "no", "disk3": "no"}
    assert section(w, "disk1") is not None and section(w, "disk2") is None
    post(w, {"shareDisk": "no", "changeShare": "Apply"})
    assert set(exportable(w).values()) == {"no"}
    assert section(w, "disk1") is None
    post(w, {"shareDisk": "auto", "changeShare": "Apply"})
    assert exportable(w)["disk1"] == "yes"


def test_nfs_lines_with_their_fsids(w):
    lines = [line for line in w.path("/etc/exports").read_text().splitlines()
             if line.startswith('"')]
    assert lines == ['"/mnt/user/nfs" -fsid=100,async,no_subtree_check '
                     '*(rw,sec=sys,insecure,anongid=100,anonuid=99,all_squash)']
    assert 'shareNFSFsid="101"' in w.path("/boot/config/share.cfg").read_text()
    assert state(w, "var.ini")["shareNFSCount"] == "1"
    # a private export without hosts would be open to every host: it is not written
    assert "nfs: /mnt/user/nohosts is private with no host: not exported" in w.log_texts()
    assert w.path("/etc/exports").read_text().startswith("# See exports(5)")


def test_access_page_puts_a_user_on_the_write_list_of_a_secure_share(w):
    access = {name: "read-write" if name == "alice" else "read-only"
              for name in state_sections(w, "users.ini")}
    fields = {f"userAccess.{u['idx']}": access[name]
              for name, u in state_sections(w, "users.ini").items()}
    post(w, {"shareName": "sec", **fields, "changeShareAccess": "Apply"})
    assert "write list = alice" in section(w, "sec")
    w.path("/tmp/a.txt").write_text("alice\n")
    assert smb(w, "sec", "alice", "put /tmp/a.txt a.txt")[0] == 0
    assert smb(w, "sec", "bob", "put /tmp/a.txt b.txt")[0] != 0
    assert 'shareWriteList="alice"' in w.path("/boot/config/shares/sec.cfg").read_text()
    # a new security empties both lists
    post(w, {"shareName": "sec", "shareSecurity": "public", "changeShareSecurity": "Apply"})
    assert 'shareWriteList=""' in w.path("/boot/config/shares/sec.cfg").read_text()
    assert "# Public" in section(w, "sec")


def test_deleted_user_leaves_every_access_list(w):
    post(w, {"userName": "bob", "cmdUserEdit": "Delete"})
    shares = state_sections(w, "sec.ini")
    assert shares["lists"]["readList"] == "alice,carol"
    assert shares["lists"]["writeList"] == "bobby"
    text = w.path("/boot/config/shares/lists.cfg").read_text()
    assert 'shareReadList="alice,carol"' in text and 'shareWriteList="bobby"' in text
    assert "bob:" not in w.path("/boot/config/smbpasswd").read_text()


def test_a_value_ending_in_a_backslash_continues_no_line(w):
    # samba (and the NFS server) would join the next line on: "valid users" would vanish
    # into the write list and the private share would take any user.
    post(w, {"shareName": "slash", "shareExport": "e", "shareSecurity": "private",
             "shareReadList": "alice", "shareWriteList": "carol\\",
             "shareExportNFS": "e", "shareSecurityNFS": "private",
             "shareHostListNFS": "127.0.0.1(rw) \\", "cmdEditShare": "Add Share"},
         path="/update.htm")
    r = w.run(["testparm", "-s", "/etc/samba/smb.conf"])
    assert r.returncode == 0, r.stderr
    lines, current = [], None
    for line in r.stdout.splitlines():
        if line.startswith("["):
            current = line
        elif current == "[slash]":
            lines.append(line.strip())
    assert "valid users = alice carol" in lines, lines
    assert "write list = carol" in lines, lines
    exports = [line for line in w.path("/etc/exports").read_text().splitlines()
               if line.startswith('"/mnt/user/slash"')]
    assert len(exports) == 1 and exports[0].endswith(" 127.0.0.1(rw)"), exports
    assert not [line for line in w.path("/etc/exports").read_text().splitlines()
                if line.rstrip().endswith("\\")]


def nfs_lines(w):
    return {line.split('"')[1]: line.split(" ", 2)[2]
            for line in w.path("/etc/exports").read_text().splitlines() if line.startswith('"')}


def test_nfs_commands_set_the_rule_and_hosts_of_a_share_and_a_disk(w):
    # The short share command makes the share as the share page's Add Share does.
    post(w, {"shareName": "nfs2", "cmdShareAdd": "Add"}, path="/update.htm")
    assert w.path("/boot/config/shares/nfs2.cfg").is_file() and "nfs2" in state_sections(
        w, "shares.ini")
    hosts = "10.0.0.1(ro) 10.0.0.2(rw)"
    # a new rule empties a share's hosts; a volume keeps its own
    for name, path, cfg, key, kept in (
            ("nfs2", "/mnt/user/nfs2", "/boot/config/shares/nfs2.cfg", "share%sNFS", ""),
            ("disk1", "/mnt/disk1", "/boot/config/disk.cfg", "disk%sNFS.1", hosts)):
        post(w, {"shareName": name, "shareExportNFS": "e", "shareSecurityNFS": "private",
                 "changeShareSecurityNFS": "Apply"})
        assert path not in nfs_lines(w)  # private without hosts reaches no one
        post(w, {"shareName": name, "shareHostListNFS": hosts, "changeShareAccessNFS": "Apply"})
        assert nfs_lines(w)[path] == hosts
        stored = w.settings(cfg)
        assert (stored[key % "Export"], stored[key % "Security"], stored[key % "HostList"]) == \
            ("e", "private", hosts)
        post(w, {"shareName": name, "shareSecurityNFS": "private",
                 "changeShareSecurityNFS": "Apply"})
        assert nfs_lines(w)[path] == hosts  # the same rule keeps the hosts
        post(w, {"shareName": name, "shareSecurityNFS": "secure",
                 "changeShareSecurityNFS": "Apply"})
        assert nfs_lines(w)[path] == "*(ro,sec=sys,insecure,anongid=100,anonuid=99,all_squash)"
        assert w.settings(cfg)[key % "HostList"] == kept
    fsids = [rule.split(",")[0] for rule in
             (line.split(" ")[1] for line in w.path("/etc/exports").read_text().splitlines()
              if line.startswith('"'))]
    assert len(fsids) == len(set(fsids)), fsids


def test_the_fruit_lines_come_from_the_boot_volume_before_the_system(w):
    assert state(w, "var.ini")["enableFruit"] == "yes"
    w.path("/etc/samba/smb-fruit.conf").write_text(
        "# the system's\nvfs objects = catia fruit streams_xattr  \nfruit:encoding = native\n")
    post(w, {"shareName": "pub", "changeShareSecurity": "Apply"})
    lines = section(w, "pub")
    assert "vfs objects = catia fruit streams_xattr" in lines and \
        "fruit:encoding = native" in lines
    assert not [line for line in lines if "system's" in line]
    w.path("/boot/config/smb-fruit.conf").write_text("fruit:encoding = private\n")
    post(w, {"shareName": "pub", "changeShareSecurity": "Apply"})
    lines = section(w, "pub")
    assert "fruit:encoding = private" in lines and "fruit:encoding = native" not in lines
    r = w.run(["testparm", "-s", "/etc/samba/smb.conf"])
    assert r.returncode == 0 and "Unknown parameter" not in r.stderr, r.stderr
    w.path("/boot/config/smb-fruit.conf").unlink()
    w.path("/etc/samba/smb-fruit.conf").unlink()
    post(w, {"shareName": "pub", "changeShareSecurity": "Apply"})


def test_a_share_with_apples_vfs_modules_serves_files(w):
    # The Apple file-sharing settings such a system keeps on its boot volume: the share
    # sections name samba's catia, fruit and streams_xattr modules.
    w.path("/boot/config/smb-fruit.conf").write_text(
        "# Apple clients\nvfs objects = catia fruit streams_xattr\nfruit:encoding = native\n")
    try:
        post(w, {"cmdStatus": "Apply"})  # exports generated again, samba reloaded
        assert "vfs objects = catia fruit streams_xattr" in section(w, "pub")
        r = w.run(["testparm", "-s", "/etc/samba/smb.conf"])
        assert r.returncode == 0 and "Unknown parameter" not in r.stderr, r.stderr
        data = os.urandom(200000)
        w.path("/tmp/apple.bin").write_bytes(data)
        rc, out = smb(w, "pub", None, "put /tmp/apple.bin apple.bin; get apple.bin /tmp/back.bin")
        assert rc == 0, out
        assert w.path("/tmp/back.bin").read_bytes() == data
        on_share = w.run(["md5sum", "/mnt/user/pub/apple.bin"], check=True).stdout.split()[0]
        assert on_share == hashlib.md5(data).hexdigest()
    finally:
        w.path("/boot/config/smb-fruit.conf").unlink()
        post(w, {"cmdStatus": "Apply"})
