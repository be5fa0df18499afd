"""The tunnels of the process, shared by settings, and the component that hands them out."""

from __future__ import annotations

import atexit
import copy
import os
import threading
from collections.abc import Mapping
from typing import Any

from zenvik_var import ZenvikVar, redact

from . import ports
from .errors import ZenvikSSHError, detached
from .settings import Settings, logger
from .tunnel import Tunnel

# Every open tunnel, in opening order, and the one to share for each set of settings.
_open: list[Tunnel] = []
_registry: dict[tuple[Any, ...], Tunnel] = {}
# The openings under way, by settings: the other callers with the same settings wait for them.
_opening: dict[tuple[Any, ...], _Opening] = {}
_registry_lock = threading.Lock()


class _Opening:
    """A tunnel being opened by one thread, and what came of it."""

    def __init__(self) -> None:
        self.done = threading.Event()
        self.error: Exception | None = None


def tunnels() -> list[Tunnel]:
    """The tunnels open in this process."""
    with _registry_lock:
        return [tunnel for tunnel in _open if tunnel._pid == os.getpid()]


def close_all() -> None:
    """Closes every tunnel of this process; run at interpreter exit. A process made by fork()
    leaves its parent's tunnels alone (their threads live in the parent only)."""
    for tunnel in tunnels():
        tunnel.close()


atexit.register(close_all)


def _closed(tunnel: Tunnel) -> None:
    identity = tunnel._settings.identity
    with _registry_lock:
        if _registry.get(identity) is tunnel:
            del _registry[identity]
        if tunnel in _open:
            _open.remove(tunnel)


def _tunnel_for(settings: Settings) -> Tunnel:
    """The open tunnel for ``settings``: one per set of settings, however many threads ask at
    once. One of them opens it; the others wait for that (each step of which is bounded by
    :data:`TIMEOUT`) and share the tunnel, or get its error."""
    identity = settings.identity
    while True:
        with _registry_lock:
            tunnel = _registry.get(identity)
            if tunnel is not None and not tunnel.closed:
                break
            opening = _opening.get(identity)
            mine = opening is None
            if opening is None:
                opening = _opening[identity] = _Opening()
        if mine:
            return _open_tunnel(settings, opening)
        opening.done.wait()
        if opening.error is not None:
            raise copy.copy(opening.error)  # an error of its own for each caller
    tunnel.check()
    return tunnel


def _new_tunnel(settings: Settings) -> Tunnel:
    """A tunnel on the engine of ``settings``; where the openssh engine cannot run without being
    asked for, the paramiko engine runs, and one record on the ``zenvik.ssh`` logger says why."""
    if settings.engine_note is not None:
        logger().info(
            "SSH tunnel to %s via %s runs on the paramiko engine: %s",
            settings.redis,
            settings.server,
            settings.engine_note,
        )
    return Tunnel(settings, lambda: ports.port_for(settings.identity), on_close=_closed)


def _open_tunnel(settings: Settings, opening: _Opening) -> Tunnel:
    identity = settings.identity
    tunnel = None
    try:
        tunnel = _new_tunnel(settings)
    except Exception as exc:
        opening.error = copy.copy(exc)  # without the frames of the login
        raise
    finally:
        with _registry_lock:
            del _opening[identity]
            if tunnel is not None:
                _open.append(tunnel)
                _registry[identity] = tunnel
        opening.done.set()
    return tunnel


def _after_fork_in_child() -> None:
    # The parent's tunnels work in the parent only (their threads are not in the child): the
    # child opens its own.
    global _registry_lock
    _registry_lock = threading.Lock()
    _open.clear()
    _registry.clear()
    _opening.clear()


os.register_at_fork(
    before=lambda: _registry_lock.acquire(),
    after_in_parent=lambda: _registry_lock.release(),
    after_in_child=_after_fork_in_child,
)


def _connect(config: Mapping[str, Any]) -> ZenvikVar | BaseException:
    """The record of :meth:`ZenvikSSH.connect`, or what to raise instead, detached from the
    frames of the login (which hold the secrets)."""
    try:
        settings = Settings(config)
        tunnel = _tunnel_for(settings)
    except ZenvikSSHError as exc:
        return detached(exc)
    except Exception as exc:  # from a library below: named by its type only
        return detached(ZenvikSSHError(f"the SSH tunnel could not be opened: {type(exc).__name__}"))
    except BaseException as exc:  # KeyboardInterrupt, or what a signal handler raised: passed on, detached
        return detached(exc)
    record = dict(config)
    record["host"] = tunnel.record_host()
    record["port"] = tunnel.local_port
    return ZenvikVar(**record)


class ZenvikSSH:
    """The SSH side of one configuration; keeps its own copy of the settings."""

    def __init__(self, config: Mapping[str, Any] | ZenvikVar) -> None:
        if isinstance(config, ZenvikVar):
            settings = config.todict()
        elif isinstance(config, Mapping):
            settings = dict(config)
        else:
            raise TypeError(f"ZenvikSSH needs a mapping of settings, not {type(config).__name__}")
        self._config: dict[str, Any] = settings

    def connect(self) -> ZenvikVar:
        """Opens (or reuses) the tunnel; returns the configuration with ``host`` and ``port``
        pointing at its local end, every other entry kept."""
        outcome = _connect(self._config)
        # An error raised here keeps this frame: it must not lead to the settings through self.
        del self
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome

    def __repr__(self) -> str:
        return f"{type(self).__name__}({redact(self._config)!r})"

    __str__ = __repr__
