"""The Main page as an owner meets a failed disk and builds pools, in headless Chromium on one
world of a NAS (parity, three xfs data disks, spare disks, one of them too small to replace
anything): a data disk fails under the started array and every page says so; Replace… puts a
spare in its place and the rebuild brings its files back byte for byte; zfs pools made from
the page; a slot emptied and the array widened. Screenshots go to build/screenshots."""

import hashlib

import pytest

from testbed.fixtures import world_fixture

from browser import chromium, quit_browser, shot, text, wait_text
from helpers import assign_nas, disk, disk_id, disks, nas_machine, post, start, until, var

pytestmark = [pytest.mark.browser, pytest.mark.pools]

PAGES = ["/", "/shares.html", "/users.html", "/settings.html", "/log.html"]
# sdb parity, sdc..sde disk1..disk3, sdf..sdk spares of the same size, sdl a small one.
SPARES = 6
SMALL = disk(9, name="sdl", serial="SER0011", controller="host30", size="256M")


def prepared(w):
    assign_nas(w)
    w.start_daemon()
    start(w)
    until(lambda: var(w)["fsState"] == "Started", 120, "the array to start")
    # the parity sync a new array begins with, at full speed
    w.run("printf 'set md_sync_speed 0' > /proc/mdcmd", check=True)
    until(lambda: var(w)["mdResyncPos"] == "0" and var(w)["mdResync"] == "0", 300,
          "the first parity sync to end")
    until(lambda: disks(w)["parity"]["status"] == "DISK_OK", 30, "parity to be valid")
    w.gui_url = f"http://127.0.0.1:{w.open_gui()}"


MACHINE = nas_machine(spares=SPARES)
MACHINE["disks"].append(SMALL)

w = world_fixture(MACHINE, gui=True, daemon=False, prepare=prepared,
                  timeout=90)


@pytest.fixture(scope="module")
def b():
    driver = chromium()
    try:
        yield driver
    finally:
        quit_browser(driver)


def open_page(b, w, path="/"):
    b.get(f"{w.gui_url}{path}")
    until(lambda: text(b, "#link-state") == "live", 30, f"{path} to be live")
    until(lambda: b.find_elements("css selector", "body[data-ready]"), 20,
          f"{path} to show the NAS's state")


def sha256(w, path):
    return w.run(["sha256sum", path], check=True).stdout.split()[0]


# What the tests wrote on disk2 before it failed: path -> sha256.
WRITTEN = {}


def test_a_failed_data_disk_shows_on_every_page_and_in_the_title(w, b):
    # real files on disk2, on the disk itself, then the disk dies under them
    for i, size in enumerate((1, 7, 33)):
        path = f"/mnt/disk2/keep/f{i}"
        w.run(f"mkdir -p /mnt/disk2/keep && head -c {size}M /dev/urandom > {path}", check=True)
        WRITTEN[path] = sha256(w, path)
    w.run("sync", check=True)
    open_page(b, w)
    assert not b.find_element("id", "problems").is_displayed(), (text(b, "#problems"), disks(w))
    assert not b.title.startswith("⚠")
    assert "green" in b.find_element("id", "md-color").get_attribute("class")

    w.fail_disk("sdd")
    w.run("echo more > /mnt/disk2/keep/late; sync")  # its first write meets the error
    until(lambda: disks(w)["disk2"]["status"] == "DISK_DSBL", 60, "disk2 disabled")

    for path in PAGES:
        open_page(b, w, path)
        banner = wait_text(b, "#problems", "disk2 has failed", 20)
        assert "not protected" in banner and "Replace" in banner
        link = b.find_element("css selector", "#problems a")
        assert link.get_attribute("href").endswith("/#devices-heading")
        until(lambda: b.title.startswith("⚠ "), 10, f"the title of {path} to warn: {b.title!r}")
        shot(b, "failed-disk-" + (path.strip('/').replace('.html', '') or "main"))
    open_page(b, w)
    dot = b.find_element("id", "md-color")
    until(lambda: "red" in dot.get_attribute("class").split(), 10, "the array dot to turn red")
    assert dot.get_attribute("aria-label") == "Array: needs attention now"
    assert b.find_element("css selector", "#problems li").get_attribute("data-slot") == "disk2"


def test_replace_puts_a_spare_in_the_failed_disks_place_and_rebuilds_its_files(w, b):
    from selenium.webdriver.support.ui import Select
    open_page(b, w)
    b.find_element("css selector", '#devices-body tr[data-slot="disk2"] .replace').click()
    wait_text(b, "#replace-heading", "Replace disk2")
    # the spare too small to hold disk2 is never offered; the spares of its size are
    offered = [o.get_attribute("value") for o in
               b.find_elements("css selector", "#replace-device option")]
    assert disk_id(w, "sdl") not in offered
    assert {disk_id(w, d) for d in ("sdf", "sdg", "sdh")} <= set(offered)
    assert not b.find_element("id", "replace-go").is_enabled()  # not while started
    b.find_element("id", "replace-stop").click()
    until(lambda: var(w)["fsState"] == "Stopped", 120, "the array to stop")
    until(lambda: b.find_element("id", "replace-go").is_enabled(), 20, "the rebuild offered")
    Select(b.find_element("id", "replace-device")).select_by_value(disk_id(w, "sdf"))
    shot(b, "replace-dialog")
    w.run("printf 'set md_sync_speed 20000' > /proc/mdcmd")
    b.find_element("id", "replace-go").click()
    wait_text(b, "#check-title", "Rebuild", 120)
    until(lambda: 0 < float(b.find_element("id", "check-bar").get_attribute("aria-valuenow")),
          60, "the rebuild's bar to move")
    assert not b.find_element("id", "replace").is_displayed()
    shot(b, "replace-rebuilding")
    w.run("printf 'set md_sync_speed 0' > /proc/mdcmd", check=True)
    wait_text(b, "#check-title", "finished", 300)
    until(lambda: disks(w)["disk2"]["status"] == "DISK_OK", 30, "disk2 to be normal")
    assert disks(w)["disk2"]["device"] == "sdf"
    # the rebuilt disk (mounted afresh at the start) holds every byte the failed one had
    assert {path: sha256(w, path) for path in WRITTEN} == WRITTEN
    until(lambda: not b.find_element("id", "problems").is_displayed(), 20, "the banner to go")
    assert not b.title.startswith("⚠")


def settings_form(b, slot):
    """Opens the settings of a slot's row on Main; returns the form's css selector."""
    form = f'#devices-body tr.settings[data-for="{slot}"]'
    if not b.find_elements("css selector", form):
        b.find_element("css selector", f'#devices-body tr[data-slot="{slot}"] .gear').click()
    until(lambda: b.find_elements("css selector", form), 10, f"{slot}'s settings")
    return form


def choose_device(b, slot, value):
    from selenium.webdriver.support.ui import Select
    form = settings_form(b, slot)
    until(lambda: b.find_element("css selector", f"{form} select[name=device]").is_enabled(),
          20, "the device menu to be enabled")
    Select(b.find_element("css selector", f"{form} select[name=device]")).select_by_value(value)
    forget_said(b, form)
    b.find_element("css selector", f"{form} button[type=submit]").click()
    return form


def forget_said(b, form):
    """Clears what the form said last, so a wait for "Done" sees this request's outcome."""
    b.execute_script("document.querySelector(arguments[0]).textContent = ''", f"{form} .said")


def test_more_array_slots_a_spare_as_data_disk_and_no_device_empties_a_slot(w, b):
    open_page(b, w)
    if var(w)["fsState"] != "Stopped":
        b.find_element("id", "stop").click()
        until(lambda: var(w)["fsState"] == "Stopped", 120, "the array to stop")
    until(lambda: b.find_element("id", "array-slots").is_enabled(), 20, "the slot count offered")
    box = b.find_element("id", "array-slots")
    assert box.get_attribute("value") == "5"
    box.clear()
    box.send_keys("6")
    b.find_element("id", "array-slots-set").click()
    wait_text(b, "#array-slots-said", "Done", 20)
    assert var(w)["SYS_ARRAY_SLOTS"] == "6"
    assert 'SYS_ARRAY_SLOTS="6"' in w.path("/boot/config/ident.cfg").read_text()
    until(lambda: b.find_elements("css selector", '#devices-body tr[data-slot="disk4"]'), 20,
          "a disk4 row")

    spare = disk_id(w, "sdg")
    form = choose_device(b, "disk4", spare)
    wait_text(b, f"{form} .said", "Done", 30)
    assert disks(w)["disk4"]["id"] == spare and disks(w)["disk4"]["device"] == "sdg"
    # "no device" empties the slot: the disk goes back among the unassigned ones
    choose_device(b, "disk4", "")
    until(lambda: disks(w)["disk4"]["id"] == "" and disks(w)["disk4"]["device"] == "", 30,
          "disk4 empty in disks.ini")
    wait_text(b, f"{form} .said", "Done", 30)
    until(lambda: disk_id(w, "sdg") in text(b, "#devices-body"), 20, "sdg unassigned again")
    assert f'diskIdSlot.4="{spare}"' not in w.path("/boot/config/disk.cfg").read_text()

    # back in, and the array started with it: a new, empty data disk the page formats
    choose_device(b, "disk4", spare)
    until(lambda: disks(w)["disk4"]["id"] == spare, 30, "disk4 assigned again")
    wait_text(b, f"{form} .said", "Done", 30)
    b.find_element("id", "start").click()
    until(lambda: var(w)["fsState"] == "Started", 180, "the array to start with disk4")
    until(lambda: "disk4" in (text(b, "#format-list") or ""), 60, "disk4 offered to format")
    b.find_element("id", "format-confirm").click()
    b.find_element("id", "format").click()
    wait_text(b, "#array-said", "Formatted", 180)
    assert w.run("mountpoint -q /mnt/disk4").returncode == 0
    # parity takes the new disk in
    w.run("printf 'set md_sync_speed 0' > /proc/mdcmd", check=True)
    until(lambda: disks(w)["disk4"]["status"] == "DISK_OK", 300, "disk4 to be protected")
    shot(b, "main-disk4-added")


def add_pool(b, name, slots):
    b.find_element("id", "pool-name").send_keys(name)
    box = b.find_element("id", "pool-slots")
    box.clear()
    box.send_keys(str(slots))
    b.find_element("css selector", "#pool-add button").click()
    wait_text(b, "#pool-said", "Done", 30)


def pool_members(w, name, devices):
    """The pool's slot names in order (name, name2, ...) and the world's disks for them."""
    return [(name if i == 0 else f"{name}{i + 1}", d) for i, d in enumerate(devices)]


def make_zfs_pool(b, w, name, devices, profile, groups=None):
    from selenium.webdriver.support.ui import Select
    add_pool(b, name, len(devices))
    for slot, d in pool_members(w, name, devices):
        until(lambda: b.find_elements("css selector", f'#devices-body tr[data-slot="{slot}"]'), 20,
              f"the row of {slot}")
        form = choose_device(b, slot, disk_id(w, d))
        wait_text(b, f"{form} .said", "Done", 30)
        until(lambda: disks(w).get(slot, {}).get("device") == d, 20, f"{d} in {slot}")
    form = settings_form(b, name)
    Select(b.find_element("css selector", f"{form} select[name=fs]")).select_by_value("zfs")
    profiles = [o.get_attribute("value") for o in
                b.find_elements("css selector", f"{form} select[name=profile] option")]
    assert profiles == ["", "mirror", "raidz1", "raidz2", "raidz3"]  # zfs's, no btrfs ones
    Select(b.find_element("css selector", f"{form} select[name=profile]")).select_by_value(profile)
    if groups:
        box = b.find_element("css selector", f"{form} input[name=groups]")
        box.clear()
        box.send_keys(str(groups))
    return form


def test_zfs_mirror_and_raidz1_made_formatted_and_mounted_from_the_page(w, b):
    from selenium.webdriver.support.ui import Select
    open_page(b, w)
    b.find_element("id", "stop").click()
    until(lambda: var(w)["fsState"] == "Stopped", 120, "the array to stop")

    form = make_zfs_pool(b, w, "duo", ["sdh", "sdi"], "mirror")
    assert text(b, f"{form} .f-shape") == "1 group of 2 disks"
    # a shape that cannot be is said in words and never posted
    box = b.find_element("css selector", f"{form} input[name=groups]")
    box.clear()
    box.send_keys("2")
    wait_text(b, f"{form} .f-shape", "A mirror group needs at least 2 disks")
    b.find_element("css selector", f"{form} button[type=submit]").click()
    wait_text(b, f"{form} .said", "needs at least 2 disks")
    assert disks(w)["duo"]["fsType"] != "zfs"
    box.clear()
    box.send_keys("1")
    forget_said(b, form)
    b.find_element("css selector", f"{form} button[type=submit]").click()
    wait_text(b, f"{form} .said", "Done", 30)
    cfg = w.path("/boot/config/pools/duo.cfg").read_text()
    assert 'diskFsType="zfs"' in cfg and 'diskFsProfile="mirror"' in cfg and 'diskFsWidth="2"' in cfg

    form = make_zfs_pool(b, w, "tank", ["sdj", "sdk", "sdl"], "raidz1")
    assert text(b, f"{form} .f-shape") == "1 group of 3 disks"
    # btrfs offers its own profiles instead
    Select(b.find_element("css selector", f"{form} select[name=fs]")).select_by_value("btrfs")
    assert [o.get_attribute("value") for o in
            b.find_elements("css selector", f"{form} select[name=profile] option")] == \
        ["single", "raid0", "raid1", "raid1c3", "raid1c4", "raid10", "raid5", "raid6"]
    Select(b.find_element("css selector", f"{form} select[name=fs]")).select_by_value("zfs")
    Select(b.find_element("css selector", f"{form} select[name=profile]")).select_by_value("raidz1")
    forget_said(b, form)
    b.find_element("css selector", f"{form} button[type=submit]").click()
    wait_text(b, f"{form} .said", "Done", 30)
    shot(b, "main-zfs-pools-configured")

    b.find_element("id", "start").click()
    until(lambda: var(w)["fsState"] == "Started", 180, "the array to start")
    until(lambda: {"duo", "tank"} <= set((text(b, "#format-list") or "").split(", ")), 60,
          "both pools offered to format")
    b.find_element("id", "format-confirm").click()
    b.find_element("id", "format").click()
    wait_text(b, "#array-said", "Formatted", 300)
    for name in ("duo", "tank"):
        wait_text(b, f'#devices-body tr[data-slot="{name}"] .c-status', "Mounted", 30)
        assert w.run(f"mountpoint -q /mnt/{name}").returncode == 0
    status = w.run("zpool status duo tank", check=True).stdout
    assert "mirror-0" in status and "raidz1-0" in status, status
    shot(b, "main-zfs-pools-mounted")


def history_rows(b):
    return b.execute_script("""
        return [...document.querySelectorAll('#history-body tr')].map((tr) =>
          [...tr.cells].map((c) => c.textContent));""")


def test_checks_finished_and_cancelled_are_kept_in_the_history_across_a_restart(w, b):
    import os
    import signal
    open_page(b, w)
    until(lambda: var(w)["mdResyncPos"] == "0" and var(w)["fsState"] == "Started", 300,
          "the array started and at rest")
    before = len(history_rows(b))
    w.run("printf 'set md_sync_speed 0' > /proc/mdcmd", check=True)
    until(lambda: b.find_element("id", "check-start").is_enabled(), 20, "Check offered")
    b.find_element("id", "check-start").click()
    wait_text(b, "#check-title", "finished", 120)
    until(lambda: len(history_rows(b)) == before + 1, 20, "the finished check in the history")

    w.run("printf 'set md_sync_speed 5000' > /proc/mdcmd", check=True)
    until(lambda: b.find_element("id", "check-start").is_enabled(), 20, "Check offered again")
    b.find_element("id", "check-start").click()
    until(lambda: b.find_element("id", "check-cancel").is_displayed()
          and int(var(w)["mdResyncPos"]) > 0, 30, "the second check to move")
    b.find_element("id", "check-cancel").click()
    wait_text(b, "#check-title", "cancelled", 30)
    until(lambda: len(history_rows(b)) == before + 2, 20, "the cancelled check in the history")
    w.run("printf 'set md_sync_speed 0' > /proc/mdcmd", check=True)
    rows = history_rows(b)
    cancelled, finished = rows[0], rows[1]
    assert finished[1] == "Parity check (correcting)" and finished[5] == "Finished"
    assert finished[4] == "0" and finished[3].endswith("/s")
    assert cancelled[1] == "Parity check (correcting)" and cancelled[5] == "Cancelled"
    assert "cancelled" in text(b, "#check-last")
    shot(b, "main-check-history")
    # kept on the boot volume, one line per run, newest last
    lines = w.path("/boot/config/parity-checks.log").read_text().splitlines()
    assert [line.split()[4] for line in lines[-2:]] == ["0", "-4"]
    assert [line.split(" ", 6)[6] for line in lines[-2:]] == ["check P", "check P"]

    # the daemon starts afresh with an empty state directory, as after a reboot
    for pid in w.daemon_pids():
        os.kill(pid, signal.SIGKILL)
    until(lambda: not w.daemon_pids(), 10, "the daemon to go")
    w.path("/var/local/orvan/checks.ini").unlink()
    w.start_daemon(timeout=120)
    open_page(b, w)
    until(lambda: history_rows(b) == rows, 30,
          f"the same history after the restart: {history_rows(b)} vs {rows}")
    assert len(w.path("/boot/config/parity-checks.log").read_text().splitlines()) == len(lines)


def test_main_in_words_at_1280_and_390_pixels(w, b):
    open_page(b, w)
    # pool and driver states in words, the raw code one hover away
    assert text(b, "#md-state") == "running" and \
        b.find_element("id", "md-state").get_attribute("title") == "STARTED"
    info = text(b, '#devices-body tr[data-group="pool:duo"] .g-info')
    assert info.startswith("running") and "STARTED" not in info
    # every button of a row names its disk; every dot says what it shows
    for slot in ("disk1", "duo", "tank3"):
        row = f'#devices-body tr[data-slot="{slot}"]'
        labels = [e.get_attribute("aria-label") for e in
                  b.find_elements("css selector", f"{row} button") if e.is_displayed()]
        assert labels and all(label.endswith(slot) for label in labels), labels
        dot = b.find_element("css selector", f"{row} .dot").get_attribute("aria-label")
        assert dot == f"{slot}: normal, spun up", dot
    # at 1280 px the Actions of every row stay inside the table's box
    outside = b.execute_script("""
        const box = document.querySelector('#devices').parentElement.getBoundingClientRect();
        return [...document.querySelectorAll('#devices-body td.c-actions')]
          .filter((td) => td.offsetParent && td.getBoundingClientRect().right > box.right + 1)
          .map((td) => td.parentElement.dataset.slot);""")
    assert outside == []
    # at 390 px: cards, no sideways scroll
    size = b.get_window_size()
    try:
        b.set_window_size(390, 844)
        open_page(b, w)
        until(lambda: b.execute_script(
            "return document.documentElement.scrollWidth <= window.innerWidth"), 10,
            lambda: "no sideways scroll at 390 px: the document is " + str(b.execute_script(
                "return document.documentElement.scrollWidth")) + " px wide")
        assert b.execute_script(
            "return getComputedStyle(document.querySelector('#devices thead')).display") == "none"
        shot(b, "main-390")
    finally:
        b.set_window_size(size["width"], size["height"])


def accept_confirm(b, *words):
    """Accepts the page's confirmation after checking that it names each of words."""
    until(lambda: _alert(b), 10, "a confirmation")
    alert = b.switch_to.alert
    said = alert.text
    assert all(word in said for word in words), said
    alert.accept()
    return said


def _alert(b):
    try:
        b.switch_to.alert.text
        return True
    except Exception:
        return False


def test_a_new_pool_on_disks_of_a_removed_one_warns_and_erases_them_first(w, b):
    from selenium.webdriver.support.ui import Select
    open_page(b, w)
    b.find_element("id", "stop").click()
    until(lambda: var(w)["fsState"] == "Stopped", 120, "the array to stop")
    # the zfs mirror goes; its disks keep their zfs
    b.find_element("css selector", '#devices-body tr[data-group="pool:duo"] button').click()
    accept_confirm(b, "duo")
    until(lambda: "duo" not in disks(w), 30, "the pool duo removed")

    # a name the daemon refuses: said in words, its log line one click away
    b.find_element("id", "pool-name").send_keys("mirror")
    b.find_element("css selector", "#pool-add button").click()
    wait_text(b, "#pool-said", "“mirror” cannot be a pool name", 30)
    raw = b.find_element("css selector", "#pool-said .raw-line")
    assert not raw.is_displayed()
    b.find_element("css selector", "#pool-said button").click()
    assert raw.is_displayed() and raw.text == "poolName mirror something wrong"
    assert "mirror" not in disks(w)
    b.find_element("id", "pool-name").clear()

    add_pool(b, "fresh", 2)
    for slot, d in pool_members(w, "fresh", ["sdh", "sdi"]):
        until(lambda: b.find_elements("css selector", f'#devices-body tr[data-slot="{slot}"]'), 20,
              f"the row of {slot}")
        form = choose_device(b, slot, disk_id(w, d))
        wait_text(b, f"{form} .said", "Done", 30)
    form = settings_form(b, "fresh")
    Select(b.find_element("css selector", f"{form} select[name=fs]")).select_by_value("btrfs")
    Select(b.find_element("css selector", f"{form} select[name=profile]")).select_by_value("raid1")
    forget_said(b, form)
    b.find_element("css selector", f"{form} button[type=submit]").click()
    wait_text(b, f"{form} .said", "Done", 30)

    group = '#devices-body tr[data-group="pool:fresh"]'
    warning = wait_text(b, f"{group} .pool-warn", "sdh and sdi were used before", 30)
    assert "takes over" in warning and "btrfs" in warning
    shot(b, "main-pool-takeover-warning")
    b.find_element("css selector", f"{group} button.danger").click()
    accept_confirm(b, "sdh", "sdi", "lost")
    until(lambda: not b.find_element("css selector", f"{group} .pool-warn").is_displayed(), 30,
          "the warning to go once the disks are erased")
    assert "zfs_member" not in w.run("blkid -p /dev/sdh1 /dev/sdi1").stdout

    b.find_element("id", "start").click()
    until(lambda: var(w)["fsState"] == "Started", 180, "the array to start")
    until(lambda: "fresh" in (text(b, "#format-list") or "").split(", "), 60,
          "the new pool offered to format")
    b.find_element("id", "format-confirm").click()
    b.find_element("id", "format").click()
    wait_text(b, "#array-said", "Formatted", 300)
    wait_text(b, '#devices-body tr[data-slot="fresh"] .c-status', "Mounted", 30)
    assert disks(w)["fresh"]["fsType"] == "btrfs" and disks(w)["fresh"]["fsProfile"] == "raid1"
    show = w.run("btrfs filesystem show /mnt/fresh", check=True).stdout
    assert "/dev/sdh1" in show and "/dev/sdi1" in show, show
    assert "duo" not in w.run("zpool list -H -o name").stdout


def ini(sections):
    """State-file text of {section: {key: value}}."""
    return "".join(f'["{name}"]\n' + "".join(f'{k}="{v}"\n' for k, v in keys.items())
                   for name, keys in sections.items())


def found_problems(b, var_text, disks_text):
    """What the page's problem finder makes of these two state files: [[level, slot, text]]."""
    return b.execute_async_script("""
        const [v, d, done] = arguments;
        Promise.all([import('/js/problems.js'), import('/js/channel.js')]).then(([p, c]) =>
          done(p.findProblems(c.parseIni(v), c.parseIni(d)).map((x) => [x.level, x.slot, x.text])))
          .catch((e) => done(String(e)));""",
                                  var_text, disks_text)


def test_what_counts_as_a_problem_and_how_bad(w, b):
    """The finder over hand-made state files: each fault one owner must hear about, worst
    first, and nothing for a healthy NAS or a new pool still being set up."""
    def data(name, idx, **keys):
        return {name: {"idx": idx, "type": "Data", "status": "DISK_OK", "idSb": "X", "fsStatus": "Mounted",
                       **keys}}

    open_page(b, w)
    parity = {"parity": {"idx": 0, "type": "Parity", "status": "DISK_OK", "idSb": "P"}}
    parity2 = {"parity2": {"idx": 29, "type": "Parity", "status": "DISK_NP", "idSb": ""}}
    pool = {"cache": {"idx": 30, "type": "Cache", "status": "DISK_OK", "slots": 2, "state": "STARTED",
                      "fsStatus": "Mounted"},
            "cache2": {"idx": 31, "type": "Cache", "status": "DISK_OK"}}
    flash = {"flash": {"idx": 54, "type": "Flash", "status": "DISK_OK", "fsStatus": "Mounted"}}
    started = 'mdState="STARTED"\n'
    cases = [
        ("healthy", started, {**parity, **data("disk1", 1), **parity2, **pool, **flash}, []),
        ("failed data disk", started, {**parity, **data("disk1", 1, status="DISK_DSBL")},
         [["red", "disk1", "disk1 has failed"]]),
        ("missing disk", started, {**parity, **data("disk1", 1, status="DISK_NP_MISSING")},
         [["red", "disk1", "disk1 is missing"]]),
        ("wrong disk", 'mdState="STOPPED"\n', {**parity, **data("disk1", 1, status="DISK_WRONG")},
         [["red", "disk1", "different disk"]]),
        ("parity gone", started, {"parity": {"idx": 0, "type": "Parity", "status": "DISK_NP_DSBL",
                                             "idSb": "P"}, **data("disk1", 1)},
         [["red", "parity", "parity has failed"]]),
        ("invalid parity", started, {"parity": {"idx": 0, "type": "Parity", "status": "DISK_INVALID",
                                                "idSb": "P"}, **data("disk1", 1)},
         [["yellow", "parity", "not valid"]]),
        ("driver refuses", 'mdState="ERROR:TOO_MANY_MISSING_DISKS"\n', {**parity, **data("disk1", 1)},
         [["red", "", "too many disks are missing"]]),
        ("unmountable", started, {**parity, **data("disk1", 1, fsStatus="Unmountable: no file system")},
         [["red", "disk1", "cannot be mounted (no file system)"]]),
        ("pool degraded", started, {**pool, "cache2": {"idx": 31, "type": "Cache", "status": "DISK_NP_DSBL"}},
         [["yellow", "cache2", "cache is degraded"]]),
        ("pool cannot start", 'mdState="STOPPED"\n',
         {**pool, "cache": {**pool["cache"], "state": "ERROR:missing devices"}},
         [["red", "cache", "cannot start: missing devices"]]),
        ("new pool being set up", 'mdState="STOPPED"\n',
         {"fresh": {"idx": 30, "type": "Cache", "status": "DISK_NEW", "slots": 2, "state": "RECOVER"},
          "fresh2": {"idx": 31, "type": "Cache", "status": "DISK_NP"}}, []),
        ("worst first", started, {**parity, **data("disk1", 1, fsStatus="-"),
                                  **pool, "cache2": {"idx": 31, "type": "Cache", "status": "DISK_NP_DSBL"},
                                  **data("disk2", 2, status="DISK_DSBL")},
         [["red", "disk2", "disk2 has failed"], ["yellow", "cache2", "degraded"]]),
    ]
    for name, var_text, sections, want in cases:
        got = found_problems(b, var_text, ini(sections))
        assert [(g[0], g[1]) for g in got] == [(x[0], x[1]) for x in want], (name, got)
        for g, x in zip(got, want):
            assert x[2] in g[2], (name, g)
