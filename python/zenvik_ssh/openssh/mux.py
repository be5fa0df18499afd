"""The client side of the control protocol of an OpenSSH master (``ssh -M -S path``).

Every message is a uint32 length and then the body; a string is a uint32 length and then its
bytes. Both sides first send ``MUX_MSG_HELLO`` with the protocol version (4). Two requests are
used:

- ``MUX_C_NEW_STDIO_FWD``: request id, an empty string (reserved), the host and the port to
  connect to (OpenSSH 9 reads the port as a uint32), followed by two descriptors passed by
  SCM_RIGHTS, each on a byte of its own: the one to read from, then the one to write to. The
  master answers ``MUX_S_SESSION_OPENED`` (request id, channel id) once the SSH server has opened
  the connection, or ``MUX_S_FAILURE`` / ``MUX_S_PERMISSION_DENIED`` (request id, reason). One
  control connection carries one forward: the master closes it when the forward ends, and
  closing it ends the forward.
- ``MUX_C_ALIVE_CHECK``: request id; answered by ``MUX_S_ALIVE`` (request id, the master's pid).
- ``MUX_C_NEW_SESSION``: request id, an empty string (reserved), four flags as uint32 (a
  terminal, X11 forwarding, agent forwarding, a subsystem), the escape character (0xffffffff for
  none), the terminal type and the command, followed by three descriptors: the session's stdin,
  stdout and stderr. The master answers ``MUX_S_SESSION_OPENED`` (request id, session id) once
  the server has opened the session channel, then ``MUX_S_EXIT_MESSAGE`` (session id, exit
  status) when the command has ended, and closes the control connection; or
  ``MUX_S_FAILURE`` / ``MUX_S_PERMISSION_DENIED`` (request id, reason). When the server refuses
  to run the command, the master closes the control connection without an exit message.

The master reads a request's body with exact-length reads and then takes each descriptor with a
read of its own, so the descriptors are sent after the body, one sendmsg() each.
"""

from __future__ import annotations

import os
import socket
import struct
import time

MUX_MSG_HELLO = 0x00000001
MUX_C_NEW_SESSION = 0x10000002
MUX_C_ALIVE_CHECK = 0x10000004
MUX_C_NEW_STDIO_FWD = 0x10000008
MUX_S_PERMISSION_DENIED = 0x80000002
MUX_S_FAILURE = 0x80000003
MUX_S_EXIT_MESSAGE = 0x80000004
MUX_S_ALIVE = 0x80000005
MUX_S_SESSION_OPENED = 0x80000006
NO_ESCAPE = 0xFFFFFFFF
VERSION = 4
# The largest reply read: the master's replies are a few dozen bytes.
_REPLY_LIMIT = 1 << 16

_U32 = struct.Struct("!I")


class MuxError(Exception):
    """The master refused a request, or its control socket failed or said something else."""


def _string(data: bytes) -> bytes:
    return _U32.pack(len(data)) + data


def _message(*parts: bytes) -> bytes:
    body = b"".join(parts)
    return _U32.pack(len(body)) + body


HELLO = _message(_U32.pack(MUX_MSG_HELLO), _U32.pack(VERSION))


def stdio_forward_request(request_id: int, host: str, port: int) -> bytes:
    """Our hello and the request to connect ``host``:``port``, to be followed by the descriptors."""
    return HELLO + _message(
        _U32.pack(MUX_C_NEW_STDIO_FWD),
        _U32.pack(request_id),
        _string(b""),
        _string(host.encode("utf-8")),
        _U32.pack(port),
    )


def session_request(request_id: int, command: str) -> bytes:
    """Our hello and the request for a session without a terminal that runs ``command``, to be
    followed by the three descriptors."""
    return HELLO + _message(
        _U32.pack(MUX_C_NEW_SESSION),
        _U32.pack(request_id),
        _string(b""),
        _U32.pack(0),  # no terminal
        _U32.pack(0),  # no X11 forwarding
        _U32.pack(0),  # no agent forwarding
        _U32.pack(0),  # not a subsystem
        _U32.pack(NO_ESCAPE),
        _string(b""),  # the terminal type, of no terminal
        _string(command.encode("utf-8")),
    )


def alive_request(request_id: int) -> bytes:
    return HELLO + _message(_U32.pack(MUX_C_ALIVE_CHECK), _U32.pack(request_id))


def send_descriptor(sock: socket.socket, fd: int) -> None:
    socket.send_fds(sock, [b"\0"], [fd])


class Replies:
    """Splits what the master sends on one control connection into messages, as it arrives."""

    def __init__(self) -> None:
        self._buffer = bytearray()

    def feed(self, data: bytes) -> list[tuple[int, bytes]]:
        """The complete messages in what has arrived so far: (type, the rest of the body)."""
        self._buffer += data
        out = []
        while len(self._buffer) >= 4:
            (size,) = _U32.unpack_from(self._buffer)
            if size < 4 or size > _REPLY_LIMIT:
                raise MuxError(f"the master sent a message of {size} bytes")
            if len(self._buffer) < 4 + size:
                break
            body = bytes(self._buffer[4 : 4 + size])
            del self._buffer[: 4 + size]
            out.append((_U32.unpack_from(body)[0], body[4:]))
        return out


def uint32(body: bytes, at: int = 0) -> int:
    if len(body) < at + 4:
        raise MuxError("the master sent a short message")
    return int(_U32.unpack_from(body, at)[0])


def reason(body: bytes) -> str:
    """The text of a failure (after its request id)."""
    size = uint32(body, 4)
    return body[8 : 8 + size].decode("utf-8", "replace")


def alive(path: str, timeout: float) -> int:
    """The pid of the master listening on ``path``, asked within ``timeout`` seconds. Raises
    :class:`MuxError` or :class:`OSError`."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(timeout)
        sock.connect(path)
        sock.sendall(alive_request(1))
        replies = Replies()
        while True:
            data = sock.recv(4096)
            if not data:
                raise MuxError("the master closed the control connection")
            for kind, body in replies.feed(data):
                if kind == MUX_MSG_HELLO:
                    continue
                if kind == MUX_S_ALIVE:
                    return uint32(body, 4)
                raise MuxError(f"the master answered an alive check with message {kind:#x}")


def run(path: str, command: str, timeout: float) -> int:
    """Runs ``command`` on the SSH server in a session of the master listening on ``path``, its
    input, output and errors ``/dev/null``; its exit status once it has ended, within
    ``timeout`` seconds. Raises :class:`MuxError` (the session or the command refused) or
    :class:`OSError` (:class:`TimeoutError` when it takes longer: the session ends with the
    control connection, closed here)."""
    deadline = time.monotonic() + timeout
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(timeout)
        sock.connect(path)
        sock.sendall(session_request(1, command))
        empty = os.open(os.devnull, os.O_RDONLY | os.O_CLOEXEC)
        try:
            sink = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
            try:
                for fd in (empty, sink, sink):  # stdin, stdout, stderr
                    send_descriptor(sock, fd)
            finally:
                os.close(sink)
        finally:
            os.close(empty)
        replies = Replies()
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"the command did not end within {timeout:g} s")
            sock.settimeout(left)
            data = sock.recv(4096)
            if not data:
                raise MuxError("the SSH server did not run the command")
            for kind, body in replies.feed(data):
                if kind in (MUX_MSG_HELLO, MUX_S_SESSION_OPENED):
                    continue
                if kind == MUX_S_EXIT_MESSAGE:
                    return uint32(body, 4)
                if kind in (MUX_S_FAILURE, MUX_S_PERMISSION_DENIED):
                    raise MuxError(reason(body))
                raise MuxError(f"the master answered a session request with message {kind:#x}")
