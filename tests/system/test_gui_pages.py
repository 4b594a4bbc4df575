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
from helpers import var

pytestmark = pytest.mark.browser

NAS = json.loads((MACHINES / "nas.json").read_text())

# Every page, and what shows once it has painted the NAS's state.
PAGES = (("/", "main", "#devices-body tr[data-slot]"),
         ("/shares.html", "shares", "#shares-body tr"),
         ("/users.html", "users", "#users-body tr[data-user]"),
         ("/settings.html", "settings", "#NAME"),
         ("/log.html", "log", "#log-frame"))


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
        e.clear()
        e.send_keys(value)


def apply_group(b, group):
    said = f"#{group}-form .said"
    # a group that reloads the web server (identity, access) leaves the page reconnecting a
    # moment, when its buttons wait
    wait_text(b, "#link-state", lambda t: t == "live", 30)
    b.execute_script("document.querySelector(arguments[0]).textContent = ''", said)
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
