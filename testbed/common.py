"""What every part of the test bed shares: where things are on the host and in a world,
the errors a world raises, and the small file and link builders the world's tree, its disks
and its stand-ins are made with."""

from __future__ import annotations

import os
import pathlib
import subprocess
from typing import Mapping, Sequence

REPO = pathlib.Path(__file__).resolve().parent.parent
# The scripts the cmd action's tests run, installed beside the web GUI.
WEBGUI = pathlib.Path(__file__).resolve().parent / "webgui"
# The web GUI (static pages, the daemon's two pages, the scripts its pages run) and its nginx
# site, which a world given gui=True serves on its loopback.
GUI = REPO / "webgui"
GUI_SITE = "/etc/nginx/orvan.d/orvan-gui.conf"
GUI_PORT = 80
# The machine's own files in /etc, laid over the world's copy of the host's: the web
# server's configuration and init script.
WORLD_ETC = pathlib.Path(__file__).resolve().parent / "etc"
MACHINES = pathlib.Path(__file__).resolve().parent / "machines"
DEFAULT_MACHINE = MACHINES / "default.json"
STAND_IN_PROGRAM = pathlib.Path(__file__).resolve().parent / "stand_in.py"
# Stand-ins that do more than record and obey a control file (a udev that re-reads
# partition tables, a module loader that starts the md simulator): a description names one
# with "program". Inside the world they import stand_in from STAND_IN_LIB to record a call.
TOOLS = pathlib.Path(__file__).resolve().parent / "tools"
STAND_IN_LIB = "/.world/lib"

DEFAULT_CMDLINE = "BOOT_IMAGE=/bzimage initrd=/bzroot"
DEFAULT_HOSTNAME = "zarvo"
DEFAULT_VERSION = "6.12.0"

DAEMON = "/usr/local/sbin/orvand"
# The command-line client, from the same build, beside the daemon.
ORVANCTL = "/usr/local/bin/orvanctl"
# The md driver (testbed/mdsim), found in the daemon's build directory.
MDSIM = "/usr/local/sbin/mdsim"
# The union file system of user shares (testbed/tierfs), also from the daemon's build
# directory, at the path the daemon runs it from (under /usr: in the world's overlay).
TIERFS = "/usr/libexec/zarvo/tierfs"
SOCKET = "/var/run/orvand.socket"
# A world made with installed=True runs what the Debian packages installed on this host
# instead of the build's files: the daemon, tierfs, the web GUI's tree and its nginx
# configuration. The world's /usr is an overlay, which keeps showing a file that dpkg
# replaced as it was (a lower layer changed under a mounted overlay is not looked up again),
# so the installed files are reached through a plain view of the host's /usr, HOST_USR,
# bound beside it: the daemon runs from there, and tierfs's and the GUI's directories are
# bound from there over their places in /usr. An upgrade on the host is then seen in the
# world at once, as on a real machine.
HOST_USR = "/.world/host-usr"
INSTALLED_DAEMON = "/usr/sbin/orvand"
INSTALLED_GUI = "/usr/share/orvand/webgui"
INSTALLED_DIRS = ("/usr/libexec/zarvo", "/usr/share/orvand", "/usr/lib/orvan-notify")
# The event hook as the orvand package installs it, and where the daemon runs it.
INSTALLED_HOOK = "/usr/lib/orvan-notify/orvan_event"
INSTALLED_SITE = "/etc/nginx/sites-available/orvan-gui"
# The daemon's state directory, which ships with the system: the daemon only writes in it.
STATE_DIR = "/var/local/orvan"

# Directories whose content lives on the host and belongs to one world.
OWNED = ("boot", "etc", "var", "mnt", "root", "run", "tmp", "usr/local", "dev", "proc", "sys")

# The world's PID namespace gets its own pid_max, so a fixed set of /proc/<pid> links
# covers every pid that can exist in it.
PID_MAX = 4096

# The real procfs, where the links in the world's /proc point.
PROCFS = "/.world/proc"

# Files /proc gets from the world instead of from the kernel.
PROC_PROVIDED = ("cmdline", "partitions")

# The real sysfs, where the disks' stat files link for the loop devices' live counters.
SYSFS = "/.world/sys"

# The stand-ins' journal and control files, and the recorder for world scripts that are not
# tools (`/.world/bin/stand-in NAME ARGS...`, for a start-up hook, say).
TESTBED_RUN = "/run/testbed"
JOURNAL = TESTBED_RUN + "/journal.jsonl"
# udev's record of the disks, which the world's udevadm answers `info` from, and the socket
# on which it asks the World object to do what the kernel and udev do for `settle`.
UDEV_DB = TESTBED_RUN + "/udev.json"
UDEV_CHANNEL = TESTBED_RUN + "/udev.socket"
RECORDER = "/.world/bin/stand-in"

# Where the daemon finds each tool the test bed stands in for. A machine description names
# which are installed; a tool not listed here needs a "path" in its description.
STAND_IN_PATHS = {
    "modprobe": "/usr/sbin/modprobe",
    "udevadm": "/usr/sbin/udevadm",
    "rmmod": "/usr/sbin/rmmod",
    "bootprep": "/usr/local/sbin/bootprep",
    "apply_access": "/usr/local/orvan/webGui/scripts/apply_access",
    "rc.php-fpm": "/etc/rc.d/rc.php-fpm",
    "rc.nginx": "/etc/rc.d/rc.nginx",
    "rc.zarvo-api": "/etc/rc.d/rc.zarvo-api",
    "rc.bootvol_backup": "/etc/rc.d/rc.bootvol_backup",
    "orvan_event": "/usr/local/sbin/orvan_event",
    "cryptsetup": "/usr/sbin/cryptsetup",
    # the host's blkid, save for a device a test makes hang (tools/blkid)
    "blkid": "/usr/sbin/blkid",
    # ZFS: an adapter over zfs-fuse's own tools (tools/zfs_adapter)
    "zpool": "/usr/sbin/zpool",
    "zfs": "/usr/sbin/zfs",
    # the services and system tools that orvand drives (samba itself is real: rc.samba)
    "rc.nfsd": "/etc/rc.d/rc.nfsd",
    "rc.avahidaemon": "/etc/rc.d/rc.avahidaemon",
    "rc.avahidnsconfd": "/etc/rc.d/rc.avahidnsconfd",
    "rc.docker": "/etc/rc.d/rc.docker",
    "rc.libvirt": "/etc/rc.d/rc.libvirt",
    "rc.ntpd": "/etc/rc.d/rc.ntpd",
    "rc.rsyslogd": "/etc/rc.d/rc.rsyslogd",
    "exportfs": "/usr/sbin/exportfs",
    "net": "/usr/bin/net",
    "date": "/usr/bin/date",
    "hwclock": "/usr/sbin/hwclock",
    "vdisk_attach": "/usr/local/sbin/vdisk_attach",
    "dockerconfig": "/usr/local/orvan/plugins/panora.docker.manager/scripts/dockerconfig",
    "docker_init": "/usr/local/orvan/plugins/panora.docker.manager/scripts/docker_init",
    "libvirtconfig": "/usr/local/orvan/plugins/panora.vm.manager/scripts/libvirtconfig",
    "libvirt_init": "/usr/local/orvan/plugins/panora.vm.manager/scripts/libvirt_init",
    "issue_cert.php": "/usr/local/orvan/webGui/include/issue_cert.php",
}
# Stand-in programs that hand part of their work to the host's own tool, which the /usr
# overlay hides from the world: the world keeps a copy of it at /.world/lib/host/<tool>.
WRAPS_HOST_TOOL = {"blkid", "cryptsetup", "date", "zpool", "zfs"}
STAND_IN_KEYS = {"path", "mode", "program", "exit", "stdout", "stderr", "files", "pause"}
CONTROL_KEYS = ("exit", "stdout", "stderr", "files", "pause")

# The web server: real nginx with the nchan module, run by the world's /etc/rc.d/rc.nginx
# (testbed/etc), which journals its calls like a stand-in does. A machine that names
# rc.nginx among its stand-ins gets the stand-in instead (None: no rc.nginx at all).
NGINX = "/usr/sbin/nginx"
NCHAN_MODULE = "/usr/lib/nginx/modules/ngx_nchan_module.so"
NGINX_SOCKET = "/var/run/nginx.socket"
NGINX_PIDFILE = "/var/run/nginx.pid"
# One line per publication nginx received: "<channel> <status> <body bytes>".
PUBLICATIONS_LOG = "/var/log/nginx/publish.log"

# Host tools that build a world's disks and accounts, found here and not through $PATH.
HOST_TOOL_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
HOST_TOOLS = (("bwrap", "bubblewrap"), ("nsenter", "util-linux"), ("unshare", "util-linux"),
              ("sfdisk", "fdisk"), ("mkfs.vfat", "dosfstools"), ("blkid", "util-linux"),
              ("openssl", "openssl"),
              # not used by the World object, but the daemon partitions disks with it
              ("sgdisk", "gdisk"))

WORLD_ENV = {
    "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "HOME": "/root",
    "USER": "root",
    "LOGNAME": "root",
    "SHELL": "/bin/bash",
    "LANG": "C",
}

PREFIX = "orvan-world-"


class WorldError(RuntimeError):
    """A world could not be built, started or used."""


class WorldUnavailable(WorldError):
    """This machine lacks something every world needs; the message says what."""


def world_owned(world_path: str) -> bool:
    """Whether a world path lies in a world-owned directory, taken literally (no links)."""
    inside = world_path.lstrip("/")
    return any(inside == d or inside.startswith(d + "/") for d in OWNED)


def write_files(directory: pathlib.Path, files: Mapping[str, str]) -> None:
    for name, content in files.items():
        path = directory / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(content)


def make_link(target: str, path: pathlib.Path, replace: bool = False) -> None:
    """A symbolic link; with replace, one that takes the place of any link there, as
    udev's links of the same name do (the last device to claim a name gets it)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if not replace:
        os.symlink(target, path)
        return
    tmp = path.with_name(f".{path.name}.new")
    tmp.unlink(missing_ok=True)
    os.symlink(target, tmp)
    tmp.rename(path)


def unlink_link(path: pathlib.Path, target: str) -> None:
    """Removes a symbolic link if it still points at target (another device may have
    taken its name since)."""
    try:
        if os.readlink(path) == target:
            path.unlink()
    except (FileNotFoundError, OSError):
        pass


def host_tool(argv: Sequence[str], input: str | None = None, ok: Sequence[int] = (0,)) -> str:
    """Runs a host tool that builds part of a world; its output, or WorldError."""
    r = subprocess.run(argv, input=input, capture_output=True, text=True)
    if r.returncode not in ok:
        raise WorldError(f"{' '.join(argv)} failed with status {r.returncode}: "
                         f"{(r.stderr or r.stdout).strip()}")
    return r.stdout
