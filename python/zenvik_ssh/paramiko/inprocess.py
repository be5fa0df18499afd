"""The paramiko engine: the tunnel's SSH connection and its forwarding in this process."""

from __future__ import annotations

import select
import socket
import threading
import time
from collections.abc import Callable
from typing import Any

from .. import peers, ports
from .. import settings as config
from ..errors import ZenvikSSHConnectError, ZenvikSSHError, ZenvikSSHForwardError
from ..log import TunnelLog
from ..settings import LOCAL_HOST, Settings
from ..sockets import Refusals, accept, shut
from .forward import Forwarder, close_channel
from .login import ChannelLost, close, login, lost_at, open_channel


class ParamikoEngine:
    """One paramiko SSH connection (logged in again when it is lost) and the threads that carry
    the connections of the tunnel's port over its channels."""

    kind = "paramiko"

    @property
    def processes(self) -> list[int]:
        """None: paramiko runs in the application's own process."""
        return []

    def __init__(self, log: TunnelLog, settings: Settings, take_port: Callable[[], ports.Port]) -> None:
        """``take_port()``: the local port to take connections on, asked for once the SSH server
        has shown that it reaches the Redis server, so that the port cannot be the address being
        checked; it stays in the custody of :mod:`zenvik_ssh.ports` whatever happens here."""
        self._log = log
        self._settings = settings
        self._lock = threading.Lock()
        self._transport_now: Any = None
        self._login: threading.Event | None = None  # set when the login under way ends
        self._unreachable = False  # the last login again failed
        self._closed = False
        self._retry_after = 0.0
        self._refusals = Refusals(log)
        self._peers = peers.Gate()
        self.last_error: str | None = None
        """Why the SSH connection was last lost or could not be made again; None while none was."""

        transport, self._host_key = login(settings)
        try:
            close_channel(self._open(transport, (LOCAL_HOST, 0)))
            self._port = take_port()
        except BaseException:
            close(transport)
            raise
        self._transport_now = transport
        self._forwarder = Forwarder(f"zenvik-ssh-{self.local_port}", self._silent)
        self._forwarder.attach(transport)
        # The threads that take the connections (see _take_connections).
        self._takers = threading.Condition(threading.Lock())
        self._leading = False  # a thread waits on the port
        self._spare = False  # a thread waits to take its place
        self._opening = 0  # connections taken whose channel is being opened
        self._port.serve(self)
        self._start_taker()

    @property
    def local_port(self) -> int:
        return self._log.port

    @property
    def connected(self) -> bool:
        """True while the SSH connection is up (a dropped one is logged in again on demand)."""
        transport = self._transport_now
        return not self._closed and transport is not None and transport.is_active()

    @property
    def connection_count(self) -> int:
        """Connections being carried right now, or about to be."""
        return self._forwarder.count

    def _open(self, transport: Any, origin: tuple[str, int]) -> Any:
        try:
            return open_channel(transport, self._settings, origin)
        except ChannelLost as exc:
            self._drop(transport, f"the SSH connection was lost{lost_at(transport, self._settings)} ({exc})")
            raise ZenvikSSHConnectError(f"the SSH connection to {self._settings.server} was lost: {exc}") from None

    def channel(self, origin: tuple[str, int], patience: float | None = None) -> Any:
        """A channel to the Redis server, logging in again when the SSH connection was lost (also
        when that shows only now, on opening the channel). ``patience``: the most seconds to wait
        for such a login, None for as long as it takes. Raises :class:`ZenvikSSHError`."""
        for _ in range(2):  # the connection in use, then a new login if that one was lost
            transport = self._transport(patience)
            if transport is None:
                break
            try:
                return self._open(transport, origin)
            except ZenvikSSHConnectError:
                continue
        raise ZenvikSSHConnectError(f"the SSH tunnel through {self._settings.server} is down: {self.last_error}")

    def check(self) -> None:
        """Opens and closes a channel to the Redis server: the tunnel works (after a new login if
        the SSH connection was lost). Raises :class:`ZenvikSSHError`."""
        close_channel(self.channel((LOCAL_HOST, 0)))

    def _drop(self, transport: Any, reason: str) -> None:
        """Gives up ``transport``: its connections end, the next one logs in again."""
        with self._lock:
            if self._transport_now is transport:
                self._transport_now = None
                self.last_error = reason
        self._log.warning(": %s", reason)
        close(transport)

    def _silent(self, transport: Any, reason: str) -> None:
        self._drop(transport, f"{reason} ({self._settings.server})")

    def _transport(self, patience: float | None) -> Any:
        """The live transport, after a new login when it was lost; None when there is none to be
        had within ``patience`` seconds.

        The login runs on a thread of its own, one at a time, so that neither the thread that
        accepts connections nor close() waits for it. While the SSH server cannot be reached
        (the last login again failed), only the connection that starts a new attempt waits for
        it; the others are refused at once."""
        lost = None
        with self._lock:
            if self._closed:
                return None
            transport = self._transport_now
            if transport is not None and transport.is_active():
                return transport
            if transport is not None:  # ended on its own
                self._transport_now = None
                cause = transport.get_exception()
                reason = str(cause) if cause is not None and str(cause) else "closed by the other side"
                self.last_error = f"the SSH connection was lost{lost_at(transport, self._settings)} ({reason})"
                lost = transport
            done = self._login
            starts = done is None
            if done is None:
                if time.monotonic() < self._retry_after:
                    return None
                done = self._login = threading.Event()
                name = f"zenvik-ssh-{self.local_port}-login"
                threading.Thread(target=self._log_in_again, args=(done,), name=name, daemon=True).start()
            unreachable = self._unreachable
        if lost is not None:
            self._log.warning(": %s", self.last_error)
            close(lost)
        if unreachable and patience is not None and not starts:
            return None
        done.wait(patience)
        with self._lock:
            return None if self._closed else self._transport_now

    def _log_in_again(self, done: threading.Event) -> None:
        try:
            try:
                # The key accepted now is the one to hold the next login to (the file may list a new one).
                transport, self._host_key = login(self._settings, pinned=self._host_key)
            except ZenvikSSHError as exc:
                with self._lock:
                    self._retry_after = time.monotonic() + config.RECONNECT_PAUSE
                    self._unreachable = True
                    self.last_error = str(exc)
                self._log.warning(" is down, refusing connections: %s", exc)
                return
            with self._lock:
                if self._closed:  # closed while logging in
                    close(transport)
                    return
                self._transport_now = transport
                self._unreachable = False
            self._forwarder.attach(transport)
            self._log.info(": logged in to %s again", self._settings.server)
        finally:
            with self._lock:
                self._login = None
            done.set()

    def _start_taker(self) -> None:
        name = f"zenvik-ssh-{self.local_port}-accept"
        threading.Thread(target=self._take_connections, name=name, daemon=True).start()

    def _take_connections(self) -> None:
        """Takes the connections of the local port, leader and followers: one thread at a time
        waits on the port; as soon as it has a connection, another takes its place (the one
        waiting for that, or a new one) and it opens the channel of its connection itself. So a
        connection goes from accept() straight to its channel, and a slow opening (or a new
        login) delays no other connection. Besides the thread on the port, one more waits to
        take its place; the others end.

        At most :data:`settings.OPENING_LIMIT` channels are being opened at once; meanwhile
        the next connections wait in the port's backlog. Without a bound, clients that come and
        leave faster than the SSH server answers would pile up threads and channel requests
        until the SSH connection's own thread, and every connection it carries, starved."""
        poller = select.poll()
        poller.register(self._port.sock, select.POLLIN)
        while True:
            with self._takers:
                while (self._leading or self._opening >= config.OPENING_LIMIT) and not self._closed:
                    if self._spare:
                        return
                    self._spare = True
                    self._takers.wait()
                    self._spare = False
                if self._closed:
                    return
                self._leading = True
            taken = self._accept(poller)
            with self._takers:
                self._leading = False
                if taken is not None:
                    self._opening += 1
                if self._spare:
                    self._takers.notify()
                    taken_over = True
                else:
                    taken_over = self._closed
            if not taken_over:
                self._start_taker()
            if taken is not None:
                try:
                    self._carry(*taken)
                finally:
                    with self._takers:
                        self._opening -= 1
                        self._takers.notify()  # the spare may take the port now

    def _accept(self, poller: Any) -> tuple[socket.socket, tuple[str, int]] | None:
        while not self._closed:
            if not poller.poll(config.CLOSED_CHECK * 1000):
                continue
            taken = accept(self._port, self)
            if taken is not None:
                return taken
        return None

    def _carry(self, sock: socket.socket, peer: tuple[str, int]) -> None:
        """Carries an accepted connection over a channel of its own, or closes it at once."""
        if self._closed:
            shut(sock)
            return
        if not self._peers.admits(sock, peer):  # another user's connection: reset, no channel opened
            return
        if not self._forwarder.reserve(self._settings.max_connections):
            self._refuse(sock)
            return
        chan = None
        try:
            chan = self.channel(peer, config.LOGIN_WAIT)
        except ZenvikSSHForwardError as exc:
            self._log.warning(": %s", exc)
        except ZenvikSSHError:  # the SSH connection is down: logged where that was found
            pass
        except Exception as exc:  # not silently: the connection is refused and the cause shown
            self._log.error(" cannot carry a connection: %s", type(exc).__name__)
        if chan is not None and self._closed:
            close_channel(chan)
            chan = None
        if chan is None:
            shut(sock)
            self._forwarder.unreserve()
            return
        self._forwarder.add(sock, chan)

    def _refuse(self, sock: socket.socket) -> None:
        self._refusals.refuse(sock, self._forwarder.count, "ssh_max_connections")

    def close(self) -> None:
        """Ends every carried connection and logs out. Idempotent.

        The local port stays taken, resetting every connection, for as long as a record, pool
        or connection still holds its number (see :mod:`zenvik_ssh.ports`)."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            transport, self._transport_now = self._transport_now, None
        self._port.refuse(self)
        with self._takers:
            self._takers.notify_all()
        self._forwarder.stop()
        if transport is not None:
            close(transport)
