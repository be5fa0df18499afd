"""What a tunnel asks of the engine that carries its connections (the openssh engine, an OpenSSH
master; the paramiko engine, paramiko in this process)."""

from __future__ import annotations

from typing import Protocol


class Engine(Protocol):
    """An engine carries the connections accepted on the tunnel's port until :meth:`close`; it is
    made with ``(log, settings, take_port)``: the tunnel's :class:`~zenvik_ssh.log.TunnelLog`, its
    :class:`~zenvik_ssh.settings.Settings`, and what takes the local port once the SSH server has
    shown that it reaches the Redis server."""

    #: ``"openssh"`` or ``"paramiko"``.
    kind: str
    #: Why the SSH connection was last lost or could not be made again; None while none was.
    last_error: str | None

    @property
    def processes(self) -> list[int]:
        """The pids of the processes that carry the tunnel."""
        ...

    @property
    def connected(self) -> bool:
        """The SSH connection is up."""
        ...

    @property
    def connection_count(self) -> int:
        """Connections being carried, or about to be."""
        ...

    def check(self) -> None:
        """The SSH server opens a connection to the Redis server, or this raises why not."""
        ...

    def close(self) -> None:
        """Ends every carried connection and the SSH connection. Idempotent."""
        ...
