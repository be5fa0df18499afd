"""The local ports of closed tunnels, kept taken for the rest of the process.

A store made earlier still points at the port of a tunnel that was closed. If the port were
released, another program could bind it and receive that store's next connection, with the Redis
password in its AUTH command. So a closed tunnel's listening socket is not closed: one thread of
the process keeps listening on all of them and closes every connection at once (with a reset), so
that such a store fails straight away. A tunnel opened again with the same settings takes its old
listening socket back, and the earlier stores work again.
"""

from __future__ import annotations

import selectors
import socket
import struct
import threading
from typing import Any

from .forward import Waker
from .settings import logger

_lock = threading.Lock()
_held: dict[tuple[Any, ...], socket.socket] = {}
_keeper: _Keeper | None = None


def hold(identity: tuple[Any, ...], listener: socket.socket) -> None:
    """Keeps ``listener`` (of a closed tunnel with settings ``identity``) refusing connections."""
    global _keeper
    with _lock:
        previous = _held.get(identity)
        _held[identity] = listener
        listener.setblocking(False)
        if _keeper is None:
            _keeper = _Keeper()
        keeper = _keeper
    if previous is not None and previous is not listener:
        previous.close()
    keeper.waker.wake()


def take(identity: tuple[Any, ...]) -> socket.socket | None:
    """The listening socket held for ``identity``, handed back for a new tunnel; None if none is."""
    with _lock:
        listener = _held.pop(identity, None)
    if listener is not None:
        listener.setblocking(True)
    return listener


def _refuse(listener: socket.socket) -> None:
    try:
        sock, _ = listener.accept()
    except OSError:
        return
    # Abortive close: the client gets a reset at once, not an orderly end it could mistake.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()
    logger().debug("refused a connection to %s:%d, the port of a closed SSH tunnel", *listener.getsockname())


class _Keeper:
    """The thread that refuses the connections of every held port."""

    def __init__(self) -> None:
        self._selector = selectors.DefaultSelector()
        self.waker = Waker(self._selector)
        self._watched: set[socket.socket] = set()
        threading.Thread(target=self._run, name="zenvik-ssh-closed-ports", daemon=True).start()

    def _run(self) -> None:
        while True:  # for the life of the process, like the ports it keeps
            with _lock:
                held = set(_held.values())
            for listener in self._watched - held:  # taken back, or closed for a newer one
                self._selector.unregister(listener)
            for listener in held - self._watched:
                self._selector.register(listener, selectors.EVENT_READ, listener)
            self._watched = held
            for key, _ in self._selector.select():
                if key.data is None:
                    self.waker.drain()
                    continue
                with _lock:
                    if key.data in _held.values():
                        _refuse(key.data)
