"""Partition tables as the kernel reads them (MBR and GPT): loop devices have none of
their own, so the World object reads each disk's table itself."""

from __future__ import annotations

import struct
import uuid
import zlib
from typing import Callable, NamedTuple

class Partition1(NamedTuple):
    """Partition 1 as the kernel registers it."""
    start: int  # bytes
    size: int  # bytes
    type: str  # "0x83" in an MBR, the type GUID in a GPT
    uuid: str  # what blkid calls its PARTUUID


class PartitionTable(NamedTuple):
    scheme: str  # "dos" or "gpt", as blkid names them
    uuid: str
    part1: Partition1 | None


def read_partition_table(read: Callable[[int, int], bytes], sector: int,
                         sectors: int) -> PartitionTable | None:
    """The partition table the kernel finds on a disk of sectors logical sectors, whose
    bytes read(offset, length) gives; None when there is none.

    As the kernel reads one: an MBR with a protective entry (type EE from sector 1) leads to
    the GPT, tried at its primary place and then at its backup; an MBR with an EE entry but
    no valid GPT has no partitions; a sector with boot flags other than 0 and 80 is no MBR;
    a partition that runs past the end of the disk is cut there, one that starts past it is
    not registered.
    """
    mbr = read(0, 512)
    if len(mbr) < 512 or mbr[510:512] != b"\x55\xaa":
        return None
    entries = [mbr[446 + 16 * i:462 + 16 * i] for i in range(4)]
    if any(e[4] == 0xEE and struct.unpack_from("<I", e, 8)[0] == 1 for e in entries):
        for lba in (1, sectors - 1):
            table = _read_gpt(read, lba, sector, sectors)
            if table is not None:
                return table
    if any(e[0] not in (0, 0x80) or e[4] == 0xEE for e in entries):
        return None
    signature = struct.unpack_from("<I", mbr, 440)[0]
    first, count = struct.unpack_from("<II", entries[0], 8)
    part = None
    if count and first < sectors:
        last = min(first + count, sectors) - 1
        part = Partition1(first * sector, (last - first + 1) * sector, f"0x{entries[0][4]:x}",
                          f"{signature:08x}-01")
    return PartitionTable("dos", f"{signature:08x}", part)


def _read_gpt(read: Callable[[int, int], bytes], lba: int, sector: int,
              sectors: int) -> PartitionTable | None:
    """The GPT whose header is at lba, if header and entries are whole and their checksums
    right."""
    head = read(lba * sector, sector)
    if len(head) < 92 or head[:8] != b"EFI PART":
        return None
    size, crc = struct.unpack_from("<II", head, 12)
    if not 92 <= size <= sector or zlib.crc32(head[:16] + bytes(4) + head[20:size]) != crc:
        return None
    mine, _, first_usable, last_usable = struct.unpack_from("<4Q", head, 24)
    entries_lba, count, entry_size, entries_crc = struct.unpack_from("<QIII", head, 72)
    if (mine != lba or first_usable > last_usable or last_usable >= sectors
            or entry_size != 128 or not 0 < count <= 4096):
        return None
    entries = read(entries_lba * sector, count * entry_size)
    if len(entries) != count * entry_size or zlib.crc32(entries) != entries_crc:
        return None
    kind = entries[:16]
    first, last = struct.unpack_from("<QQ", entries, 32)
    part = None
    if kind != bytes(16) and first <= last < sectors:
        part = Partition1(first * sector, (last - first + 1) * sector,
                          str(uuid.UUID(bytes_le=kind)), str(uuid.UUID(bytes_le=entries[16:32])))
    return PartitionTable("gpt", str(uuid.UUID(bytes_le=head[56:72])), part)
