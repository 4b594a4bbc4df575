"""The web GUI of a world: its nginx site on the world's loopback (installed when the world
is made with gui=True) and a forwarder that brings it to the host's loopback, where a
browser reaches it.

The world has a network of its own, so nothing on the host can connect to its loopback.
The forwarder's listening socket is made here, on the host's 127.0.0.1 (never another
address); the forwarder itself runs inside the world (its network and PID namespaces) and
connects each accepted client to the site at 127.0.0.1:80 there. A socket keeps the network
it was made in, which is what lets one process hold both ends. Living in the world's PID
namespace, the forwarder ends with the world."""

from __future__ import annotations

import socket
import subprocess

from testbed.common import GUI_PORT, WORLD_ENV, WorldError

# Runs inside the world: accepts on the inherited host socket, connects into the world.
FORWARDER = r'''
import socket, sys, threading

listener = socket.socket(fileno=int(sys.argv[1]))
target = ("127.0.0.1", int(sys.argv[2]))

def copy(src, dst, left):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    with left[1]:
        left[0] -= 1
        last = left[0] == 0
    if last:
        src.close()
        dst.close()

def serve(client):
    try:
        upstream = socket.create_connection(target, timeout=5)
        upstream.settimeout(None)
    except OSError:
        client.close()  # the web server is not there now (restarting): the browser retries
        return
    left = [2, threading.Lock()]
    threading.Thread(target=copy, args=(client, upstream, left), daemon=True).start()
    copy(upstream, client, left)

while True:
    try:
        client, _ = listener.accept()
    except InterruptedError:
        continue
    threading.Thread(target=serve, args=(client,), daemon=True).start()
'''


class Gui:
    """The World's web GUI forwarder."""

    def open_gui(self, port: int = 0) -> int:
        """Forwards the host's 127.0.0.1:port (0: any free port) to the world's web GUI;
        returns the port. Needs a world made with gui=True. The forwarder ends with the
        world."""
        if not getattr(self, "gui", False):
            raise WorldError(f"{self!r} has no web GUI site: make it with gui=True")
        self._require_running()
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            listener.bind(("127.0.0.1", port))
        except OSError as e:
            listener.close()
            raise WorldError(f"cannot listen on 127.0.0.1:{port} for the web GUI: {e}") from None
        listener.listen(64)
        try:
            argv = self._enter_argv(["/usr/bin/python3", "-c", FORWARDER,
                                     str(listener.fileno()), str(GUI_PORT)])
            p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, env=WORLD_ENV,
                                 pass_fds=(listener.fileno(),), start_new_session=True)
        finally:
            bound = listener.getsockname()[1]
            listener.close()  # the forwarder holds its own copy
        self._launchers.append(p)
        return bound
