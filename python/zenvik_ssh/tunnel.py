"""A tunnel: the local port whose connections reach the Redis server through an SSH server, on
one of two engines (an OpenSSH master, or paramiko in this process)."""

from __future__ import annotations

import os
from collections.abc import Callable

from . import ports
from .engine import Engine
from .log import TunnelLog
from .settings import LOCAL_HOST, Settings, logger


class Tunnel:
    """The local port of 127.0.0.1 whose connections are carried to the Redis server through the
    SSH server, and the engine that carries them (:attr:`engine`).

    Made by :meth:`ZenvikSSH.connect`; lives until :meth:`close` (or the interpreter's exit)."""

    def __init__(
        self,
        settings: Settings,
        port: Callable[[], ports.Port] = ports.Port,
        on_close: Callable[[Tunnel], None] | None = None,
    ) -> None:
        """Opens the tunnel on the engine of ``settings``. ``port()``: the local port to take
        connections on (a new one by default), asked for once the SSH server has shown that it
        reaches the Redis server; it stays in the custody of :mod:`zenvik_ssh.ports` whatever
        happens here. ``on_close(tunnel)`` is called when the tunnel is closed."""
        self._settings = settings
        self._on_close = on_close
        self._closed = False
        self._pid = os.getpid()
        self.local_host: str = LOCAL_HOST
        self.local_port: int = 0
        self._port: ports.Port | None = None

        def take_port() -> ports.Port:
            self._port = port()
            self.local_port = self._port.number
            return self._port

        log = TunnelLog(lambda: self.local_port)
        if settings.engine == "openssh":
            from .openssh import OpenSSHEngine

            self._engine: Engine = OpenSSHEngine(log, settings, take_port)
        else:
            from .paramiko import hooks  # noqa: F401  (checks the paramiko internals the forwarder uses)
            from .paramiko.inprocess import ParamikoEngine

            self._engine = ParamikoEngine(log, settings, take_port)
        logger().info(
            "SSH tunnel open: %s:%d -> %s via %s as %s (%s engine)",
            LOCAL_HOST,
            self.local_port,
            settings.redis,
            settings.route,
            settings.ssh_user,
            self.engine,
        )

    @property
    def engine(self) -> str:
        """``"openssh"`` or ``"paramiko"``: what carries the connections."""
        return str(self._engine.kind)

    @property
    def ssh_server(self) -> str:
        """``ssh_host:ssh_port``."""
        return self._settings.server

    @property
    def jump_hosts(self) -> list[str]:
        """The jump hosts passed through before the SSH server, in order, as ``host:port``
        (``[address]:port`` for IPv6); empty when there is none (``ssh_jump``)."""
        return [hop.address for hop in self._settings.jumps]

    @property
    def remote(self) -> tuple[str, int]:
        """The Redis server's host and port, as the SSH server sees them."""
        return self._settings.redis_host, self._settings.redis_port

    @property
    def closed(self) -> bool:
        return self._closed

    @property
    def connected(self) -> bool:
        """True while the SSH connection is up (a lost one is made again)."""
        return not self._closed and bool(self._engine.connected)

    @property
    def connection_count(self) -> int:
        """Connections being carried right now, or about to be."""
        return 0 if self._closed else int(self._engine.connection_count)

    @property
    def max_connections(self) -> int:
        """The most connections carried at once (``ssh_max_connections``); more are refused."""
        return self._settings.max_connections

    @property
    def last_error(self) -> str | None:
        """Why the SSH connection was last lost or could not be made again; None while none was."""
        return self._engine.last_error

    @property
    def processes(self) -> list[int]:
        """The pids of the processes that carry the tunnel (the ssh master, the ssh of each jump
        host and the private ssh-agent of the openssh engine); none for the paramiko engine."""
        return [] if self._closed else list(self._engine.processes)

    def record_host(self) -> ports.LocalHost:
        """The local host for a record (with :attr:`local_port`): it keeps the port taken while
        it exists."""
        assert self._port is not None
        return self._port.host()

    def check(self) -> None:
        """The tunnel works: the SSH server opens a connection to the Redis server. Raises
        :class:`ZenvikSSHError`."""
        self._engine.check()

    def close(self) -> None:
        """Ends every carried connection and the SSH connection (and with the openssh engine,
        its processes, within a second). Idempotent.

        The local port stays taken, resetting every connection, for as long as a record, pool
        or connection still holds its number (see :mod:`zenvik_ssh.ports`)."""
        if self._closed:
            return
        self._closed = True
        if self._on_close is not None:
            self._on_close(self)
        self._engine.close()

    def __repr__(self) -> str:
        settings = getattr(self, "_settings", None)
        if settings is None or not hasattr(self, "_engine"):
            return f"<Tunnel {LOCAL_HOST}:{getattr(self, 'local_port', 0)} (not open)>"
        state = "closed" if self._closed else "connected" if self.connected else "down"
        return f"<Tunnel {LOCAL_HOST}:{self.local_port} -> {settings.redis} via {settings.route} ({state})>"
