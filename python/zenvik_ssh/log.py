"""The records of one tunnel on the ``zenvik.ssh`` logger, each beginning "SSH tunnel host:port"."""

from __future__ import annotations

import logging
from collections.abc import Callable

from .settings import LOCAL_HOST, logger


class TunnelLog:
    """Logs for one tunnel: ``port()`` is its local port (0 until it has one). The record's
    message and arguments are those of ``"SSH tunnel %s:%d" + message`` with the host and the
    port before ``args``."""

    def __init__(self, port: Callable[[], int]) -> None:
        self._port = port

    @property
    def port(self) -> int:
        return int(self._port())

    def log(self, level: int, message: str, *args: object) -> None:
        logger().logger.log(level, "SSH tunnel %s:%d" + message, LOCAL_HOST, self.port, *args, stacklevel=2)

    def say(self, level: int, message: str, *args: object) -> None:
        """As :meth:`log`, but nothing that a handler or filter raises gets out of here (a
        supervising thread goes on)."""
        try:
            self.log(level, message, *args)
        except Exception:  # an application's handler failed
            pass

    def info(self, message: str, *args: object) -> None:
        self.log(logging.INFO, message, *args)

    def warning(self, message: str, *args: object) -> None:
        self.log(logging.WARNING, message, *args)

    def error(self, message: str, *args: object) -> None:
        self.log(logging.ERROR, message, *args)
