"""The web GUI's live link in a real browser (headless Chromium on a world's pages): only the
GUI's own pages read the channels or make the daemon act, every open page stays live within
the browser's connection budget, a page says plainly when the daemon does not answer and
recovers by itself, what the web server loses comes back, and a refusal always shows its
reason. Each page looked at is saved under build/screenshots."""

import http.server
import os
import signal
import threading
import time

import pytest

from testbed.fixtures import world_fixture
from testbed.world import DEFAULT_MACHINE, until

from browser import chromium, quit_browser, shot, text, wait_text
from helpers import post, state_sections, var

pytestmark = pytest.mark.browser

ERROR_LOG = "/var/log/nginx/error.log"
NOT_ANSWERING = "The NAS is not answering"


def gui_opened(w):
    w.gui_url = f"http://127.0.0.1:{w.open_gui()}"
    post(w, userName="alice", userDesc="", userPassword="", userPasswordConf="",
         cmdUserEdit="Add")


gui_world = world_fixture(DEFAULT_MACHINE, gui=True, prepare=gui_opened)


@pytest.fixture(scope="module")
def browser():
    driver = chromium()
    try:
        yield driver
    finally:
        quit_browser(driver)


@pytest.fixture
def session(gui_world, browser):
    w, b = gui_world, browser
    # one window, as a test finds it
    for handle in b.window_handles[1:]:
        b.switch_to.window(handle)
        b.close()
    b.switch_to.window(b.window_handles[0])
    return w, b


def open_page(driver, url):
    driver.get(url)
    until(lambda: text(driver, "#link-state") == "live", 30,
          lambda: f"{url} to be live: it shows {text(driver, '#link-state')!r}")
    until(lambda: driver.find_elements("css selector", "body[data-ready]"), 20,
          f"{url} to show the NAS's state")


def open_windows(b, urls):
    """Each url in a window of its own, all open at once; returns their handles."""
    handles = []
    for i, url in enumerate(urls):
        if i:
            b.switch_to.new_window("window")
        open_page(b, url)
        handles.append(b.current_window_handle)
    return handles


def in_each(b, handles, fn):
    results = []
    for h in handles:
        b.switch_to.window(h)
        results.append(fn())
    return results


def error_log(w):
    try:
        return w.path(ERROR_LOG).read_text(errors="replace")
    except FileNotFoundError:
        return ""


class OtherSite:
    """A page of another site on another loopback port of the same host: what a page the
    owner happens to visit could do with the GUI's address (and, at worst, its token)."""

    def __init__(self, html):
        page = html.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


ATTACK = """<!DOCTYPE html><html><body><h1>Cats</h1>
<iframe name="sink"></iframe>
<form id="f" method="post" action="{gui}/update" target="sink">
<input name="userName" value="mallory"><input name="userDesc" value="">
<input name="userPassword" value="eA=="><input name="userPasswordConf" value="eA==">
<input name="cmdUserEdit" value="Add"><input name="csrf_token" value="{token}">
</form>
<script>
window.got = {{}};
const es = new EventSource("{gui}/sub/var", {{withCredentials: true}});
es.onmessage = (e) => {{ got.eventsource = e.data; }};
es.onerror = () => {{ got.eventsourceError = true; es.close(); }};
fetch("{gui}/sub/var", {{credentials: "include"}}).then((r) => r.text())
  .then((t) => {{ got.fetch = t; }}, (e) => {{ got.fetchError = String(e); }});
document.getElementById("f").submit();
</script></body></html>"""


def test_another_sites_page_neither_reads_the_token_nor_makes_the_daemon_act(session):
    w, b = session
    token = var(w)["csrf_token"]
    site = OtherSite(ATTACK.format(gui=w.gui_url, token=token))
    start = len(w.log_lines())
    try:
        b.get(site.url)
        until(lambda: b.execute_script("return window.got && got.eventsourceError && "
                                       "got.fetchError !== undefined"), 10,
              lambda: f"the other site's reads to fail: {b.execute_script('return window.got')}")
        time.sleep(1)  # the form post's time to reach the daemon, were it let through
        got = b.execute_script("return window.got")
    finally:
        site.close()
    assert "eventsource" not in got and "fetch" not in got, got
    assert token not in str(got)
    assert "mallory" not in state_sections(w, "users.ini")
    assert w.run("id mallory").returncode != 0
    assert [line for line in w.log_lines()[start:] if "orvand" in line] == []


def test_a_page_on_a_rebinding_name_gets_nothing(gui_world):
    w = gui_world
    port = w.gui_url.rsplit(":", 1)[1]
    driver = chromium(["--host-resolver-rules=MAP rebind.test 127.0.0.1"])
    try:
        driver.get(f"http://rebind.test:{port}/")
        token = var(w)["csrf_token"]
        assert token not in driver.page_source
        assert "Zarvo" not in driver.page_source
        # the page is same-origin with what it asks for, and still gets nothing
        statuses = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            Promise.all(["/sub/var", "/log/syslog", "/index.html"].map(
                (p) => fetch(p).then((r) => r.status, () => "failed"))).then(done);""")
        assert statuses == [421, 421, 421], statuses
    finally:
        quit_browser(driver)


def test_three_windows_side_by_side_all_show_the_next_change(session):
    w, b = session
    handles = open_windows(b, [w.gui_url + "/", w.gui_url + "/shares.html",
                               w.gui_url + "/users.html"])
    # each page holds one subscription for all its channels
    assert w.channel_info("var")["subscribers"] == 3
    post(w, NAME="side-by-side", debug="")
    post(w, userName="bob", userDesc="Bob", userPassword="", userPasswordConf="",
         cmdUserEdit="Add")
    for h in handles:
        b.switch_to.window(h)
        wait_text(b, "#server-name", lambda t: t == "side-by-side", 5)
        wait_text(b, "#link-state", lambda t: t == "live", 5)
    wait_text(b, '#users-body tr[data-user="bob"]', "Bob", 5)
    shot(b, "link-three-windows")


def test_a_killed_daemon_is_said_on_every_page_and_its_return_too(session):
    w, b = session
    handles = open_windows(b, [w.gui_url + "/", w.gui_url + "/shares.html",
                               w.gui_url + "/users.html"])
    # each page notes when its sentence shows and when it goes (the host's clock, as ours)
    in_each(b, handles, lambda: b.execute_script("""
        const down = document.getElementById('nas-down');
        window.seen = {};
        new MutationObserver(() => { window.seen[down.hidden ? 'back' : 'down'] = Date.now(); })
          .observe(down, {attributes: true, attributeFilter: ['hidden']});"""))
    for pid in w.daemon_pids():
        os.kill(pid, signal.SIGKILL)
    killed = time.time()
    until(lambda: not w.daemon_pids(), 10, "the killed daemon to go")

    def all_say(down):
        return all(in_each(b, handles, lambda: (
            b.find_element("id", "nas-down").is_displayed() == down
            and (text(b, "#link-state") == ("not answering" if down else "live")))))

    until(lambda: all_say(True), 6, "every page to say the NAS is not answering")
    said = [s["down"] / 1000 - killed for s in in_each(b, handles, lambda: b.execute_script(
        "return window.seen"))]
    b.switch_to.window(handles[0])
    assert NOT_ANSWERING in text(b, "#nas-down")
    assert b.find_element("id", "start").get_attribute("aria-disabled") == "true"
    shot(b, "link-not-answering")
    # a click meanwhile shows the sentence, never the web server's page
    b.switch_to.window(handles[2])
    b.execute_script("document.body.dataset.nas = 'answering'")  # past the page's own guard
    b.find_element("id", "userName").send_keys("carol")
    b.find_element("id", "user-submit").click()
    wait_text(b, "#user-said", NOT_ANSWERING, 10)

    started = time.time()
    w.start_daemon(timeout=60)
    print(f"the daemon's start-up took {time.time() - started:.2f} s")
    until(lambda: all_say(False), 6, "every page to be live again")
    back = [s["back"] / 1000 - started for s in in_each(b, handles, lambda: b.execute_script(
        "return window.seen"))]
    print(f"not answering said {', '.join(f'{t:.2f}' for t in said)} s after the kill; "
          f"live again {', '.join(f'{t:.2f}' for t in back)} s after the restart")
    assert max(said) <= 3 and max(back) <= 3, (said, back)


def test_a_rename_from_settings_then_two_fresh_pages_fill_in_and_no_worker_dies(session):
    w, b = session
    log_before = len(error_log(w))
    open_page(b, w.gui_url + "/settings.html")
    field = b.find_element("id", "NAME")
    until(lambda: field.get_attribute("value") == var(w)["NAME"], 10, "the name in its field")
    field.clear()
    field.send_keys("renamed")
    b.find_element("css selector", "#ident-form button[type=submit]").click()
    wait_text(b, "#ident-form .said", "done", 60)
    assert w.run("hostname").stdout.strip() == "renamed"
    handles = open_windows(b, [w.gui_url + "/", w.gui_url + "/users.html"])
    in_each(b, handles, lambda: wait_text(b, "#server-name", "renamed", 5))
    b.switch_to.window(handles[1])
    wait_text(b, '#users-body tr[data-user="alice"]', "alice", 5)
    assert "exited on signal" not in error_log(w)[log_before:]


def test_nginx_killed_and_started_again_a_fresh_page_fills_in_within_two_seconds(session):
    w, b = session
    for pid in w.pids("nginx"):
        os.kill(pid, signal.SIGKILL)
    until(lambda: not w.pids("nginx"), 10, "nginx to be gone")
    w.nginx("start")
    b.get(w.gui_url + "/users.html")
    opened = time.monotonic()
    until(lambda: b.find_elements("css selector", '#users-body tr[data-user="alice"]'), 2,
          "the users of a fresh page")
    until(lambda: b.find_elements("css selector", "body[data-ready]"), 2 - (time.monotonic() - opened),
          "the page's header")
    print(f"a fresh page filled in after {time.monotonic() - opened:.2f} s")


def test_adding_an_existing_user_shows_the_daemons_reason_every_time(session):
    w, b = session
    open_page(b, w.gui_url + "/users.html")
    outcomes = []
    for _ in range(10):
        # the last run's answer wiped, so only this click's can show
        b.execute_script("const s = document.getElementById('user-said');"
                         "s.textContent = ''; delete s.dataset.kind;")
        b.find_element("id", "userName").send_keys("alice")
        b.find_element("id", "user-submit").click()
        until(lambda: b.find_element("id", "user-said").get_attribute("data-kind")
              in ("refused", "done"), 15, "the click's outcome")
        outcomes.append((b.find_element("id", "user-said").get_attribute("data-kind"),
                         text(b, "#user-said")))
        b.find_element("id", "userName").clear()
    assert outcomes == [("refused", "User already exists")] * 10, outcomes
    shot(b, "link-user-refused")
