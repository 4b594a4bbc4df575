"""HTTP to the daemon over its Unix socket, and reading the settings and state files it
writes (key="value" lines)."""

from __future__ import annotations

import os
import pathlib
import socket
import time
import urllib.parse
from typing import Iterable, Mapping

from testbed.common import SOCKET


def parse_response(raw: bytes) -> tuple[str, list[tuple[str, str]], bytes]:
    """(status line, [(name, value)] in order, body) of one raw HTTP response."""
    head, sep, body = raw.partition(b"\r\n\r\n")
    if not sep:
        raise ValueError(f"no complete response header in {raw!r}")
    lines = head.decode("latin-1").split("\r\n")
    headers = []
    for line in lines[1:]:
        name, colon, value = line.partition(":")
        if not colon:
            raise ValueError(f"malformed header line {line!r} in {raw!r}")
        headers.append((name, value.strip()))
    return lines[0], headers, body


def read_settings(path: os.PathLike | str) -> dict[str, str] | None:
    """The keys of a settings or state file (key="value" lines), or None if it is missing."""
    try:
        text = pathlib.Path(path).read_text(errors="surrogateescape")
    except FileNotFoundError:
        return None
    keys = {}
    for line in text.splitlines():
        line = line.rstrip("\r")
        if not line or line[0] in "#;[":
            continue
        key, eq, value = line.partition("=")
        if not eq:
            continue
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] == '"':
            value = value[1:-1]
        keys[key.strip()] = value
    return keys


class DaemonHttp:
    """The World's requests to its daemon and reading of its files."""

    @property
    def socket_path(self) -> str:
        """The host path of the daemon's socket /var/run/orvand.socket."""
        return str(self.path(SOCKET))

    def settings(self, world_path: str) -> dict[str, str] | None:
        """The keys of a settings or state file of the world, or None if it is missing."""
        return read_settings(self.path(world_path))

    def csrf_token(self) -> str | None:
        """The daemon's CSRF token as published in /var/local/orvan/var.ini, if it is."""
        return (self.settings("/var/local/orvan/var.ini") or {}).get("csrf_token")

    # -- requests ------------------------------------------------------------------------

    def request(self, raw: bytes, timeout: float = 10) -> bytes:
        """Sends raw bytes to the daemon's socket and returns all it answers until it closes."""
        deadline = time.monotonic() + timeout
        got = []
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            while True:
                try:
                    s.connect(self.socket_path)
                    break
                except BlockingIOError:
                    # The daemon's backlog is full. A blocking connect would wait for room;
                    # one with a timeout fails at once (EAGAIN), so wait here, up to the
                    # timeout, as a client of a busy daemon does.
                    if time.monotonic() >= deadline:
                        raise TimeoutError(f"orvand's backlog stayed full for {timeout} s") \
                            from None
                    time.sleep(0.01)
            try:
                s.sendall(raw)
            except (BrokenPipeError, ConnectionResetError):
                pass  # it stopped reading, as it may on a refused request: read its answer
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"orvand did not close the connection within "
                                       f"{timeout} s; it sent {b''.join(got)!r}")
                s.settimeout(left)
                try:
                    data = s.recv(65536)
                except socket.timeout:
                    continue
                except ConnectionResetError:
                    break
                if not data:
                    break
                got.append(data)
        return b"".join(got)

    def http(self, method: str, path: str, body: str | bytes | Mapping | Iterable | None = None,
             headers: Mapping[str, str] | Iterable[tuple[str, str]] | None = None,
             timeout: float = 10) -> tuple[str, list[tuple[str, str]], bytes]:
        """A well-formed request; returns (status line, [(name, value)], body).

        body may be text, bytes, or fields (a mapping or (name, value) pairs) to encode.
        A POST gets Content-Type application/x-www-form-urlencoded and a Content-Length
        unless headers name them.
        """
        header_list = list(headers.items() if isinstance(headers, Mapping) else headers or [])
        named = {n.lower() for n, _ in header_list}
        if body is not None and not isinstance(body, (str, bytes)):
            body = urllib.parse.urlencode(list(body.items() if isinstance(body, Mapping)
                                               else body))
        data = body.encode() if isinstance(body, str) else body
        if data is None and method.upper() == "POST":
            data = b""
        lines = [f"{method} {path} HTTP/1.1", "Host: localhost"]
        if data is not None:
            if "content-type" not in named:
                lines.append("Content-Type: application/x-www-form-urlencoded")
            if "content-length" not in named:
                lines.append(f"Content-Length: {len(data)}")
        lines += [f"{n}: {v}" for n, v in header_list]
        raw = ("\r\n".join(lines) + "\r\n\r\n").encode() + (data or b"")
        return parse_response(self.request(raw, timeout))
