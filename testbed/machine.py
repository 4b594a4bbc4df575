"""Machine descriptions: what a world is made of (host name, kernel command line, seeds,
disks, stand-in tools, accounts), read from a JSON file or a mapping, checked and completed
with the defaults before anything is built."""

from __future__ import annotations

import json
import os
import pathlib
import re
from typing import Mapping

from testbed.common import (CONTROL_KEYS, DEFAULT_MACHINE, STAND_IN_KEYS, STAND_IN_PATHS, TOOLS,
                            WorldError, world_owned)

MACHINE_KEYS = {"hostname", "cmdline", "seeds", "disks", "stand_ins", "accounts"}

SIZE_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}

# Kinds of disk a machine may name; the daemon tells them apart by their by-id prefix.
# scsi-SATA and scsi-1ATA are SATA drives behind a SAS host adapter through which udev gets
# no ATA identity, only the SCSI one; scsi is a SAS drive, known there by its WWN alone.
TRANSPORTS = ("ata", "scsi-SATA", "scsi-1ATA", "scsi", "usb", "nvme", "virtio")
SAS_TRANSPORTS = ("scsi-SATA", "scsi-1ATA", "scsi")
ATA_TRANSPORTS = ("ata", "scsi-SATA", "scsi-1ATA")  # the SCSI layer calls their vendor "ATA"
# The kernel's names of each kind of disk and of its controller, with an example of each;
# the kinds not named here are SCSI disks on a SCSI host.
KERNEL_NAMES = {"nvme": (r"nvme\d+n\d+", "nvme0n1"), "virtio": (r"vd[a-z]+", "vda")}
SCSI_NAMES = (r"(sd|hd)[a-z]+", "sdb")
CONTROLLER_NAMES = {"nvme": (r"nvme\d+", "nvme0"), "virtio": (r"virtio\d+", "virtio2")}
SCSI_HOSTS = (r"host\d+", "host3")

DISK_REQUIRED = ("name", "transport", "model", "serial", "size", "controller")
DISK_DEFAULTS = {"vendor": "", "wwn": None, "sector_size": 512, "rotational": 1, "discard": 0,
                 "removable": 0, "temperature": None, "partition": None}
PARTITION_DEFAULTS = {"table": "dos", "fs": None, "label": None, "start": "1M", "size": None}

# What a drive that supports discard reports as its largest discard, in bytes.
DISCARD_MAX_BYTES = 2147450880
# The firmware revision every simulated drive reports.
FIRMWARE = "1.00"
# GPT partition types for the partitions a machine description makes.
GPT_BASIC_DATA = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
GPT_LINUX = "0FC63DAF-8483-4772-8E79-3D69D8477DE4"


def parse_size(value: int | str) -> int:
    """Bytes of a size given as a number of bytes or as text like "16G" (binary units)."""
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    m = re.fullmatch(r"\s*(\d+)\s*([KMGT]?)(?:i?B)?\s*", str(value), re.IGNORECASE)
    if not m:
        raise WorldError(f"not a size: {value!r} (bytes, or a number with K, M, G or T)")
    return int(m.group(1)) * SIZE_UNITS[m.group(2).upper()]


def disk_spec(disk: Mapping) -> dict:
    """A disk description checked and completed with the defaults."""
    what = f"disk {disk.get('name', '(no name)')}"
    missing = [k for k in DISK_REQUIRED if k not in disk]
    unknown = set(disk) - set(DISK_REQUIRED) - set(DISK_DEFAULTS)
    if missing or unknown:
        raise WorldError(f"{what}: " + "; ".join(
            ([f"missing {', '.join(missing)}"] if missing else [])
            + ([f"unknown keys {sorted(unknown)}"] if unknown else [])))
    spec = {**DISK_DEFAULTS, **disk}
    kind = spec["transport"]
    if kind not in TRANSPORTS:
        raise WorldError(f"{what}: transport {kind!r} is none of {TRANSPORTS}")
    pattern, example = KERNEL_NAMES.get(kind, SCSI_NAMES)
    if not re.fullmatch(pattern, spec["name"]):
        raise WorldError(f"{what}: not the kernel's name of a {kind} disk (like {example})")
    pattern, example = CONTROLLER_NAMES.get(kind, SCSI_HOSTS)
    if not re.fullmatch(pattern, spec["controller"]):
        raise WorldError(f"{what}: the controller of a {kind} disk is like {example}, "
                         f"not {spec['controller']!r}")
    if not spec["serial"].strip():
        raise WorldError(f"{what}: the serial is empty")
    if spec["wwn"] is not None and not re.fullmatch(r"[0-9a-f]{16}", spec["wwn"]):
        raise WorldError(f"{what}: wwn {spec['wwn']!r} is not 16 lower-case hex digits")
    if spec["sector_size"] not in (512, 4096):
        raise WorldError(f"{what}: sector size {spec['sector_size']} is not 512 or 4096")
    size = parse_size(spec["size"])
    if size <= 0 or size % spec["sector_size"]:
        raise WorldError(f"{what}: size {size} is not a positive number of sectors")
    part = spec["partition"]
    if part is not None:
        unknown = set(part) - set(PARTITION_DEFAULTS)
        if unknown:
            raise WorldError(f"{what}: unknown partition keys {sorted(unknown)}")
        part = spec["partition"] = {**PARTITION_DEFAULTS, **part}
        if part["table"] not in ("dos", "gpt"):
            raise WorldError(f"{what}: partition table {part['table']!r} is not dos or gpt")
        if part["fs"] not in (None, "vfat"):
            raise WorldError(f"{what}: partition file system {part['fs']!r} is not made by "
                             "the test bed (only vfat is)")
        for key in ("start", "size"):
            if part[key] is not None and parse_size(part[key]) % spec["sector_size"]:
                raise WorldError(f"{what}: partition {key} is not a whole number of sectors")
    return spec


def load_machine(machine) -> dict:
    """A machine description over the default machine's."""
    default = json.loads(DEFAULT_MACHINE.read_text())
    if machine is None:
        return default
    if not isinstance(machine, Mapping):
        machine = json.loads(pathlib.Path(machine).read_text())
    unknown = set(machine) - MACHINE_KEYS
    if unknown:
        raise WorldError(f"unknown machine description keys: {sorted(unknown)}")
    return {**default, **machine}


def stand_in_spec(tool: str, spec: Mapping | None) -> dict | None:
    """A stand-in's description checked and completed; None leaves the tool out."""
    if spec is None:
        return None
    unknown = set(spec) - STAND_IN_KEYS
    if unknown:
        raise WorldError(f"stand-in {tool}: unknown keys {sorted(unknown)}")
    path = spec.get("path", STAND_IN_PATHS.get(tool))
    if path is None:
        raise WorldError(f"stand-in {tool}: no known path; give it one with \"path\"")
    if not path.startswith("/usr/") and not world_owned(path):
        raise WorldError(f"stand-in {tool}: {path} is neither under /usr nor in a "
                         "world-owned directory")
    # The journal names a call by the file's name.
    if os.path.basename(path) != tool:
        raise WorldError(f"stand-in {tool}: its path {path} must end in {tool}")
    program = spec.get("program")
    if program is not None and not (TOOLS / program).is_file():
        raise WorldError(f"stand-in {tool}: no program {program} in {TOOLS}")
    mode = spec.get("mode", 0o755)
    return {"path": path, "mode": int(mode, 8) if isinstance(mode, str) else mode,
            "program": program,
            "control": {k: spec[k] for k in CONTROL_KEYS if k in spec}}


def account_spec(account: Mapping) -> dict:
    """An account's description checked and completed."""
    unknown = set(account) - {"name", "uid", "gid", "desc", "password"}
    if unknown or "name" not in account or "uid" not in account:
        raise WorldError(f"an account has a name, a uid and optionally gid, desc and "
                         f"password, not {dict(account)}")
    if not re.fullmatch(r"[a-z_][a-z0-9_-]*", account["name"]):
        raise WorldError(f"not an account name: {account['name']!r}")
    return {"gid": 100, "desc": "", "password": None, **account}
