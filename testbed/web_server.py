"""The world's web server: real nginx with the nchan pub/sub module, run by the world's own
rc.nginx; publishing, channel state, nginx's log of publications, and subscribers."""

from __future__ import annotations

import json
import socket
import subprocess
import threading
import time
from typing import Callable, NamedTuple

from testbed.common import NGINX_PIDFILE, NGINX_SOCKET, PUBLICATIONS_LOG, WorldError
from testbed.daemon_http import parse_response


class WebServer:
    """The World's nginx: its script, requests to it, its channels."""

    def nginx(self, action: str, check: bool = True,
              timeout: float = 30) -> subprocess.CompletedProcess:
        """Runs the world's /etc/rc.d/rc.nginx with action (start, stop, restart, reload,
        status), as the machine's own scripts would; the call is journaled."""
        return self.run(["/etc/rc.d/rc.nginx", action], check=check, timeout=timeout)

    def nginx_running(self) -> bool:
        """Whether the nginx master that /var/run/nginx.pid names runs in the world."""
        try:
            pid = int(self.path(NGINX_PIDFILE).read_text())
        except (OSError, ValueError):
            return False
        for host_pid in self.pids("nginx"):
            try:
                if self.world_pid(host_pid) == pid:
                    return True
            except WorldError:
                continue
        return False

    @property
    def nginx_socket_path(self) -> str:
        """The host path of the web server's socket /var/run/nginx.socket."""
        return str(self.path(NGINX_SOCKET))

    def _nginx_connect(self, timeout: float) -> socket.socket:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        try:
            s.connect(self.nginx_socket_path)
        except (FileNotFoundError, ConnectionRefusedError) as e:
            s.close()
            raise WorldError(f"nginx does not serve {NGINX_SOCKET} in {self!r} ({e}); "
                             "is it started (rc.nginx start)?") from None
        return s

    def nginx_request(self, raw: bytes,
                      timeout: float = 10) -> tuple[str, list[tuple[str, str]], bytes]:
        """Sends raw bytes to the web server's socket; returns (status line,
        [(name, value)], body) of what it answered until it closed (ask it to close)."""
        with self._nginx_connect(timeout) as s:
            s.sendall(raw)
            got = []
            while data := s.recv(65536):
                got.append(data)
        return parse_response(b"".join(got))

    def publish(self, channel: str, body: str | bytes, buffer_length: int = 1) -> str:
        """Posts body to the channel with orvand's own request, byte for byte; returns
        nginx's status line (201 Created with subscribers, 202 Accepted without)."""
        data = body.encode() if isinstance(body, str) else body
        head = (f"POST /pub/{channel}?buffer_length={buffer_length} HTTP/1.1\r\n"
                "Host: localhost\r\nAccept: */*\r\n"
                f"Content-Length: {len(data)}\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\n"
                "Connection: close\r\n\r\n")
        return self.nginx_request(head.encode() + data)[0]

    def channel_info(self, channel: str) -> dict | None:
        """nchan's account of a channel, {"messages": queued, "requested": seconds since a
        subscriber last asked, "subscribers": open now, "last_message_id": "time:tag"},
        or None when the channel has never had a message."""
        status, _, body = self.nginx_request(
            f"GET /pub/{channel} HTTP/1.1\r\nHost: localhost\r\nAccept: text/json\r\n"
            "Connection: close\r\n\r\n".encode())
        if status.split()[1] == "404":
            return None
        if status.split()[1] != "200":
            raise WorldError(f"nginx answered {status!r} for channel {channel}: {body!r}")
        return json.loads(body)

    def publications(self, channel: str | None = None) -> list["Publication"]:
        """Every publication nginx has received so far, in order (with channel, those to
        it): from the web server's log, so nothing is missed or counted twice, whoever
        subscribes. A publication is logged before nginx closes the publisher's
        connection, and orvand publishes one change after the other: once a later
        publication is here, every earlier one is too."""
        try:
            text = self.path(PUBLICATIONS_LOG).read_text(errors="surrogateescape")
        except FileNotFoundError:
            return []
        found = []
        for line in text.splitlines(keepends=True):
            if not line.endswith("\n"):
                break  # being written
            name, status, length = line.split()
            if channel is None or name == channel:
                found.append(Publication(name, int(status),
                                         0 if length == "-" else int(length)))
        return found

    def subscriber(self, channel: str, current: bool = False,
                   timeout: float = 5) -> "Subscriber":
        """An open subscription that keeps every message published to the channel from
        now on, until it is closed (use it in a with statement). With current=True the
        channel's message of the moment, if any, comes first."""
        after = None
        if not current:
            info = self.channel_info(channel)
            after = info["last_message_id"] if info else None
        return Subscriber(lambda: self._nginx_connect(timeout), channel, current, after, timeout)

    def subscribe(self, channel: str, timeout: float = 5) -> str:
        """The channel's current message, as a page that subscribes now gets it; when the
        channel has none yet, the first one published within timeout."""
        with self.subscriber(channel, current=True, timeout=timeout) as sub:
            return sub.wait(lambda message: True, timeout)

    def wait_message(self, channel: str, what: str | Callable[[str], bool],
                     timeout: float = 5) -> str:
        """Waits until the channel's current message, or one published after it within
        timeout, contains what (a str) or satisfies what(message); returns it."""
        with self.subscriber(channel, current=True, timeout=timeout) as sub:
            return sub.wait(what, timeout)


class Publication(NamedTuple):
    """One publication received by a world's nginx."""
    channel: str
    status: int  # 201 Created (someone subscribed), 202 Accepted, 4xx refused
    length: int  # body bytes


class _Closed(Exception):
    """nginx closed a subscription before it was in the channel."""


class Subscriber:
    """An EventSource subscription to one channel of a world's nginx.

    A thread reads the stream and keeps each message's body, as exactly the text that
    was published, in `messages`. nchan writes a message as one "data: " line per line of
    it (split at line feeds only, so a CR stays where it was) and ends it with an empty
    line; joining the data lines with line feeds gives the body back.

    nginx may end a subscription (a reload, a worker that goes away); a page's EventSource
    then subscribes again with the id of the last message it got, and so does this one, so
    nothing published meanwhile is missed. It gives up when nginx refuses or does not answer
    for `timeout` seconds.
    """

    def __init__(self, connect: Callable[[], socket.socket], channel: str, current: bool,
                 after: str | None, timeout: float):
        self.channel = channel
        self.messages: list[str] = []
        self._connect = connect
        self._timeout = timeout
        self._cond = threading.Condition()
        self._ended = False
        self._closing = False
        self._last_id = after
        self._sock = self._subscribe()
        self._thread = threading.Thread(target=self._run, name=f"subscriber {channel}",
                                        daemon=True)
        self._thread.start()

    def _subscribe(self) -> socket.socket:
        """A subscription from the last message seen on (or the channel's current one, when
        asked for and none came yet), retried while nginx closes it at once."""
        deadline = time.monotonic() + self._timeout
        while True:
            sock = self._connect()
            self._buffer = b""
            request = [f"GET /sub/{self.channel} HTTP/1.1", "Host: localhost",
                       "Accept: text/event-stream"]
            if self._last_id is not None:
                request.append(f"Last-Event-ID: {self._last_id}")
            try:
                sock.sendall(("\r\n".join(request) + "\r\n\r\n").encode())
                self._read_head(sock, deadline)
            except _Closed as e:
                sock.close()
                if time.monotonic() >= deadline:
                    raise WorldError(str(e)) from None
                time.sleep(0.05)
                continue
            except BaseException:
                sock.close()
                raise
            sock.settimeout(None)
            return sock

    def _read_head(self, sock: socket.socket, deadline: float) -> None:
        """Reads the response header and nchan's first comment, sent once the subscriber
        is in the channel: from then on nothing published is missed."""
        while b"\r\n\r\n" not in self._buffer or b"\n\n" not in \
                self._buffer.partition(b"\r\n\r\n")[2]:
            left = deadline - time.monotonic()
            if left <= 0:
                raise WorldError(f"no subscription to {self.channel} within {self._timeout} s; "
                                 f"nginx sent {self._buffer!r}")
            sock.settimeout(left)
            try:
                data = sock.recv(65536)
            except socket.timeout:
                continue
            except OSError as e:
                raise _Closed(f"the subscription to {self.channel} failed: {e}") from None
            if not data:
                raise _Closed(f"nginx closed the subscription to {self.channel}: "
                              f"{self._buffer!r}")
            self._buffer += data
        head, _, self._buffer = self._buffer.partition(b"\r\n\r\n")
        status = head.split(b"\r\n", 1)[0].decode("latin-1")
        if status.split()[1:2] != ["200"]:
            raise WorldError(f"nginx refused the subscription to {self.channel}: {status}")
        self._parse()

    def _parse(self) -> None:
        events = self._buffer.split(b"\n\n")
        self._buffer = events.pop()
        bodies = []
        for event in events:
            lines = event.split(b"\n")
            data = [line[5:].removeprefix(b" ") for line in lines if line.startswith(b"data:")]
            ids = [line[3:].strip() for line in lines if line.startswith(b"id:")]
            if ids:
                self._last_id = ids[-1].decode("latin-1")
            if data:
                bodies.append(b"\n".join(data).decode("utf-8", "surrogateescape"))
        if bodies:
            with self._cond:
                self.messages.extend(bodies)
                self._cond.notify_all()

    def _run(self) -> None:
        while True:
            try:
                data = self._sock.recv(65536)
            except OSError:
                data = b""
            if data:
                self._buffer += data
                self._parse()
                continue
            if self._closing:
                break
            try:
                old, self._sock = self._sock, self._subscribe()
                old.close()
            except (WorldError, OSError):
                break
            if self._closing:  # closed while it subscribed again
                self._sock.close()
                break
        with self._cond:
            self._ended = True
            self._cond.notify_all()

    def wait(self, what: str | Callable[[str], bool], timeout: float = 5,
             since: int = 0) -> str:
        """Waits for a message, from index since on, that contains what (a str) or
        satisfies what(message); returns it."""
        match = (lambda m: what in m) if isinstance(what, str) else what
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for message in self.messages[since:]:
                    if match(message):
                        return message
                since = max(since, len(self.messages))
                left = deadline - time.monotonic()
                if left <= 0 or self._ended:
                    why = "the subscription ended" if self._ended else f"within {timeout} s"
                    raise AssertionError(f"no message matching {what!r} on channel "
                                         f"{self.channel} ({why}); it got {self.messages!r}")
                self._cond.wait(left)

    def close(self) -> None:
        self._closing = True
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._thread.join(5)
        self._sock.close()

    def __enter__(self) -> "Subscriber":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
