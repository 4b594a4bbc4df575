"""Alerts as the owner of the NAS gets them: orvan-notify beside the daemon in a world with a
real SMTP server and a webhook receiver on the world's loopback, each case judged by the mail
and the POST that arrive (subject, level, the disk's name and id, the figures). The cases
follow one another on one NAS, as its life would."""

import json
import os
import stat

import pytest

from helpers import (ARRAY_PARTITION, disk, disk_id, disks, machine, post, start, stop, until,
                     var)
from testbed.alerts import (ALERTS_INI, NOTIFY, NOTIFY_STAND_INS, HookSink, SmtpSink,
                            install_notify, set_notify, settle, start_notify, stop_notify,
                            wait_for)
from testbed.fixtures import world_fixture
from testbed.platters import platter_stand_ins, set_platter

pytestmark = pytest.mark.array

ORVANCTL = "/usr/local/bin/orvanctl"

MIB = 1 << 20
PASSWORD = "s3cret pass#word"
USER = "nas@example.com"
SMART = ("=== START OF READ SMART DATA SECTION ===\n"
         "ID# ATTRIBUTE_NAME          FLAG     VALUE WORST THRESH TYPE      UPDATED  WHEN_FAILED RAW_VALUE\n"
         "  5 Reallocated_Sector_Ct   0x0033   100   100   010    Pre-fail  Always       -       {realloc}\n"
         "194 Temperature_Celsius     0x0022   035   050   000    Old_age   Always       -       {temp}\n")


def smart(realloc=0, temp=35):
    return SMART.format(realloc=realloc, temp=temp)


def checks_done(w, what):
    return [t for t in w.log_texts(ident="mdsim") if t.startswith(f"md: sync done: {what}")]


def prepare(w):
    """Parity sdb, xfs data disks sdc (disk1), sdd (disk2), sde (disk3), a spare sdf; SMART
    read every 2 s; orvan-notify with mail through the world's SMTP server (STARTTLS and a
    login) and a JSON webhook; the array started and its first sync done."""
    ids = {n: disk_id(w, n) for n in ("sdb", "sdc", "sdd", "sde")}
    cfg = f'SYS_ARRAY_SLOTS="5"\r\npoll_attributes="2"\r\ndiskIdSlot.0="{ids["sdb"]}"\r\n'
    for slot, name in enumerate(("sdc", "sdd", "sde"), 1):
        w.run(f"mkfs.xfs -q -f /dev/{name}1", check=True)
        cfg += f'diskIdSlot.{slot}="{ids[name]}"\r\ndiskFsType.{slot}="xfs"\r\n'
    w.path("/boot/config/disk.cfg").write_text(cfg)
    for name in ("sdb", "sdc", "sdd", "sde", "sdf"):
        set_platter(w, name, smart=smart())
    install_notify(w)
    set_notify(w, mailTo="owner@example.com", mailFrom="tower@example.com",
               smtpServer="127.0.0.1", smtpPort="2525", smtpTls="starttls", smtpUser=USER,
               webhookUrl="http://127.0.0.1:8025/hook", webhookFormat="json")
    # as the owner sets it: on orvanctl's standard input, handed on over a pipe
    w.run([ORVANCTL, "alerts", "password"], input=PASSWORD + "\n", check=True)
    w.smtp = SmtpSink(w, 2525, USER, PASSWORD, tls=True).start()
    w.hook = HookSink(w, 8025).start()
    start_notify(w)
    w.start_daemon()
    start(w)
    until(lambda: checks_done(w, "recon P, exit 0"), 120, "the first parity sync")


def nas_machine():
    size = 320 * MIB
    part = {**ARRAY_PARTITION, "size": f"{(size // 512 - 64) // 2 // 4 * 4}K"}
    specs = [disk(0, size="320M"), *(disk(i, size="320M", partition=part) for i in (1, 2, 3)),
             disk(4, size="320M", partition=part)]
    return machine(*specs)


w = world_fixture(nas_machine(), daemon=False, prepare=prepare, timeout=60,
                  stand_ins={**NOTIFY_STAND_INS, **platter_stand_ins()})


def subjects(sink):
    return [m["data"].split("\nSubject: ", 1)[1].split("\r\n", 1)[0] for m in sink.received()]


def posted(sink):
    return [json.loads(m["body"]) for m in sink.received()]


def mails_about(w, text):
    return [s for s in subjects(w.smtp) if text in s]


def posts_about(w, text):
    return [p for p in posted(w.hook) if text in p["subject"]]


def test_a_test_alert_reaches_mail_and_webhook_and_the_password_stays_hidden(w):
    w.run([NOTIFY, "--test"], check=True)
    until(lambda: mails_about(w, "TEST") and posts_about(w, "test alert"), 15,
          "the test mail and POST")
    (mail,) = [m for m in w.smtp.received() if "\nSubject: [Tower] TEST: test alert\r\n" in m["data"]]
    assert mail["login"] == USER  # the relay took the password, over STARTTLS
    assert mail["to"] == ["owner@example.com"]
    (hook,) = [h for h in w.hook.received() if "test alert" in h["body"]]
    assert hook["headers"]["Content-Type"] == "application/json"
    assert json.loads(hook["body"])["title"] == "[Tower] TEST: test alert"

    # the password is in no log line, no state file, and only in files of mode 0600
    assert not [t for t in w.log_texts() if PASSWORD in t]
    assert PASSWORD not in w.path("/var/log/syslog").read_text(errors="replace")
    holders = []
    for top in ("/var/local", "/boot/config", "/run", "/tmp", "/root"):
        for dirpath, _, files in os.walk(w.path(top)):
            for name in files:
                p = os.path.join(dirpath, name)
                try:
                    if PASSWORD.encode() in open(p, "rb").read():
                        holders.append((p, stat.S_IMODE(os.stat(p).st_mode)))
                except OSError:
                    pass
    host = {str(w.path(p)) for p in ("/boot/config/notify.cfg",
                                     "/var/local/orvan-notify/msmtprc",
                                     "/run/testbed/smtp-2525.password")}  # the server's own
    assert {p for p, _ in holders} <= host, holders
    assert all(mode == 0o600 for p, mode in holders if not p.endswith(".password")), holders


def test_a_parity_check_with_errors_is_a_warning_with_the_count(w):
    # a byte of disk1 changes behind the array's back (partition 1 starts at 32 KiB)
    w.run(f"printf Z | dd of=/dev/sdc bs=1 seek={32 * 1024 + 5 * MIB} conv=notrunc,fsync "
          "status=none", check=True)
    post(w, {"cmdCheckNoCorrect": "Check"})
    until(lambda: mails_about(w, "parity check"), 60, "the mail about the check")
    errors = int(var(w)["sbSyncErrs"])
    assert errors >= 1
    want = f"[Tower] WARNING: parity check finished, {errors} error{'s' if errors > 1 else ''}"
    assert mails_about(w, "parity check") == [want]
    until(lambda: posts_about(w, "parity check"), 15, "the POST about the check")
    p = posts_about(w, "parity check")[0]
    assert p["level"] == "WARNING" and f"Errors: {errors}" in p["body"]
    post(w, {"cmdCheckCorrect": "Check"})  # mend it for the cases that follow
    until(lambda: checks_done(w, "check P, exit 0"), 60, "the correcting check")


def test_reallocated_sectors_that_rise_are_a_warning_with_both_values(w):
    set_platter(w, "sdc", smart=smart(realloc=8))
    until(lambda: mails_about(w, "Reallocated"), 20, "the SMART mail")
    want = f"[Tower] WARNING: disk1 ({disk_id(w, 'sdc')}) SMART Reallocated_Sector_Ct rose from 0 to 8"
    assert mails_about(w, "Reallocated") == [want]
    until(lambda: posts_about(w, "Reallocated"), 15, "the SMART POST")


def test_a_hot_disk_is_critical_and_its_recovery_follows(w):
    set_platter(w, "sdd", smart=smart(temp=60))
    until(lambda: mails_about(w, "disk2"), 20, "the temperature mail")
    label = f"disk2 ({disk_id(w, 'sdd')})"
    assert mails_about(w, "disk2") == [f"[Tower] CRITICAL: {label} temperature 60 C, at or over 55 C"]
    set_platter(w, "sdd", smart=smart(temp=35))
    until(lambda: len(mails_about(w, "disk2")) == 2, 20, "the recovery mail")
    assert mails_about(w, "disk2")[1].startswith(f"[Tower] RECOVERED: {label} temperature 60 C")
    until(lambda: len(posts_about(w, "disk2")) == 2, 15, "the recovery POST")
    assert [p["recovered"] for p in posts_about(w, "disk2")] == [False, True]


def test_a_flapping_sensor_gets_at_most_an_alert_and_a_recovery(w):
    # as the daemon does after each SMART read: a file renamed into the SMART directory
    smart_file = w.path("/var/local/orvan/smart/disk3")
    for i in range(100):
        tmp = smart_file.with_name("disk3.flip")
        tmp.write_text(smart(temp=70 if i % 2 == 0 else 30))
        tmp.rename(smart_file)
        settle(0.02)
    settle(8)
    assert 1 <= len(mails_about(w, "disk3 (")) <= 2, subjects(w.smtp)
    assert 1 <= len(posts_about(w, "disk3 (")) <= 2


def test_a_failed_disk_is_told_once_and_its_rebuild_recovers_it(w):
    label = f"disk3 ({disk_id(w, 'sde')})"
    before = len(mails_about(w, f"{label} disabled"))
    w.remove_disk("sde")
    # a write that reaches the pulled disk disables its slot
    w.run("head -c 4M /dev/urandom > /mnt/disk3/after.bin; sync", timeout=60)
    until(lambda: disks(w)["disk3"]["status"].endswith("_DSBL"), 30, "disk3 disabled")
    until(lambda: len(mails_about(w, f"{label} disabled")) > before, 10, "the mail, within 10 s")
    until(lambda: posts_about(w, f"{label} disabled"), 10, "the POST, within 10 s")
    settle(6)
    (mail,) = mails_about(w, f"{label} disabled")
    assert mail.startswith(f"[Tower] WARNING: {label} disabled")
    assert len(posts_about(w, f"{label} disabled")) == 1
    banner = w.path(ALERTS_INI).read_text()
    assert f'subject="{label} disabled"' in banner

    # the spare replaces it and the array rebuilds it
    assert stop(w) == "HTTP/1.1 200 OK"
    post(w, {"slotId.3": disk_id(w, "sdf"), "changeDevice": "Apply"})
    start(w)
    until(lambda: disks(w)["disk3"]["status"] == "DISK_OK", 180, "the rebuilt disk3")
    until(lambda: [s for s in subjects(w.smtp) if s.startswith("[Tower] RECOVERED: ")
                   and "disabled" in s], 20, "the recovery mail")
    assert f'subject="{label} disabled"' not in w.path(ALERTS_INI).read_text()


def test_mail_raised_while_the_relay_is_down_arrives_when_it_is_back(w):
    w.smtp.stop()
    hooks = len(posts_about(w, "boot volume"))
    w.run("mount -o remount,bind,ro /boot", check=True)
    try:
        until(lambda: len(posts_about(w, "boot volume")) > hooks, 20, "the POST")
        assert posts_about(w, "boot volume")[-1]["subject"] == "boot volume read-only"
        w.wait_log("mail delivery failed", timeout=20)
        assert not mails_about(w, "boot volume")
        w.smtp.start()
        until(lambda: mails_about(w, "boot volume"), 30, "the kept mail")
        assert mails_about(w, "boot volume") == ["[Tower] CRITICAL: boot volume read-only"]
    finally:
        w.run("mount -o remount,bind,rw /boot")
    until(lambda: len(mails_about(w, "boot volume")) == 2, 30, "the recovery")


def test_orvanctl_lists_the_open_alerts_and_acknowledging_clears_them(w):
    listed = w.run([ORVANCTL, "alerts"], check=True).stdout
    assert "\tWARNING\t" in listed and "parity check finished" in listed, listed
    before = len(w.smtp.received())
    w.run([ORVANCTL, "alerts", "test"], check=True)
    wait_for(w.smtp, before + 1, 15, "the test mail")
    w.run([NOTIFY, "--ack", "all"], check=True)
    until(lambda: "[" not in w.path(ALERTS_INI).read_text(), 10, "an empty list")
    assert w.run([ORVANCTL, "alerts"], check=True).stdout == "no open alerts\n"


def test_a_smart_rise_while_the_service_was_down_is_told_after_its_restart(w):
    label = f"disk2 ({disk_id(w, 'sdd')})"
    smart_file = w.path("/var/local/orvan/smart/disk2")
    until(lambda: smart_file.exists() and "Reallocated_Sector_Ct" in smart_file.read_text(), 20,
          "disk2's first SMART read")
    until(lambda: w.path("/var/local/orvan-notify/smart.state").exists(), 10, "the baselines")
    stop_notify(w)
    set_platter(w, "sdd", smart=smart(realloc=3))
    # the daemon's next SMART read, while nobody watches
    until(lambda: smart_file.read_text().split("Reallocated_Sector_Ct")[1].split("\n")[0]
          .split()[-1] == "3", 20, "disk2's SMART file to show 3 reallocated sectors")
    start_notify(w)
    until(lambda: mails_about(w, f"{label} SMART"), 20, "the SMART mail after the restart")
    assert mails_about(w, f"{label} SMART") == \
        [f"[Tower] WARNING: {label} SMART Reallocated_Sector_Ct rose from 0 to 3"]
