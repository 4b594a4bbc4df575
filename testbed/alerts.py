"""orvan-notify in a world, and what receives its alerts there.

    install_notify(w)           the built orvan-notify and the real event hook in the world
                                (its machine names no orvan_event stand-in: NOTIFY_STAND_INS)
    start_notify(w)             runs the service; returns once it listens
    stop_notify(w)              ends it (TERM, as systemd would), by the pid of its program
    SmtpSink(w, port, user, password), HookSink(w, port)
                                an SMTP server and a webhook receiver on the world's loopback,
                                started (start()) and stopped (stop()) by the test; .received()
                                is what arrived, oldest first
    set_notify(w, **settings)   writes /boot/config/notify.cfg as orvan-notify --set does

The receivers are testbed/tools/alert_sinks, run inside the world by the host's python3.
"""

from __future__ import annotations

import json
import pathlib
import subprocess
import time

from testbed.common import TOOLS, WORLD_ENV, WorldError
from testbed.waiting import until

NOTIFY = "/usr/local/sbin/orvan-notify"
HOOK = "/usr/local/sbin/orvan_event"
SINKS = "/usr/local/lib/testbed/alert_sinks"
SOCKET = "/var/run/orvan-notify.socket"
ALERTS_INI = "/var/local/orvan/alerts.ini"
# The real hook replaces the stand-in a machine would otherwise install.
NOTIFY_STAND_INS = {"orvan_event": None}
REPO = pathlib.Path(__file__).resolve().parent.parent


def notify_binary(orvand: pathlib.Path) -> pathlib.Path:
    """orvan-notify as built beside the daemon."""
    path = pathlib.Path(orvand).parent / "notify" / "orvan-notify"
    if not path.is_file():
        raise WorldError(f"orvan-notify is missing: there is no {path}")
    return path


def install_notify(w, sinks_only: bool = False) -> None:
    """The built service and hook, and the receivers; with sinks_only the receivers alone
    (a world that runs the installed packages)."""
    files = [(TOOLS / "alert_sinks", SINKS)]
    if not sinks_only:
        files += [(notify_binary(w.orvand), NOTIFY), (REPO / "notify" / "orvan_event", HOOK)]
    for src, dst in files:
        target = w.path(dst)
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(src.read_bytes())
        target.chmod(0o755)


def _spawn(w, argv, log_name: str) -> subprocess.Popen:
    with open(w.dir / log_name, "ab") as out:
        p = subprocess.Popen(w._enter_argv(argv), stdin=subprocess.DEVNULL, stdout=out,
                             stderr=subprocess.STDOUT, env=WORLD_ENV, start_new_session=True)
    w._launchers.append(p)
    return p


def start_notify(w, timeout: float = 10, binary: str = NOTIFY) -> subprocess.Popen:
    """Runs orvan-notify (the built one, or binary) in the world (in the foreground of a
    process of ours, as systemd would) and waits until it listens."""
    w.path(SOCKET).unlink(missing_ok=True)
    p = _spawn(w, [binary], "notify.out")
    until(lambda: w.path(SOCKET).exists() or p.poll() is not None, timeout,
          "orvan-notify listening")
    if p.poll() is not None:
        raise WorldError(f"orvan-notify ended at start: status {p.returncode}")
    return p


def stop_notify(w, binary: str = NOTIFY) -> None:
    """Ends the running orvan-notify of the world: the one process (a world's /proc lists
    threads too, hence the Tgid) whose program is binary."""
    # builtins only: a world's /proc lists every thread, and a tool per entry is slow
    find = ('for p in /proc/[0-9]*; do [[ $p/exe -ef $1 ]] || continue; '
            'while read -r k v; do [[ $k == Tgid: ]] || continue; '
            '[[ $v == "${p#/proc/}" ]] && echo "$v"; break; done < "$p/status"; done; true')
    pids = w.run(["bash", "-c", find, "-", binary], check=True).stdout.split()
    if len(pids) != 1:
        raise WorldError(f"expected one running {binary}, found {pids}")
    w.run(["kill", pids[0]], check=True)
    until(lambda: w.run(["kill", "-0", pids[0]]).returncode != 0, 10, "orvan-notify to end")


def set_notify(w, binary: str = NOTIFY, **settings) -> None:
    """Changes settings through orvan-notify --set, as the Settings page's script does."""
    if settings:
        w.run([binary, "--set", *(f"{k}={v}" for k, v in settings.items())], check=True)


class _Sink:
    kind = ""

    def __init__(self, w, port: int, extra=()):
        self.w, self.port, self.extra = w, port, list(extra)
        self.dir = f"/run/testbed/{self.kind}-{port}"
        self.p: subprocess.Popen | None = None

    def start(self) -> "_Sink":
        self.p = _spawn(self.w, ["/usr/bin/python3", SINKS, self.kind, str(self.port), self.dir,
                                 *self.extra], f"{self.kind}-{self.port}.out")
        probe = f"exec 3<>/dev/tcp/127.0.0.1/{self.port}"
        until(lambda: self.p.poll() is not None or
              self.w.run(["bash", "-c", probe]).returncode == 0, 15, f"the {self.kind} sink")
        if self.p.poll() is not None:
            raise WorldError(f"the {self.kind} sink ended: status {self.p.returncode}")
        return self

    def stop(self) -> None:
        if self.p is not None and self.p.poll() is None:
            # the process seen from the host is nsenter; the sink is its child in the world
            pid = self.w.path(self.dir + ".pid").read_text().strip()
            self.w.run(["kill", "-9", pid], check=True)
            self.p.wait(10)
        self.p = None

    def received(self) -> list[dict]:
        d = self.w.path(self.dir)
        if not d.is_dir():
            return []
        return [json.loads(f.read_text()) for f in sorted(d.glob("[0-9]*.json"))]


class SmtpSink(_Sink):
    """With a user: AUTH required. With tls: STARTTLS required, its certificate (for
    127.0.0.1, made here) added to the world's trusted certificates, as an owner's relay
    has one that the system trusts."""
    kind = "smtp"

    def __init__(self, w, port: int = 2525, user: str | None = None,
                 password: str | None = None, tls: bool = False):
        extra = ()
        if user:
            pw_file = f"/run/testbed/smtp-{port}.password"
            w.path(pw_file).parent.mkdir(parents=True, exist_ok=True)
            w.path(pw_file).write_text(password + "\n")
            extra = (user, pw_file)
            if tls:
                cert, key = f"/run/testbed/smtp-{port}.crt", f"/run/testbed/smtp-{port}.key"
                subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                "-days", "2", "-subj", "/CN=127.0.0.1",
                                "-addext", "subjectAltName=IP:127.0.0.1",
                                "-keyout", w.path(key), "-out", w.path(cert)],
                               check=True, capture_output=True)
                trusted = w.path("/etc/ssl/certs/ca-certificates.crt")
                trusted.write_text(trusted.read_text() + w.path(cert).read_text())
                extra += (cert, key)
        super().__init__(w, port, extra)


class HookSink(_Sink):
    kind = "http"


def wait_for(sink: _Sink, count: int, timeout: float, what: str) -> list[dict]:
    """Waits until at least count messages arrived; returns them all."""
    until(lambda: len(sink.received()) >= count, timeout, what)
    return sink.received()


def settle(seconds: float) -> None:
    """Lets time pass for what must NOT arrive (the absence of a second alert)."""
    time.sleep(seconds)
