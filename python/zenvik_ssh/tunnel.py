"""A tunnel: one SSH connection and the local port whose connections it carries."""

from __future__ import annotations

import os
import socket
import threading
import time
from collections.abc import Callable
from typing import Any

from . import settings as config
from .errors import ZenvikSSHConnectError, ZenvikSSHError, ZenvikSSHForwardError
from .forward import Forwarder, close_channel
from .login import ChannelLost, login, open_channel
from .settings import LOCAL_HOST, Settings, logger

# Refusals at the connection limit are logged at most this often (each log line counts them).
_REFUSAL_LOG_PAUSE = 1.0


def _listen() -> socket.socket:
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        listener.bind((LOCAL_HOST, 0))
        listener.listen(128)
    except BaseException:
        listener.close()
        raise
    return listener


def _shutdown(sock: socket.socket) -> None:
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def _reset(sock: socket.socket) -> None:
    """Closes an accepted connection at once, so that the client sees the failure immediately."""
    _shutdown(sock)
    sock.close()


class Tunnel:
    """One SSH connection and the local port whose connections it carries to the Redis server.

    Made by :meth:`ZenvikSSH.connect`; lives until :meth:`close` (or the interpreter's exit)."""

    def __init__(
        self,
        settings: Settings,
        listener: socket.socket | None = None,
        on_close: Callable[[Tunnel, socket.socket], None] | None = None,
    ) -> None:
        """``listener``: the listening socket to take connections from, a new one when None;
        ``on_close(tunnel, listener)`` gets it back when the tunnel is closed."""
        self._settings = settings
        self._on_close = on_close
        self._lock = threading.Lock()
        self._login_lock = threading.Lock()
        self._transport_now: Any = None
        self._closed = False
        self._retry_after = 0.0
        self._refused = 0
        self._refusal_logged = -_REFUSAL_LOG_PAUSE
        self._pid = os.getpid()
        self.local_host: str = LOCAL_HOST
        self.local_port: int = 0
        self.last_error: str | None = None
        """Why the SSH connection was last lost or could not be made again; None while none was."""

        transport, self._host_key = login(settings)
        try:
            close_channel(self._open(transport, (LOCAL_HOST, 0)))
            self._listener = listener if listener is not None else _listen()
        except BaseException:
            transport.close()
            if listener is not None and on_close is not None:
                on_close(self, listener)
            raise
        self._transport_now = transport
        self.local_port = self._listener.getsockname()[1]
        self._forwarder = Forwarder(f"zenvik-ssh-{self.local_port}", self._silent)
        self._forwarder.attach(transport)
        self._acceptor = threading.Thread(target=self._accept_loop, name=f"zenvik-ssh-{self.local_port}-accept", daemon=True)
        self._acceptor.start()
        logger().info(
            "SSH tunnel open: %s:%d -> %s via %s as %s",
            LOCAL_HOST, self.local_port, settings.redis, settings.server, settings.ssh_user,
        )

    @property
    def ssh_server(self) -> str:
        """``ssh_host:ssh_port``."""
        return self._settings.server

    @property
    def remote(self) -> tuple[str, int]:
        """The Redis server's host and port, as the SSH server sees them."""
        return self._settings.redis_host, self._settings.redis_port

    @property
    def closed(self) -> bool:
        return self._closed

    @property
    def connected(self) -> bool:
        """True while the SSH connection is up (a dropped one is logged in again on demand)."""
        transport = self._transport_now
        return not self._closed and transport is not None and transport.is_active()

    @property
    def connection_count(self) -> int:
        """Connections being carried right now."""
        return self._forwarder.count

    @property
    def max_connections(self) -> int:
        """The most connections carried at once (``ssh_max_connections``); more are refused."""
        return self._settings.max_connections

    def _open(self, transport: Any, origin: tuple[str, int]) -> Any:
        try:
            return open_channel(transport, self._settings, origin)
        except ChannelLost as exc:
            self._drop(transport, f"the SSH connection was lost ({exc})")
            raise ZenvikSSHConnectError(f"the SSH connection to {self._settings.server} was lost: {exc}") from None

    def channel(self, origin: tuple[str, int]) -> Any:
        """A channel to the Redis server, logging in again when the SSH connection was lost (also
        when that shows only now, on opening the channel). Raises :class:`ZenvikSSHError`."""
        for _ in range(2):  # the connection in use, then a new login if that one was lost
            transport = self._transport()
            if transport is None:
                break
            try:
                return self._open(transport, origin)
            except ZenvikSSHConnectError:
                continue
        raise ZenvikSSHConnectError(f"the SSH tunnel through {self._settings.server} is down: {self.last_error}")

    def _drop(self, transport: Any, reason: str) -> None:
        """Gives up ``transport``: its connections end, the next one logs in again."""
        with self._lock:
            if self._transport_now is transport:
                self._transport_now = None
                self.last_error = reason
        logger().warning("SSH tunnel %s:%d: %s", LOCAL_HOST, self.local_port, reason)
        transport.close()

    def _silent(self, transport: Any, reason: str) -> None:
        self._drop(transport, f"{reason} ({self._settings.server})")

    def _transport(self) -> Any:
        """The live transport, logging in again after a drop; None when there is none to be had.

        One login at a time (``_login_lock``); the state lock is never held across a login, so
        close() does not wait for one."""
        with self._login_lock:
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
                    self.last_error = f"the SSH connection was lost ({reason})"
                    lost = transport
                if time.monotonic() < self._retry_after:
                    return None
            if lost is not None:
                logger().warning("SSH tunnel %s:%d: %s", LOCAL_HOST, self.local_port, self.last_error)
                lost.close()
            try:
                # The key accepted now is the one to hold the next login to (the file may list a new one).
                transport, self._host_key = login(self._settings, pinned=self._host_key)
            except ZenvikSSHError as exc:
                with self._lock:
                    self._retry_after = time.monotonic() + config.RECONNECT_PAUSE
                    self.last_error = str(exc)
                logger().warning("SSH tunnel %s:%d is down, refusing connections: %s", LOCAL_HOST, self.local_port, exc)
                return None
            with self._lock:
                if self._closed:  # closed while logging in
                    transport.close()
                    return None
                self._transport_now = transport
            self._forwarder.attach(transport)
            logger().info("SSH tunnel %s:%d: logged in to %s again", LOCAL_HOST, self.local_port, self._settings.server)
            return transport

    def _accept_loop(self) -> None:
        # Runs until close(): opens a channel for each accepted connection and hands both over.
        while not self._closed:
            try:
                sock, peer = self._listener.accept()
            except OSError:
                time.sleep(0.1)  # out of file descriptors, say: try again shortly
                continue
            if self._closed:  # the connection close() makes to wake this thread, or a late one
                _reset(sock)
                return
            if self._forwarder.count >= self._settings.max_connections:
                self._refuse(sock)
                continue
            try:
                chan = self.channel(peer)
            except ZenvikSSHForwardError as exc:
                logger().warning("SSH tunnel %s:%d: %s", LOCAL_HOST, self.local_port, exc)
                _reset(sock)
                continue
            except ZenvikSSHError:  # the SSH connection is down: logged where that was found
                _reset(sock)
                continue
            if self._closed:
                close_channel(chan)
                _reset(sock)
                return
            self._forwarder.add(sock, chan)

    def _refuse(self, sock: socket.socket) -> None:
        _reset(sock)
        self._refused += 1
        now = time.monotonic()
        if now - self._refusal_logged >= _REFUSAL_LOG_PAUSE:
            logger().error(
                "SSH tunnel %s:%d refused %d connection(s): it carries %d already, the most that "
                "ssh_max_connections allows",
                LOCAL_HOST, self.local_port, self._refused, self._forwarder.count,
            )
            self._refused = 0
            self._refusal_logged = now

    def close(self) -> None:
        """Ends every carried connection and logs out. Idempotent.

        The local port stays taken, refusing connections, for the rest of the process (see
        :mod:`zenvik_ssh.ports`) when the tunnel was made with ``on_close``."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            transport, self._transport_now = self._transport_now, None
        if threading.current_thread() is not self._acceptor:
            # A connection of our own wakes the blocked accept(); the listening socket stays open.
            try:
                socket.create_connection((LOCAL_HOST, self.local_port), timeout=config.TIMEOUT).close()
            except OSError:
                pass
            self._acceptor.join(config.TIMEOUT)
        if self._on_close is not None:
            self._on_close(self, self._listener)
        else:
            self._listener.close()
        self._forwarder.stop()
        if transport is not None:
            transport.close()

    def __repr__(self) -> str:
        settings = getattr(self, "_settings", None)
        if settings is None or not hasattr(self, "_forwarder"):
            return f"<Tunnel {LOCAL_HOST}:{getattr(self, 'local_port', 0)} (not open)>"
        state = "closed" if self._closed else "connected" if self.connected else "down"
        return f"<Tunnel {LOCAL_HOST}:{self.local_port} -> {settings.redis} via {settings.server} ({state})>"
