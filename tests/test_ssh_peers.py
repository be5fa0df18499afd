"""Which local users a tunnel serves: its own user and the processes the application started;
another user's connection is reset at once and never reaches Redis."""

from __future__ import annotations

import errno
import logging
import os
import pwd
import select
import socket
import struct
import time
from collections.abc import Callable

import pytest
import redis
import zenvik_ssh
from redis_server import RedisServer
from ssh_support import HANG_GUARD, TIME_WAIT, SSHConfig, tcp_sockets, wait_until
from zenvik_ssh import peers

from redis_main import ZenvikRedisMain

as_root = pytest.mark.skipif(os.geteuid() != 0, reason="switching to another user needs root")

STRANGER = pwd.getpwnam("nobody").pw_uid
PING = b"*1\r\n$4\r\nPING\r\n"


def _readable(fd: int, timeout: float) -> bool:
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    return bool(poller.poll(timeout * 1000))


def _written(key: bytes) -> bytes:
    return b"*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$1\r\n1\r\n" % (len(key), key)


def _outcome(sock: socket.socket) -> str:
    """What a client that wrote a SET and a PING got back: "served" or "reset"."""
    try:
        answer = b""
        while len(answer) < 12:
            chunk = sock.recv(64)
            if not chunk:
                break
            answer += chunk
    except ConnectionResetError:
        return "reset"
    return "served" if answer == b"+OK\r\n+PONG\r\n" else "reset" if not answer else repr(answer)


def _in_child(work: Callable[[], str], user: int | None, adopted: bool = False) -> str:
    """Runs ``work`` in a forked child of this process, as ``user`` (None: as this one), and
    returns what it returned. ``adopted``: in a process this one did not start, as far as the
    kernel knows: the child forks again and exits, and the grandchild works once another process
    has adopted it."""
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        try:
            os.close(reader)
            if user is not None:
                os.setgid(user)
                os.setuid(user)
            if adopted:
                middle = os.getpid()
                if os.fork():
                    os._exit(0)
                while os.getppid() == middle:
                    time.sleep(0.005)
            told = work()
        except BaseException as exc:
            told = f"failed: {exc!r}"
        try:
            os.write(writer, told.encode())
        finally:
            os._exit(0)
    os.close(writer)
    os.waitpid(pid, 0)
    with os.fdopen(reader, "rb") as pipe:
        return pipe.read().decode()


@as_root
@pytest.mark.parametrize("who", ["own user", "forked child", "forked child as nobody", "unrelated nobody"])
def test_only_the_applications_own_processes_are_served(
    ssh_config: SSHConfig, flush: RedisServer, caplog: pytest.LogCaptureFixture, who: str
) -> None:
    store = ZenvikRedisMain(ssh_config())
    store._set("ready", "1")
    (tunnel,) = zenvik_ssh.tunnels()
    host, port = tunnel.local_host, tunnel.local_port
    key = who.replace(" ", "-").encode()
    direct = redis.Redis(host=flush.host, port=flush.port)
    try:
        received = direct.info("stats")["total_connections_received"]

        def connect() -> str:
            try:
                with socket.create_connection((host, port), timeout=HANG_GUARD) as client:
                    client.sendall(_written(key) + PING)
                    return _outcome(client)
            except (ConnectionResetError, BrokenPipeError):  # reset before it was sent, or at once
                return "reset"

        with caplog.at_level(logging.WARNING, logger="zenvik.ssh"):
            if who == "own user":
                got = connect()
            else:
                got = _in_child(connect, None if who == "forked child" else STRANGER, adopted=who == "unrelated nobody")
            if who == "unrelated nobody":
                assert got == "reset"
                wait_until(lambda: bool(_refusals(caplog)), "the refusal to be logged")
                expected = (
                    f"SSH tunnel {host}:{port} refused 1 connection(s) of user nobody (uid {STRANGER}): it serves "
                    "only user root (uid 0), the application's, and the processes the application started; to "
                    "be served, connect as root or from a process the application started (a worker it forked "
                    "may switch to another user)"
                )
                assert _refusals(caplog) == [expected]
                # It never reached Redis: no connection was made for it, nothing it sent was run.
                assert direct.info("stats")["total_connections_received"] == received
                assert direct.exists(key) == 0
            else:
                assert got == "served"
                assert direct.get(key) == b"1"
                assert _refusals(caplog) == []
        assert store._get("ready") == "1"  # the tunnel serves on
    finally:
        direct.close()


def _refusals(caplog: pytest.LogCaptureFixture) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.name == "zenvik.ssh" and "refused" in r.getMessage()]


@as_root
def test_a_worker_forked_as_another_user_uses_the_parents_store(ssh_config: SSHConfig, flush: RedisServer) -> None:
    """A pre-fork server: the store opened as root, the worker switched to another user."""
    store = ZenvikRedisMain(ssh_config())
    store._set("opened", "by the parent")

    def work() -> str:
        store._set("worker", str(os.getuid()))
        return str(store._get("opened"))

    assert _in_child(work, STRANGER) == "by the parent"
    assert store._get("worker") == str(STRANGER)


@pytest.mark.parametrize(
    ("family", "client", "ended", "admitted"),
    [
        (socket.AF_INET, "127.0.0.1", None, True),
        (socket.AF_INET, "::ffff:127.0.0.1", None, True),  # a dual-stack client of the IPv4 port
        (socket.AF_INET6, "::1", None, True),
        # Ended before the check: the kernel shows a closed socket without a user or inode, and
        # a reset one not at all; what they sent must not be carried all the same.
        (socket.AF_INET, "127.0.0.1", "closed", False),
        (socket.AF_INET, "127.0.0.1", "reset", False),
    ],
)
def test_the_gate_asks_the_kernel(
    family: int, client: str, ended: str | None, admitted: bool, caplog: pytest.LogCaptureFixture
) -> None:
    """The check on a plain listener, where the test decides when the connection is checked."""
    with socket.socket(family, socket.SOCK_STREAM) as listener, caplog.at_level(logging.INFO, logger="zenvik.ssh"):
        listener.bind(("::1" if family == socket.AF_INET6 else "127.0.0.1", 0))
        listener.listen(1)
        with socket.socket(socket.AF_INET6 if ":" in client else socket.AF_INET) as connecting:
            connecting.connect((client, listener.getsockname()[1]))
            connecting.sendall(PING)
            if ended == "reset":
                connecting.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            if ended:
                connecting.close()
            accepted, peer = listener.accept()
            with accepted:
                if ended:
                    wait_until(lambda: _ended(accepted), "the client's end to arrive")
                assert peers.Gate().admits(accepted, peer) is admitted
                if not admitted:
                    assert accepted.fileno() == -1  # reset and closed
    assert [r.getMessage() for r in caplog.records if r.name == "zenvik.ssh"] == []  # nothing to allow


def _ended(sock: socket.socket) -> bool:
    try:
        return sock.recv(64, socket.MSG_PEEK | socket.MSG_DONTWAIT) == PING or sock.getpeername() is None
    except BlockingIOError:
        return False
    except OSError:  # reset
        return True


def _sharing(port: int = 0) -> socket.socket:
    """A socket bound to ``port`` of 127.0.0.1 that others bound there with SO_REUSEADDR share."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", port))
    return sock


@pytest.mark.parametrize("first_to_close", ["client", "listener"])
def test_a_client_on_the_addresses_of_a_connection_in_time_wait_is_served(
    first_to_close: str, caplog: pytest.LogCaptureFixture
) -> None:
    """A client that connects again from the same port, while the kernel still keeps the last
    connection on those four addresses (at the end that closed first): the kernel's answer is
    about the new socket, with its inode."""
    # The client's port is held by a socket that never connects, so that no other process's
    # connection takes it between the two.
    with socket.socket() as listener, _sharing() as holder, caplog.at_level(logging.INFO, logger="zenvik.ssh"):
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        server, client = listener.getsockname(), holder.getsockname()
        with _sharing(client[1]) as earlier:
            earlier.connect(server)
            accepted, _ = listener.accept()
            with accepted:
                first, second = (earlier, accepted) if first_to_close == "client" else (accepted, earlier)
                first.close()
                second.settimeout(HANG_GUARD)
                assert second.recv(1) == b""
                second.close()
        waiting = (client, server) if first_to_close == "client" else (server, client)

        def only_waiting() -> bool:
            found = [
                (local, remote, state) for local, remote, state in tcp_sockets() if {local, remote} == {client, server}
            ]
            return found == [(*waiting, TIME_WAIT)]

        wait_until(only_waiting, "only the time-wait socket of the earlier connection")
        with _sharing(client[1]) as again:
            again.connect(server)
            accepted, peer = listener.accept()
            with accepted:
                assert peer == client
                assert peers.Gate().admits(accepted, peer)
    assert [r.getMessage() for r in caplog.records if r.name == "zenvik.ssh"] == []


def test_where_the_kernel_cannot_answer_every_connection_is_served_and_that_is_said_once(
    monkeypatch: pytest.MonkeyPatch, caplog: pytest.LogCaptureFixture
) -> None:
    monkeypatch.setattr(peers, "NETLINK_SOCK_DIAG", 31)  # a netlink family no kernel has
    monkeypatch.setattr(peers, "_told_unanswerable", False)
    monkeypatch.setattr(peers, "_diag", None)  # the socket of an earlier query, if any
    gate = peers.Gate()
    with socket.socket() as listener, caplog.at_level(logging.INFO, logger="zenvik.ssh"):
        listener.bind(("127.0.0.1", 0))
        listener.listen(2)
        port = listener.getsockname()[1]
        for _ in range(2):
            with socket.create_connection(listener.getsockname()):
                accepted, _ = listener.accept()
                with accepted:
                    assert gate.admits(accepted)
    said = (
        f"SSH tunnel 127.0.0.1:{port} cannot ask the kernel which user a connection comes from "
        f"({os.strerror(errno.EPROTONOSUPPORT)}): it serves every local user, as ssh -L does"
    )
    assert [r.getMessage() for r in caplog.records if r.name == "zenvik.ssh"] == [said]


@as_root
@pytest.mark.parametrize("listed", [True, False], ids=["children listed", "parents from stat"])
@pytest.mark.parametrize(
    ("holder", "found"),
    [("grandchild", True), ("adopted", False), ("below a skipped one", False)],  # skipped: a tunnel's own
)
def test_the_holder_is_looked_for_among_the_descendants(
    monkeypatch: pytest.MonkeyPatch, listed: bool, holder: str, found: bool
) -> None:
    """The socket of another user, held two generations down (a worker's worker), or by a process
    that has left the application's tree."""
    monkeypatch.setattr(peers, "_children_listed", lambda: listed)
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        (told, tell), (wait, go) = os.pipe(), os.pipe()
        pid = os.fork()
        if pid == 0:  # pragma: no cover - the child, whose child holds the socket
            try:  # whatever happens, neither copy goes on as the test runner
                os.close(told)
                os.close(go)  # the test's alone: closing it ends the waits below
                os.setgid(STRANGER)
                os.setuid(STRANGER)
                middle = os.getpid()
                if os.fork() == 0:
                    try:
                        while holder == "adopted" and os.getppid() == middle:
                            time.sleep(0.005)
                        with socket.create_connection(listener.getsockname()):
                            os.write(tell, b"x")
                            os.read(wait, 1)
                    except BaseException as exc:
                        os.write(tell, repr(exc).encode()[:200])
                    finally:
                        os._exit(0)
                os.close(tell)  # only the holder tells: its end is the end of the pipe
                if holder != "adopted":  # stays, so that its child stays in the tree
                    os.read(wait, 1)
            finally:
                os._exit(0)
        os.close(tell)
        try:
            assert _readable(told, HANG_GUARD), "the holder did not connect in time"
            said = os.read(told, 256)
            assert said == b"x", f"the holder could not connect: {said!r}"
        except BaseException:
            os.close(go)  # the child, and the holder, end
            os.waitpid(pid, 0)
            os.close(told)
            os.close(wait)
            raise
        try:
            accepted, peer = listener.accept()
            with accepted:
                owner = peers.owner_of_peer(accepted, peer)
                assert owner is not None and owner[0] == STRANGER
                skipped = [pid] if holder == "below a skipped one" else []
                assert peers.held_by_descendant(owner[1], skipped=skipped) is found
        finally:
            os.write(go, b"xx")
            os.waitpid(pid, 0)
            for fd in (told, wait, go):
                os.close(fd)
