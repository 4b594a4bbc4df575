"""tierfs mounted for real on this host, over tmpfs volumes standing in for the data disks
and a pool.

Each test gets a fresh bed: <tmp>/mnt/disk1..3 and <tmp>/mnt/cache are tmpfs mounts of
different sizes, <tmp>/config holds the pool file and the shares' settings files, and
tierfs is told these roots through its environment. Files are checked on the volumes
themselves as well as through the union. Needs root and /dev/fuse; run as
    python3 -m pytest testbed/tierfs/tests
with ORVAND_BUILD naming the build directory (build/release by default).
"""

import errno
import fcntl
import os
import pathlib
import shutil
import subprocess
import tempfile
import time

import pytest

pytestmark = pytest.mark.asan

REPO = pathlib.Path(__file__).resolve().parents[3]
BUILD = pathlib.Path(os.environ.get("ORVAND_BUILD") or REPO / "build" / "release")
TIERFS = BUILD / "testbed" / "tierfs" / "tierfs"

MIB = 1 << 20
SIZES = {"disk1": 16, "disk2": 64, "disk3": 48, "cache": 16}  # MiB
OPTIONS = ["-o", "default_permissions,allow_other,noatime"]

DEL_SHARE_INFO, MK_SHARE, RM_SHARE, MV_SHARE = 0x4104E201, 0x4104E301, 0x4104E401, 0x4104E501


def mount_points() -> set[str]:
    with open("/proc/self/mountinfo") as f:
        return {line.split()[4] for line in f}


class Bed:
    def __init__(self, top: pathlib.Path):
        self.top = top
        self.mnt = top / "mnt"
        self.config = top / "config"
        self.asan = top / "asan"
        self.asan.mkdir()
        (self.config / "shares").mkdir(parents=True)
        (self.config / "pools").mkdir()
        (self.config / "pools" / "cache.cfg").write_text('diskFsType="xfs"\r\n')
        # a subpool's file names no volume of its own
        (self.config / "pools" / "cache~cache.cfg").write_text("")
        for name, size in SIZES.items():
            (self.mnt / name).mkdir(parents=True)
            subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}m", "tierfs-test",
                            str(self.mnt / name)], check=True)
        self.env = dict(os.environ, TIERFS_MNT_ROOT=str(self.mnt),
                        TIERFS_CONFIG_ROOT=str(self.config),
                        ASAN_OPTIONS=f"log_path={self.asan}/asan:detect_leaks=1",
                        UBSAN_OPTIONS=f"log_path={self.asan}/ubsan:print_stacktrace=1")

    def vol(self, name: str) -> pathlib.Path:
        return self.mnt / name

    def run(self, point: str, *args: str) -> subprocess.CompletedProcess:
        (self.mnt / point).mkdir(exist_ok=True)
        return subprocess.run([str(TIERFS), str(self.mnt / point), *args], env=self.env,
                              capture_output=True, text=True, timeout=30)

    def mount(self, point: str = "user", mask: int = 15, *extra: str) -> pathlib.Path:
        r = self.run(point, "-disks", str(mask), *OPTIONS, *extra)
        assert r.returncode == 0, r.stderr
        # in place when the command returns
        assert str(self.mnt / point) in mount_points()
        return self.mnt / point

    def share(self, name: str, **settings: str) -> None:
        """Writes a share's settings file as the daemon does."""
        lines = ["# Generated settings:"] + [f'share{k}="{v}"' for k, v in settings.items()]
        (self.config / "shares" / f"{name}.cfg").write_text("\r\n".join(lines) + "\r\n")

    def tierfs_pids(self) -> list[str]:
        pids = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                argv = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
                if (os.readlink(f"/proc/{pid}/exe") == str(TIERFS.resolve()) and len(argv) > 1
                        and argv[1].decode().startswith(f"{self.mnt}/")):
                    pids.append(pid)
            except OSError:
                pass
        return pids

    @staticmethod
    def running(pid: str) -> bool:
        try:
            return pathlib.Path(f"/proc/{pid}/stat").read_text().split(") ")[1][0] != "Z"
        except (OSError, IndexError):
            return False

    def teardown(self) -> None:
        pids = self.tierfs_pids()
        for mp in sorted(mount_points(), reverse=True):
            if mp.startswith(str(self.mnt) + "/") and pathlib.Path(mp).name not in SIZES:
                subprocess.run(["umount", mp], check=False)
        # Each tierfs ends after its unmount, and lets go of the volumes (and writes its
        # sanitizer reports) as it does.
        deadline = time.monotonic() + 20
        while any(map(self.running, pids)) and time.monotonic() < deadline:
            time.sleep(0.05)
        for name in SIZES:
            deadline = time.monotonic() + 10
            while str(self.mnt / name) in mount_points() and subprocess.run(
                    ["umount", str(self.mnt / name)], capture_output=True).returncode != 0:
                if time.monotonic() > deadline:
                    subprocess.run(["umount", "-l", str(self.mnt / name)], check=False)
                    break
                time.sleep(0.1)


@pytest.fixture
def bed():
    if os.geteuid() != 0:
        pytest.skip("tierfs tests mount file systems: they need root")
    if not os.path.exists("/dev/fuse"):
        pytest.skip("tierfs tests need /dev/fuse")
    if not TIERFS.is_file():
        pytest.skip(f"tierfs is not built: there is no {TIERFS}")
    # not below pytest's own temporary directory, which other users cannot enter
    top = pathlib.Path(tempfile.mkdtemp(prefix="tierfs-test."))
    os.chmod(top, 0o755)
    b = Bed(top)
    try:
        yield b
    finally:
        b.teardown()
        reports = [p.read_text() for p in b.asan.iterdir()]
        shutil.rmtree(top, ignore_errors=True)
    assert not reports, "sanitizer reports:\n" + "\n".join(reports)


def request(root: pathlib.Path, code: int, *names: str, raw: bytes | None = None) -> int:
    """A control request as the daemon sends it: 0, or the errno."""
    buf = raw if raw is not None else b"".join(b"/" + n.encode() + b"\0" for n in names)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.ioctl(fd, code, buf.ljust(260, b"\0"))
        return 0
    except OSError as e:
        return e.errno
    finally:
        os.close(fd)


def holders(bed: Bed, rel: str) -> list[str]:
    return [v for v in SIZES if os.path.lexists(bed.vol(v) / rel)]


def locations(path: pathlib.Path) -> str:
    return os.getxattr(path, "system.LOCATIONS").decode()


def fill(path: pathlib.Path, mib: int) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(os.urandom(mib * MIB))


def as_user(cmd: list[str]) -> subprocess.CompletedProcess:
    return subprocess.run(["setpriv", "--reuid", "1000", "--regid", "100", "--clear-groups",
                           *cmd], capture_output=True, text=True)


def test_bad_command_lines_fail_without_mounting(bed):
    (bed.mnt / "user").mkdir()
    cases = [
        [],                                       # no mask
        ["-disks"],
        ["-disks", "x"],
        ["-disks", "-1"],
        ["-disks", str(1 << 29)],                 # beyond disk28
        ["-disks", "15", "-o"],
        ["-disks", "15", "-o", "no_such_option"],  # FUSE refuses it
        ["-disks", "15", "--no-such-flag"],
        ["-disks", "15", str(bed.mnt / "other")],
    ]
    for args in cases:
        r = bed.run("user", *args)
        assert r.returncode != 0, args
        assert str(bed.mnt / "user") not in mount_points(), args
    r = subprocess.run([str(TIERFS), str(bed.mnt / "missing"), "-disks", "15"], env=bed.env,
                       capture_output=True, timeout=30)
    assert r.returncode != 0
    assert str(bed.mnt / "missing") not in mount_points()


def test_union_merges_the_volumes_of_its_mask(bed):
    files = {"disk1/media/a": "a on disk1", "disk2/media/a": "a on disk2",
             "disk2/media/b": "b", "cache/media/c": "c", "disk3/docs/d/e": "e",
             "disk1/stray": "not a share"}
    for rel, text in files.items():
        (bed.mnt / rel).parent.mkdir(parents=True, exist_ok=True)
        (bed.mnt / rel).write_text(text)
    (bed.mnt / "disk4" / "media").mkdir(parents=True)  # bit 4, but not mounted
    (bed.mnt / "disk4" / "media" / "ghost").write_text("never seen")

    user = bed.mount("user", 0b11111, "-o", "remember=0")
    user0 = bed.mount("user0", 0b11110)
    # disk2 and the pools; extra options reach FUSE
    only2 = bed.mount("only2", 0b00101, "-o", "remember=330")
    assert sorted(os.listdir(user)) == ["docs", "media"]
    assert sorted(os.listdir(user / "media")) == ["a", "b", "c"]
    assert (user / "media" / "a").read_text() == "a on disk1"  # the first slot wins
    assert (user / "docs" / "d" / "e").read_text() == "e"
    assert sorted(os.listdir(user0 / "media")) == ["a", "b"]   # no pools
    assert sorted(os.listdir(only2 / "media")) == ["a", "b", "c"]
    assert (only2 / "media" / "a").read_text() == "a on disk2"
    assert not (only2 / "docs").exists()

    fs = os.statvfs(user)
    total = sum(SIZES.values()) * MIB
    assert fs.f_blocks * fs.f_frsize == total
    used = sum((SIZES[v] * MIB - os.statvfs(bed.vol(v)).f_bavail * os.statvfs(bed.vol(v)).f_frsize)
               for v in SIZES)
    assert fs.f_bavail * fs.f_frsize == total - used
    fs0 = os.statvfs(user0)
    assert fs0.f_blocks * fs0.f_frsize == (SIZES["disk1"] + SIZES["disk2"] + SIZES["disk3"]) * MIB


def test_volumes_are_busy_only_while_in_use(bed):
    bed.share("media", Allocator="fillup")
    (bed.vol("disk1") / "media").mkdir()
    (bed.vol("disk1") / "media" / "old").write_text("old")
    user = bed.mount()
    # a volume unmounted under the union drops out of it; nothing lands in the directory
    # that it leaves behind
    subprocess.run(["umount", str(bed.vol("disk1"))], check=True)
    assert os.listdir(bed.vol("disk1")) == []
    assert not (user / "media").exists()
    (user / "media").mkdir()
    (user / "media" / "new").write_text("new")
    assert holders(bed, "media/new") == ["disk2"]
    assert os.listdir(bed.vol("disk1")) == []
    fs = os.statvfs(user)
    assert fs.f_blocks * fs.f_frsize == (sum(SIZES.values()) - SIZES["disk1"]) * MIB
    # the daemon unmounts the volumes right after the union: none of them may be busy
    with open(user / "media" / "new") as f:
        assert f.read() == "new"
    subprocess.run(["umount", str(user)], check=True)
    for name in ("disk2", "disk3", "cache"):
        r = subprocess.run(["umount", str(bed.vol(name))], capture_output=True, text=True)
        assert r.returncode == 0, (name, r.stderr)


# Where a new file goes: settings of the share, the view, and the volume that must hold it
# ("" when the write must fail for lack of room). disk2 is 64 MiB with 24 MiB used (40
# free), disk3 48 MiB and disk1 16 MiB free, the cache 16 MiB.
PLACEMENT = [
    ({}, "user", "disk2"),                                         # highwater: mark 32 MiB
    ({"Allocator": "fillup"}, "user", "disk1"),
    ({"Allocator": "mostfree"}, "user", "disk3"),
    ({"Allocator": "fillup", "Include": "disk3"}, "user", "disk3"),
    ({"Allocator": "fillup", "Exclude": "disk1,disk2"}, "user", "disk3"),
    ({"Allocator": "fillup", "Floor": "20M"}, "user", "disk2"),    # disk1 is below it
    ({"UseCache": "yes", "CachePool": "cache"}, "user", "cache"),
    ({"UseCache": "prefer", "CachePool": "cache"}, "user", "cache"),
    ({"UseCache": "yes", "CachePool": "cache", "Floor": "20m", "Allocator": "fillup"},
     "user", "disk2"),                                             # the pool is too full
    ({"UseCache": "yes", "CachePool": "cache", "Allocator": "fillup"}, "user0", "disk1"),
    ({"UseCache": "only", "CachePool": "cache", "Floor": "1G"}, "user", ""),
    ({"Allocator": "mostfree", "Floor": "1G"}, "user", ""),
]


def test_new_files_land_where_the_share_settings_say(bed):
    fill(bed.vol("disk2") / "filler", 24)
    user, user0 = bed.mount("user", 15), bed.mount("user0", 14)
    for i, (settings, view, volume) in enumerate(PLACEMENT):
        root = user if view == "user" else user0
        share = f"s{i}"
        bed.share(share, **settings)
        (bed.vol("disk1") / share).mkdir()  # the share exists; its files go by the rules
        data = os.urandom(4096) + share.encode()
        target = root / share / "sub" / "file.bin"
        if not volume:
            with pytest.raises(OSError) as e:
                target.parent.mkdir()
            assert e.value.errno == errno.ENOSPC, settings
            assert holders(bed, f"{share}/sub") == []
            continue
        target.parent.mkdir()
        target.write_bytes(data)
        assert holders(bed, f"{share}/sub/file.bin") == [volume], settings
        assert (bed.vol(volume) / share / "sub" / "file.bin").read_bytes() == data
        assert target.read_bytes() == data


def test_new_entries_belong_to_their_maker_and_parents_copy_the_union(bed):
    bed.share("media", Allocator="fillup", Exclude="disk1")
    user = bed.mount()
    (bed.vol("disk1") / "media" / "open").mkdir(parents=True, mode=0o777)
    os.chmod(bed.vol("disk1") / "media" / "open", 0o1777)
    os.chown(bed.vol("disk1") / "media" / "open", 1000, 100)
    r = as_user(["sh", "-c", f"umask 022; echo hi > {user}/media/open/mine"])
    assert r.returncode == 0, r.stderr
    # disk1 is excluded: the file and its parent directory go to disk2
    st = os.lstat(bed.vol("disk2") / "media" / "open" / "mine")
    assert (st.st_uid, st.st_gid, st.st_mode & 0o777) == (1000, 100, 0o644)
    parent = os.lstat(bed.vol("disk2") / "media" / "open")
    assert (parent.st_uid, parent.st_gid, parent.st_mode & 0o7777) == (1000, 100, 0o1777)
    # default_permissions: the kernel checks the caller
    r = as_user(["sh", "-c", f"echo no > {user}/media/nope"])
    assert r.returncode != 0
    assert holders(bed, "media/nope") == []


def test_split_level_keeps_deep_directories_together(bed):
    user = bed.mount()
    for disk in ("disk1", "disk2"):
        (bed.vol(disk) / "tv").mkdir()
    (bed.vol("disk2") / "tv" / "show" / "s1").mkdir(parents=True)
    cases = [
        # split level, new file, where it must land
        ("1", "tv/show/s1/e1", "disk2"),   # below the level: where tv/show is
        ("1", "tv/show/e2", "disk2"),
        ("1", "tv/film/f1", "disk1"),      # tv/film is new: the allocator chooses
        ("2", "tv/show/s2/e1", "disk1"),   # level 2 splits tv/show's children
        ("0", "tv/new/x", "disk1"),        # nothing splits, but the share is on disk1 too
        ("", "tv/show/s1/e3", "disk1"),    # anything splits
    ]
    for level, rel, disk in cases:
        bed.share("tv", Allocator="fillup", SplitLevel=level)
        assert request(user, DEL_SHARE_INFO, "tv") == 0
        (user / rel).parent.mkdir(parents=True, exist_ok=True)
        (user / rel).write_text(rel)
        assert holders(bed, rel) == [disk], (level, rel)
        assert (user / rel).read_text() == rel
    # manual split with the share only on disk2: everything stays there
    (bed.vol("disk2") / "music").mkdir()
    bed.share("music", Allocator="fillup", SplitLevel="0")
    (user / "music" / "a" / "b").mkdir(parents=True)
    (user / "music" / "a" / "b" / "c").write_text("c")
    assert holders(bed, "music/a/b/c") == ["disk2"]


def test_rename_within_a_share_keeps_the_data(bed):
    user = bed.mount()
    data = {rel: os.urandom(70000) for rel in
            ("disk1/m/dir/a", "disk2/m/dir/b", "disk3/m/other/c", "disk2/m/victim")}
    for rel, blob in data.items():
        (bed.mnt / rel).parent.mkdir(parents=True, exist_ok=True)
        (bed.mnt / rel).write_bytes(blob)
    (bed.vol("disk1") / "m" / "victim").write_bytes(b"old, on disk1")

    os.rename(user / "m" / "dir", user / "m" / "moved")      # spans disk1 and disk2
    assert sorted(os.listdir(user / "m" / "moved")) == ["a", "b"]
    assert (user / "m" / "moved" / "a").read_bytes() == data["disk1/m/dir/a"]
    assert (user / "m" / "moved" / "b").read_bytes() == data["disk2/m/dir/b"]
    assert holders(bed, "m/dir") == [] and holders(bed, "m/moved/b") == ["disk2"]

    # into a directory its volume lacks: made there, the data does not move
    os.rename(user / "m" / "moved" / "a", user / "m" / "other" / "a")
    assert holders(bed, "m/other/a") == ["disk1"]
    assert (user / "m" / "other" / "a").read_bytes() == data["disk1/m/dir/a"]

    # over a file whose copies lie on disk1 and disk2: none of the old ones is left
    os.rename(user / "m" / "other" / "c", user / "m" / "victim")
    assert (user / "m" / "victim").read_bytes() == data["disk3/m/other/c"]
    assert holders(bed, "m/victim") == ["disk3"]

    (bed.vol("disk1") / "n").mkdir()
    with pytest.raises(OSError) as e:
        os.rename(user / "m" / "victim", user / "n" / "victim")
    assert e.value.errno == errno.EXDEV
    r = subprocess.run(["mv", str(user / "m" / "victim"), str(user / "n" / "victim")],
                       capture_output=True)
    assert r.returncode == 0, r.stderr
    assert (user / "n" / "victim").read_bytes() == data["disk3/m/other/c"]
    assert not (user / "m" / "victim").exists()

    (user / "m" / "full").mkdir()
    (user / "m" / "full" / "x").write_text("x")
    for src, dst, err in [("m/moved", "m/full", errno.ENOTEMPTY),
                          ("m/other/a", "m/full", errno.EISDIR),
                          ("m/nothing", "m/else", errno.ENOENT)]:
        with pytest.raises(OSError) as e:
            os.rename(user / src, user / dst)
        assert e.value.errno == err, (src, dst)
    assert (user / "m" / "full" / "x").read_text() == "x"


def test_locations_follow_the_files(bed):
    bed.share("media", Allocator="fillup")
    user = bed.mount()
    assert request(user, MK_SHARE, "media") == 0
    assert locations(user / "media") == "disk1"          # empty: where the directory is
    (user / "media" / "a").write_text("a")
    assert holders(bed, "media/a") == ["disk1"]
    (bed.vol("disk3") / "media").mkdir()                 # an empty directory is no location
    assert locations(user / "media") == "disk1"

    bed.share("media", Allocator="fillup", UseCache="yes", CachePool="cache")
    assert request(user, DEL_SHARE_INFO, "media") == 0
    (user / "media" / "b").write_text("b")
    assert holders(bed, "media/b") == ["cache"]
    assert locations(user / "media") == "disk1,cache"
    bed.share("media", Allocator="fillup", Include="disk2")
    assert request(user, DEL_SHARE_INFO, "media") == 0
    (user / "media" / "c").write_text("c")
    assert locations(user / "media") == "disk1,disk2,cache"
    os.unlink(user / "media" / "a")
    os.unlink(user / "media" / "b")
    assert locations(user / "media") == "disk2"
    assert len(os.getxattr(user / "media", "system.LOCATIONS")) == len("disk2")
    with pytest.raises(OSError) as e:
        os.getxattr(user / "media" / "c", "system.LOCATIONS")
    assert e.value.errno == errno.ENODATA

    # only its pool, and only on its pool: a link to the pool's folder
    bed.share("fast", UseCache="only", CachePool="cache")
    assert request(user, MK_SHARE, "fast") == 0
    assert os.readlink(user / "fast") == str(bed.vol("cache") / "fast")
    (user / "fast" / "f").write_text("f")
    assert holders(bed, "fast/f") == ["cache"]
    (bed.vol("disk1") / "fast").mkdir()                   # no longer on its pool only
    assert not os.path.islink(user / "fast")
    assert locations(user / "fast") == "cache"
    assert os.path.isdir(bed.mount("user0", 14) / "fast")  # no pools: never a link


def test_control_requests(bed):
    user = bed.mount()
    bed.share("docs", Allocator="fillup", Exclude="disk1")
    assert request(user, MK_SHARE, "docs") == 0
    assert holders(bed, "docs") == ["disk2"]
    assert request(user, MK_SHARE, "docs") == 0           # already there
    (bed.vol("disk3") / "docs").mkdir()
    (bed.vol("disk3") / "docs" / "keep").write_text("keep")

    # a share with files stays, on every volume
    assert request(user, RM_SHARE, "docs") == errno.ENOTEMPTY
    assert holders(bed, "docs") == ["disk2", "disk3"]
    # renamed on every volume; then only the new name answers
    assert request(user, MV_SHARE, "docs", "papers") == 0
    assert sorted(os.listdir(user)) == ["papers"]
    assert holders(bed, "papers") == ["disk2", "disk3"] and holders(bed, "docs") == []
    assert (user / "papers" / "keep").read_text() == "keep"

    (bed.vol("disk1") / "taken").mkdir()
    assert request(user, MV_SHARE, "papers", "taken") == errno.EEXIST
    assert request(user, MV_SHARE, "nothing", "other") == errno.ENOENT
    assert holders(bed, "papers") == ["disk2", "disk3"]
    for bad in ([MK_SHARE, ".."], [MK_SHARE, "a/b"], [MK_SHARE, ""], [RM_SHARE, "."],
                [MV_SHARE, "papers", "../x"]):
        assert request(user, *bad) == errno.EINVAL, bad
    assert request(user, MK_SHARE, raw=b"media\0") == errno.EINVAL      # no "/"
    assert request(user, MK_SHARE, raw=b"/" + b"m" * 259) == errno.EINVAL  # no NUL
    assert request(user, MV_SHARE, raw=b"/papers\0") == errno.EINVAL
    assert request(user, 0x4104E601, "x") == errno.ENOTTY

    os.unlink(bed.vol("disk3") / "papers" / "keep")
    assert request(user, RM_SHARE, "papers") == 0
    assert holders(bed, "papers") == [] and sorted(os.listdir(user)) == ["taken"]
    assert request(user, RM_SHARE, "papers") == errno.ENOENT

    # only root changes shares
    script = ("import fcntl, os, sys\n"
              "fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)\n"
              "fcntl.ioctl(fd, 0x4104E401, b'/taken'.ljust(260, b'\\0'))\n")
    r = as_user(["/usr/bin/python3", "-c", script, str(user)])
    assert r.returncode != 0 and "Operation not permitted" in r.stderr
    assert holders(bed, "taken") == ["disk1"]


def test_local_file_system_operations(bed):
    user = bed.mount()
    for disk in ("disk1", "disk2"):
        (bed.vol(disk) / "m" / "d").mkdir(parents=True)
        (bed.vol(disk) / "m" / "d" / "dup").write_text(disk)
    d = user / "m" / "d"

    os.chmod(d, 0o750)
    os.chown(d, 1000, 100)
    os.utime(d, (1000000, 2000000))
    os.setxattr(d, "user.tag", b"blue")
    for disk in ("disk1", "disk2"):
        st = os.stat(bed.vol(disk) / "m" / "d")
        assert (st.st_mode & 0o7777, st.st_uid, st.st_gid, st.st_mtime) == \
            (0o750, 1000, 100, 2000000), disk
        assert os.getxattr(bed.vol(disk) / "m" / "d", "user.tag") == b"blue"
    assert os.getxattr(d, "user.tag") == b"blue"
    assert "user.tag" in os.listxattr(d)
    os.removexattr(d, "user.tag")
    assert "user.tag" not in os.listxattr(bed.vol("disk2") / "m" / "d")

    with pytest.raises(OSError) as e:
        os.rmdir(d)
    assert e.value.errno == errno.ENOTEMPTY
    os.unlink(d / "dup")                      # every copy goes: none shows up again
    assert not (d / "dup").exists() and holders(bed, "m/d/dup") == []

    f = d / "f"
    f.write_bytes(b"0123456789")
    os.truncate(f, 4)
    with open(f, "r+b") as h:
        h.seek(2)
        h.write(b"XY")
    assert f.read_bytes() == b"01XY"
    os.symlink("f", d / "ln")
    os.link(f, d / "hard")
    assert os.readlink(d / "ln") == "f" and (d / "ln").read_bytes() == b"01XY"
    assert holders(bed, "m/d/hard") == holders(bed, "m/d/f")
    assert os.stat(d / "hard").st_nlink == 2
    for name in ("f", "ln", "hard"):
        os.unlink(d / name)
    os.rmdir(d)
    assert holders(bed, "m/d") == []

    # the top level holds shares only
    with pytest.raises(OSError):
        (user / "stray").write_text("x")
    os.mkdir(user / "newshare")
    assert holders(bed, "newshare")
    os.rmdir(user / "newshare")
    assert holders(bed, "newshare") == []
