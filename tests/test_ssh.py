"""The SSH tunnel: ZenvikSSH against Debian's sshd on loopback (key logins) and against a small
paramiko-based server (password logins, which sshd cannot offer here without touching the
machine's accounts), with the test Redis server behind both."""

from __future__ import annotations

import json
import logging
import os
import re
import subprocess
import sys
import textwrap
import threading
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest
import redis

import zenvik_ssh
from redis_main import ZenvikRedisMain
from redis_server import RedisServer
from ssh_servers import HOST, OpenSSHServer, PasswordSSHServer, SSHServerError, find_tool, free_port, keygen
from zenvik_ssh import (
    ZenvikSSHAuthError,
    ZenvikSSHConfigError,
    ZenvikSSHConnectError,
    ZenvikSSHError,
    ZenvikSSHForwardError,
    ZenvikSSHHostKeyError,
    ZenvikSSHKeyError,
    ZenvikSSHPassphraseError,
)

SECRET = "Hunter2-s3cret-value"
PASSPHRASE = "correct horse battery staple"
# Long enough for any Redis operation through a tunnel, retries included: only a hang exceeds it.
HANG_GUARD = 60.0


@dataclass
class Keys:
    plain: Path  # Ed25519, OpenSSH format, no passphrase
    locked: Path  # Ed25519, OpenSSH format, PASSPHRASE
    locked_pem: Path  # RSA, PEM format, PASSPHRASE
    stranger: Path  # not in the server's authorized keys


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


def _started(server: OpenSSHServer) -> OpenSSHServer:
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
    server = _started(_sshd(tmp_path_factory.mktemp("sshd"), keys))
    yield server
    server.stop()


@pytest.fixture
def own_sshd(tmp_path: Path, keys: Keys) -> Iterator[OpenSSHServer]:
    """An sshd of the test's own, which it may stop and start again."""
    server = _started(_sshd(tmp_path / "sshd", keys))
    yield server
    server.stop()


@pytest.fixture(autouse=True)
def no_tunnel_outlives_its_test() -> Iterator[None]:
    yield
    zenvik_ssh.close_all()


SSHConfig = Callable[..., dict[str, Any]]


@pytest.fixture
def ssh_config(make_config: Callable[..., dict[str, Any]], sshd: OpenSSHServer, keys: Keys, tmp_path: Path) -> SSHConfig:
    """``ssh_config(server=sshd, **overrides)``: the plain Redis server's configuration, tunnelled
    through ``server`` as root with the plain key, its host key listed in a known-hosts file."""

    def make(server: OpenSSHServer = sshd, **overrides: Any) -> dict[str, Any]:
        known = tmp_path / f"known_hosts-{server.port}"
        known.write_text(server.known_hosts_line())
        settings = {
            "ssh": True,
            "ssh_host": HOST,
            "ssh_port": server.port,
            "ssh_user": "root",
            "ssh_rsa": str(keys.plain),
            "ssh_known_hosts": str(known),
        }
        settings.update(overrides)
        return make_config(**{key: value for key, value in settings.items() if value is not None})

    return make


def direct(server: RedisServer) -> redis.Redis:
    return redis.Redis(host=server.host, port=server.port)


def bounded(operation: Callable[[], Any]) -> BaseException | None:
    """Runs ``operation`` and returns what it raised; fails the test if it hangs."""
    outcome: list[BaseException | None] = []

    def run() -> None:
        try:
            operation()
        except BaseException as exc:  # handed to the test
            outcome.append(exc)
        else:
            outcome.append(None)

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(HANG_GUARD)
    assert not worker.is_alive(), "the Redis operation hung instead of failing"
    return outcome[0]


def wait_until(condition: Callable[[], bool], what: str) -> None:
    deadline = time.monotonic() + HANG_GUARD
    while not condition():
        assert time.monotonic() < deadline, f"still waiting for {what}"
        time.sleep(0.02)


def assert_no_secret(*texts: str) -> None:
    for text in texts:
        for secret in (SECRET, PASSPHRASE, "PRIVATE KEY"):
            assert secret not in text


# -- through the tunnel ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "login",
    ["key file", "key file with passphrase", "PEM key file with passphrase", "key text"],
)
def test_values_go_through_the_tunnel(
    ssh_config: SSHConfig, sshd: OpenSSHServer, keys: Keys, flush: RedisServer, login: str
) -> None:
    overrides: dict[str, Any] = {
        "key file": {},
        "key file with passphrase": {"ssh_rsa": str(keys.locked), "ssh_rsa_pwd": PASSPHRASE},
        "PEM key file with passphrase": {"ssh_rsa": str(keys.locked_pem), "ssh_rsa_pwd": PASSPHRASE},
        "key text": {"ssh_rsa": keys.plain.read_text()},
    }[login]
    store = ZenvikRedisMain(ssh_config(**overrides))

    (tunnel,) = zenvik_ssh.tunnels()
    record = store._config
    assert (record.host, record.port) == (HOST, tunnel.local_port)
    assert tunnel.local_port != flush.port and tunnel.remote == (HOST, flush.port)
    assert (record.ssh, record.ssh_port, record.ssh_user) == (True, sshd.port, "root")  # the rest is kept
    assert record.decode_responses is True and record.max_connections == 2147483648
    assert_no_secret(repr(record))

    store._set("greeting", "hello")
    assert store._get("greeting") == "hello"
    assert direct(flush).get("greeting") == b"hello"
    assert tunnel.connection_count == 1  # the pool's connection is one the tunnel carries


def test_many_pools_and_instances_share_one_tunnel(ssh_config: SSHConfig) -> None:
    config = ssh_config()
    first, second = ZenvikRedisMain(dict(config)), ZenvikRedisMain(dict(config))
    assert first._config.port == second._config.port
    (tunnel,) = zenvik_ssh.tunnels()

    for db in range(16):
        first._set("n", db, db)
    assert [second._get("n", db) for db in range(16)] == [str(db) for db in range(16)]
    assert tunnel.connection_count == 32  # one connection per pool, each on its own channel


def test_password_login_through_a_paramiko_server(
    make_config: Callable[..., dict[str, Any]], tmp_path: Path, caplog: pytest.LogCaptureFixture
) -> None:
    server = PasswordSSHServer("alice", SECRET)
    try:
        known = tmp_path / "known_hosts"
        known.write_text(server.known_hosts_line())
        config = make_config(
            ssh=True, ssh_host=HOST, ssh_port=server.port, ssh_user="alice", ssh_password=SECRET,
            ssh_known_hosts=str(known),
        )
        with caplog.at_level(logging.DEBUG):
            store = ZenvikRedisMain(dict(config))
            store._set("via", "password")
            assert store._get("via") == "password"

            with pytest.raises(ZenvikSSHAuthError) as refused:
                ZenvikRedisMain({**config, "ssh_password": PASSPHRASE})
            assert str(refused.value) == (
                f"the SSH server {HOST}:{server.port} refused the login of user 'alice' with ssh_password"
            )

            server.stop()
            failure = bounded(lambda: store._get("via"))
        assert isinstance(failure, redis.ConnectionError)
        assert_no_secret(str(refused.value), caplog.text)
    finally:
        server.stop()


# -- what connect() refuses -----------------------------------------------------------------------


@dataclass
class Context:
    keys: Keys
    sshd: OpenSSHServer
    redis: RedisServer
    tmp: Path


def _file(ctx: Context, name: str, text: str) -> str:
    path = ctx.tmp / name
    path.write_text(text)
    return str(path)


FAILURES: list[Any] = [
    pytest.param(lambda c: {"ssh_port": free_port()}, ZenvikSSHConnectError,
                 r"^cannot reach the SSH server 127\.0\.0\.1:\d+: Connection refused$", id="ssh server unreachable"),
    pytest.param(lambda c: {"ssh_port": c.redis.port}, ZenvikSSHConnectError,
                 r"^the SSH handshake with 127\.0\.0\.1:\d+ failed \(is it an SSH server\?\): ", id="not an ssh server"),
    pytest.param(lambda c: {"ssh_rsa": str(c.keys.stranger)}, ZenvikSSHAuthError,
                 r"^the SSH server 127\.0\.0\.1:\d+ refused the login of user 'root' with the private key of ssh_rsa$",
                 id="key refused"),
    pytest.param(lambda c: {"ssh_user": "nobody"}, ZenvikSSHAuthError,
                 r"refused the login of user 'nobody' with the private key of ssh_rsa$", id="user refused"),
    pytest.param(lambda c: {"ssh_rsa": None, "ssh_password": SECRET}, ZenvikSSHAuthError,
                 r"refused the login of user 'root' with ssh_password \(it accepts only publickey\)$",
                 id="password refused"),
    pytest.param(lambda c: {"ssh_rsa": str(c.tmp / "absent")}, ZenvikSSHKeyError,
                 r"^the private key file '.*/absent' named by ssh_rsa does not exist$", id="key file missing"),
    pytest.param(lambda c: {"ssh_rsa": str(c.tmp)}, ZenvikSSHKeyError,
                 r"^the private key file '.*' named by ssh_rsa is a directory$", id="key file is a folder"),
    pytest.param(lambda c: {"ssh_rsa": _file(c, "plainfile", "x") + "/key"}, ZenvikSSHKeyError,
                 r"named by ssh_rsa cannot be read: Not a directory$", id="key file unreadable"),
    pytest.param(lambda c: {"ssh_rsa": _file(c, "notes.txt", "just some text\n")}, ZenvikSSHKeyError,
                 r"notes\.txt' named by ssh_rsa is not a private key in OpenSSH, PEM or PKCS#8 format$", id="not a key"),
    pytest.param(lambda c: {"ssh_rsa": f"{c.keys.plain}.pub"}, ZenvikSSHKeyError,
                 r"plain\.pub' named by ssh_rsa holds a public key: ssh_rsa must name the private key$", id="public key"),
    pytest.param(lambda c: {"ssh_rsa": c.keys.plain.read_text()[:-80]}, ZenvikSSHKeyError,
                 r"^the private key given in ssh_rsa is not a valid private key \(damaged or unsupported\)$",
                 id="damaged key text"),
    pytest.param(lambda c: {"ssh_rsa": str(c.keys.locked)}, ZenvikSSHPassphraseError,
                 r"locked' named by ssh_rsa is encrypted: give its passphrase in ssh_rsa_pwd$", id="passphrase missing"),
    pytest.param(lambda c: {"ssh_rsa": str(c.keys.locked), "ssh_rsa_pwd": SECRET}, ZenvikSSHPassphraseError,
                 r"^the passphrase in ssh_rsa_pwd does not unlock the private key file '.*/locked' named by ssh_rsa: "
                 r"wrong passphrase, or a damaged key$", id="wrong passphrase"),
    pytest.param(lambda c: {"ssh_rsa": str(c.keys.locked_pem), "ssh_rsa_pwd": SECRET}, ZenvikSSHPassphraseError,
                 r"does not unlock the private key file '.*/locked_pem' named by ssh_rsa: wrong", id="wrong passphrase, PEM key"),
    pytest.param(lambda c: {"port": free_port()}, ZenvikSSHForwardError,
                 r"^the SSH server 127\.0\.0\.1:\d+ could not open a connection to the Redis server "
                 r"127\.0\.0\.1:\d+: Connect failed \(code 2\)$", id="redis unreachable from the ssh server"),
    pytest.param(lambda c: {"ssh_host": None}, ZenvikSSHConfigError,
                 r"^ssh_host is missing: give the SSH server to tunnel through$", id="ssh_host missing"),
    pytest.param(lambda c: {"ssh_user": ""}, ZenvikSSHConfigError,
                 r"^ssh_user is missing: give the account to log in to the SSH server as$", id="ssh_user missing"),
    pytest.param(lambda c: {"ssh_rsa": None}, ZenvikSSHConfigError,
                 r"^give ssh_rsa \(a private key\) or ssh_password to log in to the SSH server$", id="no credentials"),
    pytest.param(lambda c: {"ssh_port": "twenty-two"}, ZenvikSSHConfigError,
                 r"^ssh_port must be a port number from 1 to 65535, not 'twenty-two'$", id="ssh_port not a port"),
    pytest.param(lambda c: {"ssh_trust_unknown_host": "yes"}, ZenvikSSHConfigError,
                 r"^ssh_trust_unknown_host must be True or False, not str$", id="trust not a bool"),
]


@pytest.mark.parametrize(("overrides", "error", "message"), FAILURES)
def test_connect_refuses_with_a_clear_error(
    ssh_config: SSHConfig, keys: Keys, sshd: OpenSSHServer, flush: RedisServer, tmp_path: Path,
    caplog: pytest.LogCaptureFixture, overrides: Callable[[Context], dict[str, Any]], error: type[Exception],
    message: str,
) -> None:
    config = ssh_config(password=SECRET, **overrides(Context(keys, sshd, flush, tmp_path)))
    with caplog.at_level(logging.DEBUG), pytest.raises(ZenvikSSHError) as info:
        ZenvikRedisMain(config)  # the constructor passes the error through unchanged
    assert type(info.value) is error
    assert re.search(message, str(info.value)), str(info.value)
    assert_no_secret(str(info.value), repr(info.value), caplog.text)
    assert zenvik_ssh.tunnels() == []


# -- host keys ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("listed", "trust", "refusal"),
    [
        pytest.param("the server's key", None, None, id="known"),
        pytest.param("nothing", None, r"presented the ssh-ed25519 host key SHA256:\S+, which is not in the "
                     r"known hosts file \S+known_hosts: add", id="unknown"),
        pytest.param(None, None, r"is not in the known hosts file \S+known_hosts \(the file does not exist\)",
                     id="no known hosts file"),
        pytest.param("nothing", True, None, id="unknown, trusted"),
        pytest.param("another key", None, r"but the known hosts file \S+ lists SHA256:\S+ for it: .*a man in the middle",
                     id="changed"),
        pytest.param("another key", True, r"a man in the middle", id="changed, trust does not help"),
    ],
)
def test_host_key_must_be_known(
    ssh_config: SSHConfig, sshd: OpenSSHServer, keys: Keys, tmp_path: Path, caplog: pytest.LogCaptureFixture,
    listed: str | None, trust: bool | None, refusal: str | None,
) -> None:
    known = tmp_path / "known_hosts"
    if listed is not None:
        line = {
            "the server's key": sshd.known_hosts_line(),
            "nothing": "",
            "another key": f"[{HOST}]:{sshd.port} {Path(f'{keys.stranger}.pub').read_text()}",
        }[listed]
        known.write_text(line)
    config = ssh_config(ssh_known_hosts=str(known), ssh_trust_unknown_host=trust)
    with caplog.at_level(logging.INFO):
        if refusal is None:
            store = ZenvikRedisMain(config)
            store._set("k", "v")
            assert store._get("k") == "v"
        else:
            with pytest.raises(ZenvikSSHHostKeyError, match=refusal):
                ZenvikRedisMain(config)
    trusted = [r.getMessage() for r in caplog.records if "trusting the unknown" in r.getMessage()]
    if listed == "nothing" and trust:
        assert trusted == [f"trusting the unknown ssh-ed25519 host key {_fingerprint(sshd)} of the SSH server "
                           f"{HOST}:{sshd.port} (ssh_trust_unknown_host)"]
    else:
        assert trusted == []
    if listed is not None:
        assert known.read_text() == line  # the file is never written


def _fingerprint(server: OpenSSHServer) -> str:
    tool = find_tool("ssh-keygen", "openssh-client", "/usr/bin/ssh-keygen")
    out = subprocess.run([tool, "-l", "-f", f"{server.host_key}.pub"], capture_output=True, text=True, check=True,
                         timeout=30)
    return out.stdout.split()[1]


@pytest.mark.parametrize("present", [True, False])
def test_default_known_hosts_is_the_users(
    ssh_config: SSHConfig, sshd: OpenSSHServer, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, present: bool
) -> None:
    home = tmp_path / "home"
    (home / ".ssh").mkdir(parents=True)
    if present:
        (home / ".ssh" / "known_hosts").write_text(sshd.known_hosts_line())
    monkeypatch.setenv("HOME", str(home))
    config = ssh_config()
    del config["ssh_known_hosts"]
    if present:
        ZenvikRedisMain(config)._set("k", "v")
    else:
        with pytest.raises(ZenvikSSHHostKeyError, match=f"not in the known hosts file {home}/.ssh/known_hosts "):
            ZenvikRedisMain(config)


# -- a dropped connection -------------------------------------------------------------------------


def test_a_dropped_connection_fails_the_next_operation_then_logs_in_again(
    ssh_config: SSHConfig, own_sshd: OpenSSHServer, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(zenvik_ssh.settings, "RECONNECT_PAUSE", 0.0)  # let each refused connection try again
    store = ZenvikRedisMain(ssh_config(server=own_sshd))
    store._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    port = tunnel.local_port

    def carried_connections_closed() -> bool:
        return tunnel.connection_count == 0

    # Sessions cut, server still there: the pool's connection is closed under it, and the
    # connection that replaces it gets a new login through the same port.
    own_sshd.drop_sessions()
    wait_until(carried_connections_closed, "the tunnel to close its carried connections")
    assert store._get("k") == "v"
    assert tunnel.connected and tunnel.last_error is not None and "SSH connection was lost" in tunnel.last_error

    # Server gone: the next operation fails, it does not hang.
    own_sshd.stop()
    wait_until(carried_connections_closed, "the tunnel to close its carried connections")
    failure = bounded(lambda: store._get("k"))
    assert isinstance(failure, redis.ConnectionError)
    assert not tunnel.connected
    assert tunnel.last_error == f"cannot reach the SSH server {HOST}:{own_sshd.port}: Connection refused"

    # Server back: the same record works again.
    own_sshd.start()
    assert store._get("k") == "v"
    assert tunnel.local_port == port and tunnel.connected

    # Back with another host key: refused, whatever the known-hosts file says now.
    own_sshd.stop()
    own_sshd.start(new_host_key=True)
    wait_until(carried_connections_closed, "the tunnel to close its carried connections")
    failure = bounded(lambda: store._get("k"))
    assert isinstance(failure, redis.ConnectionError)
    assert tunnel.last_error is not None
    assert re.search(r"presented the ssh-ed25519 host key SHA256:\S+, not the key SHA256:\S+ it had when the "
                     r"tunnel was opened", tunnel.last_error), tunnel.last_error


# -- process lifetime -----------------------------------------------------------------------------


def test_tunnel_is_closed_at_interpreter_exit(ssh_config: SSHConfig, flush: RedisServer) -> None:
    script = textwrap.dedent(
        """
        import atexit, json, socket, sys

        def after_the_tunnel_hook():
            # Registered before zenvik_ssh is imported, so it runs after zenvik_ssh's own hook.
            with socket.socket() as probe:
                refused = probe.connect_ex(("127.0.0.1", record.port)) != 0
            print(json.dumps({"closed": [t.closed for t in opened], "left": len(zenvik_ssh.tunnels()),
                              "refused": refused}))

        atexit.register(after_the_tunnel_hook)
        import redis, zenvik_ssh
        record = zenvik_ssh.ZenvikSSH(json.loads(sys.argv[1])).connect()
        opened = zenvik_ssh.tunnels()
        redis.Redis(host=record.host, port=record.port).set("from", "child")
        """
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    result = subprocess.run([sys.executable, "-c", script, json.dumps(ssh_config())], capture_output=True,
                            text=True, env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {"closed": [True], "left": 0, "refused": True}
    assert "Traceback" not in result.stderr and "Exception ignored" not in result.stderr, result.stderr
    assert direct(flush).get("from") == b"child"
