"""The pool of one database for a record that holds connection keys (see
:mod:`zenvik_var.connections`): a ``redis.ConnectionPool`` with the TLS, ACL and timeout
keywords added, or with ``sentinel_service`` a Sentinel-managed pool.

With ``ssh`` as well, TLS runs through the tunnel and the certificate is checked against the
Redis host as configured, not against the tunnel's local end (:mod:`zenvik_var.redis_hooks`).

A record without any of those keys gets no pool here (:func:`build` answers None) and the store
builds its ``redis.ConnectionPool`` as it always has.

Every pool keeps redis-py's connection default of no retries: a call that fails on a lost
connection fails, and nothing is sent twice. With Sentinel, each new connection asks the
Sentinels for the current master; after a failover the pool's idle connections are dropped as
soon as a new master is named, and one still in use on the demoted server is dropped when that
server answers READONLY or goes away.
"""

from __future__ import annotations

from typing import Any

import redis
from redis.sentinel import Sentinel, SentinelConnectionPool

from .connections import Settings, settings

__all__ = ["SentinelPool", "build"]


class SentinelPool(SentinelConnectionPool):
    """A Sentinel-managed pool that owns its Sentinel clients: closing it closes them too."""

    def close(self) -> None:
        try:
            super().close()
        finally:
            _close_sentinels(self.sentinel_manager)


def _close_sentinels(manager: Sentinel) -> None:
    """Closes every Sentinel client of ``manager`` (each owns its pool), all of them even when
    one raises; the first error is raised afterwards. (Sentinel.close() is newer than redis-py
    8.0.)"""
    first: BaseException | None = None
    for client in manager.sentinels:
        try:
            client.close()
        except Exception as exc:
            first = first or exc
    if first is not None:
        raise first


def _keywords(record: Any, found: Settings, db: int) -> dict[str, Any]:
    keywords: dict[str, Any] = {
        "host": record.host,
        "port": record.port,
        "password": record.password,
        "db": db,
        "decode_responses": record.decode_responses,
        "max_connections": record.max_connections,
    }
    if found.username is not None:
        keywords["username"] = found.username
    keywords.update(found.timeout_keywords())
    return keywords


def _sentinel_pool(record: Any, found: Settings, keywords: dict[str, Any]) -> SentinelPool:
    first = (keywords.pop("host"), keywords.pop("port"))
    addresses = [first, *(address for address in found.sentinels if address != first)]
    login: dict[str, Any] = dict(found.timeout_keywords())
    if found.sentinel_username is not None:
        login["username"] = found.sentinel_username
    if found.sentinel_password is not None:
        login["password"] = found.sentinel_password
    if found.sentinel_ssl:
        login.update(ssl=True, **found.tls_keywords())
    manager = Sentinel(addresses, sentinel_kwargs=login)
    try:
        if found.ssl:
            keywords.update(ssl=True, **found.tls_keywords())
        return SentinelPool(found.sentinel_service, manager, **keywords)
    except BaseException:
        _close_sentinels(manager)
        raise


def build(record: Any, db: int) -> redis.ConnectionPool | None:
    """The pool of database ``db`` for ``record``, or None when the record holds no connection
    key. Raises :class:`~zenvik_var.connections.ConnectionSettingsError` for a bad one."""
    found = settings(record)
    if found is None:
        return None
    keywords = _keywords(record, found, db)
    if found.sentinel_service is not None:
        return _sentinel_pool(record, found, keywords)
    if found.ssl:
        keywords.update(connection_class=redis.SSLConnection, **found.tls_keywords())
        name = _tunnelled_host(record)
        if name is not None:
            from .redis_hooks import TunnelledSSLConnection

            keywords.update(connection_class=TunnelledSSLConnection, tls_name=name)
    return redis.ConnectionPool(**keywords)


def _tunnelled_host(record: Any) -> str | None:
    """For a record that the SSH tunnel made (``host``/``port`` its local end): the Redis host
    as configured, which the server's certificate must name. None for any other record."""
    if not record.ssh:
        return None
    import zenvik_ssh

    for tunnel in zenvik_ssh.tunnels():
        if not tunnel.closed and tunnel.local_port == record.port and tunnel.local_host == record.host:
            return str(tunnel.remote[0])
    return None
