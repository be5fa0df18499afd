"""Every place where the connection keys reach into redis-py's private parts, checked at import.

TLS through the SSH tunnel connects to the tunnel's local end, 127.0.0.1, while the server's
certificate names the Redis host as configured. redis-py has no keyword for the name to check
apart from the host it connects to: ``SSLConnection._connect`` makes the TCP connection to
``self.host`` and hands the socket to ``SSLConnection._wrap_socket_with_ssl(sock)``, which checks
the certificate against ``self.host``. :class:`TunnelledSSLConnection` gives ``self.host`` the
configured name for the length of that one call.

Importing this module (which the store does only for a configuration with both ``ssl`` and
``ssh``) checks that the installed redis-py still has that shape, and raises
:class:`~zenvik_var.connections.ConnectionSettingsError` naming what is missing otherwise.
"""

from __future__ import annotations

import inspect
import ssl
from typing import Any

import redis
from redis.connection import SSLConnection

from .connections import ConnectionSettingsError

__all__ = ["TunnelledSSLConnection"]


def _source(function: object) -> str:
    try:
        return inspect.getsource(function)  # type: ignore[arg-type]
    except (OSError, TypeError):
        return ""


def _check() -> None:
    problems = []
    wrap = getattr(SSLConnection, "_wrap_socket_with_ssl", None)
    if not callable(wrap) or list(inspect.signature(wrap).parameters) != ["self", "sock"]:
        problems.append("SSLConnection._wrap_socket_with_ssl(self, sock) is missing")
    elif "server_hostname=self.host" not in _source(wrap):
        problems.append("SSLConnection._wrap_socket_with_ssl no longer checks the name self.host")
    if "self._wrap_socket_with_ssl(sock)" not in _source(SSLConnection._connect):
        problems.append("SSLConnection._connect no longer wraps its socket with _wrap_socket_with_ssl")
    if problems:
        raise ConnectionSettingsError(
            f"ssl with ssh cannot work with the installed redis-py {redis.__version__}: "
            f"{'; '.join(problems)} (install redis>=8.0,<9)"
        )


_check()


class TunnelledSSLConnection(SSLConnection):
    """TLS to the Redis server through the SSH tunnel: the TCP connection goes to ``host`` (the
    tunnel's local end, which keeps its port while the connection's settings hold it), the
    certificate is checked against ``tls_name``, the Redis host as configured."""

    def __init__(self, *, tls_name: str, **kwargs: Any) -> None:
        self.tls_name = tls_name
        super().__init__(**kwargs)

    def _wrap_socket_with_ssl(self, sock: Any) -> ssl.SSLSocket:
        tunnel_end = self.host
        self.host = self.tls_name
        try:
            return super()._wrap_socket_with_ssl(sock)  # type: ignore[no-any-return]
        finally:
            self.host = tunnel_end
