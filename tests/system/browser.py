"""A real browser for the web GUI's tests: headless Chromium driven by Selenium
(Debian's chromium, chromium-driver and python3-selenium), pointed at a world's GUI through
the forwarder on the host's loopback. Every page a test looks at can be saved as a PNG under
build/screenshots, so each run leaves pictures to open and look at."""

import pathlib
import shutil
import tempfile

import pytest

from testbed.world import REPO, until

SCREENSHOTS = REPO / "build" / "screenshots"
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def chromium(extra_args=()):
    """A headless Chromium (with more command-line arguments, if given), or a skip saying
    what is missing."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.options import Options
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        pytest.skip("python3-selenium is missing (scripts/setup installs it)")
    for path in (CHROMIUM, CHROMEDRIVER):
        if not pathlib.Path(path).is_file():
            pytest.skip(f"{path} is missing (Debian chromium and chromium-driver; scripts/setup "
                        "installs them)")
    profile = tempfile.mkdtemp(prefix="orvan-chromium-")
    options = Options()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,1000", "--no-first-run", "--disable-extensions",
                "--disable-background-networking", f"--user-data-dir={profile}", *extra_args):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.orvan_profile = profile
    return driver


def quit_browser(driver):
    try:
        driver.quit()
    finally:
        shutil.rmtree(driver.orvan_profile, ignore_errors=True)


def shot(driver, name, full=True):
    """Saves what the browser shows as build/screenshots/<name>.png (the whole page's
    height with full=True); returns the path."""
    SCREENSHOTS.mkdir(parents=True, exist_ok=True)
    path = SCREENSHOTS / f"{name}.png"
    size = driver.get_window_size()
    if full:
        height = driver.execute_script("return document.documentElement.scrollHeight")
        driver.set_window_size(size["width"], max(size["height"], min(height + 40, 6000)))
    try:
        driver.save_screenshot(str(path))
    finally:
        if full:
            driver.set_window_size(size["width"], size["height"])
    return path


def text(driver, css):
    """The text of the first element matching css, or None."""
    found = driver.find_elements("css selector", css)
    return found[0].text if found else None


def wait_text(driver, css, what, timeout=30):
    """Waits until the element's text contains what (a str) or satisfies what(text)."""
    match = (lambda t: t is not None and what in t) if isinstance(what, str) else \
        (lambda t: t is not None and what(t))
    until(lambda: match(text(driver, css)), timeout,
          lambda: f"{css} to show {what!r}; it shows {text(driver, css)!r}")
    return text(driver, css)


def csp_violations(driver):
    """Console lines of the page that report a blocked script or style."""
    return [e["message"] for e in driver.get_log("browser")
            if "Content Security Policy" in e["message"] or "Refused to" in e["message"]]


# axe-core, the accessibility checker, as scripts/setup installs it (outside the repository).
AXE = pathlib.Path("/usr/local/share/orvan-tests/node_modules/axe-core/axe.min.js")


def axe_violations(driver):
    """axe-core's violations on the page the browser shows, as ["rule: target, ..."]; a skip
    when axe-core is not installed. The checker is injected through the driver, which the
    page's Content-Security-Policy does not govern, so the page itself stays as it ships."""
    if not AXE.is_file():
        pytest.skip(f"{AXE} is missing (axe-core from the npm registry; scripts/setup "
                    "installs it)")
    driver.execute_script(AXE.read_text())
    found = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "axe.run(document).then((r) => done(r.violations.map((v) => v.id + ' (' + v.impact + '): ' +"
        " v.nodes.map((n) => n.target.join(' ')).join(', '))), (e) => done(['axe failed: ' + e]));")
    return found


def prefer_colours(driver, scheme):
    """Makes the page see the system's preference "light" or "dark"."""
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
        "features": [{"name": "prefers-color-scheme", "value": scheme}]})


def sideways(driver):
    """How far the page is wider than the window (0: no sideways scroll)."""
    return driver.execute_script(
        "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
