"""A tunnel of the openssh engine whose login fails refuses connections at once: they are held only
for a login under way after the SSH connection was lost, never for another attempt of one that
failed (the paramiko engine starts a login only for a connection, which waits for it)."""

from __future__ import annotations

import socket
from collections.abc import Iterator

import pytest
import zenvik_ssh
from ssh_servers import HOST, OpenSSHServer
from ssh_support import SSHConfig, patient, wait_until

from redis_main import ZenvikRedisMain


def _answer(port: int, timeout: float) -> str:
    """What a new connection to ``port`` gets for a PING within ``timeout`` seconds."""
    try:
        with socket.create_connection((HOST, port), timeout=timeout) as client:
            client.sendall(b"PING\r\n")
            return {b"+PONG\r\n": "PONG", b"": "reset"}.get(client.recv(64), "other")
    except (ConnectionResetError, BrokenPipeError):
        return "reset"
    except TimeoutError:
        return "no answer"


@pytest.fixture
def black_hole() -> Iterator[socket.socket]:
    hole = socket.socket()
    hole.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    yield hole
    hole.close()


def test_a_login_that_failed_is_not_waited_for_again(
    ssh_config: SSHConfig,
    own_sshd: OpenSSHServer,
    black_hole: socket.socket,
    engine: str,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    if engine != "openssh":
        pytest.skip("about the logins of the openssh engine")
    # The SSH server goes away (a login fails at once), then its port takes no connection (each
    # login waits its whole timeout): connections are refused meanwhile, not held for the login.
    monkeypatch.setattr(zenvik_ssh.settings, "TIMEOUT", 6.0)
    config = ssh_config(server=own_sshd)
    store = ZenvikRedisMain(config)
    store._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    own_sshd.stop()
    wait_until(lambda: (tunnel.last_error or "").startswith("cannot reach the SSH server"), "a failed login")
    black_hole.bind((HOST, own_sshd.port))
    black_hole.listen(0)
    queued = [socket.socket() for _ in range(4)]  # its accept queue full: new SYNs go unanswered
    try:
        for sock in queued:
            sock.setblocking(False)
            sock.connect_ex((HOST, own_sshd.port))
        # The logins now hang, each longer than a connection would be held for one (patient):
        # a connection is refused all the same, and a new store fails at once with the reason.
        openssh = tunnel._engine
        wait_until(lambda: openssh._state == "down", "the attempt before the port was a black hole to end")
        wait_until(lambda: openssh._state == "starting", "an attempt against the black hole")
        with patient():
            assert [_answer(tunnel.local_port, timeout=3.0) for _ in range(3)] == ["reset"] * 3
            with pytest.raises(zenvik_ssh.ZenvikSSHConnectError, match=r"is down: cannot reach the SSH server"):
                zenvik_ssh.ZenvikSSH(config).connect()
    finally:
        for sock in queued:
            sock.close()
        store._close()
