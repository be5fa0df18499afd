"""The SSH tunnel: ZenvikSSH against Debian's sshd on loopback (key logins) and against a small
paramiko-based server (password logins, which sshd cannot offer here without touching the
machine's accounts), with the test Redis server behind both; each test on both engines (the
``engine`` fixture) unless it is about one of them or about what is checked before either runs."""

from __future__ import annotations

import contextlib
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
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest
import redis
import zenvik_ssh
import zenvik_ssh.openssh
from redis_server import RedisServer
from ssh_servers import HOST, USER, OpenSSHServer, PasswordSSHServer, SSHServerError, find_tool, free_port, keygen
from ssh_support import (
    ESTABLISHED,
    HANG_GUARD,
    PASSPHRASE,
    SECRET,
    Keys,
    SSHConfig,
    assert_no_secret,
    bounded,
    ended,
    ends_within,
    logged_in_again,
    patient,
    reachable_texts,
    tcp_sockets,
    tunnel_processes,
    wait_until,
)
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

from redis_main import ZenvikRedisMain


def direct(server: RedisServer) -> redis.Redis:
    return redis.Redis(host=server.host, port=server.port)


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


def test_password_login_through_a_paramiko_server(ssh_config: SSHConfig, caplog: pytest.LogCaptureFixture) -> None:
    server = PasswordSSHServer("alice", SECRET)
    try:
        config = ssh_config(server=server, ssh_user="alice", ssh_rsa=None, ssh_password=SECRET)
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


def test_a_password_prompt_that_names_a_passphrase_gets_the_password(ssh_config: SSHConfig, keys: Keys) -> None:
    # ssh asks "passphrase@127.0.0.1's password: ": the user's name is not what the prompt asks for.
    server = PasswordSSHServer("passphrase", SECRET)
    try:
        config = ssh_config(
            server=server, ssh_user="passphrase", ssh_password=SECRET, ssh_rsa=str(keys.locked), ssh_rsa_pwd=PASSPHRASE
        )
        store = ZenvikRedisMain(config)
        try:
            store._set("via", "password")
            assert store._get("via") == "password"
        finally:
            store._close()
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


# Refused once the SSH server has been asked (on each engine; the texts are the same but for the
# cause a server gives in its own words).
LOGIN_FAILURES: list[Any] = [
    pytest.param(
        lambda c: {"ssh_port": free_port()},
        ZenvikSSHConnectError,
        r"^cannot reach the SSH server 127\.0\.0\.1:\d+: Connection refused$",
        id="ssh server unreachable",
    ),
    # (ssh reads what Redis answers as text before a banner, until it gives up)
    pytest.param(
        lambda c: {"ssh_port": c.redis.port},
        ZenvikSSHConnectError,
        r"^(the SSH handshake with 127\.0\.0\.1:\d+ failed \(is it an SSH server\?\): |the SSH server "
        r"127\.0\.0\.1:\d+ did not complete the SSH handshake within 3 s$)",
        id="not an ssh server",
    ),
    pytest.param(
        lambda c: {"ssh_rsa": str(c.keys.stranger)},
        ZenvikSSHAuthError,
        rf"^the SSH server 127\.0\.0\.1:\d+ refused the login of user '{USER}' with the private key of ssh_rsa$",
        id="key refused",
    ),
    pytest.param(
        lambda c: {"ssh_user": "nobody"},
        ZenvikSSHAuthError,
        r"refused the login of user 'nobody' with the private key of ssh_rsa$",
        id="user refused",
    ),
    pytest.param(
        lambda c: {"ssh_rsa": None, "ssh_password": SECRET},
        ZenvikSSHAuthError,
        rf"refused the login of user '{USER}' with ssh_password \(it accepts only publickey\)$",
        id="password refused",
    ),
    pytest.param(
        lambda c: {"port": free_port()},
        ZenvikSSHForwardError,
        r"^the SSH server 127\.0\.0\.1:\d+ could not open a connection to the Redis server "
        r"127\.0\.0\.1:\d+: (Connect failed \(code 2\)|connect failed: Connection refused)$",
        id="redis unreachable from the ssh server",
    ),
]
# Refused by the checks of the settings, before either engine runs: once.
CONFIG_FAILURES: list[Any] = [
    pytest.param(
        lambda c: {"ssh_rsa": str(c.tmp / "absent")},
        ZenvikSSHKeyError,
        r"^the private key file '.*/absent' named by ssh_rsa does not exist$",
        id="key file missing",
    ),
    pytest.param(
        lambda c: {"ssh_rsa": str(c.tmp)},
        ZenvikSSHKeyError,
        r"^the private key file '.*' named by ssh_rsa is a directory$",
        id="key file is a folder",
    ),
    pytest.param(
        lambda c: {"ssh_rsa": _file(c, "plainfile", "x") + "/key"},
        ZenvikSSHKeyError,
        r"named by ssh_rsa cannot be read: Not a directory$",
        id="key file unreadable",
    ),
    pytest.param(
        lambda c: {"ssh_rsa": _file(c, "notes.txt", "just some text\n")},
        ZenvikSSHKeyError,
        r"notes\.txt' named by ssh_rsa is not a private key in OpenSSH, PEM or PKCS#8 format$",
        id="not a key",
    ),
    pytest.param(
        lambda c: {"ssh_rsa": f"{c.keys.plain}.pub"},
        ZenvikSSHKeyError,
        r"plain\.pub' named by ssh_rsa holds a public key: ssh_rsa must name the private key$",
        id="public key",
    ),
    pytest.param(
        lambda c: {"ssh_rsa": c.keys.plain.read_text()[:-80]},
        ZenvikSSHKeyError,
        r"^the private key given in ssh_rsa is not a valid private key \(damaged or unsupported\)$",
        id="damaged key text",
    ),
    pytest.param(
        lambda c: {"ssh_rsa": str(c.keys.locked)},
        ZenvikSSHPassphraseError,
        r"locked' named by ssh_rsa is encrypted: give its passphrase in ssh_rsa_pwd$",
        id="passphrase missing",
    ),
    pytest.param(
        lambda c: {"ssh_rsa": str(c.keys.locked), "ssh_rsa_pwd": SECRET},
        ZenvikSSHPassphraseError,
        r"^the passphrase in ssh_rsa_pwd does not unlock the private key file '.*/locked' named by ssh_rsa: "
        r"wrong passphrase, or a damaged key$",
        id="wrong passphrase",
    ),
    pytest.param(
        lambda c: {"ssh_rsa": str(c.keys.locked_pem), "ssh_rsa_pwd": SECRET},
        ZenvikSSHPassphraseError,
        r"does not unlock the private key file '.*/locked_pem' named by ssh_rsa: wrong",
        id="wrong passphrase, PEM key",
    ),
    pytest.param(
        lambda c: {"ssh_host": None},
        ZenvikSSHConfigError,
        r"^ssh_host is missing: give the SSH server to tunnel through$",
        id="ssh_host missing",
    ),
    pytest.param(
        lambda c: {"ssh_user": ""},
        ZenvikSSHConfigError,
        r"^ssh_user is missing: give the account to log in to the SSH server as$",
        id="ssh_user missing",
    ),
    pytest.param(
        lambda c: {"ssh_rsa": None},
        ZenvikSSHConfigError,
        r"^give ssh_rsa \(a private key\) or ssh_password to log in to the SSH server$",
        id="no credentials",
    ),
    pytest.param(
        lambda c: {"ssh_port": "twenty-two"},
        ZenvikSSHConfigError,
        r"^ssh_port must be a port number from 1 to 65535, not 'twenty-two'$",
        id="ssh_port not a port",
    ),
    pytest.param(
        lambda c: {"ssh_trust_unknown_host": "yes"},
        ZenvikSSHConfigError,
        r"^ssh_trust_unknown_host must be True or False, not str$",
        id="trust not a bool",
    ),
]


def _refused(config: dict[str, Any], caplog: pytest.LogCaptureFixture, error: type[Exception], message: str) -> None:
    with caplog.at_level(logging.DEBUG), pytest.raises(ZenvikSSHError) as info:
        ZenvikRedisMain(config)  # the constructor passes the error through unchanged
    assert type(info.value) is error
    assert re.search(message, str(info.value)), str(info.value)
    assert_no_secret(str(info.value), repr(info.value), caplog.text)
    left = zenvik_ssh.tunnels()
    assert left == [], [(t, t.last_error, t.engine) for t in left]


@pytest.mark.parametrize(("overrides", "error", "message"), LOGIN_FAILURES)
def test_connect_refuses_with_a_clear_error(
    ssh_config: SSHConfig,
    keys: Keys,
    sshd: OpenSSHServer,
    flush: RedisServer,
    tmp_path: Path,
    caplog: pytest.LogCaptureFixture,
    overrides: Callable[[Context], dict[str, Any]],
    error: type[Exception],
    message: str,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    monkeypatch.setattr(zenvik_ssh.settings, "TIMEOUT", 3.0)
    _refused(ssh_config(password=SECRET, **overrides(Context(keys, sshd, flush, tmp_path))), caplog, error, message)


@pytest.mark.parametrize(("overrides", "error", "message"), CONFIG_FAILURES)
def test_settings_that_cannot_work_are_refused_before_any_login(
    any_engine_ssh_config: SSHConfig,
    keys: Keys,
    sshd: OpenSSHServer,
    flush: RedisServer,
    tmp_path: Path,
    caplog: pytest.LogCaptureFixture,
    overrides: Callable[[Context], dict[str, Any]],
    error: type[Exception],
    message: str,
) -> None:
    config = any_engine_ssh_config(password=SECRET, **overrides(Context(keys, sshd, flush, tmp_path)))
    _refused(config, caplog, error, message)


# -- host keys ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("listed", "trust", "refusal"),
    [
        pytest.param("the server's key", None, None, id="known"),
        pytest.param(
            "nothing",
            None,
            r"presented (the|an) ssh-ed25519 host key( SHA256:\S+)?, which is not in the "
            r"known hosts file \S+known_hosts: add",
            id="unknown",
        ),
        pytest.param(
            None,
            None,
            r"is not in the known hosts file \S+known_hosts \(the file does not exist\)",
            id="no known hosts file",
        ),
        pytest.param("nothing", True, None, id="unknown, trusted"),
        pytest.param(
            "another key",
            None,
            r"but the known hosts file \S+ lists (SHA256:\S+|another key) for it: .*a man "
            r"in the middle",
            id="changed",
        ),
        pytest.param("another key", True, r"a man in the middle", id="changed, trust does not help"),
    ],
)
def test_host_key_must_be_known(
    ssh_config: SSHConfig,
    sshd: OpenSSHServer,
    keys: Keys,
    tmp_path: Path,
    caplog: pytest.LogCaptureFixture,
    listed: str | None,
    trust: bool | None,
    refusal: str | None,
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
        assert trusted == [
            (
                f"trusting the unknown ssh-ed25519 host key {_fingerprint(sshd)} of the SSH server "
                f"{HOST}:{sshd.port} (ssh_trust_unknown_host)"
            )
        ]
    else:
        assert trusted == []
    if listed is not None:
        assert known.read_text() == line  # the file is never written


def _fingerprint(server: OpenSSHServer) -> str:
    tool = find_tool("ssh-keygen", "openssh-client", "/usr/bin/ssh-keygen")
    out = subprocess.run(
        [tool, "-l", "-f", f"{server.host_key}.pub"], capture_output=True, text=True, check=True, timeout=30
    )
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
    with patient():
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
    logged_in_again(tunnel)
    with patient():
        assert store._get("k") == "v"
    assert tunnel.local_port == port and tunnel.connected

    # Back with another host key, which the known-hosts file does not list: refused.
    own_sshd.stop()
    own_sshd.start(new_host_key=True)
    wait_until(carried_connections_closed, "the tunnel to close its carried connections")
    failure = bounded(lambda: store._get("k"))
    assert isinstance(failure, redis.ConnectionError)
    # (The openssh engine may have refused it for the attempt before, while the server was away.)
    changed = (
        r"presented the ssh-ed25519 host key SHA256:\S+, but the known hosts file \S+ lists "
        r"(SHA256:\S+|another key) for it: "
    )
    wait_until(lambda: re.search(changed, tunnel.last_error or "") is not None, "the refusal of the new key")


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
    ssh_config: SSHConfig, flush: RedisServer, caplog: pytest.LogCaptureFixture, engine: str
) -> None:
    if engine != "paramiko":
        pytest.skip("forces key exchanges through the paramiko transport (OpenSSH's own are not in reach)")
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        # What this stresses is paramiko's forwarding in Python, not the extension; under the
        # sanitizer, on a machine that also runs valgrind, the key exchanges alone outlast a
        # client's timeout. The plain suite runs it.
        pytest.skip("a load test of the paramiko forwarder in Python, run by the plain suite")
    # 1,200 clients each ask for 64 KiB and leave as soon as it begins to arrive: the server
    # closes their channels while the reply is arriving, also during the key exchanges forced
    # every MiB. (A client gone before the tunnel checked who it is would not be carried at all.)
    direct(flush).set("big", b"x" * (64 << 10))
    # The leavers come faster than the server ends their channels: hundreds are under way at
    # once, so the connection limit is set out of their reach (it is not what is tested here).
    store = ZenvikRedisMain(ssh_config(ssh_max_connections=1 << 16))
    store._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    packetizer = tunnel._engine._transport_now.packetizer
    packetizer.REKEY_BYTES = REKEY_BYTES
    threads = threading.active_count()

    def leave() -> None:
        for _ in range(LEAVERS):
            with _raw(tunnel) as client:
                client.sendall(_command(b"GET", b"big"))
                client.recv(1)

    def key_exchanges() -> int:
        return sum("Switch to new keys" in r.getMessage() for r in caplog.records)

    with caplog.at_level(logging.DEBUG):
        # On a loaded machine the leavers get less of the reply forwarded before they go, so
        # fewer key exchanges fall among them: rounds are added until ten have.
        for _ in range(5):
            clients = [threading.Thread(target=leave) for _ in range(8)]
            for client in clients:
                client.start()
            for client in clients:
                client.join()
            if key_exchanges() >= 10:
                break
        # The store's pooled connection lived through all of it, on the same SSH connection.
        assert store._get("k") == "v"
    assert tunnel.connected and tunnel.last_error is None
    assert tunnel._engine._transport_now.packetizer is packetizer
    assert key_exchanges() >= 10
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


def test_connections_beyond_the_limit_are_refused(ssh_config: SSHConfig, caplog: pytest.LogCaptureFixture) -> None:
    ZenvikRedisMain(ssh_config(ssh_max_connections=3))
    (tunnel,) = zenvik_ssh.tunnels()
    assert tunnel.max_connections == 3
    clients = [_raw(tunnel) for _ in range(3)]
    try:
        for client in clients:
            client.sendall(_command(b"PING"))
            assert client.recv(64) == b"+PONG\r\n"
        expected = [
            (
                f"SSH tunnel {HOST}:{tunnel.local_port} refused 1 connection(s): it carries 3 already, "
                "the most that ssh_max_connections allows"
            )
        ]

        def refusals() -> list[str]:
            return [r.getMessage() for r in caplog.records if r.name == "zenvik.ssh" and r.levelno == logging.ERROR]

        with caplog.at_level(logging.ERROR, logger="zenvik.ssh"):
            try:
                with _raw(tunnel) as extra:
                    extra.sendall(_command(b"PING"))
                    assert extra.recv(64) == b""
            except (ConnectionResetError, BrokenPipeError):  # reset at once, perhaps before connect() returned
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
        # Ours and the tunnel's end of each (a control connection with the openssh engine), no pipes.
        wait_until(lambda: _descriptors() <= descriptors + 2 * 300, "the descriptors of the openings to go")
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


# Heavy by design: 2,400 connections refused by Redis, with a thread switch every microsecond.
@pytest.mark.slow
def test_connection_slots_are_returned_exactly(ssh_config: SSHConfig, own_redis: RedisServer, engine: str) -> None:
    # Redis at maxclients answers each new connection with an error and closes it at once, so
    # the end of a connection races with its start; the thread switches come as often as they can.
    zenvik_ssh.ZenvikSSH(ssh_config(port=own_redis.port, ssh_max_connections=8)).connect()
    (tunnel,) = zenvik_ssh.tunnels()
    admin = direct(own_redis)
    # The tunnel's check connection may still be closing: a slot it frees later would serve one
    # tunnelled client, and the clients after it would time out one by one.
    wait_until(lambda: admin.info("clients")["connected_clients"] == 1, "Redis to count only this connection")
    admin.config_set("maxclients", 1)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:

        def turned_away() -> None:
            for _ in range(300):
                try:
                    client = _raw(tunnel, timeout=0.5 if engine == "openssh" else HANG_GUARD)
                except ConnectionResetError:  # refused at the limit before connect() returned
                    continue
                with client:
                    # Until the end, or Redis's refusal, after which a client leaves.
                    answer = b""
                    try:
                        while b"max number of clients" not in answer and (chunk := client.recv(256)):
                            answer += chunk
                    except ConnectionResetError:  # refused at the limit
                        pass
                    except TimeoutError:
                        # Through an ssh master, a few of these connections (with the switch
                        # interval above) see neither Redis's refusal nor its end: this client
                        # leaves, as a Redis client gives up; its slot must come back all the same.
                        assert engine == "openssh"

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


# -- the openssh engine: its processes, their lifetime, supervision and secrets ---------------------


def _openssh_only(engine: str) -> None:
    if engine != "openssh":
        pytest.skip("about the processes of the openssh engine")


def _master(tunnel: zenvik_ssh.Tunnel) -> int:
    pid = tunnel._engine.master_pid
    assert pid is not None
    return int(pid)


def _lose_master(tunnel: zenvik_ssh.Tunnel) -> int:
    """Kills the tunnel's master and waits until its connections have ended, seen from the
    client's end: a pooled connection then fails its health check instead of the next call. The
    count of the tunnel's connections is not enough: the tunnel lets go of a socket it handed
    over once it has read the master's answer for it, which a busy thread does late, and on a
    loaded machine the end reaches the client later still. Its pid."""
    pid = _master(tunnel)
    os.kill(pid, signal.SIGKILL)
    assert ends_within(pid, 1.0)
    wait_until(lambda: tunnel.connection_count == 0, "the lost master's connections to end")
    wait_until(lambda: not _clients_connected(tunnel), "the clients to see their connections end")
    return pid


def _clients_connected(tunnel: zenvik_ssh.Tunnel) -> bool:
    """Some client's connection to the tunnel's port is still established at the client's end."""
    port = (tunnel.local_host, tunnel.local_port)
    return any(remote == port and state == ESTABLISHED for _, remote, state in tcp_sockets())


OWNER = textwrap.dedent(
    """
    import json, os, sys, time
    import zenvik_ssh
    record = zenvik_ssh.ZenvikSSH(json.loads(sys.argv[1])).connect()
    how = sys.argv[2]
    print(json.dumps(zenvik_ssh.tunnels()[0].processes), flush=True)
    sys.stdin.readline()  # the test has seen the processes running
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
def test_the_tunnels_processes_end_with_its_application(
    ssh_config: SSHConfig, keys: Keys, engine: str, how: str
) -> None:
    _openssh_only(engine)
    # Key text: the master and the private agent that holds the key.
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    owner = subprocess.Popen(
        [sys.executable, "-c", OWNER, json.dumps(ssh_config(ssh_rsa=keys.plain.read_text())), how],
        env=env,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    daemon = None
    try:
        assert owner.stdout is not None and owner.stdin is not None
        processes = json.loads(owner.stdout.readline())
        assert len(processes) == 2 and not any(ended(pid) for pid in processes)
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
            assert not ended(daemon)
        else:
            owner.wait()
        for pid in processes:
            assert ends_within(pid, 1.0), f"the tunnel's process {pid} is still running after the application {how}"
    finally:
        owner.kill()
        owner.wait()
        for stream in (owner.stdin, owner.stdout):
            if stream is not None:
                stream.close()
        if daemon is not None and not ended(daemon):
            os.kill(daemon, signal.SIGKILL)


FORK_DURING_START = textwrap.dedent(
    """
    import json, os, sys, threading, time
    import zenvik_ssh
    config, how = json.loads(sys.argv[1]), sys.argv[2]
    forks = []
    opened = threading.Event()

    def fork_all_along():  # forked copies of the application, each living on for a while
        while not opened.is_set():
            pid = os.fork()
            if pid == 0:
                time.sleep(3)
                os._exit(0)
            forks.append(pid)
            time.sleep(0.01)

    forking = threading.Thread(target=fork_all_along)
    forking.start()
    zenvik_ssh.ZenvikSSH(config).connect()
    opened.set()
    forking.join()
    print(json.dumps({"processes": zenvik_ssh.tunnels()[0].processes, "forks": len(forks)}), flush=True)
    if how == "killed":
        time.sleep(60)  # until the test kills this process
    """
)


@pytest.mark.parametrize("how", ["exits", "killed"])
def test_a_fork_during_a_start_leaves_no_process_behind(ssh_config: SSHConfig, engine: str, how: str) -> None:
    _openssh_only(engine)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    owner = subprocess.Popen(
        [sys.executable, "-W", "ignore::DeprecationWarning", "-c", FORK_DURING_START, json.dumps(ssh_config()), how],
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        text=True,
        start_new_session=True,  # its forked copies stay in its group, which the test ends
    )
    try:
        assert owner.stdout is not None
        shown = json.loads(owner.stdout.readline())
        assert shown["forks"] > 0 and len(shown["processes"]) == 1
        if how == "killed":
            owner.kill()
        owner.wait()
        # The forked copies live on; the master ends with the application all the same.
        assert ends_within(shown["processes"][0], 1.0)
        assert [pid for pid, _ in tunnel_processes(f"zenvik-ssh-{owner.pid}-")] == []
    finally:
        # The copies too: under the sanitizer a copy can hang for good in the fork hook's thread
        # start (the sanitizer's allocator lock was held by another thread at the fork).
        with contextlib.suppress(ProcessLookupError):
            os.killpg(owner.pid, signal.SIGKILL)
        owner.kill()
        owner.wait()
        if owner.stdout is not None:
            owner.stdout.close()


# A hook such as a library may register: in a forked copy of the process it waits for a lock
# that the main thread held at the fork, which in the copy nobody ever releases.
FORK_HOOK_WAITS = """
import json, os, sys, threading
import zenvik_ssh
held = threading.Lock()
held.acquire()
os.register_at_fork(after_in_child=held.acquire)
record = zenvik_ssh.ZenvikSSH(json.loads(sys.argv[1])).connect()
print(json.dumps({"port": record.port}))
"""


def test_no_code_of_the_application_runs_between_fork_and_exec(ssh_config: SSHConfig, engine: str) -> None:
    _openssh_only(engine)
    result = run_script(FORK_HOOK_WAITS, json.dumps(ssh_config()), timeout=HANG_GUARD)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)["port"] > 0


def test_a_tunnel_works_with_descriptors_numbered_above_1024(ssh_config: SSHConfig, engine: str) -> None:
    import resource

    if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < 2048:
        pytest.skip("the descriptor limit is too low to take numbers above 1024")
    # Held open, these leave the tunnel only numbers above what select() takes.
    filler = [os.open(os.devnull, os.O_RDONLY) for _ in range(1100)]
    try:
        store = ZenvikRedisMain(ssh_config())
        store._set("k", "v")
        (tunnel,) = zenvik_ssh.tunnels()
        if engine == "openssh":  # and a start of a new master, which waits on its stderr
            _lose_master(tunnel)
            with patient():
                assert store._get("k") == "v"
        assert tunnel.connected
    finally:
        for fd in filler:
            os.close(fd)


@pytest.mark.parametrize("how", ["killed", "stopped"])
def test_a_lost_master_is_replaced_on_the_same_port(
    ssh_config: SSHConfig, engine: str, monkeypatch: pytest.MonkeyPatch, caplog: pytest.LogCaptureFixture, how: str
) -> None:
    _openssh_only(engine)
    monkeypatch.setattr(zenvik_ssh.settings, "ALIVE_INTERVAL", 0.2)
    monkeypatch.setattr(zenvik_ssh.settings, "ALIVE_DEADLINE", 0.5)
    config = ssh_config()
    store = ZenvikRedisMain(config)
    store._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    port, first = tunnel.local_port, _master(tunnel)
    with caplog.at_level(logging.INFO, logger="zenvik.ssh"):
        os.kill(first, signal.SIGKILL if how == "killed" else signal.SIGSTOP)
        try:
            # A connection made meanwhile waits for the next master and is carried by it.
            with patient(), socket.create_connection((HOST, port), timeout=HANG_GUARD) as client:
                client.sendall(b"PING\r\n")
                assert client.recv(64) == b"+PONG\r\n"
            assert ends_within(first, 1.0)
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.kill(first, signal.SIGCONT)
    assert _master(tunnel) != first and tunnel.local_port == port and tunnel.connected
    assert ZenvikRedisMain(config)._get("k") == "v"
    told = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    if how == "stopped":
        assert told == [
            (
                f"SSH tunnel {HOST}:{port}: the ssh master (pid {first}) did not answer an alive check within "
                f"0.5 s (TimeoutError); it was ended, starting ssh again"
            )
        ], told
    else:
        assert len(told) == 1 and told[0].startswith(f"SSH tunnel {HOST}:{port}: the SSH connection was lost ("), told


@pytest.mark.parametrize("how", ["killed", "stopped"])
def test_a_tunnel_seen_down_tells_why(
    ssh_config: SSHConfig, engine: str, monkeypatch: pytest.MonkeyPatch, how: str
) -> None:
    _openssh_only(engine)
    monkeypatch.setattr(zenvik_ssh.settings, "ALIVE_INTERVAL", 0.2)
    monkeypatch.setattr(zenvik_ssh.settings, "ALIVE_DEADLINE", 0.5)
    end = zenvik_ssh.openssh._end

    def slow_end(process: subprocess.Popen[bytes] | None, wait: float = 0.0) -> None:
        time.sleep(0.3)  # a reason set only after the master is ended shows late
        end(process, wait)

    monkeypatch.setattr(zenvik_ssh.openssh, "_end", slow_end)
    store = ZenvikRedisMain(ssh_config())
    store._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    first = _master(tunnel)
    os.kill(first, signal.SIGKILL if how == "killed" else signal.SIGSTOP)
    try:
        wait_until(lambda: not tunnel.connected, "the lost master to be noticed")
        assert tunnel.last_error is not None and tunnel.last_error.startswith(
            "the SSH connection was lost (" if how == "killed" else f"the ssh master (pid {first}) did not answer"
        ), tunnel.last_error
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.kill(first, signal.SIGCONT)
    with patient():
        assert store._get("k") == "v"


class _Raising(logging.Handler):
    def emit(self, record: logging.LogRecord) -> None:
        raise RuntimeError("a handler of the application failed")


def test_opening_a_tunnel_is_logged_once(ssh_config: SSHConfig, caplog: pytest.LogCaptureFixture) -> None:
    with caplog.at_level(logging.INFO, logger="zenvik.ssh"):
        store = ZenvikRedisMain(ssh_config())
        store._set("k", "v")
        ZenvikRedisMain(ssh_config())._get("k")  # the same settings share the tunnel: no new record
    opened = [r.getMessage() for r in caplog.records if r.getMessage().startswith("SSH tunnel open")]
    assert len(opened) == 1, opened


def test_a_raising_log_handler_does_not_end_supervision(ssh_config: SSHConfig, engine: str) -> None:
    _openssh_only(engine)
    store = ZenvikRedisMain(ssh_config())
    store._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    handler = _Raising()
    target = logging.getLogger("zenvik.ssh")
    target.addHandler(handler)
    try:
        for _ in range(2):  # the master lost twice, each time told to the raising handler
            first = _lose_master(tunnel)
            with patient():
                assert store._get("k") == "v"
            wait_until(lambda first=first: tunnel._engine.master_pid not in (None, first), "a new master")
    finally:
        target.removeHandler(handler)
    assert tunnel._engine._supervisor.is_alive()


def test_a_start_that_fails_on_something_unforeseen_is_tried_again(
    ssh_config: SSHConfig,
    keys: Keys,
    engine: str,
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    caplog: pytest.LogCaptureFixture,
) -> None:
    _openssh_only(engine)
    monkeypatch.setattr(zenvik_ssh.settings, "RECONNECT_PAUSE", 0.2)
    # The tunnel's ssh and ssh-agent come from a folder of their own, where the agent can break.
    tools = tmp_path / "bin"
    tools.mkdir()
    (tools / "ssh").symlink_to(find_tool("ssh", "openssh-client", "/usr/bin/ssh"))
    agent = tools / "ssh-agent"
    working = f'#!/bin/sh\nexec {find_tool("ssh-agent", "openssh-client", "/usr/bin/ssh-agent")} "$@"\n'
    agent.write_text(working)
    agent.chmod(0o755)
    monkeypatch.setenv("PATH", f"{tools}{os.pathsep}{os.environ['PATH']}")
    store = ZenvikRedisMain(ssh_config(ssh_rsa=keys.plain.read_text()))
    store._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    # The next agent cannot be run (its interpreter is gone): the start fails with an OSError,
    # not with an error of the tunnel's own.
    agent.write_text("#!/nonexistent/sh\n")
    with caplog.at_level(logging.ERROR, logger="zenvik.ssh"):
        os.kill(tunnel._engine._agent.pid, signal.SIGKILL)
        first = _lose_master(tunnel)
        wait_until(lambda: "supervision met FileNotFoundError" in caplog.text, "the failed start")
    agent.write_text(working)
    wait_until(lambda first=first: tunnel._engine.master_pid not in (None, first), "a new master")
    assert store._get("k") == "v" and tunnel.connected


def _descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize("cause", ["ssh removed", "ssh server gone"])
def test_starts_that_keep_failing_leave_no_descriptor_behind(
    ssh_config: SSHConfig,
    own_sshd: OpenSSHServer,
    engine: str,
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    caplog: pytest.LogCaptureFixture,
    cause: str,
) -> None:
    _openssh_only(engine)
    monkeypatch.setattr(zenvik_ssh.settings, "RECONNECT_PAUSE", 0.05)
    tools = tmp_path / "bin"
    tools.mkdir()
    ssh = tools / "ssh"
    ssh.symlink_to(find_tool("ssh", "openssh-client", "/usr/bin/ssh"))
    monkeypatch.setenv("PATH", f"{tools}{os.pathsep}{os.environ['PATH']}")
    ZenvikRedisMain(ssh_config(server=own_sshd))._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()

    def failed_starts() -> int:
        return sum("is down, refusing connections" in r.getMessage() for r in caplog.records)

    with caplog.at_level(logging.DEBUG, logger="zenvik.ssh"):
        if cause == "ssh removed":
            ssh.unlink()
            _lose_master(tunnel)
        else:
            own_sshd.stop()
        wait_until(lambda: failed_starts() >= 5, "five failed starts")
        before = _descriptors()
        wait_until(lambda: failed_starts() >= 25, "twenty more failed starts")
        after = _descriptors()
    assert after <= before, f"{after - before} descriptors more after twenty failed starts"


def test_a_new_store_during_a_restart_waits_for_it(ssh_config: SSHConfig, engine: str) -> None:
    _openssh_only(engine)
    config = ssh_config()
    ZenvikRedisMain(dict(config))._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    os.kill(_master(tunnel), signal.SIGKILL)
    assert ZenvikRedisMain(dict(config))._get("k") == "v"  # made at once, while ssh starts again
    assert zenvik_ssh.tunnels() == [tunnel] and tunnel.connected


def test_a_first_start_that_hangs_is_ended_and_reported(
    ssh_config: SSHConfig, own_sshd: OpenSSHServer, engine: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    _openssh_only(engine)
    monkeypatch.setattr(zenvik_ssh.settings, "TIMEOUT", 30.0)
    monkeypatch.setattr(zenvik_ssh.settings, "FIRST_START_DEADLINE", 1.0)
    config = ssh_config(server=own_sshd)
    assert own_sshd.process is not None
    # The listener stopped: the kernel completes the TCP connection, sshd never answers it.
    os.kill(own_sshd.process.pid, signal.SIGSTOP)
    errors: list[str] = []

    def build() -> None:
        try:
            ZenvikRedisMain(dict(config))
        except ZenvikSSHConnectError as exc:
            errors.append(str(exc))

    try:
        builders = [threading.Thread(target=build) for _ in range(4)]  # the others share the opening
        started = time.monotonic()
        for builder in builders:
            builder.start()
        for builder in builders:
            builder.join(HANG_GUARD)
        assert time.monotonic() - started < 5.0
    finally:
        os.kill(own_sshd.process.pid, signal.SIGCONT)
    assert len(errors) == 4 and all(
        re.fullmatch(
            rf"the SSH login to {HOST}:{own_sshd.port} did not complete within 1 s: ssh \(pid \d+\) was ended", text
        )
        for text in errors
    ), errors
    assert zenvik_ssh.tunnels() == []
    assert [pid for pid, _ in tunnel_processes(f"zenvik-ssh-{os.getpid()}-")] == []


# What an ``ssh`` on PATH that is not quite OpenSSH does: (the script, how the tunnel ends up).
ODD_SSH = [
    pytest.param("#!/bin/sh\nexec sleep 60\n", r"^ssh_engine 'openssh' cannot run here: \S+/ssh -V failed", id="hangs"),
    pytest.param("#!/bin/sh\nexit 0\n", r"^ssh_engine 'openssh' cannot run here: \S+/ssh is not OpenSSH", id="exits"),
    # (a wrapper that runs the real one as its child, instead of replacing itself with it)
    pytest.param('#!/bin/sh\nREAL "$@"\n', r"did not complete within 1 s: ssh \(pid \d+\) was ended$", id="wrapper"),
]


@pytest.mark.parametrize(("script", "refusal"), ODD_SSH)
def test_an_odd_ssh_on_path_is_refused_and_leaves_nothing_behind(
    ssh_config: SSHConfig, engine: str, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, script: str, refusal: str
) -> None:
    _openssh_only(engine)
    monkeypatch.setattr(zenvik_ssh.settings, "TIMEOUT", 1.0)
    monkeypatch.setattr(zenvik_ssh.settings, "FIRST_START_DEADLINE", 1.0)
    tools = tmp_path / "bin"
    tools.mkdir()
    odd = tools / "ssh"
    odd.write_text(script.replace("REAL", find_tool("ssh", "openssh-client", "/usr/bin/ssh")))
    odd.chmod(0o755)
    monkeypatch.setenv("PATH", f"{tools}{os.pathsep}{os.environ['PATH']}")
    failure = bounded(lambda: ZenvikRedisMain(ssh_config()))
    assert isinstance(failure, ZenvikSSHError) and re.search(refusal, str(failure)), failure
    assert zenvik_ssh.tunnels() == []
    wait_until(lambda: tunnel_processes(f"zenvik-ssh-{os.getpid()}-") == [], "the tunnel's processes to end", 1.0)


DRAINING = textwrap.dedent(
    """
    import json, signal, sys, time
    import zenvik_ssh
    from redis_main import ZenvikRedisMain
    store = ZenvikRedisMain(json.loads(sys.argv[1]))
    store._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    told = []
    for name in ("TERM", "HUP", "INT"):
        signal.signal(getattr(signal, "SIG" + name), lambda number, frame, name=name: told.append(name))
    master = tunnel._engine.master_pid
    print("ready", flush=True)
    while not told:
        time.sleep(0.005)
    # A service manager's stop, a closing terminal, Ctrl-C: the application drains its work.
    answers = [store._get("k") for _ in range(50)]
    print(json.dumps({"told": told, "answers": sorted(set(answers)), "same master": tunnel._engine.master_pid == master,
                      "master": master}), flush=True)
    """
)


@pytest.mark.parametrize("name", ["SIGTERM", "SIGHUP", "SIGINT"])
def test_a_signal_to_the_process_group_leaves_the_master_alone(ssh_config: SSHConfig, engine: str, name: str) -> None:
    _openssh_only(engine)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    owner = subprocess.Popen(
        [sys.executable, "-c", DRAINING, json.dumps(ssh_config())],
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        assert owner.stdout is not None and owner.stderr is not None
        assert owner.stdout.readline() == "ready\n"
        os.killpg(owner.pid, getattr(signal, name))
        shown = json.loads(owner.stdout.readline())
        owner.wait(HANG_GUARD)
        assert shown["told"] == [name.removeprefix("SIG")] and shown["answers"] == ["v"] and shown["same master"]
        assert ends_within(shown["master"], 1.0)
        assert owner.stderr.read() == ""
    finally:
        owner.kill()
        owner.wait()
        for stream in (owner.stdout, owner.stderr):
            if stream is not None:
                stream.close()


PLANTED = textwrap.dedent(
    """
    import json, sys
    import zenvik_ssh
    from redis_main import ZenvikRedisMain
    store = ZenvikRedisMain(json.loads(sys.argv[1]))
    store._set("k", "v")
    print(store._get("k"), flush=True)
    """
)
# Modules that a helper written in Python would import from the working folder if it ran without -I.
PLANTED_NAMES = ("yaml", "socket", "sitecustomize", "usercustomize", "encodings_extra", "paramiko")


def test_modules_planted_in_the_working_folder_never_run(ssh_config: SSHConfig, tmp_path: Path, engine: str) -> None:
    _openssh_only(engine)
    # A password and a passphrase: the askpass helper runs twice, in the planted folder.
    server = PasswordSSHServer(USER, SECRET)
    try:
        work = tmp_path / "work"
        work.mkdir()
        for name in PLANTED_NAMES:
            (work / f"{name}.py").write_text(f"open({str(tmp_path / ('ran-' + name))!r}, 'w').close()\n")
        config = ssh_config(server=server, ssh_rsa=None, ssh_password=SECRET)
        script = tmp_path / "app.py"
        script.write_text(PLANTED)
        # The application runs isolated (-I) in the planted folder, as a careful one does.
        result = subprocess.run(
            [sys.executable, "-I", str(script), json.dumps(config)],
            cwd=work,
            capture_output=True,
            text=True,
            timeout=HANG_GUARD,
        )
        assert result.returncode == 0 and result.stdout == "v\n", result.stderr
        assert sorted(path.name for path in tmp_path.glob("ran-*")) == []
    finally:
        server.stop()


def _every_process_text() -> list[str]:
    texts = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            for part in ("cmdline", "environ"):
                with contextlib.suppress(OSError):
                    texts.append(Path(f"/proc/{entry}/{part}").read_bytes().decode("utf-8", "replace"))
    return texts


@pytest.mark.parametrize("login", ["password", "key file with passphrase", "key text with passphrase"])
def test_secrets_are_in_no_process_file_or_log_record(
    ssh_config: SSHConfig,
    sshd: OpenSSHServer,
    tmp_path: Path,
    engine: str,
    caplog: pytest.LogCaptureFixture,
    login: str,
) -> None:
    _openssh_only(engine)
    # Secrets of this test's own: every process of the machine is searched for them.
    secret = f"{login.split()[0]}-{os.urandom(12).hex()}"
    server = PasswordSSHServer(USER, secret) if login == "password" else None
    key = None if server is not None else keygen(tmp_path / "locked", passphrase=secret)
    try:
        if server is not None:
            config = ssh_config(server=server, ssh_rsa=None, ssh_password=secret)
        else:
            assert key is not None
            with open(f"{key}.pub") as public, open(sshd.authorized, "a") as authorized:
                authorized.write(public.read())  # sshd reads the file at each login
            config = ssh_config(
                ssh_rsa=str(key) if login.startswith("key file") else key.read_text(), ssh_rsa_pwd=secret
            )
        hidden = [secret] + ([key.read_text().splitlines()[2]] if key is not None else [])
        with caplog.at_level(logging.DEBUG):
            store = ZenvikRedisMain(config)
            store._set("k", "v")
            (tunnel,) = zenvik_ssh.tunnels()
            _lose_master(tunnel)  # a second login, with the secrets again
            assert store._get("k") == "v"
        for text in _every_process_text():
            for part in hidden:
                assert part not in text
        for path in Path(tunnel._engine._folder).iterdir():
            if path.is_file():
                shown = path.read_bytes().decode("utf-8", "replace")
                assert secret not in shown and "PRIVATE KEY" not in shown
        for part in hidden:
            assert part not in caplog.text
        store._close()
    finally:
        if server is not None:
            server.stop()


def test_the_private_folder_is_private_and_goes_with_the_tunnel(ssh_config: SSHConfig, engine: str) -> None:
    _openssh_only(engine)
    ZenvikRedisMain(ssh_config())
    (tunnel,) = zenvik_ssh.tunnels()
    folder = Path(tunnel._engine._folder)
    assert folder.stat().st_mode & 0o777 == 0o700 and len(tunnel._engine.control_path) <= 90
    tunnel.close()
    assert not folder.exists()


# -- which engine runs -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("asked", "path", "outcome"),
    [
        pytest.param(None, "system", "openssh", id="default, ssh on PATH"),
        pytest.param(None, "empty", "paramiko, told why", id="default, no ssh on PATH"),
        pytest.param(None, "old ssh", "paramiko, told why", id="default, an ssh older than 8.4"),
        pytest.param("paramiko", "system", "paramiko", id="paramiko asked for"),
        pytest.param("openssh", "empty", "refused", id="openssh asked for, no ssh"),
        pytest.param("OpenSSH", "system", "refused", id="not an engine"),
    ],
)
def test_the_engine_is_chosen_once_and_told(
    any_engine_ssh_config: SSHConfig,
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    caplog: pytest.LogCaptureFixture,
    asked: str | None,
    path: str,
    outcome: str,
) -> None:
    if path != "system":
        folder = tmp_path / "bin"
        folder.mkdir()
        if path == "old ssh":
            fake = folder / "ssh"
            fake.write_text("#!/bin/sh\necho 'OpenSSH_8.3p1, OpenSSL 1.1.1' >&2\n")
            fake.chmod(0o755)
        monkeypatch.setenv("PATH", str(folder))
    config = any_engine_ssh_config(ssh_engine=asked)
    with caplog.at_level(logging.INFO, logger="zenvik.ssh"):
        if outcome == "refused":
            with pytest.raises(ZenvikSSHConfigError, match=r"^ssh_engine "):
                ZenvikRedisMain(config)
            return
        ZenvikRedisMain(config)._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    assert tunnel.engine == outcome.split(",")[0]
    told = [r.getMessage() for r in caplog.records if "runs on the paramiko engine" in r.getMessage()]
    if outcome.endswith("told why"):
        why = "no ssh program on PATH" if path == "empty" else f"{tmp_path}/bin/ssh is OpenSSH 8.3, older than 8.4"
        assert told == [
            (
                f"SSH tunnel to {HOST}:{config['port']} via {HOST}:{config['ssh_port']} runs on the paramiko "
                f"engine: {why} (the openssh engine needs OpenSSH 8.4 or later on PATH, on Linux)"
            )
        ]
    else:
        assert told == []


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
    pytest.param(
        lambda server, ours, stranger, tmp: [
            "# a comment, then lines of other kinds and lines that are not entries at all",
            f"@cert-authority *.example.org {stranger}",
            f"@revoked other.example.org {stranger}",
            "too-few fields",
            f"[{HOST}]:{server.port} ssh-ed25519 !!!not-base64!!!",
            f"@trusted [{HOST}]:{server.port} {ours}",
            f"[{HOST}]:{server.port} {ours}",
        ],
        None,
        "skipped 3 line(s) that are not host key entries (line 4, 5, 6)",
        id="markers and malformed lines",
    ),
    pytest.param(
        lambda server, ours, stranger, tmp: [f"[{HOST}]:{server.port} {ours}", f"@revoked * {ours}"],
        r"host key SHA256:\S+, which the known hosts file \S+ marks as revoked",
        None,
        id="revoked",
    ),
    pytest.param(
        lambda server, ours, stranger, tmp: [f"@cert-authority [{HOST}]:{server.port} {ours}"],
        UNKNOWN,
        None,
        id="a certificate authority is not a host key",
    ),
    pytest.param(
        lambda server, ours, stranger, tmp: [f"[127.0.0.?]:{server.port} {ours}"], None, None, id="? wildcard"
    ),
    pytest.param(
        lambda server, ours, stranger, tmp: [f"other.example.org,[*]:{server.port} {ours}"],
        None,
        None,
        id="* wildcard in a list",
    ),
    pytest.param(
        lambda server, ours, stranger, tmp: [f"[*]:{server.port},![{HOST}]:{server.port} {ours}"],
        UNKNOWN,
        None,
        id="negated",
    ),
    pytest.param(lambda server, ours, stranger, tmp: [f"[{HOST}]:1 {ours}"], UNKNOWN, None, id="another port"),
    pytest.param(
        lambda server, ours, stranger, tmp: [_hashed(f"[{HOST}]:{server.port} {ours}\n", tmp).strip()],
        None,
        None,
        id="hashed name",
    ),
    pytest.param(
        lambda server, ours, stranger, tmp: [f"[{HOST}]:{server.port} {stranger.replace('ed25519', 'rsa', 1)}"],
        UNKNOWN,
        "skipped 1 line(s)",
        id="key type not the key's",
    ),
]


@pytest.mark.parametrize(("lines", "refusal", "warning"), KNOWN_HOSTS_CASES)
def test_known_hosts_lines(
    ssh_config: SSHConfig,
    sshd: OpenSSHServer,
    keys: Keys,
    tmp_path: Path,
    caplog: pytest.LogCaptureFixture,
    lines: Callable[..., list[str]],
    refusal: str | None,
    warning: str | None,
    engine: str,
) -> None:
    if engine != "paramiko":
        pytest.skip("about the known-hosts reader of the paramiko engine (ssh reads the file itself)")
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
    try:
        server.start()
    except SSHServerError as exc:
        pytest.fail(f"cannot start sshd for the tests: {exc}", pytrace=False)
    yield server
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


LEAKS: list[Any] = [
    pytest.param(
        lambda k, t: {"ssh_rsa": str(k.locked), "ssh_rsa_pwd": SECRET}, ZenvikSSHPassphraseError, id="wrong passphrase"
    ),
    pytest.param(
        lambda k, t: {"ssh_rsa": k.locked.read_text(), "ssh_rsa_pwd": SECRET},
        ZenvikSSHPassphraseError,
        id="wrong passphrase, key text",
    ),
    pytest.param(
        lambda k, t: {"ssh_rsa": k.plain.read_text()[:-80] + SECRET}, ZenvikSSHKeyError, id="damaged key text"
    ),
    pytest.param(lambda k, t: {"ssh_rsa": None, "ssh_password": SECRET}, ZenvikSSHAuthError, id="password refused"),
    pytest.param(
        lambda k, t: {"ssh_rsa": str(k.stranger), "ssh_password": SECRET},
        ZenvikSSHAuthError,
        id="key and password refused",
    ),
    pytest.param(lambda k, t: {"ssh_rsa": SECRET}, ZenvikSSHKeyError, id="a one-line secret in ssh_rsa"),
    pytest.param(
        lambda k, t: {"ssh_rsa": "".join(k.plain.read_text().splitlines()[1:-1])},
        ZenvikSSHKeyError,
        id="key body on one line",
    ),
    pytest.param(
        lambda k, t: {"ssh_rsa": str(k.locked), "ssh_rsa_pwd": SECRET, "ssh_known_hosts": str(t)},
        ZenvikSSHHostKeyError,
        id="host key check failed",
    ),
]


@pytest.mark.parametrize(("overrides", "error"), LEAKS)
def test_no_secret_is_reachable_from_an_error(
    ssh_config: SSHConfig,
    keys: Keys,
    tmp_path: Path,
    overrides: Callable[[Keys, Path], dict[str, Any]],
    error: type[Exception],
) -> None:
    config = ssh_config(**overrides(keys, tmp_path))
    if error is ZenvikSSHHostKeyError:  # the key unlocks, the host check fails afterwards
        config["ssh_rsa_pwd"] = PASSPHRASE
    secrets = [
        SECRET,
        PASSPHRASE,
        "PRIVATE KEY",
        keys.plain.read_text().splitlines()[2],
        keys.locked.read_text().splitlines()[2],
    ]
    with pytest.raises(ZenvikSSHError) as info:
        ZenvikRedisMain(config)
    assert type(info.value) is error
    here = sys._getframe()

    def callers(frame: Any) -> bool:  # this test's frame holds the configuration itself
        return frame is here or "/_pytest/" in frame.f_code.co_filename

    for text in reachable_texts(info.value, callers):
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
    assert (
        shown
        == f"<Tunnel {HOST}:{tunnel.local_port} -> {HOST}:{config['port']} via {HOST}:{config['ssh_port']} (connected)>"
    )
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
    ssh_config: SSHConfig, own_sshd: OpenSSHServer, monkeypatch: pytest.MonkeyPatch, engine: str
) -> None:
    monkeypatch.setattr(zenvik_ssh.settings, "KEEPALIVE_INTERVAL", 0.2)
    store = ZenvikRedisMain(ssh_config(server=own_sshd))
    store._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    own_sshd.pause_sessions()  # the connection stays open, the kernel acknowledges, nobody answers
    try:
        wait_until(lambda: not tunnel.connected, "the silent SSH connection to be dropped")
        assert (
            tunnel.last_error
            == {
                # ssh asks every second at the most often
                "openssh": f"the SSH connection was lost (Timeout, server {HOST} not responding.)",
                "paramiko": f"the SSH server did not answer 3 keepalive requests in 0.6 s ({HOST}:{own_sshd.port})",
            }[engine]
        )
        wait_until(lambda: tunnel.connection_count == 0, "the carried connections to end")
        with patient():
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
        pytest.param(
            "is silent",
            False,
            r"the SSH server 127\.0\.0\.1:\d+ did not complete the SSH handshake within 1 s",
            id="silent server",
        ),
        pytest.param(
            "hangs up",
            False,
            r"the SSH handshake with 127\.0\.0\.1:\d+ failed \(is it an SSH server\?\): "
            r"(Error reading SSH protocol banner|kex_exchange_identification: ).*",
            id="server hangs up",
        ),
        pytest.param("hangs up", True, r"the SSH handshake with 127\.0\.0\.1:\d+ failed .*", id="with logging set up"),
    ],
)
def test_handshake_failures_are_told_and_third_party_loggers_are_left_alone(
    ssh_config: SSHConfig, engine: str, behaviour: str, logging_set_up: bool, message: str
) -> None:
    argument = "logging" if logging_set_up else "none"
    result = run_script(QUIET_SERVER, json.dumps(ssh_config()), behaviour, argument, timeout=120)
    assert result.returncode == 0, result.stderr
    assert re.fullmatch(message + "\n", result.stdout), result.stdout
    assert "zenvik.ssh" not in result.stderr or logging_set_up, result.stderr
    if logging_set_up and engine == "paramiko":
        # paramiko's records travel up to the application's handlers as paramiko sends them.
        assert "ERROR:paramiko.transport:" in result.stderr, result.stderr


@pytest.mark.parametrize(
    ("breakage", "named"),
    [
        pytest.param("del paramiko.Transport._send_user_message", "Transport._send_user_message", id="method gone"),
        pytest.param(
            "paramiko.Transport._channel_handler_table = {}",
            "Transport._channel_handler_table",
            id="handler table changed",
        ),
    ],
)
def test_a_paramiko_without_the_internals_used_is_refused_clearly(
    ssh_config: SSHConfig, engine: str, breakage: str, named: str
) -> None:
    if engine != "paramiko":
        pytest.skip("about the paramiko engine's use of paramiko's internals")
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
