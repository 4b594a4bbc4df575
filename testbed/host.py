"""The host side of worlds: where they are made, whether this machine can run them at all,
and the reaping of worlds whose owning process died without tearing them down."""

from __future__ import annotations

import functools
import json
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time

from testbed.common import (HOST_TOOL_PATH, HOST_TOOLS, NCHAN_MODULE, NGINX, PREFIX, REPO,
                            WorldError)

def mount_of(path: str) -> tuple[str, set[str]]:
    """(file system type, mount options) of the host mount that holds path."""
    best, fstype, options = "", "", set()
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            point = fields[4]
            inside = path == point or path.startswith(point.rstrip("/") + "/")
            if inside and len(point) >= len(best):
                sep = fields.index("-")
                best, fstype, options = point, fields[sep + 1], set(fields[5].split(","))
    return fstype, options


def worlds_base() -> pathlib.Path:
    """Where worlds are made: a roomy tmpfs when the host has one, since a world is
    thousands of small files made and removed in a moment, and a disk makes that slow.
    Device nodes and the daemon live there, so it must allow both."""
    override = os.environ.get("ORVAN_WORLDS")
    if override:
        return pathlib.Path(override)
    try:
        fstype, options = mount_of("/dev/shm")
        st = os.statvfs("/dev/shm")
        if (fstype == "tmpfs" and not options & {"nodev", "noexec"}
                and st.f_bavail * st.f_frsize >= 1 << 30):
            return pathlib.Path("/dev/shm")
    except OSError:
        pass
    return pathlib.Path(tempfile.gettempdir())


def default_orvand() -> pathlib.Path:
    """The daemon a world runs unless told otherwise: $ORVAND_BUILD/orvand."""
    build = os.environ.get("ORVAND_BUILD") or str(REPO / "build" / "release")
    return pathlib.Path(build) / "orvand"


@functools.cache
def nginx_unavailable() -> str | None:
    """Why a world here can have no web server, or None when nginx and nchan are there."""
    for path, package in ((NGINX, "nginx"), (NCHAN_MODULE, "libnginx-mod-nchan")):
        if not os.path.exists(path):
            return f"{path} is missing (Debian package {package}; scripts/setup installs it)"
    return None


@functools.cache
def unavailable() -> str | None:
    """Why no world can run on this machine, or None when worlds work. Checked once."""
    if os.geteuid() != 0:
        return f"worlds run as root, and this process runs as uid {os.geteuid()}"
    for tool, package in HOST_TOOLS:
        if shutil.which(tool, path=HOST_TOOL_PATH) is None:
            return f"{tool} is not installed (Debian package {package}; scripts/setup installs it)"
    if not os.path.exists("/dev/loop-control"):
        return "the kernel has no loop devices (no /dev/loop-control), which the disks need"
    with open("/proc/filesystems") as f:
        if "\toverlay\n" not in f.read():
            return "the kernel has no overlay file system, which puts the stand-in tools in /usr"
    base = worlds_base()
    _, options = mount_of(str(base.resolve()))
    if options & {"nodev", "noexec"}:
        return (f"worlds are made in {base}, which is mounted "
                f"{','.join(sorted(options & {'nodev', 'noexec'}))}; set ORVAN_WORLDS to a "
                "directory whose file system allows device nodes and programs")
    probe = ["bwrap", "--unshare-pid", "--unshare-uts", "--unshare-ipc", "--cap-add", "ALL",
             "--ro-bind", "/usr", "/usr", *host_links(), "--proc", "/proc", "--",
             "/usr/bin/true"]
    try:
        r = subprocess.run(probe, capture_output=True, text=True, timeout=10,
                           stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"bwrap cannot start a sandbox here: {e}"
    if r.returncode != 0:
        return ("bwrap cannot make a sandbox with private PID, UTS and IPC namespaces here: "
                + (r.stderr.strip() or f"exit status {r.returncode}"))
    return None


def host_links() -> list[str]:
    """bwrap arguments that give the world the host's top-level links into /usr."""
    args = []
    for name in ("bin", "sbin", "lib", "lib32", "lib64", "libx32"):
        host = "/" + name
        if os.path.islink(host):
            args += ["--symlink", os.readlink(host), host]
        elif os.path.isdir(host):
            args += ["--ro-bind", host, host]
    return args


# ---------------------------------------------------------------------------------------
# Leftovers of worlds whose owner died without tearing them down


def start_time(pid: int) -> str | None:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[19]
    except (OSError, IndexError):
        return None


def mounts_under(directory: pathlib.Path) -> list[str]:
    """Host mount points at or below directory (a world's own boot volume, if it has one)."""
    prefix = str(directory).rstrip("/") + "/"
    found = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4].encode().decode("unicode_escape")
            if point == prefix[:-1] or point.startswith(prefix):
                found.append(point)
    return found


def remove_tree(directory: pathlib.Path) -> None:
    """Removes a world's directory, refusing to descend into anything mounted there."""
    mounts = mounts_under(directory)
    for point in sorted(mounts, reverse=True):
        subprocess.run(["umount", "-l", point], capture_output=True)
    if mounts_under(directory):
        raise WorldError(f"{directory} still has mounts {mounts}; not removing it")

    def vanished(_function, _path, exc_info):
        # Another process clearing the same leftovers may remove entries under us.
        if not issubclass(exc_info[0], FileNotFoundError):
            raise exc_info[1]

    shutil.rmtree(directory, onerror=vanished)


def reap_stale() -> list[pathlib.Path]:
    """Removes the directories of worlds whose owning process is gone."""
    removed = []
    base = worlds_base()
    for d in base.glob(PREFIX + "*"):
        try:
            info = json.loads((d / "world.json").read_text())
        except (OSError, ValueError):
            # Half-made: only remove it once it is clearly not being made right now.
            try:
                if time.time() - d.stat().st_mtime < 60:
                    continue
            except OSError:
                continue
            info = {}
        owner = info.get("owner")
        if owner and start_time(owner) == info.get("owner_start"):
            continue
        sandbox = info.get("sandbox_pid")
        if sandbox and start_time(sandbox) == info.get("sandbox_start"):
            try:
                os.kill(sandbox, signal.SIGKILL)
            except ProcessLookupError:
                pass
        # Renamed first, so a world start in another process that reaps at the same time
        # finds it gone instead of half removed.
        trash = d if ".removing-" in d.name else d.with_name(f"{d.name}.removing-{os.getpid()}")
        try:
            if trash != d:
                d.rename(trash)
            removed.append(d)
            remove_tree(trash)
        except (WorldError, OSError):
            pass
    return removed
