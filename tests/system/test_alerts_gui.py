"""Alerts in the web GUI: the line under the header of every page while an alert is open,
the Alerts page's list with "Acknowledge", a test alert sent from the page, and the
Notifications settings, judged by alerts.ini, /boot/config/notify.cfg and what the world's
SMTP server and webhook receiver get. orvan-notify runs beside the daemon, as installed."""

import json

import pytest

from testbed.alerts import (ALERTS_INI, NOTIFY_STAND_INS, HookSink, SmtpSink, install_notify,
                            set_notify, start_notify)
from testbed.fixtures import world_fixture
from testbed.world import MACHINES, until

from browser import chromium, csp_violations, quit_browser, shot, text, wait_text

pytestmark = pytest.mark.browser

NAS = json.loads((MACHINES / "nas.json").read_text())
PAGES = ["/", "/shares.html", "/users.html", "/settings.html", "/log.html", "/alerts.html"]
NOTIFY_CFG = "/boot/config/notify.cfg"


def prepare(w):
    install_notify(w)
    set_notify(w, mailTo="owner@example.com", mailFrom="nas@example.com",
               smtpServer="127.0.0.1", smtpPort="2525", smtpTls="off")
    w.smtp = SmtpSink(w, 2525).start()
    w.hook = HookSink(w, 8025).start()
    start_notify(w)
    w.gui_url = f"http://127.0.0.1:{w.open_gui()}"


w = world_fixture(NAS, gui=True, prepare=prepare, stand_ins=NOTIFY_STAND_INS)


@pytest.fixture(scope="module")
def b():
    driver = chromium()
    try:
        yield driver
    finally:
        quit_browser(driver)


def open_page(b, w, path):
    b.get(f"{w.gui_url}{path}")
    until(lambda: text(b, "#link-state") == "live", 30, f"{path} to be live")
    until(lambda: b.find_elements("css selector", "body[data-ready]"), 20, f"{path} ready")


def banner(b):
    """The banner's text while it shows, else None."""
    found = b.find_elements("css selector", "#alert-banner")
    return found[0].text if found and found[0].is_displayed() else None


def open_ids(w):
    """The ids of the alerts alerts.ini lists."""
    return [line[2:-2] for line in w.path(ALERTS_INI).read_text().splitlines()
            if line.startswith('["')]


def subjects(sink):
    return [m["data"].split("\nSubject: ", 1)[1].split("\r\n", 1)[0] for m in sink.received()]


def acknowledge_everything(w):
    w.run(["/usr/local/sbin/orvan-notify", "--ack", "all"], check=True)
    until(lambda: not open_ids(w), 10, "an empty list")


def test_a_test_alert_sent_from_the_page_shows_on_every_page_until_acknowledged(w, b):
    acknowledge_everything(w)
    mails = len(w.smtp.received())
    open_page(b, w, "/alerts.html")
    wait_text(b, "#alerts-empty", "No open alerts")
    assert banner(b) is None
    assert "mail to owner@example.com" in text(b, "#deliveries")
    b.find_element("id", "send-test").click()
    wait_text(b, "#test-said", "Done.")
    until(lambda: len(w.smtp.received()) > mails, 15, "the test mail")
    assert any(s.endswith("TEST: test alert") for s in subjects(w.smtp)), subjects(w.smtp)
    (alert_id,) = open_ids(w)

    for path in PAGES:
        open_page(b, w, path)
        until(lambda: banner(b), 10, f"the banner on {path}")
        assert banner(b).startswith("Notice: test alert"), banner(b)
        link = b.find_element("css selector", "#alert-banner a")
        assert link.get_attribute("href").endswith("/alerts.html")
        assert csp_violations(b) == []
    shot(b, "alerts-list")
    # a phone's width: the banner and the list wrap, the page never scrolls sideways
    size = b.get_window_size()
    b.set_window_size(390, 844)
    try:
        for path in ("/", "/alerts.html"):
            open_page(b, w, path)
            until(lambda: banner(b), 10, f"the banner on {path} at 390 px")
            assert b.execute_script("return document.documentElement.scrollWidth <= "
                                    "document.documentElement.clientWidth"), path
        shot(b, "alerts-list-390", full=False)
    finally:
        b.set_window_size(size["width"], size["height"])

    # on the Alerts page: its row, acknowledged with its own button
    row = b.find_element("css selector", f'#alerts-body tr[data-id="{alert_id}"]')
    assert "test alert" in row.text and "Notice" in row.text
    row.find_element("css selector", "button").click()
    wait_text(b, "#list-said", "Done.")
    until(lambda: banner(b) is None, 10, "the banner to go")
    assert not b.find_elements("css selector", "#alerts-body tr")
    assert open_ids(w) == []
    open_page(b, w, "/")
    assert banner(b) is None


def test_a_failing_condition_is_critical_on_the_banner_and_acknowledge_all_clears_it(w, b):
    acknowledge_everything(w)
    open_page(b, w, "/shares.html")
    w.run("mount -o remount,bind,ro /boot", check=True)
    try:
        until(lambda: banner(b) and "boot volume read-only" in banner(b), 20,
              "the banner for the read-only boot volume")
        assert banner(b).startswith("Critical: boot volume read-only")
        assert b.find_element("id", "alert-banner").get_attribute("data-level") == "CRITICAL"
        shot(b, "alerts-banner-critical")
        w.run(["/usr/local/sbin/orvan-notify", "--test"], check=True)
        until(lambda: "and 1 more" in (banner(b) or ""), 10, "the second alert on the banner")

        # while the condition holds (its recovery would take it off the list by itself)
        open_page(b, w, "/alerts.html")
        until(lambda: len(b.find_elements("css selector", "#alerts-body tr")) == 2, 10,
              "two rows")
        levels = [r.get_attribute("data-level") for r in
                  b.find_elements("css selector", "#alerts-body tr")]
        assert levels == ["NOTICE", "CRITICAL"]  # newest first
        b.find_element("id", "ack-all").click()
        wait_text(b, "#list-said", "Done.")
        until(lambda: banner(b) is None, 10, "the banner to go")
        assert open_ids(w) == []
        wait_text(b, "#alerts-empty", "No open alerts")
    finally:
        w.run("mount -o remount,bind,rw /boot")


def fill(b, field, value):
    e = b.find_element("id", field)
    if e.tag_name == "select":
        b.execute_script("arguments[0].value = arguments[1];"
                         "arguments[0].dispatchEvent(new Event('input', {bubbles: true}))", e, value)
    else:
        e.clear()
        e.send_keys(value)


def test_notification_settings_from_the_page_are_checked_saved_and_tested(w, b):
    open_page(b, w, "/settings.html")
    until(lambda: b.find_element("id", "notify-form").is_displayed(), 10, "the Notifications form")
    until(lambda: b.find_element("id", "mailTo").get_attribute("value") == "owner@example.com", 10,
          "the form filled from alerts.ini")
    assert "No password is set." in text(b, "#smtp-password")
    assert "orvanctl alerts password" in text(b, "#smtp-password")
    cfg = w.path(NOTIFY_CFG).read_bytes()

    # a bad value: the reason in words, the file as it was
    fill(b, "mailTo", "owner@example.com; rm -rf /")
    b.find_element("id", "notify-apply").click()
    wait_text(b, "#notify-said", "is not a mail address list")
    assert w.path(NOTIFY_CFG).read_bytes() == cfg

    changes = {"mailTo": "admin@example.com", "mailFrom": "tower@example.com",
               "mailLevel": "notice", "webhookFormat": "ntfy", "webhookUrl":
               "http://127.0.0.1:8025/from-page", "tempWarning": "50", "spaceCritical": "97",
               "smtpUser": "", "guiLevel": "critical"}
    for field, value in changes.items():
        fill(b, field, value)
    b.find_element("id", "notify-apply").click()
    wait_text(b, "#notify-said", "Done.", 30)
    saved = w.path(NOTIFY_CFG).read_bytes().decode()
    for key, value in changes.items():
        assert f'{key}="{value}"\r\n' in saved, (key, saved)
    assert 'smtpServer="127.0.0.1"\r\n' in saved  # untouched values kept
    # the page shows the webhook's origin, never its path
    wait_text(b, "#webhook-now", "Now sent to http://127.0.0.1:8025")
    assert "from-page" not in b.find_element("tag name", "body").text
    assert b.find_element("id", "webhookUrl").get_attribute("value") == ""
    shot(b, "settings-notifications")

    mails, hooks = len(w.smtp.received()), len(w.hook.received())
    b.find_element("id", "notify-test").click()
    wait_text(b, "#notify-said", "Done.")
    until(lambda: len(w.smtp.received()) > mails and len(w.hook.received()) > hooks, 15,
          "the test mail and POST")
    mail = w.smtp.received()[-1]
    assert mail["to"] == ["admin@example.com"] and mail["from"] == "tower@example.com"
    post = w.hook.received()[-1]
    assert post["path"] == "/from-page"
    assert post["headers"]["Title"].endswith("TEST: test alert")  # the ntfy shape

    # removing the webhook
    b.find_element("id", "webhookRemove").click()
    b.find_element("id", "notify-apply").click()
    wait_text(b, "#notify-said", "Done.")
    assert b'webhookUrl=""\r\n' in w.path(NOTIFY_CFG).read_bytes()
    wait_text(b, "#webhook-now", "No webhook is set.")
