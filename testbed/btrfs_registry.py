"""The kernel's btrfs device registry as a world uses it.

The kernel keeps one list of btrfs member devices for the whole machine: a multi-device
file system mounts only when every member (or, with -o degraded, enough of them) has been
registered, which udev does on the platform as each device appears. Every world on this
machine shares that list, so a world registers only its own devices, under the names its
own programs see (/dev/sdb1: the kernel keeps the path it was given), and forgets only its
own devices, by their device numbers, while it still holds them: a loop device let go is
soon another world's, and a global forget would drop members that another world's pool
needs.
"""

from __future__ import annotations

import errno
import fcntl
import os
import stat
import subprocess
import time

from testbed.disk import Disk
from testbed.loopdev import loop_in_use
from testbed.waiting import WaitTimeout, until

CONTROL = "/dev/btrfs-control"
# _IOW(0x94, 5, struct btrfs_ioctl_vol_args): the argument is 4096 bytes, a 64-bit fd
# field and the device's path.
BTRFS_IOC_FORGET_DEV = 0x50009405
VOL_ARGS_SIZE = 4096


def forget_device(path: str) -> int:
    """Drops one unmounted device from the kernel's registry; 0, or the errno (ENOENT: it
    was not registered; EBUSY: its file system is mounted)."""
    args = bytearray(VOL_ARGS_SIZE)
    name = path.encode()
    args[8:8 + len(name)] = name
    try:
        fd = os.open(CONTROL, os.O_RDWR | os.O_CLOEXEC)
    except OSError as e:
        return e.errno
    try:
        fcntl.ioctl(fd, BTRFS_IOC_FORGET_DEV, args, True)
    except OSError as e:
        return e.errno
    finally:
        os.close(fd)
    return 0


def forget_loops(numbers: list[int], timeout: float = 5) -> list[int]:
    """Forgets the host loop devices given (by their numbers, so by their device numbers);
    a device whose file system is still going away (the world's mounts end with its last
    process) is tried again for up to timeout seconds. Returns those still registered."""
    left = [n for n in numbers if forget_device(f"/dev/loop{n}") == errno.EBUSY]
    deadline = time.monotonic() + timeout
    while left and time.monotonic() < deadline:
        time.sleep(0.02)
        left = [n for n in left if forget_device(f"/dev/loop{n}") == errno.EBUSY]
    return left


def loops_of(disk: Disk) -> list[int]:
    """The loop devices the world still holds for disk (a number let go may be another
    world's already)."""
    return [n for n, fd in ((disk.loop, disk._fd), (disk.part_loop, disk._part_fd))
            if n is not None and fd is not None]


def loop_cleared(number: int, image: os.PathLike) -> bool:
    """Whether the loop device no longer serves image (another world may have it now)."""
    try:
        with open(f"/sys/block/loop{number}/loop/backing_file") as f:
            return f.read().rstrip("\n") != str(image)
    except OSError:
        return True


class BtrfsRegistry:
    """The World's part in the kernel's btrfs device registry."""

    def _btrfs_register(self, disk: Disk) -> None:
        """What udev does for a disk plugged in: a btrfs member on partition 1 is
        registered under its name in the world."""
        if disk.part_loop is None or disk.fs_tags.get("TYPE") != "btrfs" or not self.running:
            return
        try:
            self.run(["/sbin/btrfs", "device", "scan", f"/dev/{disk.part_name}"])
        except (subprocess.TimeoutExpired, OSError):
            pass  # a mount names the device itself; only a multi-device one needs this

    def _btrfs_forget(self, disks: list[Disk]) -> None:
        """Forgets the disks' devices while the world still holds them."""
        numbers = [n for disk in disks for n in loops_of(disk)]
        if numbers and os.path.exists(CONTROL):
            forget_loops(numbers)

    def _held_in_world(self, disk: Disk) -> bool:
        """Whether a process of the world has one of the disk's devices open (mdsim its
        members, a tool at work)."""
        rdevs = {disk.rdev, disk.part_rdev} - {0}
        for pid in self.pids():
            try:
                fds = os.listdir(f"/proc/{pid}/fd")
            except OSError:
                continue
            for fd in fds:
                try:
                    st = os.stat(f"/proc/{pid}/fd/{fd}")
                except OSError:
                    continue
                if stat.S_ISBLK(st.st_mode) and st.st_rdev in rdevs:
                    return True
        return False

    def _pull(self, disk: Disk, timeout: float = 2) -> None:
        """Unplugs a disk as a hand pulling it would: its devices leave the registry and,
        unless something in the world still has one mounted or open, the loop devices are
        gone when this returns. The kernel detaches a loop device after its last close,
        a moment later; until then the old device stays readable, and a btrfs scan would
        hand it back. (Waits at most timeout for a device held where this cannot see,
        such as under a mapping's own loop device.)"""
        numbers = loops_of(disk)
        busy = any(loop_in_use(n) for n in numbers) or self._held_in_world(disk)
        self._btrfs_forget([disk])
        self._unplug(disk)
        if busy:
            return
        try:
            until(lambda: all(loop_cleared(n, disk.image) for n in numbers), timeout,
                  f"the loop devices of {disk.name} to clear", interval=0.01)
        except WaitTimeout:
            pass  # held open by a program of the world: it goes when that ends
