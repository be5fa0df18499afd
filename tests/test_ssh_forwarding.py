"""Forwarding through the SSH tunnel: values that reach Redis through either engine, logins by
key and by password, clients that leave early, write and read at their own pace or pipeline a
great deal, the connection limit, the threads and descriptors a tunnel keeps, and which engine
runs. Against Debian's sshd on loopback (key logins) and a small paramiko-based server (password
logins), with the test Redis server behind both; each test on both engines (the ``engine``
fixture) unless it is about one of them."""

from __future__ import annotations

import logging
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest
import redis
import zenvik_ssh
from redis_server import RedisServer
from ssh_servers import HOST, USER, OpenSSHServer, PasswordSSHServer
from ssh_support import (
    HANG_GUARD,
    PASSPHRASE,
    SECRET,
    Keys,
    SSHConfig,
    assert_no_secret,
    bounded,
    direct,
    open_descriptors,
    ping_answer,
    redis_command,
    wait_until,
)
from zenvik_ssh import (
    ZenvikSSHAuthError,
    ZenvikSSHConfigError,
)

from redis_main import ZenvikRedisMain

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


def test_an_ssh_server_with_its_own_key_exchanges_is_reached(
    ssh_config: SSHConfig, keys: Keys, tmp_path: Path, engine: str
) -> None:
    # The test servers offer one key exchange; this one offers what sshd offers as shipped.
    server = OpenSSHServer(tmp_path / "sshd", [keys.plain], log_level="DEBUG", kex=None).start()
    try:
        store = ZenvikRedisMain(ssh_config(server=server))
        store._set("k", "v")
        assert store._get("k") == "v"
        offered = subprocess.run(
            [server.sshd, "-T", "-f", str(server.config)], capture_output=True, text=True, check=True
        ).stdout
        (first,) = [line.split()[1].split(",")[0] for line in offered.splitlines() if line.startswith("kexalgorithms ")]
        chosen = re.findall(r"kex: algorithm: (\S+)", server.log.read_text())
        # ssh's own first choice is sshd's (a post-quantum hybrid); paramiko has none of those.
        assert chosen and (chosen[-1] == first) == (engine == "openssh"), (chosen, first)
    finally:
        server.stop()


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


# -- forwarding under real client behaviour -------------------------------------------------------


def _raw(tunnel: zenvik_ssh.Tunnel, timeout: float = HANG_GUARD) -> socket.socket:
    return socket.create_connection((tunnel.local_host, tunnel.local_port), timeout=timeout)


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


# Heavy by design: 1,200 clients and ten forced key exchanges.
@pytest.mark.slow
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
                client.sendall(redis_command(b"GET", b"big"))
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
    request = redis_command(b"GET", b"big") + redis_command(b"SET", b"filler", value)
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
        client.sendall(redis_command(b"GET", b"huge") * 2)
        time.sleep(1.0)
        reply = b"$%d\r\n%s\r\n" % (len(value), value)
        assert _read_exactly(client, 2 * len(reply)) == reply * 2


# Heavy by design: 100,000 pairs in one transaction.
@pytest.mark.slow
def test_a_big_pipeline_goes_through(ssh_config: SSHConfig, flush: RedisServer) -> None:
    store = ZenvikRedisMain(ssh_config())
    pairs = {f"key:{n}": f"value:{n}" for n in range(100_000)}
    store._pipeline(pairs)
    assert direct(flush).dbsize() == len(pairs)
    assert store._get("key:99999") == "value:99999"


# -- resources ------------------------------------------------------------------------------------


def test_connections_beyond_the_limit_are_refused(ssh_config: SSHConfig, caplog: pytest.LogCaptureFixture) -> None:
    ZenvikRedisMain(ssh_config(ssh_max_connections=3))
    (tunnel,) = zenvik_ssh.tunnels()
    assert tunnel.max_connections == 3
    clients = [_raw(tunnel) for _ in range(3)]
    try:
        for client in clients:
            client.sendall(redis_command(b"PING"))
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
                    extra.sendall(redis_command(b"PING"))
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
        again.sendall(redis_command(b"PING"))
        assert again.recv(64) == b"+PONG\r\n"


# Heavy by design: 2,300 connections.
@pytest.mark.slow
def test_threads_and_descriptors_stay_flat(ssh_config: SSHConfig) -> None:
    ZenvikRedisMain(ssh_config())._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    wait_until(lambda: tunnel.connection_count == 0, "the store's connection to end")
    threads, descriptors = threading.active_count(), open_descriptors()

    idle = [_raw(tunnel) for _ in range(300)]
    try:
        wait_until(lambda: tunnel.connection_count == 300, "the idle connections to be carried")
        # Not one thread per connection: the threads that opened the channels have ended.
        wait_until(lambda: threading.active_count() <= threads, "the threads that opened the channels to end")
        # Ours and the tunnel's end of each (a control connection with the openssh engine), no pipes.
        wait_until(lambda: open_descriptors() <= descriptors + 2 * 300, "the descriptors of the openings to go")
    finally:
        for client in idle:
            client.close()

    for _ in range(2_000):
        with _raw(tunnel) as client:
            client.sendall(redis_command(b"PING"))
            assert client.recv(64) == b"+PONG\r\n"
    wait_until(lambda: tunnel.connection_count == 0, "the connections to end")
    wait_until(lambda: threading.active_count() <= threads, "the threads that opened the channels to end")
    assert open_descriptors() <= descriptors


@pytest.fixture
def own_redis(tmp_path: Path) -> Iterator[RedisServer]:
    """A redis-server of the test's own, which it may stop, pause or fill up."""
    server = RedisServer(tmpdir=tmp_path).start()
    yield server
    if server.pid is not None:
        os.kill(server.pid, signal.SIGCONT)
    server.close()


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
            client.sendall(redis_command(b"PING"))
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
        carried.sendall(redis_command(b"PING"))
        assert carried.recv(64) == b"+PONG\r\n"
        assert own_redis.pid is not None
        os.kill(own_redis.pid, signal.SIGSTOP)
        for _ in range(600):  # past redis-server's tcp-backlog of 511
            filler = socket.socket()
            filler.setblocking(False)
            fillers.append(filler)
            filler.connect_ex((HOST, own_redis.port))
        assert ping_answer(tunnel.local_port, timeout=10) == "reset"  # its channel did not open in time
        assert tunnel.connected and tunnel.last_error is None
        carried.sendall(redis_command(b"PING"))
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
    # A connection that comes while the tunnel logs in again waits for that login a while (the
    # openssh engine: STARTING_WAIT; paramiko: LOGIN_WAIT), then is closed: three of those waits
    # fit in the login's TIMEOUT, and each is well below a client's timeout.
    monkeypatch.setattr(zenvik_ssh.settings, "TIMEOUT", 3.0)
    monkeypatch.setattr(zenvik_ssh.settings, "STARTING_WAIT", 0.5)
    monkeypatch.setattr(zenvik_ssh.settings, "LOGIN_WAIT", 0.5)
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
        assert [ping_answer(tunnel.local_port, timeout=1.5) for _ in range(3)] == ["reset"] * 3
    finally:
        for sock in queued:
            sock.close()
        hole.close()


# -- which engine runs ----------------------------------------------------------------------------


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
