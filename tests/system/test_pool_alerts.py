"""Alerts about pools, as the owner gets them: a btrfs raid1 pool "cache" and a zfs raidz1
pool "tank" beside the array, orvan-notify watching, an SMTP server and a webhook receiver on
the world's loopback. A member pulled from each pool is told once by mail and by POST (the
pool's name, the member's id), and each pool's return to redundancy after a new disk took the
pulled one's place is told as a recovery, never at a stop before it."""

import json

import pytest

from helpers import array_world, disk, disk_id, disks, post, start, stop, until, var
from testbed.alerts import (NOTIFY_STAND_INS, HookSink, SmtpSink, install_notify, set_notify,
                            settle, start_notify)

pytestmark = pytest.mark.pools


def ssd(name, serial, host):
    return {"name": name, "transport": "ata", "model": "Zarvo Pool SSD", "serial": serial,
            "size": "4G", "rotational": 0, "discard": 1, "controller": f"host{host}",
            "partition": {"start": "1M"}}


# sdb parity, sdc disk1 (xfs); two SSDs for cache, three disks for tank; a spare for each.
POOL_DISKS = ([ssd("sdd", "ZC0001", 20), ssd("sde", "ZC0002", 21)] + [disk(i) for i in (4, 5, 6, 7)]
              + [ssd("sdj", "ZC0003", 22)])


def make_pool(w, name, devices, **keys):
    post(w, poolName=name, poolSlots=str(len(devices)), changeSlots="Apply")
    slot = int(disks(w)[name]["idx"])
    post(w, {**{f"slotId.{slot + i}": disk_id(w, d) for i, d in enumerate(devices)},
             "changeDevice": "Apply"})
    if keys:
        post(w, {**{f"{k}.{slot}": v for k, v in keys.items()}, "changeDisk": "Apply"})


def start_array(w):
    body = f"startState={var(w)['mdState']}&cmdStart=Start&csrf_token={w.csrf_token()}"
    assert w.http("POST", "/update.htm", body=body, timeout=300)[0] == "HTTP/1.1 200 OK"


def prepare(w):
    install_notify(w)
    set_notify(w, mailTo="owner@example.com", mailFrom="tower@example.com",
               smtpServer="127.0.0.1", smtpPort="2525", smtpTls="off",
               webhookUrl="http://127.0.0.1:8025/hook", webhookFormat="json")
    w.smtp = SmtpSink(w, 2525).start()
    w.hook = HookSink(w, 8025).start()
    start_notify(w)
    make_pool(w, "cache", ["sdd", "sde"])
    make_pool(w, "tank", ["sdf", "sdg", "sdh"], diskFsType="zfs", diskFsProfile="raidz1",
              diskFsWidth="3")
    start_array(w)
    post(w, {"unmountable_mask": var(w)["fsUnmountableMask"], "cmdFormat": "Format"})
    until(lambda: var(w)["fsState"] == "Started", 300, "the format to end")
    d = disks(w)
    assert (d["cache"]["fsStatus"], d["tank"]["fsStatus"]) == ("Mounted", "Mounted")


w = array_world(POOL_DISKS, prepare=prepare, stand_ins=NOTIFY_STAND_INS)


def subjects(sink):
    return [m["data"].split("\nSubject: ", 1)[1].split("\r\n", 1)[0] for m in sink.received()]


def mails_about(w, text):
    return [s for s in subjects(w.smtp) if text in s]


def posts_about(w, text):
    return [p for p in (json.loads(m["body"]) for m in w.hook.received()) if text in p["subject"]]


def test_a_btrfs_member_pulled_is_told_once_by_mail_and_webhook(w):
    w.run("head -c 2000000 /dev/urandom > /mnt/cache/kept.bin && sync", check=True)
    member = disk_id(w, "sde")
    w.remove_disk("sde")
    w.run("head -c 2000000 /dev/urandom > /mnt/cache/after.bin && sync", timeout=60)
    until(lambda: mails_about(w, "degraded"), 20, "the mail about the pool")
    until(lambda: posts_about(w, "degraded"), 10, "the POST about the pool")
    settle(6)
    want = f"pool cache degraded: cache2 ({member}) gone"
    assert mails_about(w, "degraded") == [f"[Tower] WARNING: {want}"]
    (hook,) = posts_about(w, "degraded")
    assert hook["level"] == "WARNING" and hook["subject"] == want


def test_a_zfs_member_pulled_turns_the_pool_degraded_once(w):
    w.run("head -c 60000000 /dev/urandom > /mnt/tank/kept.bin && sync", check=True, timeout=120)
    w.remove_disk("sdg")
    # zfs finds the member gone at its next I/O
    w.run("head -c 4000000 /dev/urandom > /mnt/tank/after.bin && sync", timeout=60)
    until(lambda: mails_about(w, "zfs pool tank"), 60, "the mail about tank")
    until(lambda: posts_about(w, "zfs pool tank"), 10, "the POST about tank")
    settle(6)
    assert mails_about(w, "zfs pool tank") == ["[Tower] WARNING: zfs pool tank DEGRADED"]
    (hook,) = posts_about(w, "zfs pool tank")
    assert hook["level"] == "WARNING" and "replace the failed member" in hook["body"]


def test_both_pools_recover_once_their_replacements_are_in_and_not_at_a_stop(w):
    assert stop(w) == "HTTP/1.1 200 OK"
    # a stopped pool tells nothing of its redundancy: no recovery for it now
    settle(8)
    assert not mails_about(w, "RECOVERED: pool cache")
    tank, cache = int(disks(w)["tank"]["idx"]), int(disks(w)["cache"]["idx"])
    post(w, {f"slotId.{tank + 1}": disk_id(w, "sdi"), f"slotId.{cache + 1}": disk_id(w, "sdj"),
             "changeDevice": "Apply"})
    start(w)
    until(lambda: mails_about(w, "RECOVERED: zfs pool tank DEGRADED") and
          mails_about(w, "RECOVERED: pool cache degraded"), 120, "both pools' recoveries")
    until(lambda: len([p for p in posts_about(w, "degraded") + posts_about(w, "DEGRADED")
                       if p["recovered"]]) == 2, 15, "both recoveries POSTed")
    d = disks(w)
    assert (d["cache"]["fsColor"], d["tank"]["fsColor"]) == ("green-on", "green-on")
    settle(6)
    assert len(mails_about(w, "RECOVERED: pool cache degraded")) == 1
    assert len(mails_about(w, "RECOVERED: zfs pool tank")) == 1
