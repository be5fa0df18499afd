"""Finds the sockets that a test leaves open for the garbage collector.

A socket that is still open when it becomes unreachable inside a reference cycle (for example an
instance held by the frame of a test whose caught exception, kept as ``info``, refers back to that
frame through its traceback) is closed only when a later collection finalises the cycle. That may
happen in any later test on the same worker, and depending on the order in which the collector
finalises the cycle's objects, the socket's own finaliser may come first: it then warns "unclosed
socket", which ``filterwarnings = error`` makes a ``PytestUnraisableExceptionWarning`` error of
that unrelated test. So such a leak fails a run now and then, far from its cause.

:class:`SocketWatch` makes it fail every time, naming the test that opened the socket: each
socket gets a weak reference whose callback the collector runs before it finalises anything in
the cycle. A callback that finds the socket's descriptor still open (the same inode as when the
socket was made) records the socket. A socket dropped without a cycle is finalised at once, in
the test that dropped it, and is not recorded; one closed before it goes is not recorded either,
nor one whose descriptor was handed on with ``detach()`` (as wrapping a socket in TLS does: the
TLS socket made over that descriptor is watched in its place).
"""

from __future__ import annotations

import os
import socket
import sys
import weakref
from collections.abc import Callable
from pathlib import Path
from types import FrameType
from typing import Any

TESTS = str(Path(__file__).resolve().parent)


def _made_at() -> str:
    """The innermost line of a test file on the current stack (where the socket was made)."""
    frame: FrameType | None = sys._getframe(1)
    while frame is not None:
        name = frame.f_code.co_filename
        if name.startswith(TESTS) and name != __file__:
            return f"{Path(frame.f_code.co_filename).name}:{frame.f_lineno}"
        frame = frame.f_back
    return "outside the tests"


class SocketWatch:
    """Watches every ``socket.socket`` made between :meth:`install` and :meth:`uninstall`."""

    def __init__(self) -> None:
        self.test = "no test"  # the test running now, set by the fixture that uses the watch
        self.leaked: list[str] = []
        self._refs: dict[int, weakref.ref[socket.socket]] = {}
        self._original: Callable[..., None] | None = None
        self._original_detach: Callable[[socket.socket], int] | None = None

    def install(self) -> None:
        original = socket.socket.__init__
        watch = self

        def __init__(sock: socket.socket, *args: Any, **kwargs: Any) -> None:
            original(sock, *args, **kwargs)
            watch._watch(sock)

        original_detach = socket.socket.detach

        def detach(sock: socket.socket) -> int:
            watch._refs.pop(id(sock), None)  # the weak reference goes, and its callback with it
            return original_detach(sock)

        self._original = original
        self._original_detach = original_detach
        socket.socket.__init__ = __init__  # type: ignore[method-assign]
        socket.socket.detach = detach  # type: ignore[method-assign]

    def uninstall(self) -> None:
        if self._original is not None:
            socket.socket.__init__ = self._original  # type: ignore[method-assign]
            self._original = None
        if self._original_detach is not None:
            socket.socket.detach = self._original_detach  # type: ignore[method-assign]
            self._original_detach = None

    def take(self) -> list[str]:
        """The sockets recorded since the last call."""
        leaked, self.leaked = self.leaked, []
        return leaked

    def _watch(self, sock: socket.socket) -> None:
        fd = sock.fileno()
        try:
            inode = os.fstat(fd).st_ino
        except OSError:
            return
        origin = f"made by {self.test} at {_made_at()}"
        family = socket.AddressFamily(sock.family).name

        key = id(sock)

        def collected(ref: weakref.ref[socket.socket]) -> None:
            if self._refs.get(key) is ref:
                del self._refs[key]
            try:
                still_open = os.fstat(fd).st_ino == inode
            except OSError:
                still_open = False
            if still_open:
                self.leaked.append(f"an open {family} socket (descriptor {fd}) {origin}")

        self._refs[key] = weakref.ref(sock, collected)
