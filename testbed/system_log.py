"""The world's system log: /dev/log is a datagram socket of the test bed whose messages
are kept, with their priority, for tests to read and wait for."""

from __future__ import annotations

import os
import pathlib
import re
import select
import socket
import threading
import time
from typing import Callable

PRIORITY_NAMES = ("emerg", "alert", "crit", "err", "warning", "notice", "info", "debug")


class SyslogReceiver:
    """The world's /dev/log: a datagram socket whose messages are kept in arrival order.

    A thread drains the socket so a sender never blocks on a full queue; readers drain it
    too, under the same lock, so a message sent before a read is always part of it.
    """

    # glibc: "<PRI>Mmm dd hh:mm:ss ident[pid]: message"; util-linux logger sends the same.
    HEADER = re.compile(rb"<(\d{1,3})>(?:[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d )?")
    IDENT = re.compile(rb"([^\s\[\]:]*)(?:\[(\d+)\])?: ")

    def __init__(self, path: pathlib.Path, log_file: pathlib.Path | None = None,
                 hostname: str = ""):
        # log_file: where the world's syslog daemon would write each message as a line
        # (/var/log/syslog on the NAS), for programs inside the world that read it.
        self._file = open(log_file, "a", encoding="utf-8", errors="surrogateescape") \
            if log_file is not None else None
        self._hostname = hostname
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._sock.bind(str(path))
        os.chmod(path, 0o666)
        self._sock.setblocking(False)
        self._cond = threading.Condition()
        self.entries: list[tuple[int, str, str, int | None]] = []
        self._closed = False
        self._wake_r, self._wake_w = os.pipe()
        self._thread = threading.Thread(target=self._run, name=f"syslog {path}", daemon=True)
        self._thread.start()

    @classmethod
    def parse(cls, data: bytes) -> tuple[int, str, str, int | None]:
        """(priority, text, ident, pid) of one datagram; text is kept byte for byte."""
        m = cls.HEADER.match(data)
        if not m:
            return 6, data.decode("utf-8", "surrogateescape"), "", None
        priority = int(m.group(1)) & 7
        rest = data[m.end():]
        ident, pid = "", None
        im = cls.IDENT.match(rest)
        if im:
            ident = im.group(1).decode("utf-8", "surrogateescape")
            pid = int(im.group(2)) if im.group(2) else None
            rest = rest[im.end():]
        return priority, rest.decode("utf-8", "surrogateescape"), ident, pid

    def _drain(self) -> None:
        with self._cond:
            got = False
            while not self._closed:
                try:
                    data = self._sock.recv(1 << 18)
                except (BlockingIOError, InterruptedError):
                    break
                except OSError:
                    break
                entry = self.parse(data)
                self.entries.append(entry)
                self._write_line(entry)
                got = True
            if got:
                self._cond.notify_all()

    def _write_line(self, entry: tuple[int, str, str, int | None]) -> None:
        """The line rsyslog's traditional format writes: "Dec 13 14:44:39 host tag[pid]:
        text", a line break inside the text written as #012."""
        if self._file is None:
            return
        _, text, ident, pid = entry
        tag = f"{ident}[{pid}]" if pid is not None else ident
        text = text.rstrip("\n").replace("\n", "#012")
        stamp = time.strftime("%b %e %H:%M:%S")
        self._file.write(f"{stamp} {self._hostname} {tag}: {text}\n")
        self._file.flush()

    def _run(self) -> None:
        while not self._closed:
            try:
                ready, _, _ = select.select([self._sock, self._wake_r], [], [])
            except (OSError, ValueError):
                return
            if self._sock in ready:
                self._drain()

    def snapshot(self) -> list[tuple[int, str, str, int | None]]:
        self._drain()
        with self._cond:
            return list(self.entries)

    def wait(self, timeout: float) -> None:
        """Waits until more messages may have arrived or the timeout passes."""
        with self._cond:
            self._cond.wait(timeout)

    def close(self) -> None:
        """Stops receiving; the messages received so far stay readable."""
        if self._closed:
            return
        self._drain()
        with self._cond:
            self._closed = True
            self._cond.notify_all()
        os.write(self._wake_w, b"x")
        self._thread.join(2)
        self._sock.close()
        if self._file is not None:
            self._file.close()
        os.close(self._wake_r)
        os.close(self._wake_w)


def format_entry(priority: int, text: str, ident: str = "") -> str:
    """One log entry as a line for people: "err     orvand: text"."""
    name = PRIORITY_NAMES[priority] if 0 <= priority < 8 else str(priority)
    who = f"{ident}: " if ident else ""
    return f"{name:<7} {who}{text.rstrip(chr(13) + chr(10))}"


class SystemLog:
    """The World's reading of its system log (self._syslog: the SyslogReceiver)."""

    def log_entries(self, ident: str | None = None) -> list[tuple[int, str, str, int | None]]:
        """Every syslog message so far as (priority, text, ident, pid); ident keeps one
        program's."""
        if self._syslog is None:
            return []
        return [e for e in self._syslog.snapshot() if ident is None or e[2] == ident]

    def log(self, ident: str | None = None) -> list[tuple[int, str]]:
        """Every syslog message so far as (priority, text); ident keeps one program's."""
        return [(p, t) for p, t, _, _ in self.log_entries(ident)]

    def log_texts(self, priority: int | None = None, ident: str | None = None) -> list[str]:
        """The texts of the messages so far, those of one priority if given."""
        return [t for p, t, _, _ in self.log_entries(ident) if priority is None or p == priority]

    def log_lines(self) -> list[str]:
        """The log as lines for people, to put in an assertion's message."""
        return [format_entry(p, t, i) for p, t, i, _ in self.log_entries(None)]

    def wait_log(self, what: str | Callable[[int, str], bool], timeout: float = 5,
                 since: int = 0) -> tuple[int, str]:
        """Waits for a message whose text contains what (a str) or for which
        what(priority, text) is true, among the messages from index since on; returns it."""
        match = (lambda p, t: what in t) if isinstance(what, str) else what
        deadline = time.monotonic() + timeout
        while True:
            for p, t in self.log()[since:]:
                if match(p, t):
                    return p, t
            left = deadline - time.monotonic()
            if left <= 0:
                log = "\n".join(self.log_lines()) or "(empty)"
                raise AssertionError(f"no log message matching {what!r} within {timeout} s;"
                                     f" the log:\n{log}")
            self._syslog.wait(min(left, 0.1))
