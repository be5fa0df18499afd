"""A tunnel hosted in a child process: paramiko's packet work runs there, not under this
interpreter's lock.

The child is this interpreter's executable (or the base executable, when the application embeds
Python), started on this process's import path. This process keeps the listening socket (see
:mod:`zenvik_ssh.ports`) and hands it to the child over the control socket, which is also the
only way the settings and their secrets reach the child; the child accepts and carries the
connections. A thread of this process reads the control socket: the child's log records go to
the ``zenvik.ssh`` logger here, and when the child dies, a new one is started on the same
listening socket (meanwhile connections wait in its backlog). The child ends when the control
socket reaches its end: when the tunnel is closed, and when this process is gone, however it
ended (a process forked from this one closes its copies of the control socket).
"""

from __future__ import annotations

import logging
import os
import select
import socket
import subprocess
import sys
import threading
import time
import weakref
from collections.abc import Callable
from typing import Any

from . import errors, ports
from . import settings as config
from .errors import ZenvikSSHError
from .settings import LOCAL_HOST, Settings, logger
from .tunnel import TunnelFacts
from .wire import Closed, Control

#: Where the settings do not say (``ssh_forward_in_process``): False hosts tunnels in a child.
FORWARD_IN_PROCESS = False
# How long close() waits for the child to end before it kills it.
_END_WAIT = 0.8
# How often the reading thread looks whether the level of the zenvik.ssh logger changed.
_LEVEL_CHECK = 0.5
_BOOT = "import sys; sys.path[:0] = sys.argv[2:]; from zenvik_ssh.child import main; main()"
# The settings the child reads (the secrets among them).
_KEYS = (
    "host", "port", "ssh_host", "ssh_port", "ssh_user", "ssh_rsa", "ssh_rsa_pwd", "ssh_password",
    "ssh_known_hosts", "ssh_trust_unknown_host", "ssh_max_connections",
)

_TUNABLES = ("TIMEOUT", "RECONNECT_PAUSE", "KEEPALIVE_INTERVAL", "KEEPALIVE_COUNT_MAX")

_hosted: weakref.WeakSet[HostedTunnel] = weakref.WeakSet()
# The tunnels whose first child is being started.
_starting: weakref.WeakSet[HostedTunnel] = weakref.WeakSet()


class NoChild(Exception):
    """No child process can host the tunnel: it runs in this process."""


def interpreter() -> str | None:
    """The Python executable to start the child with, or None when there is none."""
    for candidate in (sys.executable, getattr(sys, "_base_executable", None)):
        if not candidate or not os.path.isfile(candidate) or not os.access(candidate, os.X_OK):
            continue
        if os.path.basename(candidate).startswith("python"):
            return candidate
    return None


def in_process_reason(settings: Settings) -> str | None:
    """Why a tunnel of ``settings`` runs in this process, or None when a child hosts it."""
    in_process = FORWARD_IN_PROCESS if settings.in_process is None else settings.in_process
    if in_process:
        return "ssh_forward_in_process is set"
    if interpreter() is None:
        return f"no Python interpreter to start a child process with (sys.executable is {sys.executable!r})"
    return None


def tunables() -> dict[str, float]:
    """The timing constants of this process, which the child takes over."""
    from . import tunnel

    values = {name: getattr(config, name) for name in _TUNABLES}
    values["LOGIN_WAIT"] = tunnel.LOGIN_WAIT
    return values


def _level() -> int:
    return logger().logger.getEffectiveLevel()


def _child_config(source: dict[str, Any]) -> dict[str, Any]:
    chosen = {key: source[key] for key in _KEYS if key in source}
    key = chosen.get("ssh_rsa")
    if isinstance(key, (str, os.PathLike)) and not (isinstance(key, str) and "PRIVATE KEY-----" in key):
        # A relative path is one of this process's working folder, wherever the child runs.
        chosen["ssh_rsa"] = os.path.abspath(os.path.expanduser(os.fsdecode(key)))
    return chosen


def _raised(message: dict[str, Any]) -> ZenvikSSHError:
    cls = getattr(errors, message["class"], None) if message["class"] else None
    if isinstance(cls, type) and issubclass(cls, ZenvikSSHError):
        return cls(message["text"])
    return ZenvikSSHError(f"the SSH tunnel could not be opened: {message['text']}")


def _relay(fields: dict[str, Any]) -> None:
    target = logger().logger
    if target.isEnabledFor(fields["levelno"]):
        target.handle(logging.makeLogRecord(fields))


class HostedTunnel(TunnelFacts):
    """A tunnel whose SSH connection and forwarding run in a child process; the same attributes
    as :class:`Tunnel`, read from the child."""

    def __init__(
        self,
        settings: Settings,
        source: dict[str, Any],
        port: Callable[[], ports.Port],
        on_close: Callable[[HostedTunnel], None] | None = None,
    ) -> None:
        self._settings = settings
        self._child_config = _child_config(source)
        self._make_port = port
        self._on_close = on_close
        self._pid = os.getpid()
        self._lock = threading.Lock()
        self._answer = threading.Condition(self._lock)
        self._reply: dict[str, Any] | None = None
        self._asking = threading.Lock()
        self._closed = False
        self._state: dict[str, Any] = {"connected": False, "count": 0, "last_error": None}
        self._port: ports.Port | None = None
        self._control: Control | None = None
        self._process: subprocess.Popen[bytes] | None = None
        self.local_host: str = LOCAL_HOST
        self.local_port: int = 0
        executable = interpreter()
        if executable is None:
            raise NoChild("no Python interpreter to start a child process with")
        self._executable = executable
        _starting.add(self)
        try:
            self._start(first=True)
        finally:
            _starting.discard(self)
        self._port_checked().serve(self)
        self._state["connected"] = True
        _hosted.add(self)
        threading.Thread(target=self._supervise, name=f"zenvik-ssh-{self.local_port}-child", daemon=True).start()
        logger().info(
            "SSH tunnel open: %s:%d -> %s via %s as %s (in child process %s)",
            LOCAL_HOST, self.local_port, settings.redis, settings.server, settings.ssh_user, self.child_pid,
        )

    def _port_checked(self) -> ports.Port:
        assert self._port is not None
        return self._port

    def _start(self, first: bool) -> None:
        """Starts a child and waits until it carries the port's connections. Raises the child's
        :class:`ZenvikSSHError`; :class:`NoChild` when the first child cannot be started at all."""
        mine, theirs = socket.socketpair()
        try:
            process = subprocess.Popen(
                [self._executable, "-c", _BOOT, str(theirs.fileno()), *[p for p in sys.path if p]],
                pass_fds=(theirs.fileno(),), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            )
        except OSError as exc:
            mine.close()
            if first:
                raise NoChild(f"the child process could not be started: {exc}") from None
            raise ZenvikSSHError(f"the child process could not be started: {type(exc).__name__}") from None
        finally:
            theirs.close()
        control = Control(mine)
        self._process = process
        try:
            control.send({"config": self._child_config, "level": _level(), "tunables": tunables()})
            while True:
                message, fd = control.receive()
                if fd is not None:
                    os.close(fd)
                op = message["op"]
                if op == "log":
                    _relay(message["record"])
                elif op == "port":
                    if self._port is None:
                        self._port = self._make_port()
                        self.local_port = self._port.number
                    control.send({"op": "port"}, fd=self._port.sock.fileno())
                elif op == "error":
                    raise _raised(message)
                elif op == "open":
                    break
        except Closed:
            self._end(control, process)
            if first:
                raise NoChild("the child process ended before the tunnel was open") from None
            raise ZenvikSSHError("the child process hosting the tunnel ended while logging in") from None
        except BaseException:
            self._end(control, process)
            raise
        with self._lock:
            self._control = control

    @staticmethod
    def _end(control: Control, process: subprocess.Popen[bytes]) -> None:
        try:
            control.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        control.sock.close()
        try:
            process.wait(_END_WAIT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    def _supervise(self) -> None:
        level = _level()
        while True:
            with self._lock:
                control, process = self._control, self._process
            if self._closed:
                return
            if control is None:
                self._restart()
                continue
            try:
                ready, _, _ = select.select([control.sock], [], [], _LEVEL_CHECK)
                if not ready:
                    now = _level()
                    if now != level:
                        level = now
                        control.send({"op": "level", "level": level})
                    continue
                message, fd = control.receive()
            except (Closed, ValueError, OSError):
                if self._closed:
                    return
                assert process is not None
                with self._lock:
                    self._control = None
                    self._state = {"connected": False, "count": 0, "last_error": "the child process hosting the tunnel ended"}
                    self._answer.notify_all()
                self._end(control, process)
                logger().warning(
                    "SSH tunnel %s:%d: its child process %d ended (%s), starting a new one",
                    LOCAL_HOST, self.local_port, process.pid, process.returncode,
                )
                continue
            if fd is not None:
                os.close(fd)
            if message["op"] == "log":
                _relay(message["record"])
            else:
                with self._lock:
                    self._reply = message
                    self._answer.notify_all()

    def _restart(self) -> None:
        try:
            self._start(first=False)
        except ZenvikSSHError as exc:
            with self._lock:
                self._state["last_error"] = str(exc)
            if self._closed:
                return
            self._port_checked().refuse(self)  # until a child carries them, connections are reset
            logger().warning("SSH tunnel %s:%d is down, refusing connections: %s", LOCAL_HOST, self.local_port, exc)
            time.sleep(config.RECONNECT_PAUSE)
            return
        if self._closed:
            with self._lock:
                control, self._control = self._control, None
            if control is not None and self._process is not None:
                self._end(control, self._process)
            return
        self._port_checked().serve(self)
        logger().info("SSH tunnel %s:%d: carried by a new child process %s", LOCAL_HOST, self.local_port, self.child_pid)

    def _ask(self, op: str) -> dict[str, Any] | None:
        """The child's answer to ``op``; None while no child runs."""
        with self._asking:
            with self._lock:
                control = self._control
                self._reply = None
            if control is None or self._closed:
                return None
            try:
                control.send({"op": op})
            except Closed:
                return None
            deadline = time.monotonic() + 3 * config.TIMEOUT
            with self._lock:
                while self._reply is None and self._control is control:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return None
                    self._answer.wait(left)
                reply, self._reply = self._reply, None
            return reply

    def _current(self) -> dict[str, Any]:
        reply = self._ask("state")
        if reply is not None and reply["op"] == "state":
            self._state = reply
        return self._state

    def check(self) -> None:
        """The tunnel works: the child opens and closes a channel. Raises :class:`ZenvikSSHError`."""
        reply = self._ask("check")
        if reply is None:
            raise errors.ZenvikSSHConnectError(
                f"the SSH tunnel through {self._settings.server} is down: {self._state['last_error']}"
            )
        if reply["op"] == "error":
            raise _raised(reply)

    def record_host(self) -> ports.LocalHost:
        return self._port_checked().host()

    @property
    def connected(self) -> bool:
        return not self._closed and bool(self._current()["connected"])

    @property
    def connection_count(self) -> int:
        return 0 if self._closed else int(self._current()["count"])

    @property
    def max_connections(self) -> int:
        return self._settings.max_connections

    @property
    def last_error(self) -> str | None:
        """Why the SSH connection was last lost or could not be made again; None while none was."""
        return self._current()["last_error"]

    @property
    def child_pid(self) -> int | None:
        """The process that carries the connections now."""
        process = self._process
        return None if process is None or process.returncode is not None else process.pid

    def close(self) -> None:
        """Ends the child (within a second) and so every carried connection. Idempotent; the
        port stays taken as for :meth:`Tunnel.close`."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            control, self._control = self._control, None
            process = self._process
            self._answer.notify_all()
        if self._port is not None:
            self._port.refuse(self)
        if self._on_close is not None:
            self._on_close(self)
        if control is not None and process is not None:
            try:
                control.send({"op": "close"})
            except Closed:
                pass
            self._end(control, process)

    def __repr__(self) -> str:
        state = "closed" if self._closed else "connected" if self.connected else "down"
        settings = self._settings
        return f"<Tunnel {LOCAL_HOST}:{self.local_port} -> {settings.redis} via {settings.server} ({state})>"


def _after_fork_in_child() -> None:
    # The tunnels belong to the parent: this process lets go of their control sockets, so that
    # their children end when the parent does, whether or not this process lives on.
    for tunnel in list(_hosted):
        control = tunnel._control
        tunnel._control = None
        tunnel._closed = True
        tunnel._lock = threading.Lock()
        if control is not None:
            control.sock.close()
    _hosted.clear()


os.register_at_fork(after_in_child=_after_fork_in_child)
