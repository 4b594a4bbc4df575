"""The device scan on a simulated machine, run through the probe inside a world."""

from helpers import disks, until


def test_the_flash_disk_is_found_with_its_id_size_and_flags(world, probe):
    out = probe(world, "inventory", "2")
    assert out[:2] == ["scan=1", "scan=0"]  # the second scan finds nothing new
    devices = [l.split("=", 1)[1].split() for l in out if l.startswith("device=")]
    size = world.disks["sda"].size
    assert devices == [["dev1", "sda", "usb", "SanDisk_Cruzer_Fit_4C530001230101115432-0:0",
                        "512", str(size // 512), "0", devices[0][7], "1", "1"]]
    online = [t for t in world.log_texts(6, ident="orvan_probe") if t.startswith("online: ")]
    assert online == [f"online: SanDisk_Cruzer_Fit_4C530001230101115432-0:0 (sda) 512 {size // 512}"]


def test_the_flash_reports_the_size_and_use_of_the_boot_volume(world):
    """The boot flash's figures are its own partition's, not the host's under it."""
    part = world.disks["sda"].size - (1 << 20)  # partition 1 starts at 1 MiB
    flash = until(lambda: disks(world).get("flash", {}).get("fsSize") and disks(world)["flash"],
                  10, "the flash's figures in disks.ini")
    assert flash["fsSize"] == str(part >> 10)
    assert int(flash["fsFree"]) + int(flash["fsUsed"]) == part >> 10
