"""A Redis Sentinel group on loopback for the tests and the benchmarks: a master, a replica and
three Sentinels (``redis-server --sentinel``) with quorum 2 and a short
``down-after-milliseconds``, each a :class:`~redis_server.RedisServer` on a free port.

    with SentinelGroup(tmp_path) as group:
        group.sentinels          # [(host, port), ...]
        group.master_port()      # the master the Sentinels name now
        group.kill_master()      # SIGKILL; the Sentinels promote the replica

With ``tls``, every server and Sentinel listens on a TLS port only, replication and the
Sentinels' own links run over TLS, and clients must show a certificate of the CA when
``tls.auth_clients`` is set.
"""

from __future__ import annotations

import os
import secrets
import signal
import socket
import time
from pathlib import Path
from types import TracebackType
from typing import Any

from redis_server import HOST, RedisServer, RedisServerError, ServerTLS, _command, _read_line, free_port

__all__ = ["SERVICE", "SentinelGroup"]

SERVICE = "main"
DOWN_AFTER_MS = 400
FAILOVER_TIMEOUT_MS = 4000
READY_TIMEOUT = 20.0


class SentinelGroup:
    def __init__(self, folder: Path, *, tls: ServerTLS | None = None) -> None:
        self._folder = folder
        self.tls = tls
        # The replica's first sync goes through a file: it starts at once (a diskless one waits 5 s
        # for other replicas) and the master streams its writes as soon as the file is sent (after
        # a diskless one it waits up to a second for the replica's first ack).
        sync_now = ["repl-diskless-sync no"]
        self.master = RedisServer(tmpdir=folder, tls=tls, config=sync_now)
        self.replica: RedisServer | None = None
        self._sync_now = sync_now
        self.sentinel_servers: list[RedisServer] = []

    @property
    def sentinels(self) -> list[tuple[str, int]]:
        return [(HOST, server.port) for server in self.sentinel_servers if server.port is not None]

    def start(self) -> SentinelGroup:
        self.master.start()
        assert self.master.port is not None
        self.replica = RedisServer(
            tmpdir=self._folder, tls=self.tls, config=[f"replicaof {HOST} {self.master.port}", *self._sync_now]
        ).start()
        assert self.replica.port is not None
        tls_lines = ["tls-replication yes"] if self.tls is not None else []
        # Each Sentinel is told the others and the replica up front (with ids and ports chosen
        # here), so the group is formed at once rather than after rounds of hello messages.
        ports = [free_port() for _ in range(3)]
        ids = [secrets.token_hex(20) for _ in range(3)]
        for i in range(3):
            monitor = [
                f"sentinel myid {ids[i]}",
                f"sentinel monitor {SERVICE} {HOST} {self.master.port} 2",
                f"sentinel down-after-milliseconds {SERVICE} {DOWN_AFTER_MS}",
                f"sentinel failover-timeout {SERVICE} {FAILOVER_TIMEOUT_MS}",
                f"sentinel parallel-syncs {SERVICE} 1",
                f"sentinel known-replica {SERVICE} {HOST} {self.replica.port}",
                *(f"sentinel known-sentinel {SERVICE} {HOST} {ports[j]} {ids[j]}" for j in range(3) if j != i),
                *tls_lines,
            ]
            server = RedisServer(tmpdir=self._folder, tls=self.tls, config=monitor, sentinel=True)
            server.port = ports[i]
            self.sentinel_servers.append(server.start())
        self._wait(self._formed, "the Sentinels to see the replica and each other")
        return self

    def master_port(self) -> int:
        """The master's port as the first answering Sentinel names it."""
        for _, port in self.sentinels:
            try:
                reply = self._ask(port, "SENTINEL", "get-master-addr-by-name", SERVICE)
            except OSError:
                continue
            return int(reply[1])
        raise RedisServerError("no Sentinel answers")

    def kill_master(self) -> int:
        """SIGKILLs the server that is master now; returns its port."""
        port = self.master_port()
        server = self.master if self.master.port == port else self.replica
        assert server is not None and server.pid is not None
        os.kill(server.pid, signal.SIGKILL)
        return port

    def wait_for_new_master(self, old_port: int) -> int:
        self._wait(lambda: self.master_port() != old_port, "a new master")
        return self.master_port()

    def close(self) -> None:
        for server in [*self.sentinel_servers, self.replica, self.master]:
            if server is not None:
                server.close()

    def __enter__(self) -> SentinelGroup:
        try:
            return self.start()
        except BaseException:
            self.close()
            raise

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        self.close()

    # -- internals ----------------------------------------------------------------------------

    def _formed(self) -> bool:
        for _, port in self.sentinels:
            reply = self._ask(port, "SENTINEL", "master", SERVICE)
            fields = dict(zip(reply[::2], reply[1::2], strict=True))
            if int(fields["num-slaves"]) < 1 or int(fields["num-other-sentinels"]) < 2:
                return False
        replica = self.replica
        assert replica is not None and replica.port is not None
        info = self._ask(replica.port, "INFO", "replication")
        return "master_link_status:up" in info

    def _wait(self, ready: object, what: str) -> None:
        deadline = time.monotonic() + READY_TIMEOUT
        while time.monotonic() < deadline:
            try:
                if ready():  # type: ignore[operator]
                    return
            except (OSError, ValueError, KeyError, IndexError):
                pass
            time.sleep(0.05)
        raise RedisServerError(f"timed out waiting for {what}")

    def _ask(self, port: int, *command: str) -> Any:
        """One command on a new connection; a bulk text, or an array of them."""
        with socket.create_connection((HOST, port), timeout=2.0) as plain:
            conn: socket.socket = plain
            if self.tls is not None:
                conn = self.tls.context().wrap_socket(plain)
            try:
                conn.sendall(_command(*command))
                return _read_reply(conn)
            finally:
                if conn is not plain:
                    conn.close()


def _read_reply(conn: socket.socket) -> Any:
    line = _read_line(conn)
    kind, rest = line[:1], line[1:]
    if kind == b"$":
        size = int(rest)
        if size < 0:
            return None
        data = b""
        while len(data) < size + 2:
            chunk = conn.recv(size + 2 - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data[:-2].decode()
    if kind == b"*":
        return [_read_reply(conn) for _ in range(int(rest))]
    if kind == b"-":
        raise ValueError(rest.decode())
    return rest.decode()
