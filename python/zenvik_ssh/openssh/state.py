"""The state that the supervisor and the carrier of an openssh tunnel share, and the engines of
this process."""

from __future__ import annotations

import selectors
import socket
import subprocess
import threading
import weakref
from collections.abc import Callable
from typing import TYPE_CHECKING

from .. import peers, ports
from ..log import TunnelLog
from ..settings import Settings, logger
from ..sockets import Refusals, Waker

if TYPE_CHECKING:
    from .carrier import _Forward
    from .engine import OpenSSHEngine
    from .folder import _Folder
    from .supervisor import _Lines

_engines: weakref.WeakSet[OpenSSHEngine] = weakref.WeakSet()


def _say(level: int, message: str, *args: object) -> None:
    """Logs on ``zenvik.ssh``; nothing that a handler or filter raises gets out of here."""
    try:
        logger().logger.log(level, message, *args)
    except Exception:  # an application's handler failed: supervision goes on
        pass


class Shared:
    """What the supervisor and the carrier of one tunnel share: its settings, its log, its
    processes and state under ``_lock`` (``_changed`` tells a change of them), the connections
    being carried and the port. The engine is made of the parts that use it (the private folder,
    askpass, the agent, the supervisor and the carrier), each in a module of its own."""

    _log: TunnelLog
    _settings: Settings
    _pid: int
    _lock: threading.Lock
    _changed: threading.Condition
    _closed: bool
    _state: str
    _failing: bool
    last_error: str | None
    _process: subprocess.Popen[bytes] | None
    _agent: subprocess.Popen[bytes] | None
    _port: ports.Port | None
    _take_port: Callable[[], ports.Port]
    _forwards: dict[int, _Forward]
    _pending: list[tuple[socket.socket, float]]
    _accepted: weakref.WeakSet[socket.socket]
    _forward_waker: Waker
    _peers: peers.Gate
    _private: _Folder
    _folder: str
    control_path: str
    _askpass_path: str
    _askpass_program: str
    _agent_path: str
    _private_known: str
    _hops_path: str
    _hops_file: tuple[int, int] | None
    _hop_program: str | None
    _pinned: bytes  # the private known-hosts file's text, for a folder made again
    _trust_logged: set[str]
    # The supervisor's.
    _supervisor: threading.Thread | None
    _first: BaseException | None
    _first_done: threading.Event
    _next_attempt: float
    _master_cpu: int | None
    _told_ends: set[int]
    _nodelay_refused: bool
    _wake_watch: int | None
    _stderr: int
    _hop_stderr: dict[int, int]  # the read ends of the jump hosts' stderr pipes, by source
    _hops_heard: set[int]
    _hops_ended: set[int]
    _lines: _Lines
    # The carrier's.
    _forward_thread: threading.Thread | None
    _forward_selector: selectors.BaseSelector
    _request: int
    _refusals: Refusals
    _descriptor_limit: int
    _capacity: int

    # What one part asks of another.

    @property
    def master_pid(self) -> int | None:
        raise NotImplementedError

    def _stop_processes(self) -> None:
        raise NotImplementedError

    def _ensure_folder(self) -> None:
        raise NotImplementedError

    def _ensure_hops_file(self) -> None:
        raise NotImplementedError

    def _command(self) -> tuple[list[str], dict[str, str]]:
        raise NotImplementedError

    def _ensure_agent(self) -> None:
        raise NotImplementedError

    def _answer_askpass(self, askpass: socket.socket, process: subprocess.Popen[bytes], answered: int) -> int:
        raise NotImplementedError

    def _carry(self) -> None:
        raise NotImplementedError

    def _request_forward(self, sock: socket.socket) -> socket.socket:
        raise NotImplementedError

    def _close_forwards(self) -> None:
        raise NotImplementedError
