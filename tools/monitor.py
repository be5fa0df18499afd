"""What reaches a redis-server, read through its MONITOR feed on a raw connection of our own.

    with Monitor(server) as wire:
        obj._set("k", "v")
        assert wire.data_commands() == [(b"SET", b"k", b"v")]

``commands()`` returns every command the server received since the previous call (or since the
monitor started), as ``Command(db, client, args)``. To know where "since" ends, it sends a marker
``ECHO`` from a second raw connection and reads the feed up to that marker, so nothing is waited
for by time. ``data_commands()`` leaves out the connection handshake that redis-py sends when a
pooled connection is opened (HELLO, CLIENT SETINFO, AUTH, SELECT) and keeps only the arguments.
"""

from __future__ import annotations

import itertools
import re
import socket
from typing import NamedTuple, Protocol

__all__ = ["HANDSHAKE", "Command", "Monitor"]

# Commands a redis-py connection sends on its own when it connects, before any data command.
HANDSHAKE = frozenset({b"HELLO", b"CLIENT", b"AUTH", b"SELECT"})

TIMEOUT = 5.0  # seconds a single read may block: a bound on a broken server, not a speed check
MAX_LINES = 10_000

_LINE = re.compile(rb"^\+(?P<time>[0-9.]+) \[(?P<db>\d+) (?P<client>[^\]]*)\] (?P<args>.*)$")
_ESCAPES = {
    ord("n"): b"\n",
    ord("r"): b"\r",
    ord("t"): b"\t",
    ord("a"): b"\a",
    ord("b"): b"\b",
    ord('"'): b'"',
    ord("\\"): b"\\",
}
_markers = itertools.count(1)


class ServerAddress(Protocol):
    host: str
    port: int | None
    password: str | None


class Command(NamedTuple):
    db: int
    client: str
    args: tuple[bytes, ...]


def _encode(*parts: bytes) -> bytes:
    out = [b"*%d\r\n" % len(parts)]
    for part in parts:
        out.append(b"$%d\r\n%s\r\n" % (len(part), part))
    return b"".join(out)


def _parse_args(text: bytes) -> tuple[bytes, ...]:
    """The quoted, escaped arguments of one MONITOR line, as the server wrote them."""
    args: list[bytes] = []
    i = 0
    for _ in range(len(text) + 1):
        if i >= len(text):
            break
        if text[i] == ord(" "):
            i += 1
            continue
        if text[i] != ord('"'):
            raise ValueError(f"unexpected MONITOR argument text: {text!r}")
        i += 1
        arg = bytearray()
        while text[i] != ord('"'):
            if text[i] == ord("\\"):
                code = text[i + 1]
                if code == ord("x"):
                    arg.append(int(text[i + 2 : i + 4], 16))
                    i += 4
                else:
                    arg += _ESCAPES[code]
                    i += 2
            else:
                arg.append(text[i])
                i += 1
        args.append(bytes(arg))
        i += 1
    return tuple(args)


class _Raw:
    """A raw RESP connection (AUTH first when the server wants a password)."""

    def __init__(self, server: ServerAddress) -> None:
        assert server.port is not None
        self.sock = socket.create_connection((server.host, server.port), timeout=TIMEOUT)
        self.buffer = b""
        if server.password is not None:
            self.send(b"AUTH", server.password.encode())
            reply = self.line()
            if reply != b"+OK":
                raise ConnectionError(f"AUTH refused: {reply!r}")

    def send(self, *parts: bytes) -> None:
        self.sock.sendall(_encode(*parts))

    def line(self) -> bytes:
        for _ in range(MAX_LINES):
            end = self.buffer.find(b"\r\n")
            if end >= 0:
                line, self.buffer = self.buffer[:end], self.buffer[end + 2 :]
                return line
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("redis-server closed the connection")
            self.buffer += chunk
        raise RuntimeError("no complete line from redis-server")

    def close(self) -> None:
        self.sock.close()


class Monitor:
    def __init__(self, server: ServerAddress) -> None:
        self._feed = _Raw(server)
        self._marker = _Raw(server)
        self._feed.send(b"MONITOR")
        reply = self._feed.line()
        if reply != b"+OK":
            raise RuntimeError(f"MONITOR refused: {reply!r}")

    def commands(self) -> list[Command]:
        marker = b"zrm-monitor-mark-%d" % next(_markers)
        self._marker.send(b"ECHO", marker)
        if self._marker.line() != b"$%d" % len(marker) or self._marker.line() != marker:
            raise RuntimeError("ECHO marker not echoed")
        seen: list[Command] = []
        for _ in range(MAX_LINES):
            found = _LINE.match(self._feed.line())
            if found is None:
                raise RuntimeError("unexpected MONITOR line")
            command = Command(int(found["db"]), found["client"].decode(), _parse_args(found["args"]))
            if command.args == (b"ECHO", marker):
                return seen
            seen.append(command)
        raise RuntimeError("marker not found in the MONITOR feed")

    def data_commands(self) -> list[tuple[bytes, ...]]:
        return [c.args for c in self.commands() if c.args[0].upper() not in HANDSHAKE]

    def close(self) -> None:
        self._feed.close()
        self._marker.close()

    def __enter__(self) -> Monitor:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
