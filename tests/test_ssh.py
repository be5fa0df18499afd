"""The SSH tunnel: ZenvikSSH against Debian's sshd on loopback (key logins) and against a small
paramiko-based server (password logins, which sshd cannot offer here without touching the
machine's accounts), with the test Redis server behind both."""

from __future__ import annotations

import errno
import gc
import json
import logging
import os
import re
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
import traceback
import types
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest
import redis

import zenvik_ssh
from redis_main import ZenvikRedisMain
from redis_server import RedisServer
from ssh_servers import HOST, USER, OpenSSHServer, PasswordSSHServer, SSHServerError, find_tool, free_port, keygen
from support import run_script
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


@pytest.fixture(autouse=True, params=["child", "in process"])
def no_tunnel_outlives_its_test(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> Iterator[str]:
    """Runs each test with the tunnels hosted in a child process and in this one (the value is
    the mode); afterwards no tunnel, and no child process of one, is left."""
    monkeypatch.setattr(zenvik_ssh.hosted, "FORWARD_IN_PROCESS", request.param == "in process")
    yield request.param
    children = [tunnel.child_pid for tunnel in zenvik_ssh.tunnels() if isinstance(tunnel, zenvik_ssh.hosted.HostedTunnel)]
    zenvik_ssh.close_all()
    for pid in children:
        if pid is not None:
            assert not _alive(pid), f"the child process {pid} of a closed tunnel is still running"


def _alive(pid: int) -> bool:
    try:
        return os.waitpid(pid, os.WNOHANG) == (0, 0)
    except ChildProcessError:  # reaped: ended
        return False


SSHConfig = Callable[..., dict[str, Any]]


@pytest.fixture
def ssh_config(
    make_config: Callable[..., dict[str, Any]], sshd: OpenSSHServer, keys: Keys, tmp_path: Path,
    no_tunnel_outlives_its_test: str,
) -> SSHConfig:
    """``ssh_config(server=sshd, **overrides)``: the plain Redis server's configuration, tunnelled
    through ``server`` as the user running the tests, with the plain key, its host key listed in a known-hosts file;
    in the mode of the test (``ssh_forward_in_process`` set for "in process", so that scripts run in it too)."""

    def make(server: OpenSSHServer = sshd, **overrides: Any) -> dict[str, Any]:
        known = tmp_path / f"known_hosts-{server.port}"
        known.write_text(server.known_hosts_line())
        settings = {
            "ssh": True,
            "ssh_host": HOST,
            "ssh_port": server.port,
            "ssh_user": USER,
            "ssh_rsa": str(keys.plain),
            "ssh_known_hosts": str(known),
        }
        if no_tunnel_outlives_its_test == "in process":
            settings["ssh_forward_in_process"] = True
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
    assert (record.ssh, record.ssh_port, record.ssh_user) == (True, sshd.port, USER)  # the rest is kept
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
                 rf"^the SSH server 127\.0\.0\.1:\d+ refused the login of user '{USER}' with the private key of ssh_rsa$",
                 id="key refused"),
    pytest.param(lambda c: {"ssh_user": "nobody"}, ZenvikSSHAuthError,
                 r"refused the login of user 'nobody' with the private key of ssh_rsa$", id="user refused"),
    pytest.param(lambda c: {"ssh_rsa": None, "ssh_password": SECRET}, ZenvikSSHAuthError,
                 rf"refused the login of user '{USER}' with ssh_password \(it accepts only publickey\)$",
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

    # Back with another host key, which the known-hosts file does not list: refused.
    own_sshd.stop()
    own_sshd.start(new_host_key=True)
    wait_until(carried_connections_closed, "the tunnel to close its carried connections")
    failure = bounded(lambda: store._get("k"))
    assert isinstance(failure, redis.ConnectionError)
    assert tunnel.last_error is not None
    assert re.search(r"presented the ssh-ed25519 host key SHA256:\S+, but the known hosts file \S+ lists "
                     r"SHA256:\S+ for it: ", tunnel.last_error), tunnel.last_error


# -- process lifetime -----------------------------------------------------------------------------


def test_tunnel_is_closed_at_interpreter_exit(ssh_config: SSHConfig, flush: RedisServer) -> None:
    script = textwrap.dedent(
        """
        import atexit, json, sys

        def after_the_tunnel_hook():
            # Registered before zenvik_ssh is imported, so it runs after zenvik_ssh's own hook.
            # The port stays taken, refusing every connection.
            try:
                # No retries: the first refusal is the answer (redis-py's backoff would only wait).
                redis.Redis(host=record.host, port=record.port, socket_timeout=10,
                            retry=redis.retry.Retry(redis.backoff.NoBackoff(), 0)).ping()
                refused = False
            except redis.ConnectionError:
                refused = True
            print(json.dumps({"closed": [t.closed for t in opened], "left": len(zenvik_ssh.tunnels()),
                              "refused": refused}))

        atexit.register(after_the_tunnel_hook)
        import redis, redis.backoff, redis.retry, zenvik_ssh
        record = zenvik_ssh.ZenvikSSH(json.loads(sys.argv[1])).connect()
        opened = zenvik_ssh.tunnels()
        redis.Redis(host=record.host, port=record.port).set("from", "child")
        """
    )
    result = run_script(script, json.dumps(ssh_config()))
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {"closed": [True], "left": 0, "refused": True}
    assert "Traceback" not in result.stderr and "Exception ignored" not in result.stderr, result.stderr
    assert direct(flush).get("from") == b"child"


# -- forwarding under real client behaviour -------------------------------------------------------


def _raw(tunnel: zenvik_ssh.Tunnel, timeout: float = HANG_GUARD) -> socket.socket:
    return socket.create_connection((tunnel.local_host, tunnel.local_port), timeout=timeout)


def _command(*parts: bytes) -> bytes:
    return b"*%d\r\n" % len(parts) + b"".join(b"$%d\r\n%s\r\n" % (len(part), part) for part in parts)


def _read_exactly(sock: socket.socket, size: int) -> bytes:
    chunks, left = [], size
    while left:
        chunk = sock.recv(min(left, 1 << 20))
        assert chunk, f"the connection ended {left} bytes before the reply did"
        chunks.append(chunk)
        left -= len(chunk)
    return b"".join(chunks)


LEAVERS = int(os.environ.get("ZRM_LEAVERS", "150"))
# A key exchange every this many bytes, as paramiko's own tests force one, instead of the 512 MiB
# that a tunnel would carry before its first.
REKEY_BYTES = 1 << 20


def test_clients_that_leave_before_the_reply_do_not_end_other_connections(
    ssh_config: SSHConfig, flush: RedisServer, caplog: pytest.LogCaptureFixture, no_tunnel_outlives_its_test: str
) -> None:
    if no_tunnel_outlives_its_test == "child":
        pytest.skip("forces key exchanges through the paramiko transport, which only a tunnel in this process exposes")
    # 1,200 clients each ask for 64 KiB and leave at once: the server closes their channels while
    # the reply is arriving, also during the key exchanges forced every MiB.
    direct(flush).set("big", b"x" * (64 << 10))
    # The leavers come faster than the server ends their channels: hundreds are under way at
    # once, so the connection limit is set out of their reach (it is not what is tested here).
    store = ZenvikRedisMain(ssh_config(ssh_max_connections=1 << 16))
    store._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    packetizer = tunnel._transport_now.packetizer
    packetizer.REKEY_BYTES = REKEY_BYTES
    threads = threading.active_count()

    def leave() -> None:
        for _ in range(LEAVERS):
            with _raw(tunnel) as client:
                client.sendall(_command(b"GET", b"big"))

    clients = [threading.Thread(target=leave) for _ in range(8)]
    with caplog.at_level(logging.DEBUG):
        for client in clients:
            client.start()
        for client in clients:
            client.join()
        # The store's pooled connection lived through all of it, on the same SSH connection.
        assert store._get("k") == "v"
    assert tunnel.connected and tunnel.last_error is None
    assert tunnel._transport_now.packetizer is packetizer
    assert sum("Switch to new keys" in r.getMessage() for r in caplog.records) >= 10
    wait_until(lambda: tunnel.connection_count == 1, "the leaving clients' connections to end")
    wait_until(lambda: threading.active_count() <= threads, "the threads that opened the channels to end")
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == []


def test_each_direction_flows_on_its_own(ssh_config: SSHConfig, flush: RedisServer) -> None:
    # The client writes 12 MiB of commands before it reads anything, while their replies (24 MiB)
    # fill every buffer on the way back.
    direct(flush).set("big", b"x" * (1 << 20))
    ZenvikRedisMain(ssh_config())._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    rounds, value = 24, b"y" * (1 << 19)
    request = _command(b"GET", b"big") + _command(b"SET", b"filler", value)
    reply = b"$%d\r\n%s\r\n+OK\r\n" % (1 << 20, b"x" * (1 << 20))
    with _raw(tunnel) as client:
        client.sendall(request * rounds)  # a socket timeout here is the deadlock
        assert _read_exactly(client, len(reply) * rounds) == reply * rounds


def test_a_reply_held_back_by_a_slow_reader_arrives_whole(ssh_config: SSHConfig, flush: RedisServer) -> None:
    # The client reads only after the reply has filled its socket and the channel's buffer.
    value = bytes(range(256)) * (48 << 10)  # 12 MiB
    direct(flush).set("huge", value)
    ZenvikRedisMain(ssh_config())._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    with _raw(tunnel, timeout=20) as client:
        client.sendall(_command(b"GET", b"huge") * 2)
        time.sleep(1.0)
        reply = b"$%d\r\n%s\r\n" % (len(value), value)
        assert _read_exactly(client, 2 * len(reply)) == reply * 2


def test_a_big_pipeline_goes_through(ssh_config: SSHConfig, flush: RedisServer) -> None:
    store = ZenvikRedisMain(ssh_config())
    pairs = {f"key:{n}": f"value:{n}" for n in range(100_000)}
    store._pipeline(pairs)
    assert direct(flush).dbsize() == len(pairs)
    assert store._get("key:99999") == "value:99999"


# -- resources ------------------------------------------------------------------------------------


def _descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def test_connections_beyond_the_limit_are_refused(
    ssh_config: SSHConfig, caplog: pytest.LogCaptureFixture
) -> None:
    ZenvikRedisMain(ssh_config(ssh_max_connections=3))
    (tunnel,) = zenvik_ssh.tunnels()
    assert tunnel.max_connections == 3
    clients = [_raw(tunnel) for _ in range(3)]
    try:
        for client in clients:
            client.sendall(_command(b"PING"))
            assert client.recv(64) == b"+PONG\r\n"
        expected = [
            f"SSH tunnel {HOST}:{tunnel.local_port} refused 1 connection(s): it carries 3 already, "
            "the most that ssh_max_connections allows"
        ]

        def refusals() -> list[str]:
            return [r.getMessage() for r in caplog.records if r.name == "zenvik.ssh" and r.levelno == logging.ERROR]

        with caplog.at_level(logging.ERROR, logger="zenvik.ssh"):
            with _raw(tunnel) as extra:
                extra.sendall(_command(b"PING"))
                try:
                    assert extra.recv(64) == b""
                except ConnectionResetError:
                    pass
            # The refusal is logged on the tunnel's thread, right after it closed the connection.
            wait_until(lambda: refusals() != [], "the refusal to be logged")
        assert refusals() == expected
    finally:
        for client in clients:
            client.close()
    wait_until(lambda: tunnel.connection_count == 0, "the connections to end")
    with _raw(tunnel) as again:  # below the limit again
        again.sendall(_command(b"PING"))
        assert again.recv(64) == b"+PONG\r\n"


def test_threads_and_descriptors_stay_flat(ssh_config: SSHConfig) -> None:
    ZenvikRedisMain(ssh_config())._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    wait_until(lambda: tunnel.connection_count == 0, "the store's connection to end")
    threads, descriptors = threading.active_count(), _descriptors()

    idle = [_raw(tunnel) for _ in range(300)]
    try:
        wait_until(lambda: tunnel.connection_count == 300, "the idle connections to be carried")
        # Not one thread per connection: the threads that opened the channels have ended.
        wait_until(lambda: threading.active_count() <= threads, "the threads that opened the channels to end")
        assert _descriptors() <= descriptors + 2 * 300  # ours and the tunnel's end of each, no pipes
    finally:
        for client in idle:
            client.close()

    for _ in range(2_000):
        with _raw(tunnel) as client:
            client.sendall(_command(b"PING"))
            assert client.recv(64) == b"+PONG\r\n"
    wait_until(lambda: tunnel.connection_count == 0, "the connections to end")
    wait_until(lambda: threading.active_count() <= threads, "the threads that opened the channels to end")
    assert _descriptors() <= descriptors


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


@pytest.fixture
def own_redis(tmp_path: Path) -> Iterator[RedisServer]:
    """A redis-server of the test's own, which it may stop, pause or fill up."""
    server = RedisServer(tmpdir=tmp_path).start()
    yield server
    if server.pid is not None:
        os.kill(server.pid, signal.SIGCONT)
    server.close()


def _answer(port: int, timeout: float = 4.0) -> str:
    """What a new connection to the local ``port`` gets for a PING: ``"PONG"``, ``"reset"`` when
    it is closed at once, ``"no answer"`` when nothing answers within ``timeout``, ``"nothing
    listens"`` when the port is free."""
    try:
        client = socket.create_connection((HOST, port), timeout=timeout)
    except ConnectionRefusedError:
        return "nothing listens"
    except ConnectionResetError:  # closed before the connection was even complete here
        return "reset"
    with client:
        try:
            client.sendall(_command(b"PING"))
            reply = client.recv(64)
        except (ConnectionResetError, BrokenPipeError):
            return "reset"
        except TimeoutError:
            return "no answer"
    return {b"+PONG\r\n": "PONG", b"": "reset"}.get(reply, repr(reply))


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
    assert _taken(port) and _answer(port) == "reset"


def test_a_failed_reopen_keeps_the_port(ssh_config: SSHConfig, own_sshd: OpenSSHServer) -> None:
    config = ssh_config(server=own_sshd)
    store = ZenvikRedisMain(dict(config))
    store._set("k", "v")
    port = store._config.port
    zenvik_ssh.close_all()
    own_sshd.stop()
    with pytest.raises(ZenvikSSHConnectError):
        ZenvikRedisMain(dict(config))
    assert _taken(port) and _answer(port) == "reset"  # the earlier store fails at once

    own_sshd.start()
    again = ZenvikRedisMain(dict(config))
    assert again._config.port == port
    assert store._get("k") == "v"
    # The caught exception's traceback holds this frame, so the stores go only with a collection.
    store._close()
    again._close()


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
    descriptors = _descriptors()
    for n in range(1, 40):
        cycle(n)
    collect()
    # A few of the most recent ports may still be held a while by references from outside the
    # package (the captured log records of the test, say); the count stays flat all the same.
    wait_until(lambda: collect() and _descriptors() <= descriptors + 3, "the ports nothing points at to be released")

    # A store that lives keeps its port taken (and refusing), however long after close_all().
    store = cycle(40)
    port = store._config.port
    collect()
    assert _taken(port) and _answer(port) == "reset"
    del store
    for n in range(41, 46):  # past the few most recent ports
        cycle(n)
    collect()
    wait_until(lambda: collect() and _answer(port) == "nothing listens", "the port to be released")


def test_connection_slots_are_returned_exactly(ssh_config: SSHConfig, own_redis: RedisServer) -> None:
    # Redis at maxclients answers each new connection with an error and closes it at once, so
    # the end of a connection races with its start; the thread switches come as often as they can.
    zenvik_ssh.ZenvikSSH(ssh_config(port=own_redis.port, ssh_max_connections=8)).connect()
    (tunnel,) = zenvik_ssh.tunnels()
    admin = direct(own_redis)
    admin.config_set("maxclients", admin.info("clients")["connected_clients"])
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        def turned_away() -> None:
            for _ in range(300):
                with _raw(tunnel, timeout=10) as client:
                    try:
                        while client.recv(256):
                            pass
                    except ConnectionResetError:  # refused at the limit
                        pass

        clients = [threading.Thread(target=turned_away) for _ in range(8)]
        for client in clients:
            client.start()
        for client in clients:
            client.join()
    finally:
        sys.setswitchinterval(interval)
    admin.config_set("maxclients", 1000)
    wait_until(lambda: tunnel.connection_count == 0, "every connection's slot to be returned")
    served = [_raw(tunnel) for _ in range(8)]  # the whole limit at once
    try:
        for client in served:
            client.sendall(_command(b"PING"))
        assert [client.recv(64) for client in served] == [b"+PONG\r\n"] * 8
    finally:
        for client in served:
            client.close()
    admin.close()


def test_a_slow_channel_opening_fails_only_its_own_connection(
    ssh_config: SSHConfig, own_redis: RedisServer, monkeypatch: pytest.MonkeyPatch
) -> None:
    # The Redis server's accept queue is full, so sshd's connect for a new channel stalls.
    monkeypatch.setattr(zenvik_ssh.settings, "TIMEOUT", 1.0)
    zenvik_ssh.ZenvikSSH(ssh_config(port=own_redis.port)).connect()
    (tunnel,) = zenvik_ssh.tunnels()
    carried = _raw(tunnel)
    fillers: list[socket.socket] = []
    try:
        carried.sendall(_command(b"PING"))
        assert carried.recv(64) == b"+PONG\r\n"
        assert own_redis.pid is not None
        os.kill(own_redis.pid, signal.SIGSTOP)
        for _ in range(600):  # past redis-server's tcp-backlog of 511
            filler = socket.socket()
            filler.setblocking(False)
            fillers.append(filler)
            filler.connect_ex((HOST, own_redis.port))
        assert _answer(tunnel.local_port, timeout=10) == "reset"  # its channel did not open in time
        assert tunnel.connected and tunnel.last_error is None
        carried.sendall(_command(b"PING"))
        for filler in fillers:
            filler.close()
        os.kill(own_redis.pid, signal.SIGCONT)
        assert carried.recv(64) == b"+PONG\r\n"  # the other connection lived through it
    finally:
        os.kill(own_redis.pid, signal.SIGCONT)
        carried.close()
        for filler in fillers:
            filler.close()


def test_a_black_holed_ssh_server_does_not_stall_other_connections(
    ssh_config: SSHConfig, own_sshd: OpenSSHServer, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(zenvik_ssh.settings, "TIMEOUT", 6.0)
    ZenvikRedisMain(ssh_config(server=own_sshd))._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    own_sshd.stop()
    # The SSH server's port now takes no connection: its accept queue is full, new SYNs go
    # unanswered, so a new login waits for the whole TIMEOUT.
    hole = socket.socket()
    hole.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    hole.bind((HOST, own_sshd.port))
    hole.listen(0)
    queued = []
    for _ in range(4):
        queued.append(socket.socket())
        queued[-1].setblocking(False)
        queued[-1].connect_ex((HOST, own_sshd.port))
    try:
        wait_until(lambda: tunnel.connection_count == 0, "the carried connections to end")
        # Each connection is closed well before a client's timeout, the login going on meanwhile.
        assert [_answer(tunnel.local_port, timeout=4) for _ in range(3)] == ["reset"] * 3
    finally:
        for sock in queued:
            sock.close()
        hole.close()


FORKED = textwrap.dedent(
    """
    import json, os, socket, sys, time
    import zenvik_ssh
    record = zenvik_ssh.ZenvikSSH(json.loads(sys.argv[1])).connect()
    owner = os.getpid()
    if os.fork():
        sys.exit(0)  # the owner leaves at once (its tunnel is closed at exit), as a daemon's parent does
    while os.getppid() == owner:
        time.sleep(0.01)
    try:
        with socket.create_connection((record.host, record.port), timeout=4) as client:
            client.sendall(b"PING\\r\\n")
            answer = "reset" if client.recv(64) == b"" else "answered"
    except ConnectionResetError:
        answer = "reset"
    except TimeoutError:
        answer = "no answer"
    print(answer, flush=True)
    """
)


def test_a_forked_child_fails_at_once_after_its_parent_exits(ssh_config: SSHConfig) -> None:
    result = run_script(FORKED, json.dumps(ssh_config()), flags=["-W", "ignore::DeprecationWarning"])
    assert result.returncode == 0, result.stderr
    assert result.stdout == "reset\n", result.stderr

# -- the child process that hosts a tunnel ---------------------------------------------------------


def _child_only(mode: str) -> None:
    if mode != "child":
        pytest.skip("about the child process that hosts a tunnel")


def _ended(pid: int) -> bool:
    """The process is gone, or a zombie (it ended; its new parent has not reaped it yet)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def _ends_within(pid: int, seconds: float) -> bool:
    deadline = time.monotonic() + seconds
    while not _ended(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


OWNER = textwrap.dedent(
    """
    import json, os, sys, time
    import zenvik_ssh
    record = zenvik_ssh.ZenvikSSH(json.loads(sys.argv[1])).connect()
    how = sys.argv[2]
    print(zenvik_ssh.tunnels()[0].child_pid, flush=True)
    sys.stdin.readline()  # the test has seen the child running
    if how == "killed":
        time.sleep(60)  # until the test kills this process
    elif how == "close_all":
        zenvik_ssh.close_all()
        print("closed", flush=True)
        time.sleep(60)
    elif how == "forked":
        if os.fork() == 0:  # the daemon lives on without the tunnel, which was its parent's
            print(os.getpid(), flush=True)
            time.sleep(60)
            os._exit(0)
        time.sleep(0.2)
        os._exit(0)  # the owner leaves without running its exit hooks, as a daemon's parent does
    """
)


@pytest.mark.parametrize("how", ["exits", "killed", "close_all", "forked"])
def test_the_child_ends_with_its_application(ssh_config: SSHConfig, no_tunnel_outlives_its_test: str, how: str) -> None:
    _child_only(no_tunnel_outlives_its_test)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    owner = subprocess.Popen(
        [sys.executable, "-c", OWNER, json.dumps(ssh_config()), how], env=env, stdin=subprocess.PIPE,
        stdout=subprocess.PIPE, text=True,
    )
    daemon = None
    try:
        assert owner.stdout is not None
        child = int(owner.stdout.readline())
        assert not _ended(child)
        assert owner.stdin is not None
        owner.stdin.write("go\n")
        owner.stdin.flush()
        if how == "killed":
            owner.kill()
            owner.wait()
        elif how == "close_all":
            assert owner.stdout.readline() == "closed\n"
        elif how == "forked":
            daemon = int(owner.stdout.readline())
            owner.wait()
            assert not _ended(daemon)
        else:
            owner.wait()
        assert _ends_within(child, 1.0), f"the tunnel's child process is still running after the application {how}"
    finally:
        owner.kill()
        owner.wait()
        for stream in (owner.stdin, owner.stdout):
            if stream is not None:
                stream.close()
        if daemon is not None and not _ended(daemon):
            os.kill(daemon, signal.SIGKILL)


FORKED_STORE = textwrap.dedent(
    """
    import json, os, sys
    import zenvik_ssh
    from redis_main import ZenvikRedisMain
    config = json.loads(sys.argv[1])
    ZenvikRedisMain(config)._set("k", "parent")
    pid = os.fork()
    if pid == 0:  # the forked process gets a tunnel and a child of its own
        store = ZenvikRedisMain(config)
        (tunnel,) = zenvik_ssh.tunnels()
        print(json.dumps({"value": store._get("k"), "own child": tunnel.child_pid is not None}), flush=True)
        sys.exit(0)
    os.waitpid(pid, 0)
    """
)


def test_a_forked_process_of_the_application_opens_a_tunnel_of_its_own(
    ssh_config: SSHConfig, no_tunnel_outlives_its_test: str
) -> None:
    _child_only(no_tunnel_outlives_its_test)
    result = run_script(FORKED_STORE, json.dumps(ssh_config()), flags=["-W", "ignore::DeprecationWarning"])
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {"value": "parent", "own child": True}, result.stderr


def test_a_dead_child_is_replaced_on_the_same_port(ssh_config: SSHConfig, no_tunnel_outlives_its_test: str) -> None:
    _child_only(no_tunnel_outlives_its_test)
    config = ssh_config()
    store = ZenvikRedisMain(config)
    store._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    port, first = tunnel.local_port, tunnel.child_pid
    assert first is not None
    os.kill(first, signal.SIGKILL)
    assert _ends_within(first, HANG_GUARD)
    # A connection made while no child runs waits in the backlog of the socket the application
    # holds, and is carried once the new child is there.
    with socket.create_connection((HOST, port), timeout=HANG_GUARD) as client:
        client.sendall(b"PING\r\n")
        assert client.recv(64) == b"+PONG\r\n"
    assert tunnel.child_pid not in (None, first) and tunnel.local_port == port and tunnel.connected
    assert ZenvikRedisMain(config)._get("k") == "v"


def test_secrets_reach_the_child_only_over_its_control_socket(
    ssh_config: SSHConfig, keys: Keys, no_tunnel_outlives_its_test: str
) -> None:
    _child_only(no_tunnel_outlives_its_test)
    text = keys.locked.read_text()
    ZenvikRedisMain(ssh_config(ssh_rsa=text, ssh_rsa_pwd=PASSPHRASE))
    (tunnel,) = zenvik_ssh.tunnels()
    for part in ("cmdline", "environ"):
        shown = Path(f"/proc/{tunnel.child_pid}/{part}").read_bytes().decode("utf-8", "replace")
        assert PASSPHRASE not in shown and text.splitlines()[2] not in shown and "PRIVATE KEY" not in shown


@pytest.mark.parametrize("why", ["asked for", "no interpreter"])
def test_without_a_child_the_tunnel_runs_in_process_and_says_why(
    ssh_config: SSHConfig, monkeypatch: pytest.MonkeyPatch, caplog: pytest.LogCaptureFixture,
    no_tunnel_outlives_its_test: str, why: str,
) -> None:
    _child_only(no_tunnel_outlives_its_test)  # the mode is what the test chooses
    if why == "asked for":
        config = ssh_config(ssh_forward_in_process=True)
        reason = "ssh_forward_in_process is set"
    else:
        config = ssh_config()
        monkeypatch.setattr(sys, "executable", "/usr/lib/embedding-app")
        monkeypatch.setattr(sys, "_base_executable", "/usr/lib/embedding-app")
        reason = "no Python interpreter to start a child process with (sys.executable is '/usr/lib/embedding-app')"
    with caplog.at_level(logging.INFO, logger="zenvik.ssh"):
        store = ZenvikRedisMain(config)
        store._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    assert type(tunnel) is zenvik_ssh.Tunnel and store._get("k") == "v"
    told = [r.getMessage() for r in caplog.records if "runs in this process" in r.getMessage()]
    assert told == [f"SSH tunnel to {HOST}:{config['port']} via {HOST}:{config['ssh_port']} runs in this process: {reason}"]


# -- the known-hosts file, read as OpenSSH reads it -----------------------------------------------


def _public(path: Path) -> str:
    kind, data = Path(f"{path}.pub").read_text().split()[:2]
    return f"{kind} {data}"


def _hashed(line: str, tmp: Path) -> str:
    """``line`` with its host name hashed by ssh-keygen -H."""
    path = tmp / "to_hash"
    path.write_text(line)
    tool = find_tool("ssh-keygen", "openssh-client", "/usr/bin/ssh-keygen")
    subprocess.run([tool, "-H", "-f", str(path)], capture_output=True, check=True, timeout=30)
    return path.read_text()


UNKNOWN = r"host key SHA256:\S+, which is not in the known hosts file"
KNOWN_HOSTS_CASES: list[Any] = [
    pytest.param(lambda server, ours, stranger, tmp: [
        "# a comment, then lines of other kinds and lines that are not entries at all",
        f"@cert-authority *.example.org {stranger}",
        f"@revoked other.example.org {stranger}",
        "too-few fields",
        f"[{HOST}]:{server.port} ssh-ed25519 !!!not-base64!!!",
        f"@trusted [{HOST}]:{server.port} {ours}",
        f"[{HOST}]:{server.port} {ours}",
    ], None, "skipped 3 line(s) that are not host key entries (line 4, 5, 6)", id="markers and malformed lines"),
    pytest.param(lambda server, ours, stranger, tmp: [f"[{HOST}]:{server.port} {ours}", f"@revoked * {ours}"],
                 r"host key SHA256:\S+, which the known hosts file \S+ marks as revoked", None, id="revoked"),
    pytest.param(lambda server, ours, stranger, tmp: [f"@cert-authority [{HOST}]:{server.port} {ours}"],
                 UNKNOWN, None, id="a certificate authority is not a host key"),
    pytest.param(lambda server, ours, stranger, tmp: [f"[127.0.0.?]:{server.port} {ours}"], None, None, id="? wildcard"),
    pytest.param(lambda server, ours, stranger, tmp: [f"other.example.org,[*]:{server.port} {ours}"], None, None,
                 id="* wildcard in a list"),
    pytest.param(lambda server, ours, stranger, tmp: [f"[*]:{server.port},![{HOST}]:{server.port} {ours}"],
                 UNKNOWN, None, id="negated"),
    pytest.param(lambda server, ours, stranger, tmp: [f"[{HOST}]:1 {ours}"], UNKNOWN, None, id="another port"),
    pytest.param(lambda server, ours, stranger, tmp: [_hashed(f"[{HOST}]:{server.port} {ours}\n", tmp).strip()],
                 None, None, id="hashed name"),
    pytest.param(lambda server, ours, stranger, tmp: [f"[{HOST}]:{server.port} {stranger.replace('ed25519', 'rsa', 1)}"],
                 UNKNOWN, "skipped 1 line(s)", id="key type not the key's"),
]


@pytest.mark.parametrize(("lines", "refusal", "warning"), KNOWN_HOSTS_CASES)
def test_known_hosts_lines(
    ssh_config: SSHConfig, sshd: OpenSSHServer, keys: Keys, tmp_path: Path, caplog: pytest.LogCaptureFixture,
    lines: Callable[..., list[str]], refusal: str | None, warning: str | None,
) -> None:
    known = tmp_path / "known_hosts"
    text = "\n".join(lines(sshd, _public(sshd.host_key), _public(keys.stranger), tmp_path)) + "\n"
    known.write_text(text)
    config = ssh_config(ssh_known_hosts=str(known))
    with caplog.at_level(logging.INFO, logger="zenvik.ssh"):
        if refusal is None:
            ZenvikRedisMain(config)._set("k", "v")
        else:
            with pytest.raises(ZenvikSSHHostKeyError, match=refusal):
                ZenvikRedisMain(config)
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    if warning is None:
        assert warnings == []
    else:
        (shown,) = warnings
        assert shown.startswith(f"known hosts file {known}: ") and warning in shown, shown
    assert known.read_text() == text


@pytest.fixture(scope="session")
def two_key_sshd(tmp_path_factory: pytest.TempPathFactory, keys: Keys) -> Iterator[OpenSSHServer]:
    """An sshd with an Ed25519 and an RSA host key."""
    try:
        server = OpenSSHServer(tmp_path_factory.mktemp("sshd-two-keys"), [keys.plain], rsa_host_key=True)
    except SSHServerError as exc:
        pytest.fail(str(exc), pytrace=False)
    yield _started(server)
    server.stop()


@pytest.mark.parametrize("listed", ["rsa", "ed25519", "both"])
def test_the_server_shows_the_key_that_is_listed(
    ssh_config: SSHConfig, two_key_sshd: OpenSSHServer, tmp_path: Path, listed: str
) -> None:
    assert two_key_sshd.rsa_host_key is not None
    known = tmp_path / "known_hosts"
    lines = {
        "rsa": two_key_sshd.known_hosts_line(two_key_sshd.rsa_host_key),
        "ed25519": two_key_sshd.known_hosts_line(),
        "both": two_key_sshd.known_hosts_line(two_key_sshd.rsa_host_key) + two_key_sshd.known_hosts_line(),
    }
    known.write_text(lines[listed])
    store = ZenvikRedisMain(ssh_config(server=two_key_sshd, ssh_known_hosts=str(known)))
    store._set("k", "v")
    assert store._get("k") == "v"


def test_an_unreadable_known_hosts_file_is_a_host_key_error(ssh_config: SSHConfig, tmp_path: Path) -> None:
    with pytest.raises(ZenvikSSHHostKeyError, match=r"^cannot read the known hosts file \S+: Is a directory$"):
        ZenvikRedisMain(ssh_config(ssh_known_hosts=str(tmp_path)))


# -- secrets in exceptions ------------------------------------------------------------------------


def _reachable_texts(root: object, skip_frame: Callable[[Any], bool]) -> Iterator[str]:
    """Every str and bytes reachable from ``root`` through exception chains, traceback frames'
    locals, containers and instance attributes (not through modules, classes or functions)."""
    seen: set[int] = set()
    todo: list[tuple[object, int]] = [(root, 0)]
    while todo:  # each object is visited once, to a bounded depth
        obj, depth = todo.pop()
        if id(obj) in seen or depth > 12:
            continue
        seen.add(id(obj))
        if isinstance(obj, (str, bytes, bytearray)):
            yield obj.decode("latin-1") if isinstance(obj, (bytes, bytearray)) else obj
            continue
        if isinstance(obj, (types.ModuleType, type, types.FunctionType, types.BuiltinFunctionType, types.CodeType)):
            continue
        children: list[object] = []
        if isinstance(obj, BaseException):
            children += [obj.args, obj.__cause__, obj.__context__, obj.__traceback__, *getattr(obj, "__notes__", [])]
        if isinstance(obj, types.TracebackType):
            children += [obj.tb_next]
            if not skip_frame(obj.tb_frame):
                children += list(obj.tb_frame.f_locals.values())
        elif isinstance(obj, dict):
            children += [*obj.keys(), *obj.values()]
        elif isinstance(obj, (list, tuple, set, frozenset)):
            children += list(obj)
        elif isinstance(obj, memoryview):
            children.append(obj.tobytes())
        else:
            children += list(getattr(obj, "__dict__", {}).values())
            for cls in type(obj).__mro__:
                for slot in getattr(cls, "__slots__", ()):
                    if isinstance(slot, str) and hasattr(obj, slot):
                        children.append(getattr(obj, slot))
        todo.extend((child, depth + 1) for child in children if child is not None)


LEAKS: list[Any] = [
    pytest.param(lambda k, t: {"ssh_rsa": str(k.locked), "ssh_rsa_pwd": SECRET}, ZenvikSSHPassphraseError,
                 id="wrong passphrase"),
    pytest.param(lambda k, t: {"ssh_rsa": k.locked.read_text(), "ssh_rsa_pwd": SECRET}, ZenvikSSHPassphraseError,
                 id="wrong passphrase, key text"),
    pytest.param(lambda k, t: {"ssh_rsa": k.plain.read_text()[:-80] + SECRET}, ZenvikSSHKeyError, id="damaged key text"),
    pytest.param(lambda k, t: {"ssh_rsa": None, "ssh_password": SECRET}, ZenvikSSHAuthError, id="password refused"),
    pytest.param(lambda k, t: {"ssh_rsa": str(k.stranger), "ssh_password": SECRET}, ZenvikSSHAuthError,
                 id="key and password refused"),
    pytest.param(lambda k, t: {"ssh_rsa": SECRET}, ZenvikSSHKeyError, id="a one-line secret in ssh_rsa"),
    pytest.param(lambda k, t: {"ssh_rsa": "".join(k.plain.read_text().splitlines()[1:-1])}, ZenvikSSHKeyError,
                 id="key body on one line"),
    pytest.param(lambda k, t: {"ssh_rsa": str(k.locked), "ssh_rsa_pwd": SECRET, "ssh_known_hosts": str(t)},
                 ZenvikSSHHostKeyError, id="host key check failed"),
]


@pytest.mark.parametrize(("overrides", "error"), LEAKS)
def test_no_secret_is_reachable_from_an_error(
    ssh_config: SSHConfig, keys: Keys, tmp_path: Path, overrides: Callable[[Keys, Path], dict[str, Any]],
    error: type[Exception],
) -> None:
    config = ssh_config(**overrides(keys, tmp_path))
    if error is ZenvikSSHHostKeyError:  # the key unlocks, the host check fails afterwards
        config["ssh_rsa_pwd"] = PASSPHRASE
    secrets = [SECRET, PASSPHRASE, "PRIVATE KEY", keys.plain.read_text().splitlines()[2],
               keys.locked.read_text().splitlines()[2]]
    with pytest.raises(ZenvikSSHError) as info:
        ZenvikRedisMain(config)
    assert type(info.value) is error
    here = sys._getframe()

    def callers(frame: Any) -> bool:  # this test's frame holds the configuration itself
        return frame is here or "/_pytest/" in frame.f_code.co_filename

    for text in _reachable_texts(info.value, callers):
        for secret in secrets:
            assert secret not in text, f"{secret[:12]!r}... is reachable from the error"
    for text in (str(info.value), repr(info.value), *traceback.format_exception(info.value)):
        for secret in secrets:
            assert secret not in text


def test_reprs_show_no_secret_and_never_fail(ssh_config: SSHConfig) -> None:
    assert repr(zenvik_ssh.Tunnel.__new__(zenvik_ssh.Tunnel)) == "<Tunnel 127.0.0.1:0 (not open)>"
    config = ssh_config(ssh_password=SECRET)
    ZenvikRedisMain(dict(config))
    (tunnel,) = zenvik_ssh.tunnels()
    shown = repr(tunnel)
    assert shown == f"<Tunnel {HOST}:{tunnel.local_port} -> {HOST}:{config['port']} via {HOST}:{config['ssh_port']} (connected)>"
    assert_no_secret(shown, repr(zenvik_ssh.ZenvikSSH(config)))


# -- honest errors, no noise ----------------------------------------------------------------------


def test_a_new_store_while_the_ssh_server_is_gone_blames_the_ssh_server(
    ssh_config: SSHConfig, own_sshd: OpenSSHServer
) -> None:
    config = ssh_config(server=own_sshd)
    ZenvikRedisMain(dict(config))._set("k", "v")
    own_sshd.stop()
    with pytest.raises(ZenvikSSHConnectError) as info:
        ZenvikRedisMain(dict(config))
    assert str(info.value) == (
        f"the SSH tunnel through {HOST}:{own_sshd.port} is down: "
        f"cannot reach the SSH server {HOST}:{own_sshd.port}: Connection refused"
    )


def test_a_server_that_stops_answering_is_dropped(
    ssh_config: SSHConfig, own_sshd: OpenSSHServer, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(zenvik_ssh.settings, "KEEPALIVE_INTERVAL", 0.2)
    store = ZenvikRedisMain(ssh_config(server=own_sshd))
    store._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    own_sshd.pause_sessions()  # the connection stays open, the kernel acknowledges, nobody answers
    try:
        wait_until(lambda: not tunnel.connected, "the silent SSH connection to be dropped")
        assert tunnel.last_error == (
            f"the SSH server did not answer 3 keepalive requests in 0.6 s ({HOST}:{own_sshd.port})"
        )
        wait_until(lambda: tunnel.connection_count == 0, "the carried connections to end")
        assert store._get("k") == "v"  # through a new login
        assert tunnel.connected
    finally:
        own_sshd.pause_sessions(False)


QUIET_SERVER = textwrap.dedent(
    """
    import json, socket, sys, threading
    import zenvik_ssh
    config, behaviour, log = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
    zenvik_ssh.settings.TIMEOUT = 1.0
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)

    held = []

    def serve():  # accepts the TCP connection, then never says a word, or hangs up
        peer, _ = server.accept()
        if behaviour == "hangs up":
            peer.close()
        else:
            held.append(peer)

    threading.Thread(target=serve, daemon=True).start()
    if log == "logging":
        import logging
        logging.basicConfig(level=logging.DEBUG)
    try:
        zenvik_ssh.ZenvikSSH(dict(config, ssh_port=server.getsockname()[1])).connect()
    except zenvik_ssh.ZenvikSSHConnectError as exc:
        print(exc)
    """
)


@pytest.mark.parametrize(
    ("behaviour", "logging_set_up", "message"),
    [
        pytest.param("is silent", False, r"the SSH server 127\.0\.0\.1:\d+ did not complete the SSH handshake within 1 s",
                     id="silent server"),
        pytest.param("hangs up", False, r"the SSH handshake with 127\.0\.0\.1:\d+ failed \(is it an SSH server\?\): "
                     r"Error reading SSH protocol banner.*", id="server hangs up"),
        pytest.param("hangs up", True, r"the SSH handshake with 127\.0\.0\.1:\d+ failed .*", id="with logging set up"),
    ],
)
def test_handshake_failures_are_told_and_paramiko_logs_only_through_the_package_logger(
    ssh_config: SSHConfig, behaviour: str, logging_set_up: bool, message: str
) -> None:
    argument = "logging" if logging_set_up else "none"
    result = run_script(QUIET_SERVER, json.dumps(ssh_config()), behaviour, argument, timeout=120)
    assert result.returncode == 0, result.stderr
    assert re.fullmatch(message + "\n", result.stdout), result.stdout
    if logging_set_up:  # the application's handlers see paramiko's records, past zenvik.ssh's filters
        assert "ERROR:paramiko.transport:" in result.stderr, result.stderr
    else:  # nothing reaches logging's last-resort handler
        assert result.stderr == ""


@pytest.mark.parametrize(
    ("breakage", "named"),
    [
        pytest.param("del paramiko.Transport._send_user_message", "Transport._send_user_message", id="method gone"),
        pytest.param("paramiko.Transport._channel_handler_table = {}", "Transport._channel_handler_table",
                     id="handler table changed"),
    ],
)
def test_a_paramiko_without_the_internals_used_is_refused_clearly(
    ssh_config: SSHConfig, breakage: str, named: str
) -> None:
    script = f"""
        import json, sys
        import paramiko
        {breakage}
        import zenvik_ssh
        try:
            zenvik_ssh.ZenvikSSH(json.loads(sys.argv[1])).connect()
        except zenvik_ssh.ZenvikSSHError as exc:
            print(exc)
        """
    result = run_script(script, json.dumps(ssh_config()))
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("the SSH tunnel cannot work with the installed paramiko "), result.stdout
    assert named in result.stdout and "(install paramiko>=3.5,<6)" in result.stdout
