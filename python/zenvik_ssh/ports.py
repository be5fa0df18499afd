"""The local ports of the tunnels, held for as long as anything may still connect to them.

A store keeps the port of its tunnel in its record, in the pools built from the record and in
their connections. If the port were released while such a store lives, another program could
bind it and receive that store's next connection, with the Redis password in its AUTH command.
So each port is a :class:`Port`, which owns the listening socket, and the host handed out in
the record is a :class:`LocalHost`: the text ``127.0.0.1`` that keeps the Port alive (redis-py
keeps the host it was given in the pool and in each connection). The Port also lives while a
tunnel is open on it. When neither is left, nothing can connect to the port any more:
the socket is closed and the port is free again, so a process that opens and closes many
tunnels does not collect one descriptor for each.

The open tunnel on a port accepts its connections itself. One thread of the process accepts on
every other port (closed, or whose opening failed) and resets each connection at once, so that a
store of it fails straight away instead of waiting. The same settings
get the same Port back for as long as it lives: a store made earlier works again once a tunnel
with its settings is open again.

A process made by fork() inherits the sockets but not the thread. While the process it was
forked from lives, that one accepts on them; once it has exited, the child's own thread takes
them over and resets their connections, so that the child's stores of them fail at once instead
of waiting for an answer nobody gives (tunnels are not carried across a fork).
"""

from __future__ import annotations

import os
import selectors
import socket
import struct
import threading
import time
import weakref
from collections.abc import Hashable
from typing import Any

from .settings import LOCAL_HOST, logger
from .sockets import Waker


class _Listening:
    """The listening socket of one port, as the accepting thread sees it (never the Port itself,
    whose life the thread must not prolong)."""

    __slots__ = ("number", "owner", "retired", "server", "sock")

    def __init__(self, sock: socket.socket, owner: int) -> None:
        self.sock = sock
        self.number: int = sock.getsockname()[1]
        self.server: object = None  # the open tunnel, which accepts; None: connections are reset
        self.owner = owner  # the process that accepts on the socket
        self.retired = False  # nothing can use the port any more: to be closed


_lock = threading.Lock()
# The ports of this process by the settings that share them, while they live.
_by_identity: weakref.WeakValueDictionary[Hashable, Port] = weakref.WeakValueDictionary()
# Every listening socket of the process that is not closed yet, by descriptor.
_listening: dict[int, _Listening] = {}
_acceptor: _Acceptor | None = None


class Port:
    """One local port on 127.0.0.1 and its listening socket, closed when the Port is collected."""

    def __init__(self) -> None:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.bind((LOCAL_HOST, 0))
            sock.listen(128)
        except BaseException:
            sock.close()
            raise
        sock.setblocking(False)
        self._listening = _Listening(sock, os.getpid())
        self.number: int = self._listening.number
        with _lock:
            _listening[sock.fileno()] = self._listening
            acceptor = _started()
        weakref.finalize(self, _retire, self._listening)
        acceptor.waker.wake()

    def host(self) -> LocalHost:
        """The host to hand out with the port number: it keeps this Port, and so the port, taken."""
        return LocalHost(self)

    @property
    def sock(self) -> socket.socket:
        """The listening socket (non-blocking), for the open tunnel to accept on."""
        return self._listening.sock

    def serve(self, server: object) -> None:
        """From now on ``server`` accepts the connections."""
        with _lock:
            self._listening.server = server
            acceptor = _acceptor
        if acceptor is not None:
            acceptor.waker.wake()

    def accept(self, server: object) -> tuple[socket.socket, Any] | None:
        """A connection waiting on the port, for ``server`` while it is the one that accepts
        (never for a server that has given the port up); None when none waits."""
        with _lock:
            if self._listening.server is not server:
                return None
            try:
                return self._listening.sock.accept()
            except BlockingIOError:
                return None

    def refuse(self, server: object) -> None:
        """Connections are reset again, unless another server took over already."""
        with _lock:
            if self._listening.server is server:
                self._listening.server = None
            acceptor = _acceptor
        if acceptor is not None:
            acceptor.waker.wake()

    def __repr__(self) -> str:
        return f"<Port {LOCAL_HOST}:{self.number}>"


class LocalHost(str):
    """``127.0.0.1``, the host of a tunnel's local port, which keeps the port taken for as long
    as it exists. Copies are the same object; pickled, it is a plain ``str`` (another process
    holds no port)."""

    _port: Port

    def __new__(cls, port: Port) -> LocalHost:
        value = super().__new__(cls, LOCAL_HOST)
        value._port = port
        return value

    def __copy__(self) -> LocalHost:
        return self

    def __deepcopy__(self, memo: Any) -> LocalHost:
        return self

    def __reduce__(self) -> tuple[type[str], tuple[str]]:
        return str, (str(self),)


def port_for(identity: Hashable) -> Port:
    """The port of the tunnels with settings ``identity``: the one they had, while it lives."""
    with _lock:
        port = _by_identity.get(identity)
        if port is not None and port._listening.owner == os.getpid():
            return port
    port = Port()
    with _lock:
        _by_identity[identity] = port
    return port


def _retire(listening: _Listening) -> None:
    # Runs when the Port is collected, on whichever thread drops it, perhaps inside a section of
    # the lock: the accepting thread closes the socket.
    listening.retired = True
    acceptor = _acceptor
    if acceptor is not None:
        acceptor.waker.wake()


def _started() -> _Acceptor:
    global _acceptor
    if _acceptor is None:
        _acceptor = _Acceptor()
    return _acceptor


def reset(sock: socket.socket) -> None:
    # Abortive close: the client gets a reset at once, not an orderly end it could mistake.
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class _Acceptor:
    """The thread that accepts on every port of the process."""

    def __init__(self) -> None:
        self._selector = selectors.DefaultSelector()
        self.waker = Waker(self._selector)
        self._watched: dict[int, _Listening] = {}
        self._owners: dict[int, int] = {}  # pidfd: the process it watches
        self._unwatchable: set[int] = set()
        threading.Thread(target=self._run, name="zenvik-ssh-ports", daemon=True).start()

    def _run(self) -> None:
        while True:  # for the life of the process, like the ports it keeps
            self._sync()
            for key, _ in self._selector.select():
                if key.data is None:
                    self.waker.drain()
                elif isinstance(key.data, int):
                    self._owner_gone(key.data)
                else:
                    self._accept(key.data)

    def _sync(self) -> None:
        """Watches the sockets of this process and the processes that accept on inherited ones;
        closes the retired sockets."""
        pid = os.getpid()
        retired = []
        with _lock:
            for fd, listening in list(_listening.items()):
                if listening.retired:
                    del _listening[fd]
                    retired.append(listening)
            wanted = {fd: item for fd, item in _listening.items() if item.owner == pid and item.server is None}
            owners = {item.owner for item in _listening.values() if item.owner != pid}
        for fd in self._watched.keys() - wanted.keys():
            self._selector.unregister(self._watched.pop(fd).sock)
        for fd in wanted.keys() - self._watched.keys():
            self._watched[fd] = wanted[fd]
            self._selector.register(wanted[fd].sock, selectors.EVENT_READ, wanted[fd])
        for owner in owners - set(self._owners.values()) - self._unwatchable:
            self._watch_owner(owner)
        for listening in retired:
            listening.sock.close()

    def _watch_owner(self, owner: int) -> None:
        try:
            pidfd = os.pidfd_open(owner)
        except ProcessLookupError:
            self._take_over(owner)
            return
        except OSError:  # no pidfd on this system: the owner's ports are left to the owner
            self._unwatchable.add(owner)
            return
        self._owners[pidfd] = owner
        self._selector.register(pidfd, selectors.EVENT_READ, pidfd)

    def _owner_gone(self, pidfd: int) -> None:
        self._selector.unregister(pidfd)
        os.close(pidfd)
        self._take_over(self._owners.pop(pidfd))

    def _take_over(self, owner: int) -> None:
        pid = os.getpid()
        with _lock:
            for listening in _listening.values():
                if listening.owner == owner:
                    listening.owner, listening.server = pid, None

    def _accept(self, listening: _Listening) -> None:
        with _lock:
            if listening.server is not None:  # a tunnel took the port over: it accepts
                return
            try:
                sock, _ = listening.sock.accept()
            except BlockingIOError:
                return
            except OSError:  # out of file descriptors, say: try again shortly
                sock = None
        if sock is None:
            time.sleep(0.1)
            return
        reset(sock)
        logger().debug("refused a connection to %s:%d, a port without an open SSH tunnel", LOCAL_HOST, listening.number)


def _before_fork() -> None:
    _lock.acquire()


def _after_fork_in_parent() -> None:
    _lock.release()


def _after_fork_in_child() -> None:
    # The accepting thread is the parent's: the child starts its own, which waits for the parent
    # to exit before it takes the inherited ports over.
    global _lock, _acceptor
    _lock = threading.Lock()
    _acceptor = None
    _by_identity.clear()
    if _listening:
        _started()


os.register_at_fork(before=_before_fork, after_in_parent=_after_fork_in_parent, after_in_child=_after_fork_in_child)
