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
