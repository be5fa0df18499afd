"""The socket helpers both engines use: the wake-up of a thread sleeping in a selector."""

from __future__ import annotations

import selectors
import socket


class Waker:
    """A socket pair that wakes a thread sleeping in a selector (registered with data None)."""

    def __init__(self, selector: selectors.BaseSelector) -> None:
        self._in, self._out = socket.socketpair()
        self._in.setblocking(False)
        self._out.setblocking(False)
        selector.register(self._in, selectors.EVENT_READ, None)

    def wake(self) -> None:
        try:
            self._out.send(b"\0")
        except OSError:  # full: a wake-up is pending anyway
            pass

    def drain(self) -> None:
        try:
            while self._in.recv(4096):
                pass
        except BlockingIOError:
            pass

    def close(self) -> None:
        self._in.close()
        self._out.close()
