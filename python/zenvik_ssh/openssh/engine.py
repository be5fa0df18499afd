"""The openssh engine: a tunnel's OpenSSH master and the threads that start it and hand it the
accepted connections."""

from __future__ import annotations

import contextlib
import functools
import os
import selectors
import socket
import subprocess
import threading
import time
import weakref
from collections.abc import Callable

from .. import peers, ports
from .. import settings as config
from ..errors import (
    ZenvikSSHConnectError,
    ZenvikSSHForwardError,
)
from ..log import TunnelLog
from ..settings import Settings
from ..sockets import Refusals, Waker
from . import mux, spawn
from .agent import Agent
from .askpass import Askpass
from .carrier import Carrier, _Forward
from .folder import PrivateFolder, _folder
from .spawn import _hard_descriptor_limit
from .state import _engines
from .supervisor import Supervisor, _Lines, _ssh_under

# The descriptors of an OpenSSH master: three for each carried connection (its control
# connection and the two it was handed), and these besides (its standard streams, the SSH
# connection, the control socket, the agent's, and room for the alive checks and forwards
# being opened).
_MASTER_PER_CONNECTION = 3
_MASTER_BASE = 64


class OpenSSHEngine(PrivateFolder, Askpass, Agent, Supervisor, Carrier):
    """A tunnel's OpenSSH master and the thread that hands it the accepted connections."""

    kind = "openssh"

    def __init__(self, log: TunnelLog, settings: Settings, take_port: Callable[[], ports.Port]) -> None:
        self._log = log
        self._settings = settings
        self._supervisor = None
        self._forward_thread = None
        self._pid = os.getpid()
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._closed = False
        self._state = "starting"  # "up", "starting" (again), "down" (the login fails)
        # An attempt has failed since the last login that succeeded: connections are refused at
        # once, not held for the next attempt (they are held only while recovering from a loss).
        self._failing = False
        self.last_error: str | None = None
        self._process: subprocess.Popen[bytes] | None = None
        self._agent: subprocess.Popen[bytes] | None = None
        self._port: ports.Port | None = None
        self._forwards: dict[int, _Forward] = {}
        self._refusals = Refusals(log)
        # What the master's descriptor limit (the hard limit, see _EXEC) lets it carry.
        self._descriptor_limit = _hard_descriptor_limit()
        self._capacity = max(1, (self._descriptor_limit - _MASTER_BASE) // _MASTER_PER_CONNECTION)
        self._peers = peers.Gate(lambda: self.processes)
        self._first: BaseException | None = None
        self._first_done = threading.Event()
        self._request = 0
        self._forward_selector = selectors.DefaultSelector()
        self._forward_waker = Waker(self._forward_selector)
        self._pending: list[tuple[socket.socket, float]] = []  # accepted while no master serves, and since when
        # Every accepted socket this process still holds, in whichever state or thread's hands: a
        # forked child closes them all (a socket closed here already is closed again as a no-op).
        self._accepted: weakref.WeakSet[socket.socket] = weakref.WeakSet()
        self._next_attempt = 0.0
        self._pinned = b""  # the private known-hosts file's text, for a folder made again
        self._master_cpu: int | None = None  # the master's CPU time at the last alive check
        self._use_folder(_folder(bool(settings.jumps)))
        self._trust_logged: set[str] = set()
        self._told_ends: set[int] = set()
        self._hops_file: tuple[int, int] | None = None  # device and inode of the jump hosts' file
        self._nodelay_refused = False  # told once: the server did not run the session
        self._wake_watch: int | None = None
        self._stderr = -1
        self._hop_stderr: dict[int, int] = {}
        self._hops_heard: set[int] = set()
        self._hops_ended: set[int] = set()
        self._lines = _Lines()
        _engines.add(self)
        try:
            self._prepare_folder()
            self._take_port = take_port
            self._supervisor = threading.Thread(
                target=self._supervise, name=f"zenvik-ssh-{settings.server}-ssh", daemon=True
            )
            self._supervisor.start()
            if not self._first_done.wait(config.FIRST_START_DEADLINE + 2.0):
                raise ZenvikSSHConnectError(
                    f"the SSH tunnel through {settings.server} did not open within {config.FIRST_START_DEADLINE:g} s"
                )
            if self._first is not None:
                raise self._first
        except BaseException:
            self.close()
            raise

    @property
    def master_pid(self) -> int | None:
        process = self._process
        return None if process is None or process.returncode is not None else process.pid

    @property
    def processes(self) -> list[int]:
        running = [p.pid for p in (self._process, self._agent) if p is not None and p.poll() is None]
        master = self.master_pid
        if master is not None and self._settings.jumps:
            running += _ssh_under(master, self._hop_program)
        return running

    @property
    def connected(self) -> bool:
        return not self._closed and self._state == "up"

    @property
    def connection_count(self) -> int:
        return len(self._forwards) + len(self._pending)

    def _left_behind(self, process: object) -> bool:
        """The tunnel is closed, or no longer up with ``process`` as its master (under the lock)."""
        return self._closed or self._process is not process or self._state != "up"

    def check(self) -> None:
        """The tunnel works: a forward to the Redis server opens, after a start under way (waited
        for, at most :data:`settings.RESTART_WAIT` seconds in all). Raises :class:`ZenvikSSHError`."""
        s = self._settings
        deadline = time.monotonic() + config.RESTART_WAIT
        while True:
            with self._lock:
                self._changed.wait_for(  # not for an attempt after one that failed
                    lambda: self._closed or self._state != "starting" or self._failing,
                    max(0.0, deadline - time.monotonic()),
                )
                state, error, process = self._state, self.last_error, self._process
            if state != "up":
                why = error or (
                    "the tunnel is closed"
                    if self._closed
                    else f"ssh did not log in again within {config.RESTART_WAIT:g} s"
                )
                raise ZenvikSSHConnectError(f"the SSH tunnel through {s.server} is down: {why}")
            try:
                self._test_forward()
                return
            except (OSError, mux.MuxError) as exc:
                # The master ended under the test: the next one is waited for, within the bound.
                with self._lock:
                    self._changed.wait_for(
                        functools.partial(self._left_behind, process),
                        max(0.0, min(config.ALIVE_INTERVAL + config.ALIVE_DEADLINE, deadline - time.monotonic())),
                    )
                    moved = self._process is not process or self._state != "up"
                if not moved or time.monotonic() >= deadline:
                    raise ZenvikSSHConnectError(
                        f"the SSH tunnel through {s.server} is down: the ssh master did not carry a test connection "
                        f"({type(exc).__name__})"
                    ) from None

    def _test_forward(self) -> None:
        s = self._settings
        with self._probe() as control:
            control.settimeout(config.TIMEOUT)
            replies = mux.Replies()
            while True:
                data = control.recv(4096)
                if not data:
                    raise mux.MuxError("the master closed the control connection")
                for kind, body in replies.feed(data):
                    if kind == mux.MUX_S_SESSION_OPENED:
                        return
                    if kind in (mux.MUX_S_FAILURE, mux.MUX_S_PERMISSION_DENIED):
                        raise ZenvikSSHForwardError(
                            f"the SSH server {s.server} could not open a connection to the Redis server "
                            f"{s.redis}: {mux.reason(body)}"
                        )

    def close(self) -> None:
        """Ends the master and the agent (within a second) and so every carried connection."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            self._changed.notify_all()
            wake = self._wake_watch
        if wake is not None:
            with contextlib.suppress(OSError):
                os.eventfd_write(wake, 1)
        self._forward_waker.wake()
        if self._port is not None:
            self._port.refuse(self)
        self._stop_processes()
        supervisor = self._supervisor
        if supervisor is not None and supervisor.ident is not None and supervisor is not threading.current_thread():
            supervisor.join(config.END_WAIT + 1.0)
        if self._forward_thread is None:  # never started: its waker is closed here
            self._forward_selector.close()
            self._forward_waker.close()
        if os.getpid() == self._pid:
            self._private.remove()

    def _stop_processes(self) -> None:
        if os.getpid() != self._pid:
            return
        spawn._end(self._process, config.END_WAIT)
        spawn._end(self._agent)


def _after_fork_in_child() -> None:
    # The tunnels belong to the parent: this process lets go of their sockets and descriptors,
    # and never signals the parent's processes.
    for engine in list(_engines):
        engine._pid = -1
        engine._closed = True
        engine._lock = threading.Lock()
        # Every accepted socket the parent holds, whatever its state (waiting for a master, its
        # forward opening, or in the carrier's hands as the fork came): a copy kept here would
        # hold the connection open after the parent's master ended it. And the control
        # connections of the forwards.
        held = [*engine._accepted, *(forward.sock for forward in engine._forwards.values())]
        for sock in held:
            with contextlib.suppress(OSError):
                sock.close()
        engine._pending = []
        engine._forwards.clear()
        engine._private.let_go()  # the lock stays with the parent, which keeps the folder
    _engines.clear()


os.register_at_fork(after_in_child=_after_fork_in_child)
