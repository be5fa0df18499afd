"""The carrier: the thread that accepts on the tunnel's port and hands each connection to the
master (a stdio forward of its own), holds the connections that come while no master serves, and
watches the forwards until the master ends them."""

from __future__ import annotations

import contextlib
import errno
import logging
import selectors
import socket
import threading
import time

from .. import settings as config
from ..sockets import accept, shut
from . import mux
from .askpass import _SO_PEERCRED
from .state import Shared


class _Forward:
    """One carried connection: the control connection whose forward carries it, and until the
    master has opened the forward, this process's copy of the accepted socket (the master reads
    nothing from it before, so a master that ends first leaves it whole for the next one)."""

    __slots__ = ("client", "deadline", "replies", "sock")

    def __init__(self, sock: socket.socket, client: socket.socket | None, deadline: float) -> None:
        self.sock = sock
        self.replies = mux.Replies()
        self.client = client
        self.deadline = deadline  # by which the SSH server must have opened the forward


class Carrier(Shared):
    """The carrying thread: accepted connections, their forwards and the refusals."""

    def _request_forward(self, sock: socket.socket) -> socket.socket:
        """A control connection on which the master was asked to carry ``sock``."""
        self._request = (self._request + 1) & 0xFFFFFFFF
        control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            control.settimeout(config.TIMEOUT)
            control.connect(self.control_path)
            process = self._process
            pid, _, _ = _SO_PEERCRED.unpack(
                control.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, _SO_PEERCRED.size)
            )
            if process is None or pid != process.pid:  # not our master's socket: nothing is sent
                raise ConnectionRefusedError(errno.ECONNREFUSED, "the control socket is not the master's")
            control.sendall(
                mux.stdio_forward_request(self._request, self._settings.redis_host, self._settings.redis_port)
            )
            fd = sock.fileno()
            mux.send_descriptor(control, fd)  # what the master reads from
            mux.send_descriptor(control, fd)  # and what it writes to
        except BaseException:
            control.close()
            raise
        return control

    def _carry(self) -> None:
        """The thread that accepts on the port and hands each connection to the master, holds
        the connections that come while a master is being started (each at most
        :data:`settings.STARTING_WAIT`), and watches the control connections of the forwards
        until the master ends them."""
        assert self._port is not None
        selector = self._forward_selector
        selector.register(self._port.sock, selectors.EVENT_READ, "port")
        while not self._closed:
            try:
                timeout = config.CLOSED_CHECK
                deadlines = [since + config.STARTING_WAIT for _, since in self._pending]
                deadlines += [forward.deadline for forward in self._opening()]
                if deadlines:
                    timeout = max(0.0, min(timeout, min(deadlines) - time.monotonic()))
                for key, _ in selector.select(timeout):
                    if key.data is None:
                        self._forward_waker.drain()
                    elif key.data == "port":
                        self._accept()
                    else:
                        self._reply(key.data)
                self._hand_over_pending()
                self._give_up_slow_openings()
            except Exception as exc:  # never the end of the port's service
                self._log.say(
                    logging.ERROR,
                    " cannot carry a connection: %s",
                    type(exc).__name__,
                )
                time.sleep(0.1)
        for sock, _ in self._pending:
            shut(sock)
        self._pending.clear()
        self._close_forwards()
        selector.close()
        self._forward_waker.close()

    def _accept(self) -> None:
        assert self._port is not None
        taken = accept(self._port, self)
        if taken is None:
            return
        sock, peer = taken
        self._accepted.add(sock)
        if not self._peers.admits(sock, peer):  # another user's connection: reset, never handed over
            return
        if len(self._forwards) + len(self._pending) >= min(self._settings.max_connections, self._capacity):
            self._refuse(sock)
            return
        with contextlib.suppress(OSError):
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self._lock:
            state, failing = self._state, self._failing
        if state == "up" and not self._pending:
            self._hand_over(sock)
        elif not failing:  # a login under way after a loss: it waits for it
            self._pending.append((sock, time.monotonic()))
        else:  # the login fails: reset at once
            shut(sock)

    def _opening(self) -> list[_Forward]:
        return [forward for forward in self._forwards.values() if forward.client is not None]

    def _give_up_slow_openings(self) -> None:
        """A forward the SSH server has not opened within TIMEOUT fails its connection only."""
        now = time.monotonic()
        for forward in self._opening():
            if forward.deadline <= now:
                self._drop(forward)  # the master drops a forward whose control connection ends
                s = self._settings
                self._log.say(
                    logging.WARNING,
                    ": the SSH server %s could not open a connection to the Redis server %s: no answer within %g s",
                    s.server,
                    s.redis,
                    config.TIMEOUT,
                )

    def _hand_over_pending(self) -> None:
        if not self._pending:
            return
        with self._lock:
            state, failing = self._state, self._failing
        now = time.monotonic()
        pending, self._pending = self._pending, []
        for sock, since in pending:
            if state == "up":
                self._hand_over(sock)
            elif failing or since + config.STARTING_WAIT <= now:  # the login failed, or it waited its time
                shut(sock)
            else:
                self._pending.append((sock, since))

    def _hand_over(self, sock: socket.socket) -> None:
        """Asks the master to carry ``sock``. A master that is gone leaves it waiting for the next."""
        try:
            control = self._request_forward(sock)
        except OSError:
            self._pending.append((sock, time.monotonic()))
            return
        control.setblocking(False)
        forward = _Forward(control, sock, time.monotonic() + config.TIMEOUT)
        with self._lock:
            self._forwards[control.fileno()] = forward
        self._forward_selector.register(control, selectors.EVENT_READ, forward)

    def _reply(self, forward: _Forward) -> None:
        try:
            data = forward.sock.recv(4096)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if data:
            try:
                for kind, _ in forward.replies.feed(data):
                    if kind == mux.MUX_S_SESSION_OPENED and forward.client is not None:
                        forward.client.close()  # the master's now
                        forward.client = None
                    elif kind in (mux.MUX_S_FAILURE, mux.MUX_S_PERMISSION_DENIED) and forward.client is not None:
                        shut(forward.client)  # the SSH server refused it (ssh tells why on stderr)
                        forward.client = None
                return
            except mux.MuxError:
                pass
        client, forward.client = forward.client, None
        self._drop(forward)
        if client is not None:  # the master ended before it opened the forward: the next one does
            if self._closed:
                shut(client)
            else:
                self._pending.append((client, time.monotonic()))

    def _drop(self, forward: _Forward) -> None:
        with contextlib.suppress(KeyError, ValueError):
            self._forward_selector.unregister(forward.sock)
        with self._lock:
            self._forwards.pop(forward.sock.fileno(), None)
        forward.sock.close()
        if forward.client is not None:
            shut(forward.client)
            forward.client = None

    def _close_forwards(self) -> None:
        with self._lock:
            forwards = list(self._forwards.values())
        for forward in forwards:
            if threading.current_thread() is self._forward_thread:
                self._drop(forward)
            else:
                with self._lock:
                    self._forwards.pop(forward.sock.fileno(), None)
                with contextlib.suppress(OSError):
                    forward.sock.shutdown(socket.SHUT_RDWR)

    def _refuse(self, sock: socket.socket) -> None:
        if self._capacity < self._settings.max_connections:
            why = f"the ssh master's descriptor limit ({self._descriptor_limit})"
        else:
            why = "ssh_max_connections"
        self._refusals.refuse(sock, len(self._forwards), why)
