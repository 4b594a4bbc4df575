"""The file-sharing services follow the array, on the test bed's NAS: samba (real) serves the
generated shares once the array starts and keeps only the boot device's after it stops, NFS
follows its setting, Avahi keeps running when enabled, and docker starts only with the array
started normally and an image set. The events come in their order. One NAS is started,
changed and stopped, in order."""

import json

from helpers import MACHINES, post, state
from testbed.fixtures import world_fixture

NAS = json.loads((MACHINES / "nas.json").read_text())
SHARE_CFG = 'shareUser="e"\r\nshareNFSEnabled="yes"\r\nshareAvahiEnabled="yes"\r\n'
STAND_INS = {"cronsync": {"path": "/usr/local/sbin/cronsync"}}
IMAGE = "/mnt/disk1/system/docker.img"


w = world_fixture(NAS, stand_ins=STAND_INS,
                  seeds={"/boot/config/share.cfg": SHARE_CFG,
                         "/boot/config/docker.cfg": 'DOCKER_ENABLED="yes"\r\n',
                         "/boot/config/flash.cfg": 'flashExport="e"\r\n'})


def running(w, service):
    return w.run(f"/etc/rc.d/{service} status").returncode == 0


def events(w, since):
    """The events of the start, the stop and the services (a status refresh's
    "driver_loaded" and the poller's "poll_attributes" aside)."""
    return [e["argv"][1] for e in w.journal("orvan_event")[since:]
            if e["argv"][1] not in ("driver_loaded", "poll_attributes")]


def sections(w):
    text = w.path("/etc/samba/smb-shares.conf").read_text()
    return [line.strip("[]") for line in text.splitlines() if line.startswith("[")]


def test_at_daemon_start_samba_serves_the_boot_device_only(w):
    assert running(w, "rc.samba") and running(w, "rc.nfsd") and running(w, "rc.avahidaemon")
    assert sections(w) == ["flash"]
    assert not running(w, "rc.docker")  # the array is stopped


def test_array_start_brings_the_shares_and_the_events_in_order(w):
    since = len(w.journal("orvan_event"))
    post(w, {"startState": state(w, "var.ini")["mdState"], "md_invalidslot": "yes",
             "cmdStart": "Start"}, path="/update.htm", timeout=120)
    assert state(w, "var.ini")["fsState"] == "Started"
    assert events(w, since) == ["starting", "array_started", "disks_mounted",
                                "svcs_restarting", "svcs_restarted", "started"]
    post(w, {"shareName": "media", "shareExport": "e", "cmdEditShare": "Add Share"},
         path="/update.htm")
    assert "media" in sections(w)
    assert running(w, "rc.samba")
    assert w.path("/etc/avahi/services/smb.service").read_bytes() == \
        w.path("/tmp/orvan/smb.service").read_bytes()
    # enabled, but without an image docker cannot start
    assert "docker: no image file specified" in w.log_texts()
    assert not running(w, "rc.docker")


def test_docker_starts_with_an_image_and_a_restart_leaves_it_alone(w):
    w.path("/boot/config/docker.cfg").write_text(
        f'DOCKER_ENABLED="yes"\r\nDOCKER_IMAGE_FILE="{IMAGE}"\r\nDOCKER_IMAGE_SIZE="20"\r\n')
    since = len(w.journal("orvan_event"))
    post(w, {"cmdStatus": "Apply"})
    assert w.journal("vdisk_attach")[-1]["argv"][1:] == [IMAGE, "/var/lib/docker", "20"]
    assert w.run(["test", "-d", "/mnt/disk1/system"]).returncode == 0
    assert running(w, "rc.docker")
    assert events(w, since) == ["svcs_restarting", "svcs_restarted", "docker_started"]
    starts = len([e for e in w.journal("rc.docker") if e["argv"][1:] == ["start"]])
    post(w, {"cmdStatus": "Apply"})
    assert len([e for e in w.journal("rc.docker") if e["argv"][1:] == ["start"]]) == starts


def test_array_stop_stops_everything_but_avahi(w):
    since = len(w.journal())
    since_events = len(w.journal("orvan_event"))
    post(w, cmdStop="Stop", timeout=300)
    assert events(w, since_events) == [
        "stopping", "stopping_docker", "stopping_svcs", "unmounting_disks", "stopping_array",
        "svcs_restarting", "svcs_restarted", "stopped"]
    calls = [(e["tool"], e["argv"][1:]) for e in w.journal()[since:]]
    assert ("rc.docker", ["stop"]) in calls
    assert ("rc.samba", ["stop"]) in calls and ("rc.nfsd", ["stop"]) in calls
    assert not any(tool.startswith("rc.avahi") and args == ["stop"] for tool, args in calls)
    # and back with the array stopped: samba serves the boot device, docker stays down
    assert running(w, "rc.samba") and running(w, "rc.avahidaemon")
    assert sections(w) == ["flash"]
    assert not running(w, "rc.docker")


def test_smb_off_stops_samba_and_removes_the_avahi_file(w):
    post(w, {"shareSMBEnabled": "no", "changeShare": "Apply"})
    assert not running(w, "rc.samba")
    assert not w.path("/etc/avahi/services/smb.service").exists()
    assert state(w, "var.ini")["shareSMBCount"] == "0"
