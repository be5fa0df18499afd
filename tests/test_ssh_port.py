"""The tunnel's local port: taken by one tunnel however many threads ask for it, kept (and
refusing) after close_all() or a failed reopen while a store still points at it, opened again
by the same settings, and released once nothing points at it."""

from __future__ import annotations

import errno
import gc
import socket
import sys
import threading

import pytest
import redis
import zenvik_ssh
from ssh_servers import HOST, OpenSSHServer
from ssh_support import (
    SSHConfig,
    bounded,
    open_descriptors,
    ping_answer,
    wait_until,
)
from zenvik_ssh import (
    ZenvikSSHConnectError,
    ZenvikSSHError,
)

from redis_main import ZenvikRedisMain

# -- the local port -------------------------------------------------------------------------------


def test_the_port_of_a_closed_tunnel_stays_taken(ssh_config: SSHConfig) -> None:
    config = ssh_config()
    store = ZenvikRedisMain(dict(config))
    store._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    port = tunnel.local_port
    zenvik_ssh.close_all()

    failure = bounded(lambda: store._get("k"))
    assert isinstance(failure, redis.ConnectionError)
    for reuse in (False, True):  # another program cannot take the port over, with SO_REUSEADDR or not
        with socket.socket() as other:
            if reuse:
                other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            with pytest.raises(OSError) as taken:
                other.bind((HOST, port))
            assert taken.value.errno == errno.EADDRINUSE

    # The same settings open the same port again, and the earlier store works again.
    again = ZenvikRedisMain(dict(config))
    assert again._config.port == port
    assert store._get("k") == "v"
    # The caught exceptions' tracebacks hold this frame, so the stores go only with a collection.
    store._close()


def _taken(port: int) -> bool:
    """Whether another program could not bind ``port`` (even past its connections' TIME_WAIT)."""
    with socket.socket() as other:
        other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            other.bind((HOST, port))
        except OSError as exc:
            assert exc.errno == errno.EADDRINUSE
            return True
    return False


def test_threads_racing_for_one_tunnel_share_it(ssh_config: SSHConfig) -> None:
    # 16 threads build stores with the same settings at once: one login, one port, and after
    # close_all() every store's port is still taken.
    config, stores, errors = ssh_config(), [], []
    start = threading.Barrier(16)

    def build() -> None:
        start.wait()
        try:
            stores.append(ZenvikRedisMain(dict(config)))
        except ZenvikSSHError as exc:
            errors.append(str(exc))

    builders = [threading.Thread(target=build) for _ in range(16)]
    for builder in builders:
        builder.start()
    for builder in builders:
        builder.join()
    assert errors == []
    assert len(zenvik_ssh.tunnels()) == 1
    (port,) = {store._config.port for store in stores}
    zenvik_ssh.close_all()
    assert _taken(port) and ping_answer(port) == "reset"


def test_a_failed_reopen_keeps_the_port(ssh_config: SSHConfig, own_sshd: OpenSSHServer) -> None:
    config = ssh_config(server=own_sshd)
    store = ZenvikRedisMain(dict(config))
    store._set("k", "v")
    port = store._config.port
    zenvik_ssh.close_all()
    own_sshd.stop()
    with pytest.raises(ZenvikSSHConnectError):
        ZenvikRedisMain(dict(config))
    assert _taken(port) and ping_answer(port) == "reset"  # the earlier store fails at once

    own_sshd.start()
    again = ZenvikRedisMain(dict(config))
    assert again._config.port == port
    assert store._get("k") == "v"
    # The caught exception's traceback holds this frame, so the stores go only with a collection.
    store._close()
    again._close()


# Heavy by design: tunnels opened and dropped over and over until the descriptors settle.
@pytest.mark.slow
def test_the_port_is_released_when_nothing_points_at_it(ssh_config: SSHConfig) -> None:
    def cycle(n: int) -> ZenvikRedisMain:  # settings of their own each time: a tunnel and a port
        store = ZenvikRedisMain(ssh_config(ssh_max_connections=100 + n))
        store._set("k", "v")
        zenvik_ssh.close_all()
        for pool in store._db_dict.values():
            pool.disconnect()  # its sockets closed here, not left to the collector
        return store

    def collect() -> bool:
        # A closed tunnel is freed by the collector (its parts point at each other), once its
        # threads have ended. CPython's type attribute cache keeps a few of the strings it has
        # seen looked up (the record's host among them) for a while: it is bounded, and this
        # empties it.
        sys._clear_type_cache()
        gc.collect()
        return True

    cycle(0)
    collect()
    descriptors = open_descriptors()
    for n in range(1, 40):
        cycle(n)
    collect()
    # A few of the most recent ports may still be held a while by references from outside the
    # package (the captured log records of the test, say); the count stays flat all the same.
    wait_until(
        lambda: collect() and open_descriptors() <= descriptors + 3, "the ports nothing points at to be released"
    )

    # A store that lives keeps its port taken (and refusing), however long after close_all().
    store = cycle(40)
    port = store._config.port
    collect()
    assert _taken(port) and ping_answer(port) == "reset"
    del store
    for n in range(41, 46):  # past the few most recent ports
        cycle(n)
    collect()
    wait_until(lambda: collect() and ping_answer(port) == "nothing listens", "the port to be released")
