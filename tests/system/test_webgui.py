"""The web GUI in a real browser: headless Chromium on a world's pages, judged by the state
files and by what the world's own tools see (smbclient, the mounts). One world of the NAS
machine carries the module through a session as an owner would have it: the Main page,
a start, parity checks, a pool formatted, shares and users, a web server restart. Each page
visited is saved as a PNG under build/screenshots."""

import base64
import json
import os
import signal

import pytest

from testbed.fixtures import world_fixture
from testbed.world import MACHINES, until

from browser import chromium, csp_violations, quit_browser, shot, text, wait_text
from helpers import disks, post, state_sections, var

pytestmark = pytest.mark.browser

NAS = json.loads((MACHINES / "nas.json").read_text())
BIG = json.loads((MACHINES / "big.json").read_text())

# What the Main page says for a slot's device status.
DEVICE_STATUS = {"DISK_OK": "Normal", "DISK_NEW": "New device", "DISK_WRONG": "Wrong device",
                 "DISK_NP": "Not installed", "DISK_NP_MISSING": "Missing", "DISK_INVALID": "Invalid",
                 "DISK_DSBL": "Disabled", "DISK_NP_DSBL": "Disabled, not present",
                 "DISK_DSBL_NEW": "Disabled, replacement"}


def kib(value):
    """A size in KiB as the page writes it."""
    v, i = float(value), 0
    units = ["KiB", "MiB", "GiB", "TiB", "PiB"]
    while v >= 1024 and i < len(units) - 1:
        v /= 1024
        i += 1
    digits = 0 if i == 0 or v >= 100 else 1
    return f"{v:.{digits}f} {units[i]}"


def expected_row(s):
    """What the Main page must show for a disks.ini section."""
    fs = s.get("fsStatus", "")
    state = s.get("state", "")
    status = " · ".join(p for p in (DEVICE_STATUS.get(s["status"], s["status"]),
                                   fs if fs not in ("", "-") else "",
                                   state if state not in ("", "-") else "") if p)
    has_fs = int(s.get("fsSize", "0") or 0) > 0
    return {"color": s["color"], "status": status,
            "size": kib(s["size"]) if int(s["size"]) > 0 else "-",
            "used": kib(s["fsUsed"]) if has_fs else "-",
            "free": kib(s["fsFree"]) if has_fs else "-",
            "fs": s.get("fsType", ""), "errors": s["numErrors"]}


def shown_rows(driver):
    """The device table's disk rows as the page shows them: {slot: fields}."""
    return driver.execute_script("""
        const out = {};
        for (const tr of document.querySelectorAll('#devices-body tr[data-kind="disk"]')) {
          const c = (n) => tr.querySelector('.c-' + n).textContent;
          out[tr.dataset.slot] = {color: tr.querySelector('.dot').dataset.color, status: c('status'),
            size: c('size'), used: c('used'), free: c('free'), fs: c('fs'), errors: c('errors'),
            dotClass: tr.querySelector('.dot').className};
        }
        return out;""")


def main_matches(driver, w):
    """Whether every slot of disks.ini shows on Main with its colour, status and sizes."""
    want = {name: expected_row(s) for name, s in disks(w).items()}
    got = shown_rows(driver)
    if set(got) != set(want):
        return False
    for name, fields in want.items():
        row = got[name]
        colour, mode = fields["color"].split("-")
        if row["dotClass"].split() != ["dot", colour, mode]:
            return False
        if any(row[k] != v for k, v in fields.items()):
            return False
    return True


def frame_log(driver, frame_id):
    """The lines the daemon's page in that frame has shown so far. Read from the page, not
    by entering the frame: the frame is still loading while its command streams."""
    return driver.execute_script(
        "const d = document.getElementById(arguments[0]).contentDocument;"
        "return d && d.getElementById('log') ? d.getElementById('log').textContent : ''",
        frame_id)


def open_page(driver, gui, path="/"):
    driver.get(f"{gui}{path}")
    until(lambda: text(driver, "#link-state") == "live", 30,
          lambda: f"{path} to be live: it shows {text(driver, '#link-state')!r}")
    until(lambda: driver.find_elements("css selector", "body[data-ready]"), 20,
          f"{path} to show the NAS's state")


def click_when_enabled(driver, element_id, timeout=20):
    until(lambda: driver.find_element("id", element_id).is_enabled(), timeout,
          f"#{element_id} to be enabled")
    driver.find_element("id", element_id).click()


def gui_opened(w):
    w.gui_url = f"http://127.0.0.1:{w.open_gui()}"


gui_world = world_fixture(NAS, gui=True, prepare=gui_opened)


@pytest.fixture(scope="module")
def browser():
    driver = chromium()
    try:
        yield driver
    finally:
        quit_browser(driver)


@pytest.fixture
def session(gui_world, browser):
    return gui_world, browser


def test_main_shows_every_slot_of_disks_ini_field_by_field(session):
    w, b = session
    open_page(b, w.gui_url)
    until(lambda: main_matches(b, w), 20,
          f"Main to show disks.ini: {shown_rows(b)} vs {disks(w)}")
    # the unassigned disk too, with its size from devs.ini
    dev = state_sections(w, "devs.ini")["dev1"]
    row = b.find_element("css selector", '#devices-body tr[data-slot="dev1"]')
    assert row.find_element("css selector", ".c-size").text == \
        kib(int(dev["sectors"]) * int(dev["sector_size"]) / 1024)
    assert "Zarvo_NAS_Disk_ZN0005 (sdf)" in row.text
    assert text(b, "#fs-state") == "Stopped"
    assert csp_violations(b) == []
    shot(b, "main-stopped")


def test_start_from_the_page_shows_its_progress_and_turns_started(session):
    w, b = session
    open_page(b, w.gui_url)
    b.execute_script("window.notReloaded = true")
    click_when_enabled(b, "start")
    # the progress lines arrive in the progress frame while the start runs
    until(lambda: "Mounting disks..." in frame_log(b, "progress-frame"), 90,
          "the start's progress lines in the frame")
    wait_text(b, "#fs-state", lambda t: t == "Started", 120)
    assert b.execute_script("return window.notReloaded") is True
    wait_text(b, "#array-said", "done")
    assert var(w)["fsState"] == "Started"
    # the data disks are mounted; Main shows it slot by slot
    until(lambda: main_matches(b, w), 20, "Main to show the started array")
    assert "Mounted" in text(b, '#devices-body tr[data-slot="disk1"] .c-status')
    shot(b, "main-started")
    # the parity sync the new array starts with, at full speed
    w.run("printf 'set md_sync_speed 0' > /proc/mdcmd", check=True)
    until(lambda: var(w)["mdResyncPos"] == "0" and var(w)["mdResync"] == "0", 120,
          "the first parity sync to end")


def bar(b):
    return float(b.find_element("id", "check-bar").get_attribute("aria-valuenow"))


def test_a_parity_check_bar_only_moves_forward_to_100_and_cancel_stops_the_next(session):
    w, b = session
    open_page(b, w.gui_url)
    w.run("printf 'set md_sync_speed 60000' > /proc/mdcmd", check=True)
    click_when_enabled(b, "check-start")
    wait_text(b, "#check-title", "Parity check", 20)
    seen = []
    while "finished" not in (text(b, "#check-title") or ""):
        seen.append(bar(b))
        assert len(seen) < 600, f"the check did not finish: {seen[-5:]}"
        if len(seen) == 10:
            shot(b, "main-check-running")
        b.execute_script("return 0")  # a round trip, about as long as a frame
    seen.append(bar(b))
    assert seen == sorted(seen), f"the bar went back: {seen}"
    assert seen[-1] == 100 and any(0 < p < 100 for p in seen), seen
    assert "errors" in text(b, "#check-text")

    # a second run, slower, cancelled from the page
    w.run("printf 'set md_sync_speed 20000' > /proc/mdcmd", check=True)
    until(lambda: not b.find_element("id", "check-start").get_attribute("disabled"), 20,
          "Check to be offered again")
    b.find_element("id", "check-start").click()
    until(lambda: b.find_element("id", "check-cancel").is_displayed() and 0 < bar(b) < 100, 30,
          "the second check to move")
    b.find_element("id", "check-cancel").click()
    wait_text(b, "#check-title", "cancelled", 30)
    assert var(w)["mdResyncPos"] == "0" and var(w)["sbSyncExit"] == "-4"
    w.run("printf 'set md_sync_speed 0' > /proc/mdcmd", check=True)


def test_a_pool_added_from_the_page_is_formatted_there_and_mounted(session):
    w, b = session
    open_page(b, w.gui_url)
    # stop from the page
    click_when_enabled(b, "stop")
    wait_text(b, "#fs-state", lambda t: t == "Stopped", 120)
    # a pool with the unassigned disk in it, xfs
    b.find_element("id", "pool-name").send_keys("cache")
    b.find_element("css selector", "#pool-add button").click()
    wait_text(b, "#pool-said", "Done")
    row = '#devices-body tr[data-slot="cache"]'
    until(lambda: b.find_elements("css selector", row), 20, "the pool's row")
    b.find_element("css selector", f"{row} .gear").click()
    form = '#devices-body tr.settings[data-for="cache"]'
    from selenium.webdriver.support.ui import Select
    Select(b.find_element("css selector", f"{form} select[name=device]")).select_by_value(
        "Zarvo_NAS_Disk_ZN0005")
    Select(b.find_element("css selector", f"{form} select[name=fs]")).select_by_value("xfs")
    b.find_element("css selector", f"{form} button[type=submit]").click()
    # the form puts the disk in the slot and then sets its file system: both before a start
    until(lambda: disks(w).get("cache", {}).get("device") == "sdf", 30, "sdf in the pool")
    until(lambda: disks(w)["cache"].get("fsType") == "xfs", 30, "the pool's file system set")
    wait_text(b, f"{row} .c-device", "sdf")
    # start: the blank pool is unmountable, and the page offers to format it
    click_when_enabled(b, "start")
    wait_text(b, "#fs-state", lambda t: t == "Started", 120)
    wait_text(b, "#format-list", "cache", 30)
    assert b.find_element("id", "format").get_attribute("disabled")  # not before it is confirmed
    shot(b, "main-unmountable")
    b.find_element("id", "format-confirm").click()
    b.find_element("id", "format").click()
    wait_text(b, "#array-said", "Formatted", 180)
    wait_text(b, f"{row} .c-status", "Mounted", 30)
    assert w.run("mountpoint -q /mnt/cache").returncode == 0
    assert "xfs" in w.run("blkid -p -o value -s TYPE /dev/sdf1").stdout


def smb_shares(w):
    r = w.run(["smbclient", "-L", "127.0.0.1", "-N", "-g"], timeout=60)
    return {line.split("|")[1] for line in r.stdout.splitlines() if line.startswith("Disk|")}


def test_shares_made_edited_and_deleted_from_the_page_reach_samba(session):
    w, b = session
    open_page(b, w.gui_url, "/shares.html")
    b.find_element("id", "shareName").send_keys("media")
    b.find_element("id", "shareComment").send_keys("films and music")
    b.find_element("id", "share-submit").click()
    wait_text(b, "#share-said", "done", 60)
    wait_text(b, '#shares-body tr[data-share="media"] .c-smb', "yes, public")
    until(lambda: "media" in smb_shares(w), 30, "smbclient -L to list media")
    shot(b, "shares")
    # an edit that stops the SMB export
    b.find_element("css selector", '#shares-body tr[data-share="media"] button').click()
    from selenium.webdriver.support.ui import Select
    Select(b.find_element("id", "shareExport")).select_by_value("-")
    b.find_element("id", "share-submit").click()
    wait_text(b, "#share-said", "saved", 60)
    wait_text(b, '#shares-body tr[data-share="media"] .c-smb', lambda t: t == "no")
    until(lambda: "media" not in smb_shares(w), 30, "media to leave smbclient's list")
    # delete, confirmed in the browser's dialog
    b.find_element("css selector", '#shares-body tr[data-share="media"] button.danger').click()
    b.switch_to.alert.accept()
    until(lambda: not b.find_elements("css selector", '#shares-body tr[data-share="media"]'), 30,
          "the share's row to go")
    assert "media" not in state_sections(w, "shares.ini")


def test_a_hostile_share_comment_shows_as_text(session):
    w, b = session
    hostile = "<img src=x onerror=alert(1)>"
    # as another client would make it (the daemon's page, which takes the name fragment)
    post(w, {"shareName": "odd", "shareComment": hostile, "cmdEditShare": "Add Share"},
         path="/update.htm", timeout=60)
    open_page(b, w.gui_url, "/shares.html")
    cell = '#shares-body tr[data-share="odd"] .c-comment'
    wait_text(b, cell, lambda t: t == hostile)
    assert b.find_elements("css selector", "#shares-body img") == []
    from selenium.common.exceptions import NoAlertPresentException
    with pytest.raises(NoAlertPresentException):
        b.switch_to.alert.text
    shot(b, "shares-hostile-comment")


def test_a_user_added_from_the_page_logs_in_and_the_password_goes_nowhere_else(session):
    w, b = session
    password = "Tr1cky pass+word/=&"
    open_page(b, w.gui_url, "/users.html")
    b.find_element("id", "userName").send_keys("alice")
    b.find_element("id", "userDesc").send_keys("Alice")
    b.find_element("id", "userPassword").send_keys(password)
    b.find_element("id", "userPasswordConf").send_keys(password)
    b.find_element("id", "user-submit").click()
    wait_text(b, "#user-said", "Done", 60)
    wait_text(b, '#users-body tr[data-user="alice"] .c-passwd', "set")
    r = w.run(["smbclient", "-L", "127.0.0.1", "-U", "alice"], input=password + "\n", timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    encoded = base64.b64encode(password.encode()).decode()
    # in no URL the page asked for, no log line, no command line of the world
    urls = b.execute_script(
        "return [location.href, ...performance.getEntriesByType('resource').map(e => e.name),"
        " ...[...document.querySelectorAll('iframe')].map(f => f.src)]")
    for secret in (password, encoded):
        assert not [u for u in urls if secret in u or secret.replace(" ", "+") in u]
        assert not [line for line in w.log_lines() if secret in line]
    cmdlines = w.run("cat /proc/[0-9]*/cmdline | tr '\\0' ' '").stdout
    assert password not in cmdlines and encoded not in cmdlines
    assert b.find_element("id", "userPassword").get_attribute("value") == ""
    shot(b, "users")


def test_a_refused_request_shows_the_reason_the_daemon_logged(session):
    w, b = session
    open_page(b, w.gui_url, "/users.html")
    b.find_element("id", "userName").send_keys("alice")
    b.find_element("id", "userPassword").send_keys("another")
    b.find_element("id", "userPasswordConf").send_keys("another")
    b.find_element("id", "user-submit").click()
    said = wait_text(b, "#user-said", "User already exists", 30)
    assert b.find_element("id", "user-said").get_attribute("data-kind") == "refused", said
    shot(b, "users-refused")


def test_every_page_renders_without_a_blocked_script_and_is_saved(session):
    w, b = session
    for path, name, ready in (("/", "main", "#devices-body tr[data-slot]"),
                              ("/shares.html", "shares", "#shares-body tr"),
                              ("/users.html", "users", "#users-body tr[data-user]"),
                              ("/settings.html", "settings", "#NAME"),
                              ("/log.html", "log", "#log-frame")):
        b.get_log("browser")  # what earlier pages said
        open_page(b, w.gui_url, path)
        until(lambda: b.find_elements("css selector", ready), 20, f"{name} to render")
        if name == "settings":
            until(lambda: b.find_element("id", "NAME").get_attribute("value") == var(w)["NAME"],
                  20, "the server name in its field")
        if name == "log":
            until(lambda: "orvand: " in frame_log(b, "log-frame"), 20, "the daemon's lines")
            assert "called /usr/sbin/udevadm" not in frame_log(b, "log-frame")
        assert csp_violations(b) == [], name
        shot(b, f"page-{name}")


def test_main_reconnects_after_the_web_server_restarts_and_shows_the_next_change(session):
    w, b = session
    open_page(b, w.gui_url)
    # nginx killed outright, master and worker, then started again
    for pid in w.pids("nginx"):
        os.kill(pid, signal.SIGKILL)
    until(lambda: not w.pids("nginx"), 10,
          lambda: "nginx to be gone: " + w.run("ps -eo pid,ppid,stat,args").stdout)
    wait_text(b, "#link-state", "reconnecting", 30)
    started = w.nginx("start", check=False)
    assert started.returncode == 0, started.stdout + started.stderr
    # the next change: the read counters start again from zero
    reads = lambda: b.find_element(
        "css selector", '#devices-body tr[data-slot="disk1"] .c-reads').text.replace(",", "")
    before = int(reads())
    post(w, {"clearStatistics": "Apply"})
    until(lambda: int(reads()) < before and reads() == disks(w)["disk1"]["numReads"], 60,
          lambda: f"the page to show the cleared counters: {reads()} (before {before}), "
                  f"disks.ini has {disks(w)['disk1']['numReads']}")
    wait_text(b, "#link-state", "live", 30)
    shot(b, "main-reconnected")


def test_a_stop_held_by_a_busy_disk_says_on_main_which_disk_and_who_holds_it(session):
    w, b = session
    if var(w)["fsState"] != "Started":
        post(w, {"startState": var(w)["mdState"], "cmdStart": "Start"}, path="/update.htm",
             timeout=120)
    w.run("echo kept > /mnt/disk2/held.txt", check=True)
    holder = w.run("cd /mnt/disk2 && exec sleep 600 </dev/null >/dev/null 2>&1 & echo $!",
                   check=True).stdout.strip()
    open_page(b, w.gui_url)
    try:
        click_when_enabled(b, "stop")
        wait_text(b, "#fs-progress",
                  f"Busy: /mnt/disk2 (held by sleep ({holder}))", 90)
        assert text(b, "#fs-state") == "Stopping"
        shot(b, "main-stop-held")
    finally:
        w.run(f"kill {holder}")
    wait_text(b, "#fs-state", lambda t: t == "Stopped", 90)
    assert "Busy" not in text(b, "#fs-progress")


def test_the_30_disk_machine_shows_all_30_slots(make_world, browser):
    w = make_world(machine=BIG, gui=True, timeout=60)
    gui = f"http://127.0.0.1:{w.open_gui()}"
    open_page(browser, gui)
    until(lambda: len(browser.find_elements(
        "css selector", '#devices-body tr[data-kind="disk"]')) == len(disks(w)), 30,
        "every slot's row")
    array = [n for n, s in disks(w).items() if s["type"] in ("Parity", "Data")]
    assert len(array) == 30
    until(lambda: main_matches(browser, w), 30, "Main to show disks.ini")
    shot(browser, "main-30-disks")
