"""Shared fixtures: real redis-server processes started for the test session.

Under pytest-xdist every worker is a test session of its own, so each worker starts its own
servers, on ports of its own, in folders of its own basetemp; nothing here is shared between
workers.

``redis_server`` is a plain server and ``redis_auth_server`` one with ``requirepass`` (a random
password); both live for the whole session on their own free 127.0.0.1 ports. ``make_config``
builds a fresh configuration dict for the plain server after emptying all of its databases, so
each test starts from a clean server.

The data-operation and registry tests share ``obj`` (an instance for the plain server),
``decoded`` (one for each decoding, with how a text comes back), ``wire`` (the server's MONITOR
feed) and ``raw`` (a plain redis-py client of the server).

The connection tests share ``tls`` (a CA, a second CA that signed nothing of ours, a server
certificate for 127.0.0.1 and a client certificate), ``tls_server`` (TLS only),
``mtls_server`` (TLS, client certificates required) and ``acl_server`` (an ACL user ``app`` limited
to the keys ``app:*``); the Sentinel tests ``sentinel_group`` and ``tls_sentinel_group`` (a
master, a replica and three Sentinels of the test's own, in plaintext or all over TLS).

The SSH tunnel tests share ``keys``, ``sshd`` (one per session), ``own_sshd`` (one a test may stop),
``engine`` (each test on the openssh and the paramiko engine, every tunnel and its processes gone
afterwards) and ``ssh_config``; ``any_engine_ssh_config`` is for what is checked before an engine
runs, once. Their helpers are in ssh_support.py.
"""

from __future__ import annotations

import contextlib
import gc
import secrets
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import TYPE_CHECKING, Any

import pytest
import redis

pytest.register_assert_rewrite("support")

import zenvik_ssh
from leaks import SocketWatch
from monitor import Monitor
from redis_server import RedisServer, RedisServerError, ServerTLS
from sentinel_group import SentinelGroup
from ssh_servers import HOST, USER, OpenSSHServer, PasswordSSHServer, SSHServerError, keygen
from ssh_support import ENGINES, PASSPHRASE, Keys, SSHConfig, ends_within
from support import ConfigFactory, as_answer, close_clients, plain_client
from tls import CertificateAuthority, Issued

if TYPE_CHECKING:
    from redis_main import ZenvikRedisMain


# -- sockets left for the garbage collector (see leaks.py) -----------------------------------------


@pytest.fixture(scope="session", autouse=True)
def _socket_watch() -> Iterator[SocketWatch]:
    watch = SocketWatch()
    watch.install()
    yield watch
    watch.uninstall()


@pytest.fixture(autouse=True)
def _watched_test(request: pytest.FixtureRequest, _socket_watch: SocketWatch) -> Iterator[None]:
    _socket_watch.test = request.node.nodeid
    yield
    close_clients()


@pytest.fixture(scope="module", autouse=True)
def _no_socket_left_for_the_collector(_socket_watch: SocketWatch) -> Iterator[None]:
    """After a module's tests, collects the garbage and fails when a socket was still open as it
    was collected: a test left it in a reference cycle instead of closing it."""
    yield
    gc.collect()
    leaked = _socket_watch.take()
    if leaked:
        pytest.fail("left open for the garbage collector:\n" + "\n".join(leaked), pytrace=False)


# -- the servers -----------------------------------------------------------------------------------


def _started(server: RedisServer) -> RedisServer:
    try:
        return server.start()
    except RedisServerError as exc:
        pytest.fail(f"cannot start redis-server for the tests: {exc}", pytrace=False)


def _flushall(server: RedisServer) -> None:
    # A test may have stopped the shared server to exercise reconnection; bring it back first.
    if server.pid is None:
        _started(server)
    assert server.port is not None
    client = redis.Redis(host=server.host, port=server.port, password=server.password)
    try:
        client.flushall()
    finally:
        client.close()


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory: pytest.TempPathFactory) -> Iterator[RedisServer]:
    server = RedisServer(tmpdir=tmp_path_factory.mktemp("redis"))
    _started(server)
    yield server
    server.close()


@pytest.fixture(scope="session")
def redis_auth_server(tmp_path_factory: pytest.TempPathFactory) -> Iterator[RedisServer]:
    server = RedisServer(password=secrets.token_urlsafe(16), tmpdir=tmp_path_factory.mktemp("redis-auth"))
    _started(server)
    yield server
    server.close()


@pytest.fixture
def flush(redis_server: RedisServer) -> RedisServer:
    """The plain server with databases 0-15 emptied."""
    _flushall(redis_server)
    return redis_server


@pytest.fixture
def make_config(flush: RedisServer) -> ConfigFactory:
    """``make_config(**overrides)``: a new plain dict ``{"host", "port", **overrides}`` for the
    plain server, which has just been emptied."""

    def make(**overrides: Any) -> dict[str, Any]:
        return {"host": flush.host, "port": flush.port, **overrides}

    return make


@pytest.fixture
def make_auth_config(redis_auth_server: RedisServer) -> ConfigFactory:
    """Like ``make_config`` for the password-protected server (its password included)."""
    _flushall(redis_auth_server)

    def make(**overrides: Any) -> dict[str, Any]:
        return {
            "host": redis_auth_server.host,
            "port": redis_auth_server.port,
            "password": redis_auth_server.password,
            **overrides,
        }

    return make


# The extension is imported where it is used, so that the tests of the pure-Python siblings run
# without it.


def _closed_at_the_end(inst: ZenvikRedisMain) -> None:
    # The test's frame may hold the instance in a reference cycle (through a caught exception's
    # traceback), so its pools are closed here rather than when it goes. A test may have broken
    # the registry or the pools on purpose; their failure to close is not its result.
    with contextlib.suppress(Exception):
        inst._close()


@pytest.fixture
def obj(make_config: ConfigFactory) -> Iterator[ZenvikRedisMain]:
    """An instance for the plain server, which has just been emptied; its pools are closed when
    the test ends."""
    from redis_main import ZenvikRedisMain

    inst = ZenvikRedisMain(make_config())
    yield inst
    _closed_at_the_end(inst)


@pytest.fixture(params=[True, False], ids=["str", "bytes"])
def decoded(
    request: pytest.FixtureRequest, make_config: ConfigFactory
) -> Iterator[tuple[ZenvikRedisMain, Callable[[Any], Any]]]:
    """An instance with decode_responses True, then False, and how a text comes back from it;
    its pools are closed when the test ends."""
    from redis_main import ZenvikRedisMain

    inst = ZenvikRedisMain(make_config(decode_responses=request.param))
    yield inst, as_answer(request.param)
    _closed_at_the_end(inst)


@pytest.fixture
def wire(flush: RedisServer) -> Iterator[Monitor]:
    with Monitor(flush) as monitor:
        yield monitor


@pytest.fixture
def raw(flush: RedisServer) -> redis.Redis:
    """A plain redis-py client of the emptied server, closed when the test ends."""
    return plain_client(flush)


# -- TLS and ACL servers ----------------------------------------------------------------------------


class TLSFiles:
    """The TLS material of a session: ``ca`` signed ``server`` (for 127.0.0.1) and ``client``;
    ``other_ca`` signed nothing the servers show."""

    def __init__(self, folder: Path) -> None:
        authority = CertificateAuthority(folder)
        self.ca: Path = authority.cert
        self.other_ca: Path = CertificateAuthority(folder, "other-ca").cert
        self.server: Issued = authority.issue(folder, "server", ips=["127.0.0.1"])
        self.client: Issued = authority.issue(folder, "client", client=True)

    def server_tls(self, *, auth_clients: bool = False) -> ServerTLS:
        return ServerTLS(self.server.cert, self.server.key, self.ca, auth_clients, self.client.cert, self.client.key)

    def keys(self, *, client: bool = False) -> dict[str, Any]:
        """The configuration keys of TLS to the servers made with this material."""
        out: dict[str, Any] = {"ssl": True, "ssl_ca_certs": str(self.ca)}
        if client:
            out.update(ssl_certfile=str(self.client.cert), ssl_keyfile=str(self.client.key))
        return out


@pytest.fixture(scope="session")
def tls(tmp_path_factory: pytest.TempPathFactory) -> TLSFiles:
    return TLSFiles(tmp_path_factory.mktemp("tls"))


@pytest.fixture(scope="session")
def tls_server(tmp_path_factory: pytest.TempPathFactory, tls: TLSFiles) -> Iterator[RedisServer]:
    server = _started(RedisServer(tmpdir=tmp_path_factory.mktemp("redis-tls"), tls=tls.server_tls()))
    yield server
    server.close()


@pytest.fixture(scope="session")
def mtls_server(tmp_path_factory: pytest.TempPathFactory, tls: TLSFiles) -> Iterator[RedisServer]:
    server = RedisServer(tmpdir=tmp_path_factory.mktemp("redis-mtls"), tls=tls.server_tls(auth_clients=True))
    yield _started(server)
    server.close()


ACL_USER, ACL_PASSWORD = "app", "app-secret"


@pytest.fixture(scope="session")
def acl_server(tmp_path_factory: pytest.TempPathFactory) -> Iterator[RedisServer]:
    rule = f"user {ACL_USER} on >{ACL_PASSWORD} ~app:* +@all"
    server = _started(RedisServer(tmpdir=tmp_path_factory.mktemp("redis-acl"), config=[rule]))
    yield server
    server.close()


def _group(group: SentinelGroup) -> Iterator[SentinelGroup]:
    try:
        group.start()
    except RedisServerError as exc:
        group.close()
        pytest.fail(f"cannot start the Sentinel group for the tests: {exc}", pytrace=False)
    yield group
    group.close()


@pytest.fixture
def sentinel_group(tmp_path: Path) -> Iterator[SentinelGroup]:
    yield from _group(SentinelGroup(tmp_path))


@pytest.fixture
def tls_sentinel_group(tmp_path: Path, tls: TLSFiles) -> Iterator[SentinelGroup]:
    yield from _group(SentinelGroup(tmp_path, tls=tls.server_tls()))


# -- the SSH tunnel: keys, sshd, and the engine of each test (see ssh_support.py) ------------------


@pytest.fixture(scope="session")
def keys(tmp_path_factory: pytest.TempPathFactory) -> Keys:
    folder = tmp_path_factory.mktemp("ssh-keys")
    try:
        return Keys(
            plain=keygen(folder / "plain"),
            locked=keygen(folder / "locked", passphrase=PASSPHRASE),
            locked_pem=keygen(folder / "locked_pem", kind="rsa", passphrase=PASSPHRASE, pem=True),
            stranger=keygen(folder / "stranger"),
        )
    except SSHServerError as exc:
        pytest.fail(f"cannot make SSH keys for the tests: {exc}", pytrace=False)


def _sshd_started(server: OpenSSHServer) -> OpenSSHServer:
    try:
        return server.start()
    except SSHServerError as exc:
        pytest.fail(f"cannot start sshd for the tests: {exc}", pytrace=False)


def _sshd(folder: Path, keys: Keys) -> OpenSSHServer:
    try:
        return OpenSSHServer(folder, [keys.plain, keys.locked, keys.locked_pem])
    except SSHServerError as exc:
        pytest.fail(str(exc), pytrace=False)


@pytest.fixture(scope="session")
def sshd(tmp_path_factory: pytest.TempPathFactory, keys: Keys) -> Iterator[OpenSSHServer]:
    server = _sshd_started(_sshd(tmp_path_factory.mktemp("sshd"), keys))
    yield server
    server.stop()


@pytest.fixture
def own_sshd(tmp_path: Path, keys: Keys) -> Iterator[OpenSSHServer]:
    """An sshd of the test's own, which it may stop and start again."""
    server = _sshd_started(_sshd(tmp_path / "sshd", keys))
    yield server
    server.stop()


@pytest.fixture
def no_tunnel_outlives_its_test() -> Iterator[None]:
    """Afterwards no tunnel is left, and every process of one has ended. The lifetime tests hold
    the ends to a second; this check of every test allows a loaded machine (the sanitizer run)
    a few."""
    yield
    processes = [pid for tunnel in zenvik_ssh.tunnels() for pid in tunnel.processes]
    zenvik_ssh.close_all()
    for pid in processes:
        assert ends_within(pid, 5.0), f"the process {pid} of a closed tunnel is still running"


@pytest.fixture(params=ENGINES)
def engine(request: pytest.FixtureRequest, no_tunnel_outlives_its_test: None) -> str:
    """The engine of the test's tunnels: each SSH test runs on both."""
    return str(request.param)


def _ssh_config_factory(
    make_config: ConfigFactory, sshd: OpenSSHServer, keys: Keys, tmp_path: Path, engine: str | None
) -> Callable[..., dict[str, Any]]:
    def make(server: OpenSSHServer | PasswordSSHServer = sshd, **overrides: Any) -> dict[str, Any]:
        known = tmp_path / f"known_hosts-{server.port}"
        known.write_text(server.known_hosts_line())
        settings = {
            "ssh": True,
            "ssh_host": HOST,
            "ssh_port": server.port,
            "ssh_user": USER,
            "ssh_rsa": str(keys.plain),
            "ssh_known_hosts": str(known),
            "ssh_engine": engine,
        }
        settings.update(overrides)
        return make_config(**{key: value for key, value in settings.items() if value is not None})

    return make


@pytest.fixture
def ssh_config(make_config: ConfigFactory, sshd: OpenSSHServer, keys: Keys, tmp_path: Path, engine: str) -> SSHConfig:
    """``ssh_config(server=sshd, **overrides)``: the plain Redis server's configuration, tunnelled
    through ``server`` as the user running the tests, with the plain key, its host key listed in
    a known-hosts file, on the engine of the test (``ssh_engine``, so that scripts run on it too).
    An override of None leaves the setting out (``ssh_rsa=None`` for a password server)."""
    return _ssh_config_factory(make_config, sshd, keys, tmp_path, engine)


@pytest.fixture
def any_engine_ssh_config(
    make_config: ConfigFactory, sshd: OpenSSHServer, keys: Keys, tmp_path: Path, no_tunnel_outlives_its_test: None
) -> SSHConfig:
    """Like ``ssh_config``, once, without ``ssh_engine``: for what is checked before an engine runs."""
    return _ssh_config_factory(make_config, sshd, keys, tmp_path, None)
