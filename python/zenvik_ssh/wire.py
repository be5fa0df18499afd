"""The control socket between the application and the process that hosts a tunnel: messages of
a 4-byte length and a pickled dict, both ways, and the listening socket passed along it.

Both ends run this package's code as the same user; the socket is a private socket pair that no
other process holds, so the pickles come from this package only."""

from __future__ import annotations

import os
import pickle
import socket
import struct
import threading
from typing import Any

_HEADER = struct.Struct("!I")


class Closed(Exception):
    """The other end closed the control socket (or it broke)."""


class Control:
    """One end of the control socket. Sends are serialised by a lock (log records go out from
    any thread); receiving is left to one thread at a time."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self._send_lock = threading.Lock()

    def send(self, message: dict[str, Any], fd: int | None = None) -> None:
        data = pickle.dumps(message, protocol=pickle.HIGHEST_PROTOCOL)
        data = _HEADER.pack(len(data)) + data
        try:
            with self._send_lock:
                if fd is not None:
                    sent = socket.send_fds(self.sock, [data], [fd])
                    data = data[sent:]
                self.sock.sendall(data)
        except OSError as exc:
            raise Closed(str(exc)) from None

    def receive(self) -> tuple[dict[str, Any], int | None]:
        """The next message and the descriptor that came with it, if any; raises :class:`Closed`."""
        fd = None
        try:
            head, fds, _, _ = socket.recv_fds(self.sock, _HEADER.size, 1)
            if fds:
                fd = fds[0]
            while len(head) < _HEADER.size:
                more = self.sock.recv(_HEADER.size - len(head))
                if not more:
                    raise Closed("end of the control socket")
                head += more
            (size,) = _HEADER.unpack(head)
            body = bytearray()
            while len(body) < size:
                more = self.sock.recv(size - len(body))
                if not more:
                    raise Closed("end of the control socket")
                body += more
        except OSError as exc:
            raise Closed(str(exc)) from None
        except Closed:
            if fd is not None:
                os.close(fd)
            raise
        return pickle.loads(body), fd

