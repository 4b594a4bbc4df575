"""The web GUI's live link as a client on the network sees it, without a browser: raw
requests through the world's GUI site (its nginx on the world's loopback, brought to the
host's by the forwarder). Only the NAS's own names and the site's own origin get a page, a
channel or a post; no subscriber can abort the web server's worker; whatever the web
server loses, the daemon publishes again; its heartbeat goes out every second."""

import concurrent.futures
import os
import signal
import socket
import time

import pytest

from testbed.fixtures import world_fixture
from testbed.platters import set_proc_stat
from testbed.world import DEFAULT_MACHINE, until

from helpers import STATE, state_sections, var

ERROR_LOG = "/var/log/nginx/error.log"
# the daemon's own channels: what a page needs to fill in
OWN = ["var", "disks", "devs", "users", "shares", "sec", "sec_nfs", "cpuload"]


def gui_opened(w):
    w.gui_port = w.open_gui()


w = world_fixture(DEFAULT_MACHINE, gui=True, prepare=gui_opened)


def request(w, path, host=None, method="GET", headers=(), body=b"", wait=2.0):
    """Sends one request to the GUI site; returns (status code, head and body bytes read
    within `wait` seconds or until the server closed)."""
    host = host or f"127.0.0.1:{w.gui_port}"
    lines = [f"{method} {path} HTTP/1.1", f"Host: {host}", "Connection: close", *headers]
    if body:
        lines.append(f"Content-Length: {len(body)}")
        lines.append("Content-Type: application/x-www-form-urlencoded")
    with socket.create_connection(("127.0.0.1", w.gui_port), timeout=5) as s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        got, deadline = b"", time.monotonic() + wait
        while time.monotonic() < deadline:
            s.settimeout(max(deadline - time.monotonic(), 0.01))
            try:
                data = s.recv(65536)
            except socket.timeout:
                break
            if not data:
                break
            got += data
    status = got.split(b" ", 2)[1].decode() if got.startswith(b"HTTP/") else "closed"
    return status, got


def subscribe(w, channels, wait=2.0, **kw):
    return request(w, f"/sub/{channels}", headers=["Accept: text/event-stream",
                                                   *kw.pop("headers", ())], wait=wait, **kw)


def workers(w):
    """The host pids of nginx's workers (the processes whose parent is the master)."""
    pids = w.pids("nginx")

    def parent(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            return None  # ended meanwhile (an old worker after a reload)

    return [p for p in pids if parent(p) in pids]


def worker(w):
    """The host pid of nginx's one worker."""
    found = workers(w)
    assert len(found) == 1, found
    return found[0]


def reload_nginx(w):
    """rc.nginx reload, and its wait until nginx's new worker serves alone."""
    old = set(workers(w))
    w.nginx("reload")
    until(lambda: len(workers(w)) == 1 and not set(workers(w)) & old, 10,
          "nginx's new worker to serve alone")


def error_log(w):
    try:
        return w.path(ERROR_LOG).read_text(errors="replace")
    except FileNotFoundError:
        return ""


def token(w):
    return var(w)["csrf_token"]


def test_only_the_nas_own_names_and_origin_get_pages_channels_and_posts(w):
    own = f"127.0.0.1:{w.gui_port}"
    evil = ["Origin: http://evil.example"]
    cases = [
        # (what, path, host, headers, expected status)
        ("the site by its address", "/", own, [], "200"),
        ("the site as localhost", "/users.html", "localhost", [], "200"),
        ("the site by the server's name", "/", w.hostname, [], "200"),
        ("the site by its .local name", "/", f"{w.hostname.upper()}.local:8080", [], "200"),
        ("a rebinding name", "/", "attacker.example", [], "421"),
        ("a rebinding name, the token's channel", "/sub/var", "rebind.test:8080",
         ["Accept: text/event-stream"], "421"),
        ("the server's name under another's domain", "/", f"{w.hostname}.evil.example", [],
         "421"),
        ("another site's page, the token's channel", "/sub/var", own,
         ["Accept: text/event-stream", *evil], "403"),
        ("another site's page, the log", "/log/syslog", own, evil, "403"),
        ("another port of the same host", "/sub/var", own,
         ["Accept: text/event-stream", "Origin: http://127.0.0.1:1"], "403"),
        ("a sandboxed page", "/sub/var", own, ["Accept: text/event-stream", "Origin: null"],
         "403"),
        ("a made-up channel", "/sub/nosuch", own, ["Accept: text/event-stream"], "404"),
        ("a made-up channel among real ones", "/sub/var,nosuch", own,
         ["Accept: text/event-stream"], "404"),
    ]
    for what, path, host, headers, expected in cases:
        status, got = request(w, path, host, headers=headers, wait=0.5)
        assert status == expected, f"{what}: {got[:300]!r}"
        if expected != "200":
            assert token(w).encode() not in got, what

    # A form post with the right token from another site's page, or under a rebinding
    # name, never reaches the daemon: no user is made.
    fields = (f"userName=mallory&userPassword=eA%3D%3D&userPasswordConf=eA%3D%3D"
              f"&cmdUserEdit=Add&csrf_token={token(w)}").encode()
    start = len(w.log_lines())
    for host, headers, expected in ((own, evil, "403"), ("attacker.example", [], "421"),
                                    (own, ["Origin: null"], "403")):
        status, _ = request(w, "/update", host, "POST", headers, fields)
        assert status == expected, (host, headers)
    assert "mallory" not in state_sections(w, "users.ini")
    assert w.run("id mallory").returncode != 0
    assert [line for line in w.log_lines()[start:] if "orvand" in line] == []


def test_the_name_under_the_owners_local_domain_is_the_nas_own_too(w):
    ident = w.path("/boot/config/ident.cfg")
    kept = ident.read_bytes()
    try:
        for tld, name, expected in (("lan", f"{w.hostname}.lan", "200"),
                                    # a stored value that would write nginx's configuration
                                    ("x; default 1", "attacker.example", "421")):
            ident.write_bytes(kept + f'LOCAL_TLD="{tld}"\r\n'.encode())
            reload_nginx(w)
            until(lambda: request(w, "/", name, wait=0.5)[0] == expected, 5,
                  f"{name} to get {expected} with LOCAL_TLD {tld!r}")
            assert request(w, "/", f"{w.hostname}.evil", wait=0.5)[0] == "421"
    finally:
        ident.write_bytes(kept)
        reload_nginx(w)


def test_no_subscriber_aborts_the_worker_and_the_site_still_reads_the_token(w):
    before, log_before = worker(w), len(error_log(w))
    # Pairs of subscribers at once to a channel nothing was published to yet (alone and
    # among channels with messages), to a made-up name, and the same channel twice.
    attempts = ["alerts", "alerts,var", "var,alerts,alerts", "nosuch", "var,nosuch"]
    for channels in attempts:
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            list(pool.map(lambda _: subscribe(w, channels, wait=1.0), range(2)))
    assert worker(w) == before
    assert "exited on signal" not in error_log(w)[log_before:]
    status, got = subscribe(w, "var", wait=1.0)
    assert status == "200" and f'csrf_token="{token(w)}"'.encode() in got


def channels_filled(w, wait):
    """Whether one subscription to every channel of the daemon delivers each of them within
    `wait` seconds, as a page opened now would fill in (a message's id marks its channel's
    place in the list with brackets)."""
    with socket.create_connection(("127.0.0.1", w.gui_port), timeout=5) as s:
        s.sendall((f"GET /sub/{','.join(OWN)} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Accept: text/event-stream\r\n\r\n").encode())
        got, seen, deadline = b"", set(), time.monotonic() + wait
        while len(seen) < len(OWN) and time.monotonic() < deadline:
            s.settimeout(max(deadline - time.monotonic(), 0.01))
            try:
                data = s.recv(65536)
            except socket.timeout:
                break
            if not data:
                break
            got += data
            for line in got.split(b"\n"):
                if line.startswith(b"id: "):
                    tags = line.split(b":")[-1].split(b",")
                    seen |= {i for i, t in enumerate(tags) if t.startswith(b"[")}
    return len(seen) == len(OWN)


@pytest.mark.parametrize("loss", ["worker killed", "nginx restarted", "nginx reloaded"])
def test_what_the_web_server_lost_is_published_again_within_two_seconds(w, loss):
    assert channels_filled(w, 2.0)
    if loss == "worker killed":
        os.kill(worker(w), signal.SIGKILL)
    elif loss == "nginx restarted":
        w.nginx("restart")
    else:
        w.nginx("reload")
    # the old worker gone (a reload lets it finish for up to two seconds, and its channels
    # go with it): a page opened now fills in within two seconds
    until(lambda: w.nginx_running() and len(workers(w)) == 1 and
          request(w, "/", wait=0.3)[0] == "200", 10, "the site to answer again")
    opened = time.monotonic()
    assert channels_filled(w, 2.0), loss
    print(f"{loss}: a fresh page had every channel after {time.monotonic() - opened:.2f} s")
    until(lambda: all((w.channel_info(c) or {}).get("messages") == 1 for c in OWN), 2,
          "every channel of the daemon to hold its file")


def test_the_heartbeat_goes_out_every_second_while_nothing_changes(w):
    # counters that stand still: the figures last shown stay, cpuload.ini is not rewritten
    set_proc_stat(w, "cpu  10 0 10 1000 0 0 0 0 0 0\ncpu0 10 0 10 1000 0 0 0 0 0 0\n")
    ini = w.path(f"{STATE}/cpuload.ini")
    with w.subscriber("cpuload") as sub:
        # A beat posted after the subscription may have read the counters before they were
        # set (a loaded host can hold it back for seconds); the beat after it cannot.
        sub.wait(lambda message: True, 10)
        sub.wait(lambda message: True, 10, since=1)
        written = ini.stat().st_mtime_ns
        seen = len(sub.messages)
        time.sleep(3.5)
        beats = sub.messages[seen:]
    assert ini.stat().st_mtime_ns == written
    assert len(beats) >= 3, beats
    assert set(beats) == {ini.read_text()}


def test_a_dead_daemon_is_a_sentence_not_the_web_servers_page(w):
    for pid in w.daemon_pids():
        os.kill(pid, signal.SIGKILL)
    until(lambda: not w.daemon_pids(), 10, "the killed daemon to go")
    try:
        status, got = request(w, "/update", method="POST", body=b"cmdStart=Start")
        assert status == "502"
        page = got.split(b"\r\n\r\n", 1)[1]
        assert b"The NAS is not answering" in page and b"nginx" not in page
    finally:
        w.start_daemon(timeout=60)
