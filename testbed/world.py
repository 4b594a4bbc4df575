"""A world: one simulated NAS host in a throw-away bubblewrap sandbox.

A world is a set of host directories under a private temporary directory, bound into a
bubblewrap sandbox that runs as root in its own mount, UTS, IPC, PID and network namespaces
(the network has only its loopback, so the world's servers, samba among them, listen
without touching the host's):

    /boot /etc /var /mnt /root /run /tmp /usr/local    world-owned host directories
                                                       (/etc starts as a copy of the host's)
    /usr                                               the host's, read-only, under a
                                                       read-only overlay that adds the
                                                       stand-in tools (/usr/sbin/modprobe ...)
    /.world/host-usr                                   installed=True only: the host's /usr
                                                       without the overlay (see HOST_USR)
    /bin /sbin /lib /lib64 ...                         the host's links into /usr
    /dev                                               world-owned, bound with device access,
                                                       so nodes made inside can be opened;
                                                       /dev/log is the test bed's syslog socket;
                                                       the disks' nodes and /dev/disk links
    /proc                                              world-owned: links into a real procfs
                                                       (mounted at /.world/proc) beside files
                                                       the world provides (cmdline, partitions)
    /sys                                               world-owned: the disks' entries, shaped
                                                       like the kernel's, whose stat files link
                                                       to the real sysfs at /.world/sys

A disk is a sparse image file outside the world's tree (a 3 TiB disk costs what is written
to it), attached to a host loop device that clears itself when its last user closes it; its
node in the world's /dev (say /dev/sda) carries that loop device's numbers. The machine
description names its transport (ata, scsi-SATA, scsi-1ATA, scsi, usb, nvme, virtio),
controller, model, serial, size and flags; sysfs shows it where the kernel would for that
transport (a SCSI device under its ATA port, SAS phy or USB port; an NVMe namespace under
its controller; a virtio disk under its virtio device), and /dev/disk/by-id has the names
udev would give it (wwn-0x... beside an ATA or SCSI drive's own name, -part1 beside each).

The kernel has no partition tables on loop devices, so partition 1 is a second loop device
over the partition's bytes, with its own node (/dev/sda1). The World object is the kernel
and udev of its world: it reads partition tables itself (MBR and GPT, as the kernel does),
holds every loop device open, and keeps udev's record of each disk and partition in
/run/testbed/udev.json. The world's udevadm (testbed/tools/udevadm) answers `info` from
that record; for `settle` it asks the World object over the socket /run/testbed/udev.socket
to read every table again, which a thread of the World object serves: a partition 1 that
appeared, moved or went gets a new loop device, node, sysfs entry, links and
/proc/partitions line, or loses them. Keeping the loop devices on the host, with the
owner, is what lets them be made, replaced and dropped at any time, lets add_disk and
remove_disk plug disks in and out of a running world through the same code, and means
nothing outlives the owner: when it stops the world, or dies, they clear.

A stand-in tool is a copy of stand_in.py at the tool's path: a call is recorded in the
world's journal (/run/testbed/journal.jsonl, which the daemon never reads) and then does
what the test told it through its control file. Stand-ins under /usr come through the
overlay, which is mounted in a private mount namespace just before bubblewrap starts, so
the host never sees it.

The web server is real nginx with its pub/sub module (nchan), run by the world's own
/etc/rc.d/rc.nginx and /etc/nginx/nginx.conf (from testbed/etc) on the Unix socket
/var/run/nginx.socket and nothing else; the script is journaled like a stand-in. Tests read
channels through `World.subscribe()`, `wait_message()` and `subscriber()`, and count what
was published through `publications()`, nginx's own log of every publication.

Because the directories live on the host, a test reads and seeds a world's files through
`World.path()` without entering it. The sandbox's first process is bwrap's reaper (pid 1);
its command, the keeper, does the little setup that needs the world's namespaces and then
sleeps. The world lives exactly as long as the keeper: everything else, the daemon
included, may come and go. Killing pid 1 ends the PID namespace, which kills every process
in it, and with the last process the mount namespace and its mounts disappear.

This module is the World facade; the work is done in the package's modules, one concern
each: common (shared paths, errors and file builders), machine (machine descriptions), host
(host checks, reaping stale worlds), tree (the world's tree), sandbox (bwrap, the daemon,
commands inside), loopdev, partition_table, disk and blockdevs (block devices, sysfs, udev),
stand_ins (stand-in tools and their journal), system_log, daemon_http, web_server (nginx
and subscribers) and waiting (until). Its names stay importable from here.

Only the Python standard library is used; run with /usr/bin/python3.
"""

from __future__ import annotations

import atexit
import os
import pathlib
import signal
import socket
import subprocess
import tempfile
import threading
import weakref
from typing import Mapping, Sequence

# Everything below is re-exported: tests and the command-line front end import it from here.
from testbed.blockdevs import BlockDevices, UdevChannel
from testbed.btrfs_registry import BtrfsRegistry
from testbed.common import (  # noqa: F401
    CONTROL_KEYS, DAEMON, DEFAULT_CMDLINE, DEFAULT_HOSTNAME, DEFAULT_MACHINE, DEFAULT_VERSION,
    HOST_TOOL_PATH, HOST_TOOLS, HOST_USR, INSTALLED_DAEMON, INSTALLED_DIRS, INSTALLED_GUI,
    INSTALLED_SITE, JOURNAL, MACHINES, MDSIM, NCHAN_MODULE, NGINX, NGINX_PIDFILE,
    NGINX_SOCKET, OWNED, PID_MAX, PREFIX, PROC_PROVIDED, PROCFS, PUBLICATIONS_LOG, RECORDER,
    REPO, SOCKET, STAND_IN_KEYS, STATE_DIR, STAND_IN_LIB, STAND_IN_PATHS, STAND_IN_PROGRAM, SYSFS,
    TESTBED_RUN, TIERFS, TOOLS, UDEV_CHANNEL, UDEV_DB, WEBGUI, WORLD_ENV, WORLD_ETC,
    WRAPS_HOST_TOOL, WorldError, WorldUnavailable)
from testbed.daemon_http import DaemonHttp, parse_response, read_settings  # noqa: F401
from testbed.gui import Gui
from testbed.disk import LINK_SAFE, Disk, SysfsPlace, partition_name  # noqa: F401
from testbed.host import (default_orvand, mounts_under, nginx_unavailable,  # noqa: F401
                          reap_stale, remove_tree, start_time, unavailable, worlds_base)
from testbed.loopdev import (BLKFLSBUF, LO_FLAGS_AUTOCLEAR, LOOP_CONFIGURE,  # noqa: F401
                             LOOP_CTL_GET_FREE, loops_backed_by)
from testbed.machine import (  # noqa: F401
    ATA_TRANSPORTS, CONTROLLER_NAMES, DISCARD_MAX_BYTES, DISK_DEFAULTS, DISK_REQUIRED, FIRMWARE,
    GPT_BASIC_DATA, GPT_LINUX, KERNEL_NAMES, MACHINE_KEYS, PARTITION_DEFAULTS, SAS_TRANSPORTS,
    SCSI_HOSTS, SCSI_NAMES, SIZE_UNITS, TRANSPORTS, account_spec, disk_spec, load_machine,
    parse_size, stand_in_spec)
from testbed.partition_table import Partition1, PartitionTable, read_partition_table  # noqa: F401
from testbed.sandbox import ACCEPT_SYSCALLS, Sandbox  # noqa: F401
from testbed.stand_ins import StandIns
from testbed.system_log import PRIORITY_NAMES, SyslogReceiver, SystemLog, format_entry  # noqa: F401
from testbed.tree import Tree
from testbed.waiting import WaitTimeout, until  # noqa: F401
from testbed.web_server import Publication, Subscriber, WebServer  # noqa: F401

_live: "weakref.WeakSet[World]" = weakref.WeakSet()

# Seconds a sandbox may take to come up, whatever the daemon's own start-up timeout: on a
# loaded two-core host bwrap and the keeper's mounts alone can take over a second.
SANDBOX_TIMEOUT = 30


@atexit.register
def _stop_all() -> None:
    for w in list(_live):
        w.stop()


# The socket in a world's directory (beside its root) where disk_command() reaches it.
CONTROL_SOCKET = "control.socket"


def disk_command(world: str | os.PathLike, verb: str, name: str, timeout: float = 60) -> str:
    """Pulls, fails, plugs back or replaces a disk of a running world from any process of
    the host: world is its id (as testbed/world list shows it) or its directory. Returns
    "ok" (plug and replace: "ok NAME SERIAL"); raises WorldError with the world's answer."""
    directory = pathlib.Path(world)
    if not directory.is_absolute():
        directory = worlds_base() / (PREFIX + str(world))
    if any(c.isspace() for c in verb + name):
        raise WorldError(f"no blanks in a disk request: {verb!r} {name!r}")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        try:
            s.connect(str(directory / CONTROL_SOCKET))
        except OSError as e:
            raise WorldError(f"no running world at {directory}: {e}") from None
        s.sendall(f"disk {verb} {name}\n".encode())
        answer = s.makefile("rb").readline().decode(errors="replace").strip()
    if not answer.startswith("ok"):
        raise WorldError(f"disk {verb} {name}: {answer or 'no answer'}")
    return answer


def flash_size(disks: Sequence[Mapping]) -> str | None:
    """Bytes of the boot flash's partition (the first disk with a vfat partition 1), as a
    tmpfs size; None when the machine has no boot flash."""
    for d in disks:
        part = d.get("partition")
        if part and part["fs"] == "vfat":
            start = parse_size(part["start"])
            size = parse_size(part["size"]) if part["size"] else parse_size(d["size"]) - start
            return str(size)
    return None


class World(Tree, StandIns, BlockDevices, BtrfsRegistry, Sandbox, SystemLog, DaemonHttp,
            WebServer, Gui):
    """One simulated NAS host. Use as `with World() as w:` or start() / stop().

    The sandbox is bound to the thread that starts it (bwrap's --die-with-parent follows
    the thread), so start and stop a world from a thread that outlives it.
    """

    def __init__(self, orvand: os.PathLike | str | None = None,
                 seeds: Mapping[str, str | bytes | None] | None = None,
                 cmdline: str | None = None,
                 machine: Mapping | os.PathLike | str | None = None,
                 hostname: str | None = None,
                 stand_ins: Mapping[str, Mapping | None] | None = None,
                 accounts: Sequence[Mapping] | None = None,
                 boot_size: str | None = None,
                 gui: bool = False,
                 installed: bool = False):
        """
        orvand: the daemon binary to install at /usr/local/sbin/orvand
            (default: $ORVAND_BUILD/orvand, ORVAND_BUILD defaulting to build/release).
        seeds: world path -> content (str or bytes, written as is) written before start,
            after everything else, so a seed may also replace a stand-in; None removes a
            file the world would otherwise have (e.g. /etc/zarvo-version).
        cmdline: the kernel command line in /proc/cmdline
            (default "BOOT_IMAGE=/bzimage initrd=/bzroot"; a newline is added as the kernel does).
        machine: a machine description, a mapping or a JSON file (see machines/default.json)
            with any of the keys "hostname", "cmdline", "seeds", "disks", "stand_ins" and
            "accounts"; a key it leaves out is taken from the default machine, so
            {"disks": []} is the default machine without disks. The arguments here win.
        hostname: the world's host name (default "zarvo").
        stand_ins: tool -> description, over the machine's: None leaves the tool out,
            a mapping installs it with any of "mode" (default 0o755; 0o644 installs it not
            executable), "exit", "stdout", "stderr", "files" (world path -> content it
            writes when called), "pause" (seconds before each line of stdout and before
            it exits) and, for a tool not in STAND_IN_PATHS, "path". Naming "rc.nginx"
            replaces the world's real web server script with a stand-in (or, with None,
            leaves it out).
        accounts: extra local users appended to /etc/passwd and /etc/shadow, each a mapping
            with "name", "uid" and optionally "desc", "gid" (default 100, users) and
            "password" (None: no password, as useradd leaves it); replaces the machine's.
        boot_size: a boot volume of its own of that size ("2M"): a tmpfs on the world's
            /boot directory, mounted before the sandbox binds it, so the daemon and the
            test both see a volume that can fill up. Default: the size of the machine's
            boot flash partition (its vfat partition 1), so what the daemon reports of the
            flash (size, used, free) is the flash's and not the host's; the host directory
            alone on a machine without one.
        gui: serve the web GUI: its nginx site on the world's loopback (127.0.0.1:80);
            open_gui() then brings it to a port of the host's loopback.
        installed: run what the Debian packages installed on this host instead of the
            build's files: the daemon /usr/sbin/orvand, tierfs, the GUI's tree (each entry
            linked into /usr/local/orvan, beside the platform's own scripts there), Debian's
            nginx.conf with the packages' pub/sub server and, with gui=True, their site
            (enabled in the world as its owner would where the package left it disabled),
            and the version file. An upgrade on the host reaches the world at once (see
            HOST_USR). The md driver and the stand-ins are the test bed's as ever.
        """
        desc = load_machine(machine)
        self.orvand_explicit = orvand is not None
        self.orvand = pathlib.Path(orvand) if orvand is not None else default_orvand()
        self.cmdline = cmdline if cmdline is not None else desc.get("cmdline", DEFAULT_CMDLINE)
        self.hostname = hostname or desc.get("hostname", DEFAULT_HOSTNAME)
        self.seeds = {**desc.get("seeds", {}), **(seeds or {})}
        self.disk_specs = [disk_spec(d) for d in desc.get("disks", [])]
        names = [d["name"] for d in self.disk_specs]
        if len(set(names)) != len(names):
            raise WorldError(f"the machine names a disk twice: {names}")
        self.stand_ins = {tool: stand_in_spec(tool, spec) for tool, spec in
                          {**desc.get("stand_ins", {}), **(stand_ins or {})}.items()}
        self.accounts = [account_spec(a) for a in
                         (accounts if accounts is not None else desc.get("accounts", []))]
        self.boot_size = boot_size if boot_size is not None else flash_size(self.disk_specs)
        self.gui = gui
        self.installed = installed
        self.disks: dict[str, Disk] = {}
        # Disks are changed by the owner (add_disk, remove_disk) and by the udev channel's
        # thread (settle) alike.
        self._disks_lock = threading.RLock()
        self._unplugged: dict[str, Disk] = {}  # by serial: what a returning disk brings back
        self._images = 0
        self._udev: UdevChannel | None = None
        self._control: UdevChannel | None = None
        self.dir: pathlib.Path | None = None
        self._bwrap: subprocess.Popen | None = None
        self._sandbox_pid: int | None = None
        self._pidns: str | None = None
        self._syslog: SyslogReceiver | None = None
        self._launchers: list[subprocess.Popen] = []

    def __enter__(self) -> "World":
        if not self.running:
            self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def __repr__(self) -> str:
        return f"<World {self.id or '(not started)'}>"

    @property
    def id(self) -> str | None:
        return self.dir.name[len(PREFIX):] if self.dir else None

    @property
    def root(self) -> pathlib.Path:
        """The host directory that holds the world's own directories."""
        if self.dir is None:
            raise WorldError("the world is not started")
        return self.dir / "root"

    @property
    def running(self) -> bool:
        return self._bwrap is not None and self._bwrap.poll() is None

    def start(self, daemon: bool = True, timeout: float = 10) -> "World":
        """Builds the world's tree, starts the sandbox and, with daemon=True, orvand in it.

        timeout bounds the daemon's start-up; the sandbox gets at least SANDBOX_TIMEOUT, so a
        short daemon timeout on a busy host never reads as a sandbox that did not start."""
        if self.dir is not None:
            raise WorldError(f"{self!r} was already started")
        reason = unavailable()
        if reason:
            raise WorldUnavailable(reason)
        reap_stale()
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix=PREFIX, dir=worlds_base()))
        _live.add(self)
        try:
            self._build()
            self._syslog = SyslogReceiver(self.root / "dev" / "log",
                                          self.root / "var" / "log" / "syslog", self.hostname)
            self._udev = UdevChannel(self.path(UDEV_CHANNEL), self._udev_request)
            # Outside the world's tree: what another process of the host asks of this
            # world's disks (testbed/world disk), never something inside the world.
            self._control = UdevChannel(self.dir / CONTROL_SOCKET, self._control_request)
            self._launch(max(timeout, SANDBOX_TIMEOUT))
            if daemon:
                self.start_daemon(timeout=timeout)
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self) -> None:
        """Kills everything in the world and removes it; nothing of it is left afterwards."""
        self._abort_fuse(self._settle_mounts())
        if self._sandbox_pid is not None:
            try:
                # pid 1 of the world's PID namespace: the kernel kills the rest with it.
                os.kill(self._sandbox_pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self._bwrap is not None:
            if self._bwrap.poll() is None and self._sandbox_pid is None:
                self._bwrap.kill()
            try:
                self._bwrap.wait(10)
            except subprocess.TimeoutExpired:
                self._bwrap.kill()
                self._bwrap.wait()
        for p in self._launchers:
            if p.poll() is None:
                p.kill()
            p.wait()
        self._launchers.clear()
        if self._syslog is not None:
            self._syslog.close()
        for channel in (self._udev, self._control):
            if channel is not None:
                channel.close()
        self._udev = self._control = None
        # The kernel's btrfs registry is the whole machine's: only our devices leave it,
        # while they are still ours.
        self._btrfs_forget(list(self.disks.values()))
        leaked = self._release_disks()
        if self.dir is not None and self.dir.exists():
            remove_tree(self.dir)
        _live.discard(self)
        # Namespace inode numbers are reused by later worlds: forget ours.
        self._sandbox_pid = self._pidns = None
        self._bwrap = None
        if leaked:
            raise WorldError(f"loop devices of {self!r} stayed attached after its end: "
                             f"{', '.join(leaked)}")
