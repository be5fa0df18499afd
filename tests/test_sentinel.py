"""Redis Sentinel: a store whose pools the Sentinels direct, against a real group on loopback (a
master, a replica, three Sentinels), with the master SIGKILLed while many threads write."""

from __future__ import annotations

import time
from collections.abc import Callable
from typing import Any

import pytest
import redis
from conftest import TLSFiles
from failover import Writer
from redis.sentinel import SentinelManagedConnection, SentinelManagedSSLConnection
from sentinel_group import SERVICE, SentinelGroup
from zenvik_var.pools import SentinelPool

from redis_main import ZenvikRedisMain

THREADS = 8
DEADLINE = 30.0  # for the group to fail over and every writer to be heard from again


def sentinel_config(group: SentinelGroup, **extra: Any) -> dict[str, Any]:
    """host/port name the first Sentinel; the others come as "host:port" texts and pairs."""
    (host, port), *others = group.sentinels
    more = [f"{others[0][0]}:{others[0][1]}", list(others[1])]
    return {"host": host, "port": port, "sentinel_service": SERVICE, "sentinels": more, **extra}


def wait_until(ready: Callable[[], bool], what: str) -> None:
    deadline = time.monotonic() + DEADLINE
    while not ready():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.02)


def direct_client(group: SentinelGroup, port: int, tls: TLSFiles, db: int = 0) -> redis.Redis:
    if group.tls is None:
        return redis.Redis(host="127.0.0.1", port=port, db=db, decode_responses=True)
    return redis.Redis(host="127.0.0.1", port=port, db=db, decode_responses=True, **tls.keys())


@pytest.mark.slow
@pytest.mark.parametrize("secure", [False, True], ids=["plain", "tls"])
def test_writes_from_many_threads_through_a_sigkill_of_the_master(
    request: pytest.FixtureRequest, secure: bool, tls: TLSFiles
) -> None:
    group: SentinelGroup = request.getfixturevalue("tls_sentinel_group" if secure else "sentinel_group")
    stores = [ZenvikRedisMain(sentinel_config(group, **(tls.keys() if secure else {}))) for _ in range(THREADS)]
    try:
        # One Sentinel-managed pool per database, over the master, over verified TLS when asked.
        stores[0]._set("before", "1", 3)
        pool = stores[0]._db_dict["3"]
        assert type(pool) is SentinelPool and pool.connection_kwargs["db"] == 3
        assert pool.connection_class is (SentinelManagedSSLConnection if secure else SentinelManagedConnection)
        assert all(
            (s.connection_pool.connection_class is redis.SSLConnection) is secure
            for s in pool.sentinel_manager.sentinels
        )
        if secure:
            assert pool.connection_kwargs["ssl_check_hostname"] is True

        writers = [
            Writer(lambda n, store=store, t=t: store._set_list(f"log:{t}", [n])).start()
            for t, store in enumerate(stores)
        ]
        try:
            wait_until(lambda: all(len(w.acknowledged) >= 20 for w in writers), "the writers to start")
            old = group.kill_master()
            killed = time.monotonic()
            new = group.wait_for_new_master(old)
            # The stores recover by themselves: each writer's writes succeed again.
            wait_until(lambda: all(w.successes_after(killed) >= 5 for w in writers), "every writer to recover")
        finally:
            for writer in writers:
                writer.stop()
    finally:
        for store in stores:
            store._close()

    assert new != old
    client, on_3 = direct_client(group, new, tls), direct_client(group, new, tls, 3)
    try:
        assert client.get("before") is None and on_3.get("before") == "1"
        landed = {t: [int(n) for n in client.lrange(f"log:{t}", 0, -1)] for t in range(THREADS)}
    finally:
        client.close()
        on_3.close()
    lost = 0
    for t, writer in enumerate(writers):
        got = landed[t]
        assert len(got) == len(set(got)), "a write was applied twice"
        assert got == sorted(got)
        assert set(got) <= set(writer.acknowledged) | set(writer.failed), "a write nobody made"
        # Everything acknowledged by the new master is there (the last writes were made on it).
        assert set(writer.acknowledged[-5:]) <= set(got), "a write on the new master is missing"
        missing = [n for n in writer.acknowledged if n not in got]
        # What asynchronous replication loses: writes the old master acknowledged and had not yet
        # sent to the replica, all from just before the kill.
        assert all(n < writer.acknowledged[-5] for n in missing)
        lost += len(missing)
        assert writer.failures_after(killed) > 0 or writer.failed, "the failover failed no call"
    # Shown with -s, and in the test's report (user_properties).
    request.node.user_properties.append(("acknowledged_writes_lost", lost))
    print(f"acknowledged writes lost by asynchronous replication: {lost}")


def test_a_wrong_ca_reaches_no_sentinel(tls_sentinel_group: SentinelGroup, tls: TLSFiles) -> None:
    store = ZenvikRedisMain(sentinel_config(tls_sentinel_group, **{**tls.keys(), "ssl_ca_certs": str(tls.other_ca)}))
    with pytest.raises(redis.sentinel.MasterNotFoundError):
        store._set("k", "v")
    store._close()
    plain = ZenvikRedisMain(sentinel_config(tls_sentinel_group, **tls.keys(), sentinel_ssl=False))
    with pytest.raises(redis.sentinel.MasterNotFoundError):
        plain._set("k", "v")
    plain._close()
