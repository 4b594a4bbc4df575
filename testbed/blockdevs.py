"""Block devices of a world: disks plugged in and out, their partition 1, the nodes, sysfs
entries, links, /proc/partitions and udev record the kernel and udev would make, and the
channel on which the world's udevadm asks for a settle."""

from __future__ import annotations

import fcntl
import json
import os
import pathlib
import select
import shutil
import socket
import stat
import threading
import uuid
import zlib
from typing import Callable, Mapping

from testbed.common import (HOST_TOOL_PATH, SYSFS, UDEV_DB, WorldError, host_tool, make_link,
                            unlink_link, write_files)
from testbed.disk import Disk, udev_encode
from testbed.loopdev import (BLKFLSBUF, loop_attach, loop_in_use, loop_writes,
                             loops_backed_by)
from testbed.machine import (DISCARD_MAX_BYTES, GPT_BASIC_DATA, GPT_LINUX, disk_spec,
                             parse_size)
from testbed.partition_table import PartitionTable, read_partition_table
from testbed.waiting import WaitTimeout, until

class UdevChannel:
    """Where the world's udevadm asks the World object for what the kernel and udev do on
    the host's side (loop devices belong to the World object): one request a connection,
    one line each way ("settle" -> "ok", or "error <why>"), served in turn by one thread.
    The World's control socket (disk_command) is served the same way."""

    def __init__(self, path: pathlib.Path, handle: Callable[[str], str]):
        self._handle = handle
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.bind(str(path))
        self._sock.listen(16)
        self._wake_r, self._wake_w = os.pipe()
        self._thread = threading.Thread(target=self._run, name=f"udev {path}", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while True:
            ready, _, _ = select.select([self._sock, self._wake_r], [], [])
            if self._wake_r in ready:
                return
            try:
                conn, _ = self._sock.accept()
            except OSError:
                continue
            with conn:
                try:
                    conn.settimeout(10)
                    request = b""
                    while b"\n" not in request and len(request) < 4096:
                        data = conn.recv(4096)
                        if not data:
                            break
                        request += data
                    try:
                        answer = self._handle(request.decode(errors="replace").strip())
                    except Exception as e:  # the world's udevadm reports it; serving goes on
                        answer = f"error {type(e).__name__}: {e}"
                    conn.sendall(" ".join(answer.split("\n")).encode() + b"\n")
                except OSError:
                    pass  # the asker went away

    def close(self) -> None:
        os.write(self._wake_w, b"x")
        self._thread.join(30)
        self._sock.close()
        os.close(self._wake_r)
        os.close(self._wake_w)


def _udev_record(name: str, rdev: int, devpath: str, devtype: str, links: list[str],
                 ids: Mapping[str, str]) -> dict:
    """udev's record of one block device, its properties in the order udevadm lists them."""
    props = {**ids, "DEVNAME": f"/dev/{name}", "DEVPATH": f"/{devpath}", "DEVTYPE": devtype,
             "MAJOR": str(os.major(rdev)), "MINOR": str(os.minor(rdev)), "SUBSYSTEM": "block",
             "DEVLINKS": " ".join(f"/dev/{link}" for link in links), "TAGS": ":systemd:"}
    return {"devpath": f"/{devpath}", "devnode": f"/dev/{name}", "links": links,
            "properties": dict(sorted(props.items()))}


class BlockDevices:
    """The World's disks: it is their kernel and their udev."""

    def _release_disks(self, timeout: float = 5) -> list[str]:
        """Closes the world's hold on its loop devices and waits until they have cleared;
        returns those that did not. With the world's processes gone, nothing else holds
        them: the mounts inside went with its mount namespace."""
        for disk in [*self.disks.values(), *self._unplugged.values()]:
            disk.release()
        if self.dir is None:
            return []
        try:
            until(lambda: not loops_backed_by(self.dir), timeout,
                  "the world's loop devices to clear", interval=0.01)
        except WaitTimeout:
            pass
        return loops_backed_by(self.dir)

    # -- disks ---------------------------------------------------------------------------

    def add_disk(self, spec: Mapping) -> Disk:
        """Plugs a disk into the running world: its nodes, links, sysfs entries, udev's
        record and /proc/partitions lines appear at once, as after a hot-plug that udev
        has handled (a btrfs member on partition 1 is registered with the kernel). A
        disk with the serial of one removed before comes back with its contents, under
        the kernel name spec gives (its "partition" is not written: the partition table
        is read from the disk)."""
        self._require_running()
        with self._disks_lock:
            disk = self._add_disk(spec)
        self._btrfs_register(disk)
        return disk

    def remove_disk(self, name: str) -> None:
        """Unplugs a disk: its nodes, links, sysfs entries, udev's record and
        /proc/partitions lines go, its btrfs members leave the kernel's registry, and
        the world lets go of its loop devices and waits until they are gone (a loop
        device something inside still has mounted or open lasts until that ends). Its
        contents are kept for a disk with its serial to bring back; whatever still holds
        it open inside (the md driver, a mount) gets an error for every read and write."""
        self._require_running()
        with self._disks_lock:
            disk = self._plugged(name)
            # a driver or mount inside that still holds it gets errors, not the data
            disk.fail()
            self._pull(disk)
            self._unplugged[disk.spec["serial"]] = disk
            self._publish_disks()

    def _plugged(self, name: str) -> Disk:
        """The disk plugged in under that kernel name; WorldError when there is none."""
        disk = self.disks.get(name)
        if disk is None:
            raise WorldError(f"{self!r} has no disk {name}")
        return disk

    def fail_disk(self, name: str) -> None:
        """A disk dies in place: it stays plugged in, with its nodes and links, but from
        now on every read and write of it fails for everyone, as a dying disk's do."""
        self._require_running()
        with self._disks_lock:
            disk = self._plugged(name)
            disk.fail()

    def plug_disk(self, name: str) -> Disk:
        """Plugs a disk pulled before (remove_disk) back in under its old kernel name,
        with its contents."""
        with self._disks_lock:
            back = [d for d in self._unplugged.values() if d.spec["name"] == name]
            if not back:
                raise WorldError(f"{self!r} has no pulled disk {name} to plug back")
            spec = {k: v for k, v in back[-1].spec.items() if k != "partition"}
        return self.add_disk(spec)

    def replace_disk(self, name: str) -> Disk:
        """What an owner does with a failed disk: pulls it (if it is still in) and plugs a
        new, blank disk of the same make and size in its place under the same kernel name,
        with a serial of its own."""
        with self._disks_lock:
            old = self.disks.get(name) or next(
                (d for d in self._unplugged.values() if d.spec["name"] == name), None)
            if old is None:
                raise WorldError(f"{self!r} has no disk {name}")
            if self.disks.get(name) is old:
                self.remove_disk(name)
            taken = {d.spec["serial"] for d in (*self.disks.values(), *self._unplugged.values())}
            serial = next(f"{old.spec['serial']}R{n}" for n in range(1, 1000)
                          if f"{old.spec['serial']}R{n}" not in taken)
            spec = {k: v for k, v in old.spec.items() if k != "partition"}
        return self.add_disk({**spec, "serial": serial})

    def disk_request(self, verb: str, name: str) -> str:
        """One of pull, fail, plug or replace on a disk of the running world; what
        `testbed/world disk` and disk_command() ask for from another process."""
        actions = {"pull": self.remove_disk, "fail": self.fail_disk,
                   "plug": self.plug_disk, "replace": self.replace_disk}
        if verb not in actions:
            raise WorldError(f"no disk action {verb!r} (pull, fail, plug or replace)")
        result = actions[verb](name)
        return f"ok {result.name} {result.spec['serial']}" if isinstance(result, Disk) else "ok"

    def _add_disk(self, spec: Mapping) -> Disk:
        """Makes a disk (or brings an unplugged one back), attaches it and shows it to the
        world. Works the same before the world starts and while it runs."""
        spec = disk_spec(spec)
        if spec["name"] in self.disks:
            raise WorldError(f"{self!r} has a disk {spec['name']} already")
        back = self._unplugged.get(spec["serial"])
        if back is not None and (back.size, back.sector_size) != (parse_size(spec["size"]),
                                                                  spec["sector_size"]):
            raise WorldError(f"disk {spec['name']}: the disk with serial {spec['serial']} had "
                             f"{back.size} bytes in sectors of {back.sector_size}")
        images = self.dir / "disks"
        images.mkdir(exist_ok=True)
        self._images += 1
        image = back.image if back else images / f"{self._images}-{spec['name']}.img"
        disk = Disk(spec, image, self._free_port(spec))
        if back is None:
            with open(disk.image, "wb") as f:
                f.truncate(disk.size)  # sparse: only what is written costs memory
        self.disks[disk.name] = disk
        try:
            disk.loop, disk._fd = loop_attach(disk.image, block_size=disk.sector_size)
            disk.rdev = os.stat(f"/dev/loop{disk.loop}").st_rdev
            if back is None and spec["partition"] is not None:
                self._make_partition(disk, spec["partition"])
            disk.table = self._read_table(disk)
            self._show_disk(disk)
        except BaseException:
            self._unplug(disk)
            if back is None:
                disk.image.unlink(missing_ok=True)
            raise
        self._unplugged.pop(spec["serial"], None)
        self._publish_disks()
        return disk

    def _free_port(self, spec: Mapping) -> int:
        """The first port free on the disk's controller (on USB, of the one USB bus)."""
        def bus(s: Mapping) -> str:
            return "usb" if s["transport"] == "usb" else s["controller"]
        used = {d.port for d in self.disks.values() if bus(d.spec) == bus(spec)}
        return min(set(range(1, len(used) + 2)) - used)

    def _read_table(self, disk: Disk) -> PartitionTable | None:
        """The disk's partition table, read through its loop device, so what a program in
        the world wrote there is seen even before it reached the image file."""
        def read(offset: int, length: int) -> bytes:
            length = min(length, disk.size - offset)
            return os.pread(disk._fd, length, offset) if length > 0 else b""
        return read_partition_table(read, disk.sector_size, disk.size // disk.sector_size)

    def _make_partition(self, disk: Disk, part: Mapping) -> None:
        """Writes an MBR or a GPT with partition 1, and the file system on it, through the
        host's own tools on the disk's loop device, which knows its sector size."""
        sector = disk.sector_size
        tag = zlib.crc32(disk.spec["serial"].encode())
        line = f"start={parse_size(part['start']) // sector}"
        if part["size"] is not None:
            line += f", size={parse_size(part['size']) // sector}"
        if part["table"] == "gpt":
            label = f"label: gpt\nlabel-id: {uuid.UUID(int=tag << 96 | tag)}\n"
            line += f", type={GPT_BASIC_DATA if part['fs'] == 'vfat' else GPT_LINUX}"
        else:
            label = f"label: dos\nlabel-id: 0x{tag:08x}\n"
            line += ", type=c, bootable" if part["fs"] == "vfat" else ", type=83"
        host_tool([shutil.which("sfdisk", path=HOST_TOOL_PATH), "-q", "--no-reread",
                    "--no-tell-kernel", f"/dev/loop{disk.loop}"], input=label + line + "\n")
        table = self._read_table(disk)
        if table is None or table.part1 is None:
            raise WorldError(f"sfdisk wrote no partition 1 on {disk.name} ({line})")
        first = table.part1
        if part["fs"] == "vfat":
            # On the image file: through a block device mkfs.vfat writes its tables one
            # sector per call, ten times slower. The disk's loop device then forgets what
            # it cached, so it reads what was written behind it.
            label = ["-n", part["label"]] if part["label"] else []
            host_tool([shutil.which("mkfs.vfat", path=HOST_TOOL_PATH), *label,
                        "-S", str(sector), f"--offset={first.start // sector}",
                        "-i", f"{zlib.crc32(disk.spec['serial'].encode() + b'1'):08X}",
                        str(disk.image), str(first.size // 1024)])
            fcntl.ioctl(disk._fd, BLKFLSBUF)

    def _show_block(self, name: str, loop: int, rdev: int, path: str, size: int,
                    start: int | None) -> None:
        """A disk's or partition's node, sysfs attributes and links to its sysfs entry."""
        dev, sys_ = self.root / "dev", self.root / "sys"
        number = f"{os.major(rdev)}:{os.minor(rdev)}"
        os.mknod(dev / name, stat.S_IFBLK | 0o660, rdev)
        os.chmod(dev / name, 0o660)  # mknod's mode is masked by the umask
        files = {"dev": f"{number}\n", "size": f"{size // 512}\n", "ro": "0\n"}
        if start is not None:
            files.update({"partition": "1\n", "start": f"{start // 512}\n"})
        write_files(sys_ / path, files)
        # The live I/O counters of the loop device under it.
        os.symlink(f"{SYSFS}/block/loop{loop}/stat", sys_ / path / "stat")
        make_link(f"../../{path}", sys_ / "dev/block" / number, replace=True)
        make_link(f"../../{path}", sys_ / "class/block" / name, replace=True)

    def _hide_block(self, name: str, rdev: int, path: str) -> None:
        dev, sys_ = self.root / "dev", self.root / "sys"
        node = dev / name
        try:
            st = node.lstat()
            if stat.S_ISBLK(st.st_mode) and st.st_rdev == rdev:
                node.unlink()
        except FileNotFoundError:
            pass  # moved away inside the world, as a started array does with its members
        shutil.rmtree(sys_ / path, ignore_errors=True)
        unlink_link(sys_ / "dev/block" / f"{os.major(rdev)}:{os.minor(rdev)}",
                     f"../../{path}")
        unlink_link(sys_ / "class/block" / name, f"../../{path}")

    def _show_disk(self, disk: Disk) -> None:
        """The disk as the kernel and udev would show it: nodes, links and sysfs."""
        sys_ = self.root / "sys"
        s = disk.spec
        place = disk.sysfs()
        write_files(sys_ / place.device, place.files)
        discard = DISCARD_MAX_BYTES if s["discard"] else 0
        files = {
            "removable": f"{s['removable']}\n", "ext_range": "256\n",
            "queue/rotational": f"{s['rotational']}\n",
            "queue/logical_block_size": f"{disk.sector_size}\n",
            "queue/physical_block_size": f"{disk.sector_size}\n",
            "queue/hw_sector_size": f"{disk.sector_size}\n",
            "queue/discard_max_hw_bytes": f"{discard}\n",
            "queue/discard_max_bytes": f"{discard}\n",
            "queue/discard_granularity": f"{disk.sector_size if discard else 0}\n"}
        if disk.transport == "nvme":
            files.update({"wwid": f"eui.{disk.wwn}\n", "nsid": f"{disk.name.rpartition('n')[2]}\n"})
        elif disk.transport == "virtio":
            files["serial"] = s["serial"][:20]  # the kernel adds no line feed to this one
        write_files(sys_ / place.block, files)
        os.symlink(place.device_link, sys_ / place.block / "device")
        self._show_block(disk.name, disk.loop, disk.rdev, place.block, disk.size, None)
        make_link(f"../{place.block}", sys_ / "block" / disk.name, replace=True)
        for link in disk.by_ids:
            make_link(f"../../{disk.name}", self.root / "dev/disk/by-id" / link, replace=True)
        if disk.table is not None and disk.table.part1 is not None:
            self._show_partition(disk)

    def _unplug(self, disk: Disk) -> None:
        """Undoes _show_disk, whatever part of it was done, and lets go of the disk."""
        self._hide_partition(disk)
        sys_ = self.root / "sys"
        place = disk.sysfs()
        if disk.rdev:
            self._hide_block(disk.name, disk.rdev, place.block)
        for link in disk.by_ids:
            unlink_link(self.root / "dev/disk/by-id" / link, f"../../{disk.name}")
        unlink_link(sys_ / "block" / disk.name, f"../{place.block}")
        shared = any(d is not disk and d.transport == disk.transport
                     and d.spec["controller"] == disk.spec["controller"]
                     for d in self.disks.values())
        # An NVMe controller or virtio device with another disk on it stays.
        shutil.rmtree(sys_ / (place.block if shared and disk.transport in ("nvme", "virtio")
                              else place.own), ignore_errors=True)
        disk.release()
        if self.disks.get(disk.name) is disk:
            del self.disks[disk.name]

    def _show_partition(self, disk: Disk) -> None:
        """Partition 1 as the kernel registers it from the table: a loop device over its
        bytes, its node and sysfs entry, and udev's links to it."""
        part = disk.table.part1
        # What was written through the disk's loop device reaches the image file, which
        # the partition's loop device reads.
        os.fsync(disk._fd)
        disk.part_loop, disk._part_fd = loop_attach(disk.image, part.start, part.size,
                                                     block_size=disk.sector_size)
        disk.part_rdev = os.stat(f"/dev/loop{disk.part_loop}").st_rdev
        disk.part_start, disk.part_size = part.start, part.size
        self._show_block(disk.part_name, disk.part_loop, disk.part_rdev,
                         f"{disk.sysfs().block}/{disk.part_name}", part.size, part.start)
        for link in disk.by_ids:
            make_link(f"../../{disk.part_name}", self.root / "dev/disk/by-id" / f"{link}-part1",
                  replace=True)
        self._probe_partition(disk)

    def _fs_links(self, disk: Disk) -> list[pathlib.Path]:
        found = []
        for tag, directory in (("LABEL", "by-label"), ("UUID", "by-uuid")):
            if tag in disk.fs_tags:
                found.append(self.root / "dev/disk" / directory / udev_encode(disk.fs_tags[tag]))
        return found

    def _probe_partition(self, disk: Disk) -> None:
        """Finds what partition 1 holds and points the by-label and by-uuid links at it,
        as udev does when a program that wrote to the disk closes it: done again only when
        the disk or the partition has had writes since the last time."""
        mark = (loop_writes(disk.loop), loop_writes(disk.part_loop))
        if mark == disk._probed:
            return
        disk._probed = mark
        probe = host_tool([shutil.which("blkid", path=HOST_TOOL_PATH), "-p", "-o", "export",
                            f"/dev/loop{disk.part_loop}"], ok=(0, 2))
        target = f"../../{disk.part_name}"
        for link in self._fs_links(disk):
            unlink_link(link, target)
        disk.fs_tags = dict(line.split("=", 1) for line in probe.splitlines() if "=" in line)
        for link in self._fs_links(disk):
            make_link(target, link, replace=True)

    def _hide_partition(self, disk: Disk) -> None:
        """Partition 1 gone, as after a table re-read that no longer finds it."""
        if disk.part_loop is None:
            return
        target = f"../../{disk.part_name}"
        for link in self._fs_links(disk):
            unlink_link(link, target)
        for link in disk.by_ids:
            unlink_link(self.root / "dev/disk/by-id" / f"{link}-part1", target)
        self._hide_block(disk.part_name, disk.part_rdev, f"{disk.sysfs().block}/{disk.part_name}")
        os.close(disk._part_fd)
        disk._part_fd = disk.part_loop = disk._probed = None
        disk.part_start = disk.part_size = disk.part_rdev = 0
        disk.fs_tags = {}

    def _settle(self) -> None:
        """What the kernel and udev do for `udevadm settle`: every disk's partition table is
        read again; a partition 1 that appeared, changed or went is shown as the table now
        has it, unless the partition is in use (mounted), when the kernel keeps the old
        one; the file system links follow what partition 1 holds."""
        with self._disks_lock:
            for disk in list(self.disks.values()):
                table = self._read_table(disk)
                new = table.part1[:2] if table is not None and table.part1 else None
                now = (disk.part_start, disk.part_size) if disk.part_loop is not None else None
                if new != now:
                    if disk.part_loop is not None and loop_in_use(disk.part_loop):
                        continue
                    self._hide_partition(disk)
                    disk.table = table
                    if new is not None:
                        self._show_partition(disk)
                else:
                    disk.table = table
                    if disk.part_loop is not None:
                        self._probe_partition(disk)
            self._publish_disks()

    def _control_request(self, request: str) -> str:
        """Answers disk_command() of another process: "disk VERB NAME"."""
        words = request.split()
        if len(words) != 3 or words[0] != "disk":
            return f"error unknown request {request!r}"
        try:
            return self.disk_request(words[1], words[2])
        except WorldError as e:
            return f"error {e}"

    def _udev_request(self, request: str) -> str:
        """Answers a request of the world's udevadm (see testbed/tools/udevadm)."""
        if request == "settle":
            self._settle()
            return "ok"
        return f"error unknown request {request!r}"

    def _publish_disks(self) -> None:
        self._write_proc_partitions()
        self._write_udev_db()

    def _write_proc_partitions(self) -> None:
        lines = ["major minor  #blocks  name", ""]
        for disk in self.disks.values():
            parts = [(disk.name, disk.rdev, disk.size)]
            if disk.part_loop is not None:
                parts.append((disk.part_name, disk.part_rdev, disk.part_size))
            for name, rdev, size in parts:
                lines.append(f"{os.major(rdev):4d}  {os.minor(rdev):7d} {size // 1024:10d} {name}")
        path = self.root / "proc" / "partitions"
        tmp = path.with_name("partitions.new")
        tmp.write_text("\n".join(lines) + "\n")
        tmp.rename(path)

    def _write_udev_db(self) -> None:
        """udev's record of every disk and partition 1, which the world's udevadm answers
        `udevadm info` from: {"devices": {name: {"devpath", "devnode", "links",
        "properties"}}}, links relative to /dev as udev lists them."""
        devices = {}
        for disk in self.disks.values():
            place = disk.sysfs()
            ids = disk.udev_ids(place)
            if disk.table is not None:
                ids.update(ID_PART_TABLE_TYPE=disk.table.scheme, ID_PART_TABLE_UUID=disk.table.uuid)
            links = [f"disk/by-id/{link}" for link in disk.by_ids]
            devices[disk.name] = _udev_record(disk.name, disk.rdev, place.block, "disk", links,
                                              ids)
            if disk.part_loop is None:
                continue
            part = disk.table.part1
            ids.update(PARTN="1", ID_PART_ENTRY_SCHEME=disk.table.scheme,
                       ID_PART_ENTRY_UUID=part.uuid, ID_PART_ENTRY_TYPE=part.type.lower(),
                       ID_PART_ENTRY_NUMBER="1", ID_PART_ENTRY_OFFSET=str(part.start // 512),
                       ID_PART_ENTRY_SIZE=str(part.size // 512),
                       ID_PART_ENTRY_DISK=f"{os.major(disk.rdev)}:{os.minor(disk.rdev)}")
            for tag, value in disk.fs_tags.items():
                if tag in ("TYPE", "UUID", "UUID_SUB", "LABEL", "VERSION", "USAGE"):
                    ids[f"ID_FS_{tag}"] = value
                    if tag in ("UUID", "LABEL"):
                        ids[f"ID_FS_{tag}_ENC"] = udev_encode(value)
            links = [f"{link}-part1" for link in links] + [
                str(link.relative_to(self.root / "dev")) for link in self._fs_links(disk)]
            devices[disk.part_name] = _udev_record(disk.part_name, disk.part_rdev,
                                                   f"{place.block}/{disk.part_name}",
                                                   "partition", links, ids)
        path = self.root / UDEV_DB.lstrip("/")
        tmp = path.with_name(path.name + ".new")
        tmp.write_text(json.dumps({"devices": devices}, indent=1) + "\n")
        tmp.rename(path)  # a udevadm that reads it now reads the old or the new, whole
