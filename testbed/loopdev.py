"""Host loop devices over image files: attached so that they clear themselves with their
last user, and the questions the kernel's side of a disk answers about them."""

from __future__ import annotations

import errno
import fcntl
import os
import pathlib
import struct
import time

from testbed.common import WorldError

LOOP_CTL_GET_FREE = 0x4C82
LOOP_CONFIGURE = 0x4C0A
LOOP_SET_STATUS64 = 0x4C04
LOOP_GET_STATUS64 = 0x4C05
LO_FLAGS_AUTOCLEAR = 4
BLKFLSBUF = 0x1261


def loop_attach(image: pathlib.Path, offset: int = 0, size: int = 0,
                 block_size: int = 512) -> tuple[int, int]:
    """(loop number, open descriptor) of a free loop device set up over image.

    The device clears itself at its last close: the descriptor returned is what keeps it,
    and it is closed at the latest when this process ends, so nothing outlives its owner.
    """
    info = struct.pack("=5Q4I64s64s32s2Q", 0, 0, 0, offset, size, 0, 0, 0,
                       LO_FLAGS_AUTOCLEAR, str(image).encode()[:63], b"", b"", 0, 0)
    backing = os.open(image, os.O_RDWR)
    try:
        config = struct.pack("=II", backing, block_size) + info + bytes(64)
        control = os.open("/dev/loop-control", os.O_RDWR)
        try:
            for _ in range(100):
                number = fcntl.ioctl(control, LOOP_CTL_GET_FREE)
                fd = os.open(f"/dev/loop{number}", os.O_RDWR)
                try:
                    fcntl.ioctl(fd, LOOP_CONFIGURE, config)
                except OSError as e:
                    os.close(fd)
                    if e.errno == errno.EBUSY:
                        continue  # another process took it between the two calls
                    raise WorldError(f"cannot set up /dev/loop{number} over {image}: {e}")
                return number, fd
        finally:
            os.close(control)
    finally:
        os.close(backing)
    raise WorldError(f"no free loop device for {image}")


def loop_fail(fd: int) -> None:
    """Makes every later read and write of the loop device open as fd fail, as those of a
    pulled disk do for whoever still holds it (a driver that imported it, a mount): its
    data now starts beyond the end of its image, so the device has no sectors left. The
    image itself is untouched."""
    info = bytearray(fcntl.ioctl(fd, LOOP_GET_STATUS64, bytes(232)))
    struct.pack_into("=Q", info, 24, 1 << 60)  # lo_offset
    for _ in range(50):
        try:
            fcntl.ioctl(fd, LOOP_SET_STATUS64, bytes(info))
            return
        except OSError as e:
            if e.errno != errno.EAGAIN:  # pages of the device still cached: try again
                raise WorldError(f"cannot fail loop device {fd}: {e}")
            time.sleep(0.02)
    raise WorldError(f"cannot fail loop device {fd}: its pages stay cached")


def loop_in_use(number: int) -> bool:
    """Whether something holds a loop device for itself: a mount, a tool writing a file
    system. The kernel re-reads no partition table while a partition is used like that."""
    try:
        os.close(os.open(f"/dev/loop{number}", os.O_RDONLY | os.O_EXCL | os.O_CLOEXEC))
    except OSError as e:
        return e.errno == errno.EBUSY
    return False


def loop_writes(number: int | None) -> int:
    """Writes a loop device has completed, from its real sysfs counters."""
    if number is None:
        return 0
    try:
        with open(f"/sys/block/loop{number}/stat") as f:
            return int(f.read().split()[4])
    except (OSError, IndexError, ValueError):
        return -1


def loops_backed_by(directory: os.PathLike | str) -> list[str]:
    """The host loop devices whose backing file is in directory (e.g. "/dev/loop3")."""
    prefix = str(directory).rstrip("/") + "/"
    found = []
    for entry in pathlib.Path("/sys/block").glob("loop*"):
        try:
            backing = (entry / "loop" / "backing_file").read_text().rstrip("\n")
        except OSError:
            continue
        if backing.startswith(prefix):
            found.append(f"/dev/{entry.name}")
    return sorted(found)
