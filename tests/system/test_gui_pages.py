"""Every page of the web GUI for every owner: read by a screen reader (axe-core finds nothing,
light and dark), on a phone (no sideways scroll at 390 px), every setting the daemon keeps
changed and put back from the page, a disk's detail with its SMART attributes, and the
commands no other page reaches. One world of the NAS machine carries the module."""

import json

import pytest

from testbed.fixtures import world_fixture
from testbed.world import MACHINES, until

from browser import (axe_violations, chromium, prefer_colours, quit_browser, shot, sideways,
                     text, wait_text)
from helpers import disks, post, start, state_sections, stop, var
from testbed.platters import set_platter

pytestmark = [pytest.mark.browser, pytest.mark.array]

NAS = json.loads((MACHINES / "nas.json").read_text())

# Every page, and what shows once it has painted the NAS's state.
PAGES = (("/", "main", "#devices-body tr[data-slot]"),
         ("/shares.html", "shares", "#shares-body tr"),
         ("/users.html", "users", "#users-body tr[data-user]"),
         ("/settings.html", "settings", "#NAME"),
         ("/log.html", "log", "#log-frame"),
         ("/disk.html?name=disk1", "disk", "#facts dt"),
         ("/tools.html", "tools", "#tools-ready"),
         ("/alerts.html", "alerts", "#alerts-empty"))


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


def open_page(driver, gui, path, ready):
    driver.get(f"{gui}{path}")
    until(lambda: text(driver, "#link-state") == "live", 30,
          lambda: f"{path} to be live: it shows {text(driver, '#link-state')!r}")
    until(lambda: driver.find_elements("css selector", "body[data-ready]"), 20,
          f"{path} to show the NAS's state")
    until(lambda: driver.find_elements("css selector", ready), 20, f"{path} to render {ready}")


@pytest.mark.parametrize("scheme", ["light", "dark"])
def test_every_page_has_one_h1_and_no_axe_violation(gui_world, browser, scheme):
    w, b = gui_world, browser
    prefer_colours(b, scheme)
    b.set_window_size(1280, 1000)
    try:
        found = {}
        for path, name, ready in PAGES:
            open_page(b, w.gui_url, path, ready)
            assert len(b.find_elements("css selector", "h1")) == 1, name
            found[name] = axe_violations(b)
            shot(b, f"a11y-{scheme}-{name}")
        assert found == {name: [] for _, name, _ in PAGES}
        # the theme followed the preference: the page's ground is dark only when asked
        ground = b.execute_script(
            "return getComputedStyle(document.documentElement).backgroundColor.match(/\\d+/g).map(Number)")
        assert (sum(ground[:3]) < 150) == (scheme == "dark"), ground
    finally:
        prefer_colours(b, "light")


def test_at_390_px_no_page_scrolls_sideways_and_each_is_saved(gui_world, browser):
    w, b = gui_world, browser
    b.set_window_size(390, 900)
    try:
        wide = {}
        for path, name, ready in PAGES:
            open_page(b, w.gui_url, path, ready)
            wide[name] = sideways(b)
            shot(b, f"narrow-{name}")
        assert wide == {name: 0 for _, name, _ in PAGES}
        # on Main a disk is a card: its status and its buttons lie inside the window
        open_page(b, w.gui_url, "/", '#devices-body tr[data-slot="disk1"]')
        for css in ('#devices-body tr[data-slot="disk1"] .c-status',
                    '#devices-body tr[data-slot="disk1"] button'):
            right = b.execute_script(
                "return document.querySelector(arguments[0]).getBoundingClientRect().right", css)
            assert 0 < right <= b.execute_script("return window.innerWidth"), css
        assert axe_violations(b) == []
    finally:
        b.set_window_size(1280, 1000)


# One setting of every group: (group, key, a value an owner might choose, its settings file,
# its default there).
SETTINGS = (("ident", "COMMENT", "media box", "ident.cfg", ""),
            ("time", "NTP_SERVER2", "time.example.org", "ident.cfg", ""),
            ("access", "USE_SSH", "yes", "ident.cfg", "no"),
            ("svc", "hideDotFiles", "yes", "ident.cfg", "no"),
            ("disk", "spinupGroups", "yes", "disk.cfg", "no"),
            ("tune", "md_num_stripes", "2048", "disk.cfg", "1280"),
            ("shares", "shareCacheFloor", "3000000", "share.cfg", "2000000"),
            ("mover", "shareShuttleSchedule", "15 2 * * 6", "share.cfg", "40 3 * * *"))


def set_field(b, key, value):
    from selenium.webdriver.support.ui import Select
    e = b.find_element("id", key)
    if e.tag_name == "select":
        Select(e).select_by_value(value)
    else:
        # as typed over the old text (each key an input event, as the page sees a person)
        from selenium.webdriver.common.keys import Keys
        e.send_keys(Keys.CONTROL, "a")
        e.send_keys(Keys.DELETE)
        e.send_keys(value)
        assert e.get_attribute("value") == value


def apply_group(b, group):
    said = f"#{group}-form .said"
    # a group that reloads the web server (identity, access) leaves the page reconnecting a
    # moment, when its buttons wait
    wait_text(b, "#link-state", lambda t: t == "live", 30)
    b.execute_script("const e = document.querySelector(arguments[0]); e.textContent = '';"
                     "delete e.dataset.kind", said)
    b.find_element("css selector", f"#{group}-form button[type=submit]").click()
    until(lambda: b.find_element("css selector", said).get_attribute("data-kind") in ("done", "refused"),
          60, f"{group} to be applied")
    assert b.find_element("css selector", said).get_attribute("data-kind") == "done", \
        text(b, said)


def test_every_settings_group_saves_to_its_file_and_goes_back_to_its_default(gui_world, browser):
    w, b = gui_world, browser
    open_page(b, w.gui_url, "/settings.html", "#g-mover")
    until(lambda: b.find_element("id", "NAME").get_attribute("value") == var(w)["NAME"], 20,
          "the server name in its field")
    for group, key, value, name, default in SETTINGS:
        stored = lambda: w.settings(f"/boot/config/{name}").get(key)
        assert stored() in (default, None), key
        set_field(b, key, value)
        apply_group(b, group)
        until(lambda: stored() == value, 20, lambda: f"{key} in {name}: {stored()!r}")
        assert var(w)[key] == value
        # the page shows the default beside the field; the button puts it back
        words = b.execute_script(
            "const e = document.getElementById(arguments[0]);"
            "const o = [...(e.options || [])].find((x) => x.value === arguments[1]);"
            "return o ? o.textContent : arguments[1] || 'empty'", key, default)
        assert text(b, f"#{key}-default") == f"Default: {words}"
        b.find_element("css selector", f'button.back[data-key="{key}"]').click()
        assert b.find_element("id", key).get_attribute("value") == default
        apply_group(b, group)
        until(lambda: stored() == default, 20, lambda: f"{key} back in {name}: {stored()!r}")
    # the driver's tunable reports its state as the daemon keeps it
    assert var(w)["md_num_stripes_status"] == "default"
    # with NTP off, Apply set the clock too, to this computer's time
    sets = [e["argv"] for e in w.journal("date") if "-s" in e["argv"]]
    assert sets and sets[-1][-1][:4].isdigit(), sets
    shot(b, "settings-all-groups")


# A SMART report of a disk beginning to fail: 8 reallocated sectors and 3 CRC errors.
SMART = ("=== START OF READ SMART DATA SECTION ===\n"
         "ID# ATTRIBUTE_NAME          FLAG     VALUE WORST THRESH TYPE      UPDATED  WHEN_FAILED RAW_VALUE\n"
         "  5 Reallocated_Sector_Ct   0x0033   098   098   010    Pre-fail  Always       -       8\n"
         "  9 Power_On_Hours          0x0032   097   097   000    Old_age   Always       -       2817\n"
         "194 Temperature_Celsius     0x0022   036   050   000    Old_age   Always       -       36 (Min/Max 20/41)\n"
         "197 Current_Pending_Sector  0x0012   100   100   000    Old_age   Always       -       0\n"
         "198 Offline_Uncorrectable   0x0010   100   100   000    Old_age   Offline      -       0\n"
         "199 UDMA_CRC_Error_Count    0x003e   200   199   000    Old_age   Always       -       3\n")


def smart_file(w, name):
    """The attribute rows of the SMART report the daemon keeps for a disk:
    [[id, value, worst, threshold, raw]]."""
    rows, column = [], -1
    for line in w.path(f"/var/local/orvan/smart/{name}").read_text().splitlines():
        if column < 0:
            column = line.find("RAW_VALUE")
            continue
        f = line.split()
        if f and f[0].isdigit():
            rows.append([f[0], f[3].lstrip("0") or "0", f[4].lstrip("0") or "0",
                         f[5].lstrip("0") or "0", line[column:].strip()])
    return rows


def smart_shown(b):
    return b.execute_script("""
        return [...document.querySelectorAll('#smart-body tr')].map((tr) => {
          const c = [...tr.cells].map((td) => td.textContent);
          return [c[0], String(Number(c[2])), String(Number(c[3])), String(Number(c[4])), c[5],
                  tr.classList.contains('predicts'), tr.dataset.bad === '1'];
        });""")


def test_a_disks_page_shows_its_smart_report_and_spins_it(gui_world, browser):
    w, b = gui_world, browser
    set_platter(w, "sdc", smart=SMART)
    open_page(b, w.gui_url, "/", '#devices-body tr[data-slot="disk1"] a.disk-link')
    b.find_element("css selector", '#devices-body tr[data-slot="disk1"] a.disk-link').click()
    until(lambda: b.find_elements("css selector", "#facts dt"), 20, "the disk's facts")
    assert text(b, "h1") == "Disk disk1"
    # down and up again from the page; the spin-up reads the new report
    until(lambda: b.find_element("id", "spin-down").is_enabled(), 20, "Spin down to be offered")
    assert b.find_element("id", "spin-down").text == "Spin down disk1"
    b.find_element("id", "spin-down").click()
    until(lambda: disks(w)["disk1"]["spundown"] == "1", 30, "disk1 to spin down")
    wait_text(b, "#facts", "spun down", 20)
    until(lambda: b.find_element("id", "spin-up").is_enabled(), 20, "Spin up to be offered")
    b.find_element("id", "spin-up").click()
    until(lambda: "Reallocated" in w.path("/var/local/orvan/smart/disk1").read_text()
          and "UDMA_CRC" in w.path("/var/local/orvan/smart/disk1").read_text(), 30,
          "the daemon to keep the new report")
    want = smart_file(w, "disk1")
    assert len(want) == 6
    marked = {"5": True, "197": True, "198": True, "199": True}
    bad = {"5", "199"}
    expected = [[*r, marked.get(r[0], False), r[0] in bad] for r in want]
    until(lambda: smart_shown(b) == expected, 40,
          lambda: f"the page's SMART table {smart_shown(b)} to match the file {expected}")
    wait_text(b, "#facts", "2,817")   # power-on hours, from attribute 9
    wait_text(b, "#facts", "36 °C")
    shot(b, "disk-smart")
    # only the daemon's report is served there: read only, and only a disk's name
    status = lambda path, method="GET": b.execute_script(
        "return fetch(arguments[0], {method: arguments[1]}).then((r) => r.status)", path, method)
    assert status("/smart/disk1") == 200
    assert status("/smart/disk1", "POST") in (403, 405)
    assert status("/smart/disk1.new") == 404
    assert status("/smart/..%2Fvar.ini") == 404


def test_a_disks_own_settings_are_saved_and_go_back_to_their_defaults(gui_world, browser):
    w, b = gui_world, browser
    open_page(b, w.gui_url, "/disk.html?name=disk1", "#disk-settings:not([hidden])")
    stored = lambda: {k: (w.settings("/boot/config/disk.cfg") or {}).get(f"{k}.1")
                      for k in ("diskSpindownDelay", "diskWarning", "diskCritical")}
    from selenium.webdriver.support.ui import Select
    Select(b.find_element("id", "d-spindown")).select_by_value("15")
    for field, value in (("d-warning", "50"), ("d-critical", "60")):
        set_field(b, field, value)
    b.find_element("id", "d-apply").click()
    wait_text(b, "#d-said", "Done", 30)
    until(lambda: stored() == {"diskSpindownDelay": "15", "diskWarning": "50", "diskCritical": "60"},
          20, lambda: f"disk1's settings in disk.cfg: {stored()}")
    assert {k: disks(w)["disk1"][k] for k in ("spindownDelay", "warning", "critical")} == \
        {"spindownDelay": "15", "warning": "50", "critical": "60"}
    b.find_element("id", "d-default").click()
    b.find_element("id", "d-apply").click()
    wait_text(b, "#d-said", "Done", 30)
    until(lambda: stored() == {"diskSpindownDelay": "-1", "diskWarning": "", "diskCritical": ""},
          20, lambda: f"disk1's defaults in disk.cfg: {stored()}")


def head_sum(w, device):
    """A checksum of the first MiB of a world's device: where its file system's signature is."""
    return w.run(f"head -c 1048576 {device} | sha256sum", check=True).stdout.split()[0]


def test_tools_erase_only_after_a_confirmation_that_names_the_disk(gui_world, browser):
    w, b = gui_world, browser
    from selenium.webdriver.support.ui import Select
    assert var(w)["fsState"] == "Stopped" and disks(w)["disk3"]["device"] == "sde"
    before = head_sum(w, "/dev/sde1")
    assert "xfs" in w.run("blkid -p -o value -s TYPE /dev/sde1").stdout
    open_page(b, w.gui_url, "/tools.html", "#wipe-target option[value=disk3]")
    Select(b.find_element("id", "wipe-target")).select_by_value("disk3")
    until(lambda: b.find_element("id", "wipe").is_enabled(), 20, "Erase… to be offered")
    assert b.find_element("id", "wipe").text == "Erase disk3…"
    # asked first: the confirmation names the disk and what is on it; Cancel sends nothing
    b.find_element("id", "wipe").click()
    words = text(b, "#wipe-confirm")
    assert "disk3" in words and "Zarvo_NAS_Disk_ZN0004" in words and "sde" in words \
        and "xfs file system" in words, words
    shot(b, "tools-confirm")
    log_before = len(w.log_lines())
    b.find_element("css selector", "#wipe-confirm button.cancel").click()
    assert not b.find_elements("id", "wipe-confirm")
    import time
    time.sleep(2)  # a request, had one gone, would be in the log by now
    assert not [l for l in w.log_lines()[log_before:] if "cmdWipefs" in l or "wipefs" in l]
    assert head_sum(w, "/dev/sde1") == before
    # confirmed: the signatures are gone, from the partition and the disk
    b.find_element("id", "wipe").click()
    b.find_element("css selector", "#wipe-confirm button.yes").click()
    wait_text(b, "#wipe-said", "Done", 30)
    assert w.run("blkid -p -o value -s TYPE /dev/sde1").stdout.strip() == ""
    assert head_sum(w, "/dev/sde1") != before
    # a command with nothing to erase runs at once: the services restart
    restarts = len(w.journal("rc.samba"))
    b.find_element("id", "services").click()
    wait_text(b, "#services-said", "Done", 30)
    assert len(w.journal("rc.samba")) > restarts


LUKS_PASSPHRASE = "it's my $HOME `key` \\ ?"


def run_cryptsetup(b, args, passphrase=""):
    """Types an argument list (and a passphrase) into the Tools page's cryptsetup form and
    presses Run."""
    for field, value in (("luks-args", args), ("luks-key", passphrase)):
        f = b.find_element("id", field)
        f.clear()
        f.send_keys(value)
    b.execute_script("delete document.getElementById('luks-said').dataset.kind")
    b.find_element("id", "luks-run").click()


def luks_outcome(b):
    until(lambda: b.find_element("id", "luks-said").get_attribute("data-kind") in ("done", "refused"),
          60, lambda: f"cryptsetup's outcome; the page says {text(b, '#luks-said')!r}")
    return b.find_element("id", "luks-said").get_attribute("data-kind"), text(b, "#luks-said")


@pytest.mark.usefixtures("host_cryptsetup")
def test_tools_cryptsetup_formats_only_once_confirmed_and_never_shows_the_passphrase(gui_world, browser):
    w, b = gui_world, browser
    spare = "/dev/sdf"  # unassigned: no slot of the array or a pool holds it
    w.run(f"head -c 1048576 /dev/urandom > {spare}", check=True)
    before = head_sum(w, spare)
    open_page(b, w.gui_url, "/tools.html", "#luks-form")
    # a plain disk, asked without a key: the answer and the tool's exit status show
    run_cryptsetup(b, f"isLuks {spare}")
    assert luks_outcome(b) == ("refused", f"{spare} holds no LUKS volume (exit status 1)."), text(b, "#luks-said")

    # formatting asks first, naming the device and its loss; Cancel sends nothing
    log_before, calls_before = len(w.log_lines()), len(w.journal("cryptsetup"))
    run_cryptsetup(b, f"luksFormat {spare}", LUKS_PASSPHRASE)
    words = text(b, "#luks-confirm")
    assert spare in words and "data is lost" in words, words
    shot(b, "tools-luks-confirm")
    b.find_element("css selector", "#luks-confirm button.cancel").click()
    assert not b.find_elements("id", "luks-confirm")
    import time
    time.sleep(2)  # a request, had one gone, would be in the log by now
    assert not [l for l in w.log_lines()[log_before:] if "cryptsetup" in l.lower()]
    assert len(w.journal("cryptsetup")) == calls_before
    assert head_sum(w, spare) == before

    # confirmed: formatted with the typed passphrase, which leaves its field
    b.find_element("id", "luks-run").click()
    b.find_element("css selector", "#luks-confirm button.yes").click()
    assert luks_outcome(b)[0] == "done", text(b, "#luks-said")
    assert b.find_element("id", "luks-key").get_attribute("value") == ""
    assert head_sum(w, spare) != before
    assert [e["argv"][1:] for e in w.journal("cryptsetup")][calls_before:] == [["luksFormat", spare]]
    run_cryptsetup(b, f"isLuks {spare}")
    assert luks_outcome(b) == ("done", f"{spare} holds a LUKS volume (exit status 0).")
    run_cryptsetup(b, f"luksDump {spare}")
    assert luks_outcome(b)[0] == "done"
    dump = wait_text(b, "#luks-output", "LUKS header information", 20)
    assert "Keyslots:" in dump, dump
    shot(b, "tools-luks-dump")
    # the passphrase opens it: the tool got it exactly as typed
    run_cryptsetup(b, f"luksOpen {spare} sdf", LUKS_PASSPHRASE)
    assert luks_outcome(b)[0] == "done", text(b, "#luks-said")
    until(lambda: w.path("/dev/mapper/sdf", follow=False).is_symlink(), 10, "the mapping sdf")
    run_cryptsetup(b, "luksClose sdf")
    assert luks_outcome(b)[0] == "done", text(b, "#luks-said")
    assert not w.path("/dev/mapper/sdf", follow=False).is_symlink()
    # a wrong one is told as the tool's failure
    run_cryptsetup(b, f"luksOpen {spare} sdf", "not the passphrase")
    kind, said = luks_outcome(b)
    assert kind == "refused" and "exit status 2" in said, said

    # the passphrase, as typed or as sent, is in no log line and no program's arguments
    import base64
    secrets = (LUKS_PASSPHRASE, base64.urlsafe_b64encode(LUKS_PASSPHRASE.encode()).decode())
    assert not [l for l in w.log_lines() if any(s in l for s in secrets)]
    assert not [e["argv"] for e in w.journal() if any(s in a for a in e["argv"] for s in secrets)]


def refusal(b, said):
    """What a refusal shows: its visible words, and the daemon's lines behind the fold."""
    return b.execute_script("""
        const s = document.querySelector(arguments[0]);
        const d = s.querySelector('details.raw');
        return {kind: s.dataset.kind, words: s.firstChild ? s.firstChild.textContent : '',
                raw: d ? d.querySelector('pre').textContent : null, open: d ? d.open : null};""", said)


def test_refusals_are_told_in_words_with_the_logged_line_one_click_away(gui_world, browser):
    w, b = gui_world, browser
    open_page(b, w.gui_url, "/users.html", "#users-body tr[data-user]")
    for attempt in range(2):
        b.find_element("id", "userName").send_keys("bob")
        for field in ("userPassword", "userPasswordConf"):
            b.find_element("id", field).send_keys("s3cret")
        b.find_element("id", "user-submit").click()
        until(lambda: b.find_element("id", "user-said").get_attribute("data-kind") in ("done", "refused"),
              30, "the add's outcome")
        if attempt == 0:
            assert b.find_element("id", "user-said").get_attribute("data-kind") == "done"
            b.execute_script("delete document.getElementById('user-said').dataset.kind")
    # the daemon's reason is a sentence already: shown as logged, nothing folded
    told = refusal(b, "#user-said")
    assert told == {"kind": "refused", "words": "User already exists", "raw": None, "open": None}, told
    assert "User already exists" in [l.split("orvand: ", 1)[-1] for l in w.log_lines()]

    # a share that still holds a file is not deleted, and the page says why in words
    start(w)
    until(lambda: var(w)["fsState"] == "Started", 120, "the array to start")
    post(w, {"shareName": "films", "cmdEditShare": "Add Share"}, path="/update.htm", timeout=60)
    until(lambda: "films" in state_sections(w, "shares.ini"), 30, "the share films")
    w.run("printf 'a film' > /mnt/user/films/film.mkv", check=True)
    open_page(b, w.gui_url, "/shares.html", '#shares-body tr[data-share="films"]')
    delete = '#shares-body tr[data-share="films"] button.danger'
    assert b.find_element("css selector", delete).accessible_name == "Delete films"
    b.find_element("css selector", delete).click()
    b.switch_to.alert.accept()
    until(lambda: b.find_element("id", "shares-said").get_attribute("data-kind") in ("done", "refused"),
          30, "the delete's outcome")
    told = refusal(b, "#shares-said")
    assert told["kind"] == "refused" and told["words"].startswith("The share still holds files"), told
    assert "Directory not empty" in told["raw"] and told["open"] is False, told
    b.find_element("css selector", "#shares-said details.raw summary").click()
    assert refusal(b, "#shares-said")["open"] is True
    shot(b, "shares-refused-in-words")
    assert w.run("cat /mnt/user/films/film.mkv", check=True).stdout == "a film"
    # emptied, it goes, and the table says there is none
    w.run("rm /mnt/user/films/film.mkv", check=True)
    b.find_element("css selector", delete).click()
    b.switch_to.alert.accept()
    wait_text(b, "#shares-body", "No user shares.", 30)
    assert "films" not in state_sections(w, "shares.ini")
    shot(b, "shares-none-left")
    stop(w)
    until(lambda: var(w)["fsState"] == "Stopped", 120, "the array to stop")



def test_a_new_configuration_forgets_the_slots_once_confirmed(gui_world, browser):
    w, b = gui_world, browser
    assert var(w)["fsState"] == "Stopped"
    open_page(b, w.gui_url, "/tools.html", "#new-config")
    # confirmed: the array's slots are forgotten
    assert "diskIdSlot.1" in w.settings("/boot/config/disk.cfg")
    until(lambda: b.find_element("id", "new-config").is_enabled(), 20, "New configuration")
    b.find_element("id", "new-config").click()
    assert "Files on the data disks are kept" in text(b, "#new-config-confirm")
    b.find_element("css selector", "#new-config-confirm button.yes").click()
    wait_text(b, "#new-config-said", "Done", 30)
    until(lambda: "diskIdSlot.1" not in w.settings("/boot/config/disk.cfg"), 20,
          "disk.cfg to forget the slots")
    assert w.settings("/boot/config/ident.cfg")["SYS_ARRAY_SLOTS"] == "0"
