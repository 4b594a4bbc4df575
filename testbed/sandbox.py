"""The sandbox: bwrap in private namespaces over the world's tree, launched with the
stand-ins' /usr overlay; the daemon started in it; commands run inside; its processes."""

from __future__ import annotations

import json
import os
import pathlib
import select
import shlex
import shutil
import signal
import stat
import subprocess
from typing import Mapping, Sequence

from testbed.common import (DAEMON, HOST_TOOL_PATH, HOST_USR, INSTALLED_DAEMON, INSTALLED_DIRS,
                            PID_MAX, PROCFS, RECORDER, SOCKET,
                            STAND_IN_LIB, SYSFS, WORLD_ENV, WorldError)
from testbed.host import host_links, start_time
from testbed.system_log import format_entry
from testbed.waiting import WaitTimeout, until


class Sandbox:
    """The World's sandbox, its daemon and its processes."""

    def _world_mounts(self) -> list[tuple[str, str, str, str]]:
        """(mount point, file system type, source, device numbers) of every mount in the
        world's mount namespace, in the order the kernel lists them (parents first)."""
        if self._sandbox_pid is None:
            return []
        mounts = []
        try:
            with open(f"/proc/{self._sandbox_pid}/mountinfo") as f:
                for line in f:
                    fields = line.split()
                    sep = fields.index("-")
                    mounts.append((fields[4], fields[sep + 1], fields[sep + 2], fields[2]))
        except (OSError, ValueError):
            return []
        return mounts

    def _settle_mounts(self, timeout: float = 30) -> list[str]:
        """Unmounts, while the world's FUSE programs still run, whatever sits on them: file
        systems on array devices (loop devices over mdsim's files) and the FUSE mounts
        themselves. Killed first, their last writes would wait on a server that is gone,
        and every sync() on the host with them. Returns the FUSE connections still mounted
        in the world afterwards, to abort before the world is killed: only while one of its
        mounts holds a connection is the number surely the world's, as a released number is
        soon given to a FUSE mount of another world running beside it."""
        mounts = self._world_mounts()
        held = [point for point, fstype, source, _ in reversed(mounts)
                if source.startswith("/dev/md") or fstype.startswith("fuse.")
                or source.startswith("/dev/mapper/")]
        if held and self.running:
            script = "; ".join(f"umount {shlex.quote(p)} 2>/dev/null || "
                               f"umount -l {shlex.quote(p)} 2>/dev/null" for p in held)
            try:
                self.run(script, timeout=timeout)
            except (subprocess.TimeoutExpired, WorldError, OSError):
                pass
        return [dev.split(":")[1] for _, fstype, _, dev in self._world_mounts()
                if fstype == "fuse" or fstype.startswith("fuse.")]

    @staticmethod
    def _abort_fuse(connections: list[str]) -> None:
        """Aborts FUSE connections left behind, so nothing waits on a dead server."""
        base = pathlib.Path("/sys/fs/fuse/connections")
        if not connections:
            return
        if base.is_dir() and not any(base.iterdir()):  # fusectl not mounted on this host
            subprocess.run(["mount", "-t", "fusectl", "fusectl", str(base)],
                           capture_output=True, check=False)
        for c in connections:
            try:
                (base / c / "abort").write_text("1")
            except OSError:
                pass

    def _bwrap_args(self) -> list[str]:
        r = self.root
        # --unshare-net: a network of the world's own with only its loopback, on which its
        # servers (samba) listen without touching the host's.
        args = ["bwrap", "--unshare-pid", "--unshare-uts", "--unshare-ipc", "--unshare-net",
                "--cap-add", "ALL", "--die-with-parent", "--hostname", self.hostname,
                "--ro-bind", "/usr", "/usr", "--bind", str(r / "usr/local"), "/usr/local",
                *host_links(),
                # /proc's links lead through /.world: every user must pass it, as samba
                # does when, serving a user, it reopens a file through /proc/self/fd.
                "--perms", "0755", "--dir", "/.world",
                "--proc", PROCFS,
                "--bind", str(r / "proc"), "/proc",
                "--dev-bind", str(r / "dev"), "/dev",
                "--perms", "1777", "--tmpfs", "/dev/shm",
                "--mqueue", "/dev/mqueue",
                "--bind", str(r / "sys"), "/sys",
                "--dir", SYSFS,
                "--ro-bind", str(self.dir / "stand-in"), RECORDER,
                "--ro-bind", str(self.dir / "lib"), STAND_IN_LIB]
        for d in ("boot", "etc", "var", "mnt", "root", "run", "tmp"):
            args += ["--bind", str(r / d), "/" + d]
        if self.installed:
            host_usr = self.dir / "host-usr"
            args += ["--ro-bind", str(host_usr), HOST_USR]
            for d in INSTALLED_DIRS:
                args += ["--ro-bind", str(host_usr / d.removeprefix("/usr/")), d]
        return args + ["--chdir", "/"]

    @property
    def daemon_path(self) -> str:
        """Where the world's daemon is started from: the build's copy, or the installed
        /usr/sbin/orvand through the plain view of the host's /usr."""
        return HOST_USR + INSTALLED_DAEMON.removeprefix("/usr") if self.installed else DAEMON

    def _launch_argv(self) -> list[str]:
        """bwrap, started in a private mount namespace in which /usr is first overlaid with
        the world's stand-ins; bwrap's own namespace copies that, and the host never sees
        it. unshare and sh exec, so bwrap stays the child that --die-with-parent needs."""
        overlay = ('mount -t overlay -o "ro,lowerdir=$0:/usr" orvan-usr /usr && exec "$@"')
        if self.installed:  # the host's /usr as it is, kept before the overlay covers it
            (self.dir / "host-usr").mkdir(exist_ok=True)
            overlay = (f'mount --bind /usr {shlex.quote(str(self.dir / "host-usr"))} && '
                       + overlay)
        return [shutil.which("unshare", path=HOST_TOOL_PATH), "--mount", "--propagation",
                "private", "--", "/bin/sh", "-c", overlay, str(self.dir / "usr"),
                *self._bwrap_args()]

    def _launch(self, timeout: float) -> None:
        ready_r, ready_w = os.pipe()
        info_r, info_w = os.pipe()
        # The keeper: what needs the world's own namespaces, then a sleep that is the
        # world's life. pid_max is per PID namespace, which bounds the /proc/<pid> links;
        # /proc/sys is made read-only because most of it is the host kernel's, not ours.
        keeper = (
            "set -e\n"
            f"echo {PID_MAX} > {PROCFS}/sys/kernel/pid_max\n"
            f"mount --bind -o ro {PROCFS}/sys {PROCFS}/sys\n"
            f"mount -t sysfs -o ro,nosuid,nodev,noexec sysfs {SYSFS}\n"
            "mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts /dev/pts\n"
            f"echo ready >&{ready_w}\n"
            f"exec {ready_w}>&-\n"
            "exec sleep infinity\n")
        out = open(self.dir / "world.out", "wb")
        try:
            self._bwrap = subprocess.Popen(
                [*self._launch_argv(), "--info-fd", str(info_w), "/bin/bash", "-c", keeper],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                pass_fds=(ready_w, info_w), env=WORLD_ENV,
                # Ctrl-C in a terminal belongs to the owner, who tears the world down.
                start_new_session=True)
        finally:
            out.close()
            os.close(ready_w)
            os.close(info_w)
        try:
            ready = _read_with_timeout(ready_r, timeout)
            info = _read_with_timeout(info_r, 1) if ready else b""
        finally:
            os.close(ready_r)
            os.close(info_r)
        if ready != b"ready\n" or not info:
            self._bwrap.kill()
            self._bwrap.wait()
            raise WorldError("the world's sandbox did not start:\n"
                             + (self.dir / "world.out").read_text(errors="replace"))
        info = json.loads(info)
        self._sandbox_pid = info["child-pid"]
        self._pidns = os.readlink(f"/proc/{self._sandbox_pid}/ns/pid")
        record = {"owner": os.getpid(), "owner_start": start_time(os.getpid()),
                  "sandbox_pid": self._sandbox_pid,
                  "sandbox_start": start_time(self._sandbox_pid),
                  "root": str(self.root), "hostname": self.hostname}
        tmp = self.dir / "world.json.new"
        tmp.write_text(json.dumps(record, indent=1) + "\n")
        tmp.rename(self.dir / "world.json")

    # -- the daemon ----------------------------------------------------------------------

    def start_daemon(self, args: Sequence[str] = (), timeout: float = 10,
                     env: Mapping[str, str] | None = None) -> None:
        """Runs orvand (/usr/local/sbin/orvand, or the installed one) and waits until it has
        detached and serves its socket.
        env: variables set for the daemon alone (by env(1) in the world, so the tools that
        enter the world never see them), such as a preload.

        Serving means its main thread waits in accept(): start-up is over, and what it
        wrote on the way (state files, journal entries) is there to read. A client could
        connect sooner, but would only wait in the backlog."""
        self._require_running()
        if self.installed:
            if not os.path.isfile(INSTALLED_DAEMON):
                raise WorldError(f"no installed daemon: {INSTALLED_DAEMON} is missing "
                                 "(install the orvand package)")
        elif not self.path(DAEMON).is_file():
            raise WorldError(f"no daemon in the world: {self.orvand} is missing "
                             "(build it, or start the world with daemon=False)")
        socket_file = pathlib.Path(self.socket_path)
        out_path = self.dir / "daemon.out"
        with open(out_path, "ab") as out:
            prefix = ["/usr/bin/env", *(f"{k}={v}" for k, v in env.items())] if env else []
            p = subprocess.Popen(self._enter_argv([*prefix, self.daemon_path, *args]),
                                 stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=subprocess.STDOUT, env=WORLD_ENV,
                                 start_new_session=True)
        self._launchers.append(p)
        problem = None

        def settled() -> bool:
            """Whether start-up is over, well (problem None) or not."""
            nonlocal problem
            status = p.poll()
            if status is not None and status != 0:
                problem = f"orvand exited with status {status} during start-up"
                return True
            if status == 0 and _is_socket(socket_file):
                daemons = self.daemon_pids()
                if any(_waits_in_accept(pid) for pid in daemons):
                    return True
                if not daemons:
                    problem = "orvand detached and then ended during start-up"
                    return True
            return False

        try:
            until(settled, timeout, "orvand to serve its socket", interval=0.01)
        except WaitTimeout:
            if p.poll() is None:
                problem = (f"orvand did not detach within {timeout} s"
                           + ("" if _is_socket(socket_file) else f" and made no {SOCKET}"))
            elif _is_socket(socket_file):
                problem = (f"orvand detached but did not come to accept connections "
                           f"within {timeout} s")
            else:
                problem = f"orvand detached but made no {SOCKET} within {timeout} s"
        if problem is None:
            self._launchers.remove(p)
            return
        output = out_path.read_text(errors="replace").strip() or "(none)"
        log = "\n".join(format_entry(p_, t, i) for p_, t, i, _ in self._syslog.snapshot())
        raise WorldError(f"{problem}\n--- its output:\n{output}\n--- system log:\n"
                         f"{log or '(empty)'}")

    def daemon_pids(self) -> list[int]:
        """Host pids of the orvand processes in the world."""
        return self.pids("orvand")

    def daemon_world_pid(self) -> int:
        """The world's pid of the one running orvand (as a stand-in's orvand_pid names it)."""
        pids = self.daemon_pids()
        if len(pids) != 1:
            raise WorldError(f"{len(pids)} orvand processes run in {self!r}, not one")
        return self.world_pid(pids[0])

    def world_pid(self, host_pid: int) -> int:
        """The pid the world knows a process of it by, from its host pid."""
        try:
            with open(f"/proc/{host_pid}/status") as f:
                for line in f:
                    if line.startswith("NSpid:"):
                        return int(line.split()[-1])
        except OSError:
            pass
        raise WorldError(f"process {host_pid} is gone or not in {self!r}")

    def pids(self, name: str | None = None) -> list[int]:
        """Host pids of the world's processes (with a name: those whose comm is name)."""
        if self._pidns is None:
            return []
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.readlink(f"/proc/{entry}/ns/pid") != self._pidns:
                    continue
                if name is not None:
                    with open(f"/proc/{entry}/comm") as f:
                        if f.read().rstrip("\n") != name[:15]:
                            continue
            except OSError:
                continue
            found.append(int(entry))
        return sorted(found)

    # -- inside the world ----------------------------------------------------------------

    def _require_running(self) -> None:
        if not self.running or self._sandbox_pid is None:
            raise WorldError(f"{self!r} is not running")

    def _enter_argv(self, argv: Sequence[str]) -> list[str]:
        # -n too: whatever runs inside (the daemon, the servers it starts) is on the
        # world's own network, never the host's.
        return ["nsenter", "-t", str(self._sandbox_pid), "-m", "-u", "-i", "-n", "-p", "-r",
                "-w", "--", *argv]

    def enter_argv(self, cmd: str | Sequence[str] = ("/bin/bash", "-l")) -> list[str]:
        """The host command line that runs cmd inside the world (for a shell, say)."""
        self._require_running()
        return self._enter_argv(["/bin/bash", "-c", cmd] if isinstance(cmd, str) else cmd)

    def run(self, cmd: str | Sequence[str], check: bool = False, timeout: float = 30,
            input: str | bytes | None = None) -> subprocess.CompletedProcess:
        """Runs a command inside the world as root (a str through bash -c), output as text.

        The command's stdout and stderr are captured until they close: a process it leaves
        in the background must redirect them, or the call waits for it.
        """
        argv = self.enter_argv(cmd)
        # Bytes in and out, decoded here: text mode would turn CR LF into LF, and line
        # endings are part of what the tests look at.
        p = subprocess.Popen(argv, stdin=subprocess.PIPE if input is not None else
                             subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=WORLD_ENV, start_new_session=True)
        data = input.encode() if isinstance(input, str) else input
        try:
            out, err = p.communicate(data, timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            out, err = p.communicate()
            raise subprocess.TimeoutExpired(cmd, timeout, _text(out), _text(err)) from None
        result = subprocess.CompletedProcess(cmd, p.returncode, _text(out), _text(err))
        if check and p.returncode != 0:
            raise subprocess.CalledProcessError(p.returncode, cmd, result.stdout,
                                                result.stderr)
        return result


def _text(data: bytes) -> str:
    return data.decode("utf-8", "surrogateescape")


def _read_with_timeout(fd: int, timeout: float) -> bytes:
    ready, _, _ = select.select([fd], [], [], timeout)
    return os.read(fd, 65536) if ready else b""


# accept and accept4, by machine: what a server's main thread waits in when it is idle.
ACCEPT_SYSCALLS = {"x86_64": (43, 288), "aarch64": (202, 242)}


def _waits_in_accept(pid: int) -> bool:
    """Whether the main thread of a process is blocked in accept()."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            number = f.read().split()[0]
    except (OSError, IndexError):
        return False
    return number.isdigit() and int(number) in ACCEPT_SYSCALLS.get(os.uname().machine, ())


def _is_socket(p: pathlib.Path) -> bool:
    try:
        return stat.S_ISSOCK(p.stat().st_mode)
    except OSError:
        return False
