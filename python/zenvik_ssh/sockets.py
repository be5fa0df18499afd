"""The socket helpers both engines use: the wake-up of a thread sleeping in a selector, the
accept that outlasts a want of descriptors, the end of a refused connection and the refusals'
log."""

from __future__ import annotations

import contextlib
import logging
import selectors
import socket
import threading
import time
from typing import TYPE_CHECKING, Any

from . import settings as config

if TYPE_CHECKING:
    from . import ports
    from .log import TunnelLog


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


def shut(sock: socket.socket) -> None:
    """Ends an accepted connection at once: shut down both ways (which reaches the socket itself,
    also when another process holds a descriptor of it), then closed here. The client sees the
    end at once, as "Connection closed by server." in redis-py."""
    with contextlib.suppress(OSError):
        sock.shutdown(socket.SHUT_RDWR)
    sock.close()


def accept(port: ports.Port, owner: Any) -> tuple[socket.socket, tuple[str, int]] | None:
    """The next connection on ``port`` for ``owner``, or None (none, or out of file descriptors,
    say: then after a pause, for the caller to try again)."""
    try:
        return port.accept(owner)
    except OSError:
        time.sleep(0.1)
        return None


class Tally:
    """Counts events by key, and hands out the counts gathered since it last did, at most once
    every :data:`settings.REFUSAL_LOG_PAUSE` seconds: what a rate-limited record tells."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._counts: dict[Any, int] = {}
        self._told = -config.REFUSAL_LOG_PAUSE

    def add(self, key: Any = None) -> dict[Any, int] | None:
        """Counts one under ``key``; the counts to tell now, or None while the last record is
        recent."""
        now = time.monotonic()
        with self._lock:
            self._counts[key] = self._counts.get(key, 0) + 1
            if now - self._told < config.REFUSAL_LOG_PAUSE:
                return None
            counts, self._counts, self._told = self._counts, {}, now
        return counts


class Refusals:
    """Connections refused for want of room: each is ended at once, and one record tells how many
    were, at most every :data:`settings.REFUSAL_LOG_PAUSE` seconds."""

    def __init__(self, log: TunnelLog) -> None:
        self._log = log
        self._tally = Tally()

    def refuse(self, sock: socket.socket, carried: int, limit: str) -> None:
        """Ends ``sock``; ``carried``: the connections carried, ``limit``: what sets the most."""
        shut(sock)
        counts = self._tally.add()
        if counts is None:
            return
        self._log.say(
            logging.ERROR,
            " refused %d connection(s): it carries %d already, the most that %s allows",
            counts[None],
            carried,
            limit,
        )
