"""The world's tree: the host directories a world's /boot, /etc, /var, /dev, /proc and the
rest are bound from, built before the sandbox starts, and the mapping of world paths to
host paths."""

from __future__ import annotations

import collections
import os
import pathlib
import shutil
import stat
import subprocess
import time

from testbed.common import (DAEMON, ORVANCTL, DEFAULT_VERSION, GUI, GUI_SITE, HOST_TOOL_PATH,
                            INSTALLED_GUI, INSTALLED_HOOK, INSTALLED_SITE, STAND_IN_PATHS,
                            MDSIM, OWNED, PID_MAX, PROC_PROVIDED, PROCFS, STATE_DIR, SYSFS,
                            TIERFS, WEBGUI, WORLD_ETC, WorldError)


class Tree:
    """Building the World's tree and finding its files."""

    def _build(self) -> None:
        r = self.root
        if self.boot_size:
            # remove_tree unmounts it with the rest of the world
            (r / "boot").mkdir(parents=True)
            subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={self.boot_size},mode=0755",
                            "orvan-boot", str(r / "boot")], check=True, capture_output=True)
        for d in ("boot/config", "mnt", "run/lock", "usr/local/bin", "usr/local/sbin",
                  "usr/local/lib", "usr/local/share", "usr/local/orvan/webGui/scripts",
                  "var/log", "var/tmp", "var/lib", "var/cache", "var/spool/mail",
                  STATE_DIR.lstrip("/") + "/smart",
                  "dev/pts", "dev/shm", "dev/mqueue", "sys", "proc"):
            (r / d).mkdir(parents=True, exist_ok=True)
        # The kernel's btrfs file systems as its sysfs shows them (profiles, members, jobs):
        # every world's and the host's, each under its own UUID.
        (r / "sys/fs").mkdir(parents=True, exist_ok=True)
        os.symlink(f"{SYSFS}/fs/btrfs", r / "sys/fs/btrfs")
        (r / "root").mkdir(mode=0o700)
        (r / "tmp").mkdir()
        os.chmod(r / "tmp", 0o1777)
        os.chmod(r / "var/tmp", 0o1777)
        # Relative, so the links resolve the same on the host side as inside.
        os.symlink("../run", r / "var/run")
        os.symlink("../run/lock", r / "var/lock")

        shutil.copytree("/etc", r / "etc", symlinks=True)
        # Installed, the world keeps Debian's nginx.conf, which includes what the packages
        # put in conf.d and sites-enabled.
        shutil.copytree(WORLD_ETC, r / "etc", symlinks=True, dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns("nginx.conf") if self.installed else None)
        (r / "etc/hostname").write_text(self.hostname + "\n")
        (r / "etc/hosts").write_text(f"127.0.0.1\t{self.hostname} localhost\n"
                                     "::1\tlocalhost ip6-localhost ip6-loopback\n")
        if not self.installed:  # else the package's, in the copy of the host's /etc
            (r / "etc/zarvo-version").write_text(f'version="{DEFAULT_VERSION}"\n')
        (r / "etc/rc.d").mkdir(exist_ok=True)
        # What the services find on a fresh NAS: Avahi's service directory and the
        # system's own (empty) NFS exports table.
        (r / "etc/avahi/services").mkdir(parents=True, exist_ok=True)
        (r / "etc/exports").write_text("# See exports(5) for a description.\n")
        self._add_accounts(r / "etc")

        self._build_dev(r / "dev")
        self._build_proc(r / "proc")
        self._build_stand_ins()
        for spec in self.disk_specs:
            self._add_disk(spec)
        self._publish_disks()  # a machine without disks has its empty records too

        if self.installed:
            self._link_installed(r)
        else:
            self._copy_build(r)
        # mdsim: the md driver that the world's modprobe md-mod starts, from the same
        # build as the daemon.
        mdsim = self.orvand.parent / "testbed" / "mdsim" / "mdsim"
        if mdsim.is_file():
            shutil.copy(mdsim, r / MDSIM.lstrip("/"))
            os.chmod(r / MDSIM.lstrip("/"), 0o755)
        # tierfs: the union file system the daemon mounts user shares with; /usr is the
        # host's, so it goes into the layer the world's /usr overlay adds.
        tierfs = self.orvand.parent / "testbed" / "tierfs" / "tierfs"
        if tierfs.is_file() and not self.installed:
            target = self.dir / "usr" / pathlib.PurePosixPath(TIERFS).relative_to("/usr")
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(tierfs, target)
            os.chmod(target, 0o755)

        # The platform keeps the btrfs tool in /sbin; where the host's package puts it in
        # /usr/bin only, the layer the world's /usr overlay adds links it there.
        btrfs = self.dir / "usr/sbin/btrfs"
        if not os.path.exists("/usr/sbin/btrfs") and os.path.exists("/usr/bin/btrfs"):
            btrfs.parent.mkdir(parents=True, exist_ok=True)
            os.symlink("/usr/bin/btrfs", btrfs)

        for world_path, content in self.seeds.items():
            self._seed(world_path, content)

    def _copy_build(self, r: pathlib.Path) -> None:
        """The build's daemon, client and web GUI, copied into the world."""
        # The web GUI (the daemon's two pages among its files), then the scripts the cmd
        # action's tests run; links stay links, as a test of a link out of the tree needs.
        shutil.copytree(GUI, r / "usr/local/orvan", symlinks=True, dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns("screenshots", "nginx", "README*",
                                                      "CMakeLists.txt"))
        shutil.copytree(WEBGUI, r / "usr/local/orvan", symlinks=True, dirs_exist_ok=True)
        if self.gui:
            site = r / GUI_SITE.lstrip("/")
            site.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(GUI / "nginx" / "orvan-gui.conf", site)
        if self.orvand.is_file():
            shutil.copy(self.orvand, r / DAEMON.lstrip("/"))
            os.chmod(r / DAEMON.lstrip("/"), 0o755)
        elif self.orvand_explicit:
            raise WorldError(f"the daemon to install, {self.orvand}, does not exist")
        # orvanctl: the client a user runs on the NAS, from the same build.
        orvanctl = self.orvand.parent / "cli" / "orvanctl"
        if orvanctl.is_file():
            shutil.copy(orvanctl, r / ORVANCTL.lstrip("/"))
            os.chmod(r / ORVANCTL.lstrip("/"), 0o755)

    def _link_installed(self, r: pathlib.Path) -> None:
        """The packages' files where the platform has them: each entry of the installed GUI
        tree linked into /usr/local/orvan (a link for the whole tree, as the package's
        postinst makes, would leave no room for the platform's scripts the stand-ins are),
        and the installed site enabled as its owner would where the package left it off."""
        if not os.path.isdir(INSTALLED_GUI):
            raise WorldError(f"no installed web GUI: {INSTALLED_GUI} is missing "
                             "(install the orvand-webgui package)")
        for entry in sorted(os.listdir(INSTALLED_GUI)):
            os.symlink(f"{INSTALLED_GUI}/{entry}", r / "usr/local/orvan" / entry)
        # The installed event hook where the daemon runs it, linked as postinst links it,
        # in a world made without the stand-in hook (stand_ins={"orvan_event": None}).
        hook = r / STAND_IN_PATHS["orvan_event"].lstrip("/")
        if os.path.exists(INSTALLED_HOOK) and self.stand_ins.get("orvan_event") is None \
                and not os.path.lexists(hook):
            hook.parent.mkdir(parents=True, exist_ok=True)
            os.symlink(INSTALLED_HOOK, hook)
        if self.gui:
            enabled = r / "etc/nginx/sites-enabled" / pathlib.PurePosixPath(INSTALLED_SITE).name
            if not enabled.is_symlink():
                enabled.parent.mkdir(parents=True, exist_ok=True)
                os.symlink(INSTALLED_SITE, enabled)

    @staticmethod
    def _build_dev(dev: pathlib.Path) -> None:
        for name, major, minor in (("null", 1, 3), ("zero", 1, 5), ("full", 1, 7),
                                   ("random", 1, 8), ("urandom", 1, 9), ("tty", 5, 0)):
            os.mknod(dev / name, stat.S_IFCHR | 0o666, os.makedev(major, minor))
            os.chmod(dev / name, 0o666)  # mknod's mode is masked by the umask
        # Where btrfs tools register members with the kernel (mkfs.btrfs, device scan).
        os.mknod(dev / "btrfs-control", stat.S_IFCHR | 0o600, os.makedev(10, 234))
        for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                             ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2"),
                             ("ptmx", "pts/ptmx")):
            os.symlink(target, dev / name)

    def _build_proc(self, proc: pathlib.Path) -> None:
        for name in os.listdir("/proc"):
            if not name[0].isdigit() and name not in PROC_PROVIDED:
                os.symlink(f"{PROCFS}/{name}", proc / name)
        # tmpfs lists the newest entry first; made from the top down, pids list in order.
        for pid in range(PID_MAX - 1, 0, -1):
            os.symlink(f"{PROCFS}/{pid}", proc / str(pid))
        text = self.cmdline if self.cmdline.endswith("\n") else self.cmdline + "\n"
        (proc / "cmdline").write_text(text)
        self._write_proc_partitions()  # each disk added or removed rewrites it

    def _seed(self, world_path: str, content: str | bytes | None) -> None:
        target = self.path(world_path, follow=False)
        if content is None:
            if target.is_dir() and not target.is_symlink():
                shutil.rmtree(target)
            else:
                target.unlink(missing_ok=True)
            return
        target.parent.mkdir(parents=True, exist_ok=True)
        if target.is_symlink():
            target.unlink()
        if isinstance(content, str):
            content = content.encode()
        target.write_bytes(content)

    def _add_accounts(self, etc: pathlib.Path) -> None:
        """A fresh NAS's accounts: the host's system accounts and root, none of the host's
        own users (uid 1000 and up), and nobody at 99 as such systems number it, not at
        65534 where the daemon would take it for a local user; then the world's accounts."""
        host_users = set()

        def keep(line: str, id_field: int) -> str | None:
            fields = line.split(":")
            if len(fields) > id_field and fields[id_field].isdigit():
                number = int(fields[id_field])
                if 1000 <= number < 65534:
                    host_users.add(fields[0])
                    return None
                if id_field == 2 and fields[0] == "nobody":
                    fields[2] = "99"
            return ":".join(fields)

        def rewrite(name: str, edit) -> str:
            path = etc / name
            if not path.exists():
                return ""
            lines = [edit(line) for line in path.read_text().splitlines()]
            return "".join(line + "\n" for line in lines if line is not None)

        passwd = rewrite("passwd", lambda line: keep(line, 2))
        (etc / "group").write_text(rewrite("group", lambda line: keep(line, 2)))
        shadow = rewrite("shadow", lambda l: None if l.split(":")[0] in host_users else l)
        if (etc / "gshadow").exists():
            (etc / "gshadow").write_text(
                rewrite("gshadow", lambda l: None if l.split(":")[0] in host_users else l))
        # The daemon lists root and tells a set password from an unset one by the shadow
        # entry, so root must have one even if the host's copy lacks it.
        days = int(time.time() // 86400)
        if not any(line.startswith("root:") for line in shadow.splitlines()):
            shadow = f"root:*:{days}:0:99999:7:::\n" + shadow
        for a in self.accounts:
            if a["password"] is None:
                hashed = "!"  # what useradd leaves: locked, no password
            elif a["password"] == "":
                hashed = ""
            else:
                hashed = subprocess.run(
                    [shutil.which("openssl", path=HOST_TOOL_PATH), "passwd", "-6", "-stdin"],
                    input=a["password"], capture_output=True, text=True, check=True
                ).stdout.strip()
            passwd += f"{a['name']}:x:{a['uid']}:{a['gid']}:{a['desc']}:/:/bin/false\n"
            shadow += f"{a['name']}:{hashed}:{days}:0:99999:7:::\n"
        (etc / "passwd").write_text(passwd)
        (etc / "shadow").write_text(shadow)
        os.chmod(etc / "shadow", 0o640)

    # -- files ---------------------------------------------------------------------------

    def path(self, p: str, follow: bool = True) -> pathlib.Path:
        """The host path of a world path in one of the world-owned directories.

        Links are resolved as the world sees them; with follow=False a last component that
        is a link is returned itself. Mounts made inside the world are not seen here.
        """
        if not p.startswith("/"):
            raise ValueError(f"world paths are absolute: {p!r}")
        parts = collections.deque(pathlib.PurePosixPath(p).parts[1:])
        resolved: list[str] = []
        hops = 0
        while parts:
            part = parts.popleft()
            if part == "..":
                if resolved:
                    resolved.pop()
                continue
            if part == ".":
                continue
            host = self.root.joinpath(*resolved, part)
            if host.is_symlink() and (follow or parts):
                hops += 1
                if hops > 40:
                    raise ValueError(f"too many levels of links in {p!r}")
                target = pathlib.PurePosixPath(os.readlink(host))
                if target.is_absolute():
                    resolved = []
                    parts.extendleft(reversed(target.parts[1:]))
                else:
                    parts.extendleft(reversed(target.parts))
                continue
            resolved.append(part)
        inside = "/".join(resolved)
        if not any(inside == d or inside.startswith(d + "/") for d in OWNED):
            raise ValueError(f"{p!r} is /{inside} in the world, which is not in a "
                             f"world-owned directory ({', '.join('/' + d for d in OWNED)})")
        return self.root / inside
