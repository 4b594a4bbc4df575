"""User shares as a user works with them, on the test bed's NAS (parity and three xfs data
disks on mdsim) with the array started: shares are made, renamed and deleted from the share
page over tierfs, the union of the disks at /mnt/user; files copied into a share land on the
disks its settings allow and read back; the union views and the shuttle's schedule follow
the array's start and stop."""

import os
import signal
import threading
import time

import pytest

from helpers import MACHINES, post, state, state_sections, until, variables
from testbed.fixtures import world_fixture

pytestmark = pytest.mark.asan

NAS = MACHINES / "nas.json"
# cronsync is the platform's crontab rebuild; a stand-in records its calls.
CRONSYNC = {"cronsync": {"path": "/usr/local/sbin/cronsync"}}
SHARE_CFG = 'shareUser="e"\r\nshareNFSEnabled="no"\r\n'
SETTINGS = ("/boot/config/disk.cfg", "/boot/config/ident.cfg", "/boot/config/share.cfg")
SHARE_KEYS = ("shareComment", "shareInclude", "shareExclude", "shareUseCache", "shareCachePool",
              "shareCachePool2", "shareCOW", "shareAllocator", "shareSplitLevel", "shareFloor",
              "shareExport", "shareCaseSensitive", "shareSecurity", "shareReadList",
              "shareWriteList", "shareVolsizelimit", "shareExportNFS", "shareExportNFSFsid",
              "shareSecurityNFS", "shareHostListNFS")
DEFAULTS = {"shareUseCache": "no", "shareCOW": "auto", "shareAllocator": "highwater",
            "shareFloor": "0", "shareExport": "-", "shareCaseSensitive": "auto",
            "shareSecurity": "public", "shareExportNFS": "-", "shareExportNFSFsid": "0",
            "shareSecurityNFS": "public"}


def nas(make_world, seeds=None):
    """The NAS with its daemon running, its array started (parity taken as valid)."""
    w = make_world(machine=NAS, stand_ins=CRONSYNC, timeout=60,
                   seeds={"/boot/config/share.cfg": SHARE_CFG, **(seeds or {})})
    start(w)
    return w


def start(w):
    post(w, {"startState": state(w, "var.ini")["mdState"], "md_invalidslot": "yes",
             "cmdStart": "Start"}, path="/update.htm", timeout=120)
    assert state(w, "var.ini")["fsState"] == "Started"


def stop(w):
    return post(w, cmdStop="Stop", expect=None, timeout=300)[0]


# The module's NAS, its array started.
w = world_fixture(NAS, stand_ins=CRONSYNC, seeds={"/boot/config/share.cfg": SHARE_CFG},
                  prepare=start)


def edit_share(w, command, **fields):
    """Posts the share page's form as the web GUI does; returns the response body."""
    return post(w, {**fields, "cmdEditShare": command}, path="/update.htm")[2].decode()


def share_file(w, name):
    return w.path(f"/boot/config/shares/{name}.cfg")


def shares(w):
    return state_sections(w, "shares.ini")


def mounts(w):
    """Mount point -> file system type under /mnt."""
    lines = w.run("cat /proc/mounts", check=True).stdout.splitlines()
    return {f[1]: f[2] for f in (line.split() for line in lines) if f[1].startswith("/mnt/")}


def locations(w, share):
    return w.run(["python3", "-c", f"import os; print(os.getxattr('/mnt/user/{share}', "
                  "'system.LOCATIONS').decode())"], check=True).stdout.strip()


def exists(w, path):
    """Whether the path exists inside the world (mounts are seen from inside only)."""
    return w.run(["test", "-e", path]).returncode == 0


def listing(w, path):
    return sorted(w.run(["ls", "-A", path], check=True).stdout.split("\n")[:-1])


def holders(w, share, names):
    """file name -> the data disks whose share directory holds it."""
    found = w.run(f"for d in 1 2 3; do ls /mnt/disk$d/{share} 2>/dev/null | sed \"s/^/$d /\"; "
                  "done", check=True).stdout.split("\n")[:-1]
    return {n: [int(line.split(" ", 1)[0]) for line in found if line.split(" ", 1)[1] == n]
            for n in names}


def snapshot(w):
    """What a refused name must leave alone: the settings files, the share files, the union."""
    files = {p: w.path(p).read_bytes() for p in SETTINGS}
    shares_dir = w.path("/boot/config/shares")
    names = sorted(os.listdir(shares_dir)) if shares_dir.is_dir() else None
    return files, names, listing(w, "/mnt/user")


def test_the_first_share_on_a_fresh_boot_volume_holds_files_on_the_disks_it_allows(w):
    assert not w.path("/boot/config/shares").exists()
    body = edit_share(w, "Add Share", shareName="media", shareInclude="disk1,disk3",
                      shareAllocator="mostfree", shareFloor=" 1 m", shareComment="films")
    assert 'replaceName("media");' in body

    expected = {**{k: "" for k in SHARE_KEYS}, **DEFAULTS, "shareComment": "films",
                "shareInclude": "disk1,disk3", "shareAllocator": "mostfree", "shareFloor": "1M"}
    assert share_file(w, "media").read_bytes().decode() == "# Generated settings:\r\n" + "".join(
        f'{k}="{expected[k]}"\r\n' for k in SHARE_KEYS)
    assert exists(w, "/mnt/user/media/")
    row = shares(w)["media"]
    assert (row["name"], row["include"], row["allocator"], row["floor"], row["comment"]) == \
        ("media", "disk1,disk3", "mostfree", "1M", "films")

    names = [f"clip{i}.mkv" for i in range(8)]
    sums = w.run("mkdir -p /tmp/src && cd /tmp/src && for n in " + " ".join(names) +
                 "; do head -c 2000000 /dev/urandom > $n; done && md5sum *", check=True).stdout
    w.run("cp /tmp/src/* /mnt/user/media/", check=True)
    assert w.run("cd /mnt/user/media && md5sum *", check=True).stdout == sums
    placed = holders(w, "media", names)
    assert all(len(d) == 1 for d in placed.values()), placed  # each file on one disk
    assert {d[0] for d in placed.values()} == {1, 3}, placed  # never on disk2
    assert w.run(f"cd /mnt/disk1/media && md5sum {' '.join(n for n in names if placed[n] == [1])}",
                 check=True).stdout.splitlines() == \
        [line for line in sums.splitlines() if placed[line.split()[-1]] == [1]]
    assert locations(w, "media") == "disk1,disk3"

    post(w, debug="")  # a status refresh
    row = shares(w)["media"]
    bsize, blocks, bfree, bavail = map(int, w.run(
        ["stat", "-f", "-c", "%s %b %f %a", "/mnt/user/media"], check=True).stdout.split())
    assert (row["size"], row["free"], row["used"]) == \
        ("0", str(bavail * bsize >> 10), str((blocks - bfree) * bsize >> 10))
    assert (row["luksStatus"], row["color"], row["exclusive"]) == ("0", "green-on", "no")
    assert state(w, "var.ini")["shareCount"] == str(len(shares(w)))


def test_apply_renames_a_share_and_its_file_and_never_takes_a_name_in_use(w):
    edit_share(w, "Add Share", shareName="films", shareComment="old")
    edit_share(w, "Add Share", shareName="series")
    w.run("echo 'the film' > /mnt/user/films/a.txt", check=True)

    body = edit_share(w, "Apply", shareNameOrig="films", shareName="movies", shareComment="new")
    assert 'replaceName("movies");' in body
    assert w.run("cat /mnt/user/movies/a.txt", check=True).stdout == "the film\n"
    assert not exists(w, "/mnt/user/films")
    assert not share_file(w, "films").exists()
    assert 'shareComment="new"\r\n' in share_file(w, "movies").read_bytes().decode()
    assert "movies" in shares(w) and "films" not in shares(w)

    before = snapshot(w), share_file(w, "series").read_bytes()
    edit_share(w, "Apply", shareNameOrig="movies", shareName="series", shareComment="lost")
    edit_share(w, "Add Share", shareName="series", shareComment="lost")
    assert (snapshot(w), share_file(w, "series").read_bytes()) == before
    assert w.run("cat /mnt/user/movies/a.txt", check=True).stdout == "the film\n"

    # The same name saves the settings in place.
    edit_share(w, "Apply", shareNameOrig="movies", shareName="movies", shareFloor="2 g")
    assert 'shareFloor="2G"\r\n' in share_file(w, "movies").read_bytes().decode()
    assert shares(w)["movies"]["floor"] == "2G"


def test_delete_keeps_a_share_that_holds_files_and_removes_an_empty_one(w):
    edit_share(w, "Add Share", shareName="keep")
    edit_share(w, "Add Share", shareName="scratch")
    w.run("echo precious > /mnt/user/keep/notes.txt", check=True)
    kept = share_file(w, "keep").read_bytes()

    edit_share(w, "Delete", shareName="keep")
    assert w.run("cat /mnt/user/keep/notes.txt", check=True).stdout == "precious\n"
    assert share_file(w, "keep").read_bytes() == kept
    assert "keep" in shares(w)
    assert any(t.startswith("error: tierfs_rm_share") and t.endswith("ioctl: keep")
               for t in w.log_texts(ident="orvand"))

    edit_share(w, "Delete", shareName="scratch")
    assert not exists(w, "/mnt/user/scratch")
    assert not share_file(w, "scratch").exists()
    assert "scratch" not in shares(w)


@pytest.mark.parametrize("name", ["disk1", "user0", " leading", "a|b", "/", ".", "..",
                                  "../disk", "../ident", "../share", "x" * 41,
                                  # samba's own sections: samba-wide defaults, not shares
                                  "global", "Homes", "PRINTERS"])
def test_a_name_that_is_no_share_name_changes_nothing(w, name):
    before = snapshot(w)
    commands = len([t for t in w.log_texts(ident="orvand") if t.startswith("shcmd")])
    edit_share(w, "Add Share", shareName=name)
    edit_share(w, "Delete", shareName=name)
    assert snapshot(w) == before
    ran = [t for t in w.log_texts(ident="orvand") if t.startswith("shcmd")][commands:]
    assert not [t for t in ran if "/boot/config/shares" in t], ran


def test_a_name_of_forty_bytes_is_a_share(w):
    name = "y" * 40
    edit_share(w, "Add Share", shareName=name)
    assert exists(w, f"/mnt/user/{name}/") and share_file(w, name).is_file()
    assert name in shares(w)


def test_the_union_views_mount_with_the_settings_and_remember_nothing_without_nfs(w):
    assert mounts(w)["/mnt/user"] == "fuse.tierfs" and mounts(w)["/mnt/user0"] == "fuse.tierfs"
    options = "-o default_permissions,allow_other,noatime"
    log = [t.split(": ", 1)[1] for t in w.log_texts(ident="orvand") if t.startswith("shcmd (")]
    assert f"/usr/libexec/zarvo/tierfs /mnt/user0 -disks 14 {options} " in log
    assert f"/usr/libexec/zarvo/tierfs /mnt/user -disks 15 {options} -o remember=0 " in log


def test_nfs_ids_count_up_from_100_and_are_kept_in_share_cfg(w, probe):
    assert "shareNFSFsid" not in w.settings("/boot/config/share.cfg")  # a fresh system
    for first in (100, 101):
        assert variables(probe(w, "nfs_fsid"))["fsid"] == str(first)
        assert w.settings("/boot/config/share.cfg")["shareNFSFsid"] == str(first + 1)


def test_exported_directories_owned_by_root_become_everybodys_and_users_keep_theirs(w, probe):
    # nobody is 99 and users 100 on such a system
    cases = {"mine": ("1000:100", "1000:100 755"), "roots": ("0:0", "99:100 777"),
             "it's": ("0:0", "99:100 777")}
    for name, (owner, _) in cases.items():
        path = f"/tmp/own/{name}"
        w.run(["sh", "-c", 'mkdir -p "$0" && chown "$1" "$0" && chmod 0755 "$0"', path, owner],
              check=True)
        assert variables(probe(w, "ownership", "user", path))["ownership"] == "0"
    for name, (_, after) in cases.items():
        assert w.run(["stat", "-c", "%u:%g %a", f"/tmp/own/{name}"],
                     check=True).stdout.strip() == after, name


def test_a_service_directory_needs_a_mounted_volume_and_a_new_share_starts_afresh(w, probe):
    # A settings file left behind by an earlier share of the name must not apply.
    w.path("/boot/config/shares").mkdir(exist_ok=True)
    share_file(w, "appdata").write_text('shareInclude="disk2"\r\n')
    made = variables(probe(w, "service_dir", "/mnt/user/appdata/docker"))
    assert made["usable"] == "1" and exists(w, "/mnt/user/appdata/docker/")
    assert not share_file(w, "appdata").exists()

    assert variables(probe(w, "service_dir", "/mnt/nowhere/vm"))["usable"] == "0"
    assert not exists(w, "/mnt/nowhere")
    assert "no mountpoint along path: /mnt/nowhere/vm" in w.log_texts(ident="orvan_probe")
    assert variables(probe(w, "service_dir", "/srv/images"))["usable"] == "1"
    assert not exists(w, "/srv/images")  # outside /mnt: taken as it is


CRON = ("# Generated shuttle schedule:\n"
        "15 4 * * * /usr/local/sbin/shuttle start |& logger -t move\n\n")


def test_the_views_and_the_shuttle_schedule_follow_the_array(make_world):
    w = nas(make_world, seeds={"/boot/config/share.cfg": SHARE_CFG + (
        'shareUserInclude="disk1,disk3-5"\r\nshareShuttleSchedule="15 4 * * *"\r\n'
        'shareShuttleLogging="yes"\r\n')})
    # Only the mounted disks of the include list are in the union: disk1 and disk3.
    log = " ".join(w.log_texts(ident="orvand"))
    assert "tierfs /mnt/user0 -disks 10 " in log and "tierfs /mnt/user -disks 11 " in log
    for d in (1, 2):
        w.run(f"mkdir -p /mnt/disk{d}/media && echo {d} > /mnt/disk{d}/media/on{d}",
              check=True)
    assert w.run("ls /mnt/user/media /mnt/user0/media", check=True).stdout.split() == \
        ["/mnt/user/media:", "on1", "/mnt/user0/media:", "on1"]
    assert w.path("/boot/config/plugins/panora/shuttle.cron").read_text() == CRON
    calls = len(w.journal("cronsync"))
    assert calls >= 1

    # A shell sitting in the share holds the stop before the disks are touched.
    holder = w.run("cd /mnt/user/media && exec sleep 600 </dev/null >/dev/null 2>&1 & "
                   "echo $!", check=True).stdout.strip()
    answer = []
    stopping = threading.Thread(target=lambda: answer.append(stop(w)))
    stopping.start()
    try:
        progress = lambda: state(w, "var.ini")["fsProgress"]  # noqa: E731
        until(lambda: progress() == "Retry unmounting user share(s)...", 60,
              lambda: f"the stop to retry, fsProgress {progress()!r}", interval=0.2)
        v = state(w, "var.ini")
        assert (v["fsBusy"], v["fsBusyBy"]) == ("/mnt/user", f"sleep ({holder})")
        time.sleep(6)  # a second round: still waiting, nothing given up
        assert state(w, "var.ini")["fsState"] == "Stopping" and not answer
        assert mounts(w) == {"/mnt/user": "fuse.tierfs", **{
            f"/mnt/disk{d}": "xfs" for d in (1, 2, 3)}}
    finally:
        w.run(f"kill {holder}")
        stopping.join(120)
    assert answer == ["HTTP/1.1 200 OK"]
    assert mounts(w) == {}
    assert not exists(w, "/mnt/user") and not exists(w, "/mnt/user0")
    assert not w.path("/boot/config/plugins/panora/shuttle.cron").exists()
    assert len(w.journal("cronsync")) > calls
    assert state(w, "var.ini")["shareCount"] == "0"

    # An include list that names no mounted disk leaves the pools alone in /mnt/user
    # (there are none here), /mnt/user0 unmounted, and no volume for a new share.
    for pid in w.daemon_pids():
        os.kill(pid, signal.SIGKILL)
    # one daemon at a time: the next one starts once the killed one is gone
    until(lambda: not w.daemon_pids(), 10, "the killed daemon to go")
    w.path("/boot/config/share.cfg").write_text(SHARE_CFG + 'shareUserInclude="disk7"\r\n')
    w.start_daemon(timeout=60)
    start(w)
    assert "tierfs /mnt/user -disks 1 " in " ".join(w.log_texts(ident="orvand"))
    assert "/mnt/user0" not in mounts(w) and mounts(w)["/mnt/user"] == "fuse.tierfs"
    edit_share(w, "Add Share", shareName="photos")
    assert not share_file(w, "photos").exists()  # the failed create took its file back
    assert not exists(w, "/mnt/user/photos")


def test_apply_under_the_same_name_places_new_files_by_the_new_settings(w):
    edit_share(w, "Add Share", shareName="tier", shareInclude="disk2")
    w.run("echo one > /mnt/user/tier/first", check=True)
    assert holders(w, "tier", ["first"]) == {"first": [2]}
    # tierfs keeps a share's settings until it is told to read them again
    edit_share(w, "Apply", shareNameOrig="tier", shareName="tier", shareInclude="disk3")
    w.run("echo two > /mnt/user/tier/second", check=True)
    assert holders(w, "tier", ["first", "second"]) == {"first": [2], "second": [3]}
    assert w.run("cat /mnt/user/tier/first /mnt/user/tier/second",
                 check=True).stdout == "one\ntwo\n"


def test_share_names_with_shell_words_are_only_ever_names(w):
    # A posted name reaches every command quoted: each of these is made, renamed and removed
    # as it is, and none runs anything.
    # where a command would have made its file: the daemon's own directory, seen from here
    cwds = [f"/proc/{pid}/cwd" for pid in w.daemon_pids()]
    for name in ("a'b", "x;y", "$(touch pwned)", "`touch pwned`", "z' ; touch pwned ; '"):
        edit_share(w, "Add Share", shareName=name, shareComment="odd")
        assert exists(w, f"/mnt/user/{name}/") and share_file(w, name).is_file(), name
        assert name in shares(w)
        w.run(["sh", "-c", 'echo kept > "/mnt/user/$0/f"', name], check=True)

        renamed = name + " 2"
        edit_share(w, "Apply", shareNameOrig=name, shareName=renamed, shareComment="odd")
        assert not exists(w, f"/mnt/user/{name}") and not share_file(w, name).exists(), name
        assert w.run(["cat", f"/mnt/user/{renamed}/f"], check=True).stdout == "kept\n"
        assert 'shareComment="odd"' in share_file(w, renamed).read_text()

        w.run(["rm", f"/mnt/user/{renamed}/f"], check=True)
        edit_share(w, "Delete", shareName=renamed)
        assert not exists(w, f"/mnt/user/{renamed}") and not share_file(w, renamed).exists()
        assert renamed not in shares(w)
    # "/" makes a name no share name: nothing is made and nothing runs
    before = snapshot(w)
    edit_share(w, "Add Share", shareName="$(touch /tmp/x)")
    assert snapshot(w) == before
    assert not exists(w, "/tmp/x")
    assert not [d for d in ("/", "/tmp", "/boot/config/shares", "/mnt/user")
                if exists(w, f"{d}/pwned")]
    assert cwds and not [d for d in cwds if os.path.exists(f"{d}/pwned")]


def test_share_commands_wait_for_the_union_and_keep_every_settings_file(w):
    # Stopped, the share table is empty, so every name looks new: nothing may be rewritten.
    edit_share(w, "Add Share", shareName="kept", shareComment="kept", shareInclude="disk2")
    files = {p.name: p.read_bytes() for p in w.path("/boot/config/shares").iterdir()}
    assert stop(w) == "HTTP/1.1 200 OK"
    assert state(w, "var.ini")["shareCount"] == "0" and not exists(w, "/mnt/user")
    seq = len(w.log_texts(ident="orvand"))
    edit_share(w, "Add Share", shareName="kept")
    edit_share(w, "Add Share", shareName="fresh")
    edit_share(w, "Apply", shareNameOrig="kept", shareName="kept", shareComment="lost")
    edit_share(w, "Apply", shareNameOrig="kept", shareName="renamed")
    edit_share(w, "Delete", shareName="kept")
    assert {p.name: p.read_bytes() for p in w.path("/boot/config/shares").iterdir()} == files
    log = w.log_texts(ident="orvand")[seq:]
    for command in ("Add Share", "Apply", "Delete"):
        assert f"cmdEditShare: {command}: user shares are not mounted" in log, log
    assert not [t for t in log if t.startswith("shcmd") and "/boot/config/shares" in t], log

    start(w)
    row = shares(w)["kept"]
    assert (row["comment"], row["include"]) == ("kept", "disk2")


def test_the_short_share_commands_act_as_the_share_page(w):
    def short(command, **fields):
        return post(w, {**fields, command: "x"}, path="/update.htm")[2].decode()

    assert 'replaceName("brief");' in short("cmdShareAdd", shareName="brief", shareComment="b")
    assert exists(w, "/mnt/user/brief/") and share_file(w, "brief").is_file()
    short("cmdShareApply", shareNameOrig="brief", shareName="briefer", shareComment="c")
    assert not share_file(w, "brief").exists() and shares(w)["briefer"]["comment"] == "c"
    short("cmdShareDelete", shareName="briefer")
    assert not exists(w, "/mnt/user/briefer") and not share_file(w, "briefer").exists()


def share_state(w):
    """Every share's settings as stored and served: the share files, the settings files and
    samba's generated shares, byte for byte."""
    files = {p.name: p.read_bytes() for p in w.path("/boot/config/shares").iterdir()}
    files.update({p: w.path(p).read_bytes() for p in (*SETTINGS, "/etc/samba/smb-shares.conf")})
    return files


# Each share command with a name its list had refused, after a list that stored another
# share's name: the fields that change what the command does are posted beside it.
REFUSED = {"shareName": 'h4"bad'}
NO_NAME = "cmdEditShare: no shareName"
COMMANDS = [
    ("changeShareSecurity", {"shareExport": "e", "shareSecurity": "public"},
     "changeShareSecurity: shareName not posted"),
    ("changeShareSecurityNFS", {"shareExportNFS": "e", "shareSecurityNFS": "public"},
     "changeShareSecurityNFS: shareName not posted"),
    ("changeShareAccess", {"userAccess.0": "read-write"},
     "changeShareAccess: shareName not posted"),
    ("changeShareAccessNFS", {"shareHostListNFS": "10.0.0.0/8(rw)"},
     "changeShareAccessNFS: shareName not posted"),
    ("cmdEditShare", {"cmdEditShare": "Delete"}, NO_NAME),
    ("cmdShareDelete", {}, NO_NAME),
    ("cmdShareApply", {"shareComment": "taken"}, NO_NAME),
    # a rename whose old name was refused: the share an earlier list named keeps its name
    ("cmdEditShare", {"cmdEditShare": "Apply", "shareName": "renamed",
                      "shareNameOrig": 'old"share', "shareComment": "taken"},
     "cmdEditShare: Apply: shareNameOrig not posted"),
]


@pytest.mark.parametrize("command,fields,why", COMMANDS,
                         ids=[f"{c}-{f.get('cmdEditShare', '')}" for c, f, _ in COMMANDS])
def test_a_refused_share_name_makes_the_command_act_on_no_share(w, command, fields, why):
    for name in ("-rf x", "photos"):
        if name not in shares(w):
            edit_share(w, "Add Share", shareName=name, shareExport="e", shareSecurity="private",
                       shareComment="mine")
    w.run("echo kept > '/mnt/user/photos/kept'", check=True)
    before = share_state(w)
    # an earlier list (anybody's: it needs no command) names the share, and its old name
    post(w, shareName="photos", shareNameOrig="photos")
    mark = len(w.log_texts(ident="orvand"))
    post(w, {**REFUSED, command: "Apply", **fields}, path="/update.htm", expect=None)
    assert share_state(w) == before
    assert w.run("cat /mnt/user/photos/kept", check=True).stdout == "kept\n"
    assert {"-rf x", "photos"} <= set(shares(w)) and "renamed" not in shares(w)
    log = w.log_texts(ident="orvand")[mark:]
    refused = "shareNameOrig" if "shareNameOrig" in fields else "shareName"
    assert f"exec_queries: {refused}: value would break its line" in log, log
    assert why in log, log


def owner_and_mode(w, path):
    return w.run(["stat", "-c", "%u:%g %a", path], check=True).stdout.strip()


def test_a_posted_share_table_reaches_no_path_and_no_export(w, probe):
    edit_share(w, "Add Share", shareName="plain", shareExport="e", shareSecurity="public")
    w.run("mkdir -p /tmp/outside && chmod 0700 /tmp/outside", check=True)
    guarded = {p: owner_and_mode(w, p) for p in ("/etc", "/tmp/outside")}
    count = int(state(w, "var.ini")["shareCount"])
    before = shares(w)
    since = len(w.log_texts(ident="orvand"))

    triggers = {"shareName.0": "../../etc", "shareNameOrig.0": "../../etc",
                f"shareName.{count}": "../../tmp/outside", "shareExport.0": "e",
                "shareSecurity.0": "public", "shareReadList.1": "x"}
    # Each status refresh lists the shares again; a list with the token may be posted as often
    # as anyone likes, so the posted table is there whenever the next service restart comes.
    done = threading.Event()

    def flood():
        while not done.is_set():
            post(w, triggers)

    flooding = threading.Thread(target=flood)
    flooding.start()
    try:
        for _ in range(5):
            post(w, {"cmdStatus": "Apply"})  # a service restart exports and owns the shares
        edit_share(w, "Apply", shareNameOrig="../../etc", shareName="etc2")
    finally:
        done.set()
        flooding.join()

    assert {p: owner_and_mode(w, p) for p in guarded} == guarded
    conf = w.path("/etc/samba/smb-shares.conf").read_text()
    paths = [line.strip() for line in conf.splitlines() if line.strip().startswith("path =")]
    assert "path = /mnt/user/plain" in paths
    assert not [p for p in paths if "/etc" in p or ".." in p], paths
    assert shares(w) == before
    log = w.log_texts(ident="orvand")[since:]
    for name in triggers:
        assert f"exec_queries: {name}: set by the daemon only" in log, log
    assert not exists(w, "/mnt/user/etc2")

    # Ownership goes only to a share's own directory in the union.
    for name in ("../../tmp/outside", "nosuch", "global"):
        assert variables(probe(w, "share_ownership", name))["ownership"] == "-1", name
        assert "set_ownership: not a share directory of /mnt/user, left alone: " \
               f"/mnt/user/{name}" in w.log_texts(ident="orvan_probe")
    assert {p: owner_and_mode(w, p) for p in guarded} == guarded
    assert variables(probe(w, "share_ownership", "plain"))["ownership"] == "0"


CRON_FILE = "/boot/config/plugins/panora/shuttle.cron"


def test_the_shuttle_schedule_is_five_cron_fields_whoever_stores_it(w):
    post(w, {"shareShuttleSchedule": "*/20 1-3,5 * * 1", "changeShuttle": "Apply"})
    line = "*/20 1-3,5 * * 1 /usr/local/sbin/shuttle start &> /dev/null"
    assert w.path(CRON_FILE).read_text().splitlines()[1] == line
    calls = len(w.journal("cronsync"))
    refused = ["* * * * * /tmp/x #", "* * * * *;id", "@reboot", "* * * *", "0 0 * * 1 2",
               "0 0 * * $(id)"]
    for schedule in refused:
        since = len(w.log_texts(ident="orvand"))
        # stored by an earlier list, then the next rebuild; and posted with the command
        post(w, {"shareShuttleSchedule": schedule})
        post(w, {"changeShuttle": "Apply"})
        post(w, {"shareShuttleSchedule": schedule, "changeShuttle": "Apply"})
        assert w.path(CRON_FILE).read_text().splitlines()[1] == line, schedule
        assert w.settings("/boot/config/share.cfg")["shareShuttleSchedule"] == \
            "*/20 1-3,5 * * 1"
        kept = f"shareShuttleSchedule: not five cron fields, */20 1-3,5 * * 1 kept: {schedule}"
        assert w.log_texts(ident="orvand")[since:].count(kept) == 2, schedule
    assert len(w.journal("cronsync")) > calls  # the crontab was rebuilt, from the kept line
