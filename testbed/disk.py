"""One disk of a world: where the kernel shows it in sysfs for its transport, and the
names and properties udev gives it."""

from __future__ import annotations

import os
import pathlib
import re
import zlib
from typing import Mapping, NamedTuple

from testbed.loopdev import loop_fail
from testbed.machine import ATA_TRANSPORTS, FIRMWARE, parse_size
from testbed.partition_table import PartitionTable

def udev_words(text: str) -> str:
    """Text as udev puts it in a device id: trimmed, each run of white space one "_"."""
    return "_".join(text.split())


def udev_encode(text: str) -> str:
    """Text as udev puts it in a link name: unsafe bytes become \\xNN."""
    safe = set(b"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz#+-.:=@_")
    return "".join(chr(b) if b in safe else f"\\x{b:02x}" for b in text.encode())


# What udev keeps of a device id in a link name; any other character becomes "_".
LINK_SAFE = frozenset("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz#+-.:=@_")


def link_safe(text: str) -> str:
    return "".join(c if c in LINK_SAFE else "_" for c in text)


def partition_name(disk: str) -> str:
    """The kernel's name of partition 1: sda1, but nvme0n1p1."""
    return disk + ("p1" if disk[-1].isdigit() else "1")


class SysfsPlace(NamedTuple):
    """Where the kernel shows a disk, as paths under /sys."""
    device: str  # the device's directory (the SCSI device, the NVMe controller, ...)
    block: str  # the disk's own directory, where /sys/block/<name> leads
    own: str  # what leaves with the disk on an unplug
    device_link: str  # the target of the disk's "device" link
    files: dict  # the device's attributes
    id_path: str  # udev's ID_PATH


class Disk:
    """One disk of a world: its description, image file, loop devices and what the kernel
    read of its partition table.

    loop and part_loop are host loop numbers (part_loop None without partition 1);
    part_start and part_size are partition 1's place on the disk, in bytes; port tells the
    disk from others on its controller (the USB port, the ATA or SAS target).
    """

    def __init__(self, spec: Mapping, image: pathlib.Path, port: int):
        self.spec = dict(spec)
        self.name: str = spec["name"]
        self.transport: str = spec["transport"]
        self.size: int = parse_size(spec["size"])
        self.sector_size: int = spec["sector_size"]
        self.image = image
        self.port = port
        self.loop: int | None = None
        self.part_loop: int | None = None
        self.part_start = self.part_size = 0
        self.table: PartitionTable | None = None
        self.fs_tags: dict[str, str] = {}  # blkid's tags of what partition 1 holds
        self.rdev = self.part_rdev = 0
        self._fd: int | None = None
        self._part_fd: int | None = None
        self._probed: tuple[int, int] | None = None  # write counters at the last fs probe

    def __repr__(self) -> str:
        return f"<Disk {self.name} on /dev/loop{self.loop}>"

    @property
    def part_name(self) -> str:
        return partition_name(self.name)

    @property
    def wwn(self) -> str:
        """The drive's world wide name (an NVMe drive's EUI-64), 16 hex digits."""
        return self.spec["wwn"] or f"5000c500{zlib.crc32(self.spec['serial'].encode()):08x}"

    @property
    def _scsi_model(self) -> str:
        """The model as the SCSI layer has it: 16 characters, the first of an ATA model."""
        return self.spec["model"][:16]

    @property
    def by_ids(self) -> list[str]:
        """Its /dev/disk/by-id names as udev makes them: first the one that names the drive
        through its transport, then for ATA and SCSI drives the wwn-0x... one."""
        s, kind = self.spec, self.transport
        model, serial = udev_words(s["model"]), udev_words(s["serial"])
        if kind == "usb":
            return [link_safe(f"usb-{udev_words(s['vendor'])}_{model}_{serial}-0:0")]
        if kind == "nvme":
            # each blank inside the model the controller reports becomes a "_" of its own
            return [link_safe(f"nvme-{s['model'].strip()}_{s['serial'].strip()}")]
        if kind == "virtio":
            return [link_safe(f"virtio-{s['serial']}")]
        first = {"ata": f"ata-{model}_{serial}",
                 "scsi-SATA": f"scsi-SATA_{udev_words(self._scsi_model)}_{serial}",
                 "scsi-1ATA": f"scsi-1ATA_{model}_{serial}",
                 "scsi": f"scsi-3{self.wwn}"}[kind]
        return [link_safe(first), f"wwn-0x{self.wwn}"]

    @property
    def by_id(self) -> str:
        """Its /dev/disk/by-id name the daemon takes the id from."""
        return self.by_ids[0]

    def sysfs(self) -> SysfsPlace:
        """Where the kernel would show the disk, by its transport and controller."""
        s, kind, name, controller = self.spec, self.transport, self.name, self.spec["controller"]
        if kind == "nvme":
            pci = f"0000:{0x3d + int(controller[4:]):02x}:00.0"
            device = f"devices/pci0000:00/0000:00:1d.0/{pci}/nvme/{controller}"
            files = {"model": f"{s['model'].strip()}\n", "serial": f"{s['serial'].strip()}\n",
                     "firmware_rev": f"{FIRMWARE}\n", "transport": "pcie\n", "state": "live\n"}
            return SysfsPlace(device, f"{device}/{name}", f"{device}/{name}",
                              f"../../{controller}", files,
                              f"pci-{pci}-nvme-{name.rpartition('n')[2]}")
        if kind == "virtio":
            pci = f"0000:00:{0x04 + int(controller[6:]):02x}.0"
            device = f"devices/pci0000:00/{pci}/{controller}"
            files = {"vendor": "0x1af4\n", "device": "0x0002\n", "status": "0x0000000f\n"}
            return SysfsPlace(device, f"{device}/block/{name}", device, f"../../../{controller}",
                              files, f"pci-{pci}")
        host, target = controller[4:], self.port - 1
        if kind == "usb":
            port = f"1-{self.port}"
            scsi = f"{host}:0:0:0"
            own = f"devices/pci0000:00/0000:00:14.0/usb1/{port}"
            device = f"{own}/{port}:1.0/host{host}/target{host}:0:0/{scsi}"
            id_path = f"pci-0000:00:14.0-usb-0:{self.port}:1.0-scsi-0:0:0:0"
        elif kind == "ata":
            scsi = f"{host}:0:{target}:0"
            own = f"devices/pci0000:00/0000:00:17.0/ata{int(host) + 1}/host{host}/target{host}:0:{target}"
            device = f"{own}/{scsi}"
            id_path = f"pci-0000:00:17.0-ata-{int(host) + 1}"
        else:
            scsi = f"{host}:0:{target}:0"
            own = f"devices/pci0000:00/0000:00:01.0/0000:01:00.0/host{host}/port-{host}:{target}"
            device = f"{own}/end_device-{host}:{target}/target{host}:0:{target}/{scsi}"
            id_path = f"pci-0000:01:00.0-sas-phy{target}-lun-0"
        vendor = "ATA" if kind in ATA_TRANSPORTS else s["vendor"][:8]
        files = {"vendor": f"{vendor:<8}\n", "model": f"{self._scsi_model:<16}\n",
                 "rev": f"{FIRMWARE[-4:]:<4}\n", "type": "0\n", "state": "running\n"}
        return SysfsPlace(device, f"{device}/block/{name}", own, f"../../../{scsi}", files,
                          id_path)

    def udev_ids(self, place: SysfsPlace) -> dict[str, str]:
        """The ID_* properties udev gives the disk, which its partition inherits."""
        s, kind = self.spec, self.transport
        model, serial = udev_words(s["model"]), udev_words(s["serial"])
        ids = {"ID_PATH": place.id_path, "ID_PATH_TAG": re.sub(r"[^0-9A-Za-z_-]", "_",
                                                                place.id_path)}
        if kind == "virtio":
            return {**ids, "ID_SERIAL": s["serial"]}
        ids.update(ID_TYPE="disk", ID_REVISION=FIRMWARE)
        if kind == "nvme":
            model = s["model"].strip()
            return {**ids, "ID_BUS": "nvme", "ID_MODEL": model,
                    "ID_SERIAL_SHORT": s["serial"].strip(),
                    "ID_SERIAL": f"{model}_{s['serial'].strip()}", "ID_WWN": f"eui.{self.wwn}",
                    "ID_NSID": self.name.rpartition("n")[2]}
        if kind == "ata":
            return {**ids, "ID_ATA": "1", "ID_BUS": "ata", "ID_MODEL": model,
                    "ID_MODEL_ENC": udev_encode(f"{s['model']:<40}"), "ID_SERIAL_SHORT": serial,
                    "ID_SERIAL": f"{model}_{serial}", "ID_WWN": f"0x{self.wwn}",
                    "ID_WWN_WITH_EXTENSION": f"0x{self.wwn}"}
        vendor = "ATA" if kind in ATA_TRANSPORTS else s["vendor"][:8]
        ids.update(ID_VENDOR=udev_words(vendor), ID_VENDOR_ENC=udev_encode(f"{vendor:<8}"),
                   ID_MODEL=udev_words(self._scsi_model),
                   ID_MODEL_ENC=udev_encode(f"{self._scsi_model:<16}"))
        if kind == "usb":
            return {**ids, "ID_BUS": "usb", "ID_SERIAL": self.by_id[len("usb-"):],
                    "ID_SERIAL_SHORT": serial, "ID_INSTANCE": "0:0",
                    "ID_USB_DRIVER": "usb-storage", "ID_USB_INTERFACES": ":080650:"}
        # The SCSI identity: the unit serial number as the drive reports it, blanks and all.
        return {**ids, "ID_SCSI": "1", "ID_BUS": "scsi", "ID_SERIAL": self.by_id[len("scsi-"):],
                "ID_SERIAL_SHORT": self.wwn if kind == "scsi" else serial,
                "ID_SCSI_SERIAL": s["serial"], "ID_WWN": f"0x{self.wwn}"}

    def fail(self) -> None:
        """From now on every read and write of its loop devices fails, for whoever still
        has one open: what a pulled disk does to its holders."""
        for fd in (self._fd, self._part_fd):
            if fd is not None:
                loop_fail(fd)

    def release(self) -> None:
        """Lets go of its loop devices; each clears once the world has closed it too."""
        for fd in (self._fd, self._part_fd):
            if fd is not None:
                os.close(fd)
        self._fd = self._part_fd = None
