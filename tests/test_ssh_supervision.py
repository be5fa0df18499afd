"""Supervision of the SSH connection: a dropped connection fails the next operation and the tunnel
logs in again, a lost or stopped ssh master is replaced on the same port and the reason told, a
server that stops answering is dropped, starts that fail are tried again without leaking, and a
first start that hangs is ended and reported. On both engines unless a test is about one of them."""

from __future__ import annotations

import contextlib
import logging
import os
import re
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest
import redis
import zenvik_ssh
import zenvik_ssh.openssh
import zenvik_ssh.openssh.spawn
from ssh_servers import HOST, OpenSSHServer, find_tool
from ssh_support import (
    HANG_GUARD,
    Keys,
    SSHConfig,
    bounded,
    ends_within,
    first_on_path,
    logged_in_again,
    lose_master,
    master_pid,
    open_descriptors,
    openssh_only,
    patient,
    tunnel_processes,
    wait_until,
)
from zenvik_ssh import (
    ZenvikSSHConnectError,
)

from redis_main import ZenvikRedisMain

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


# -- the ssh master of the openssh engine ---------------------------------------------------------


@pytest.mark.parametrize("how", ["killed", "stopped"])
def test_a_lost_master_is_replaced_on_the_same_port(
    ssh_config: SSHConfig, engine: str, monkeypatch: pytest.MonkeyPatch, caplog: pytest.LogCaptureFixture, how: str
) -> None:
    openssh_only(engine)
    monkeypatch.setattr(zenvik_ssh.settings, "ALIVE_INTERVAL", 0.2)
    monkeypatch.setattr(zenvik_ssh.settings, "ALIVE_DEADLINE", 0.5)
    config = ssh_config()
    store = ZenvikRedisMain(config)
    store._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    port, first = tunnel.local_port, master_pid(tunnel)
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
    assert master_pid(tunnel) != first and tunnel.local_port == port and tunnel.connected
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
    openssh_only(engine)
    monkeypatch.setattr(zenvik_ssh.settings, "ALIVE_INTERVAL", 0.2)
    monkeypatch.setattr(zenvik_ssh.settings, "ALIVE_DEADLINE", 0.5)
    end = zenvik_ssh.openssh.spawn._end

    def slow_end(process: subprocess.Popen[bytes] | None, wait: float = 0.0) -> None:
        time.sleep(0.3)  # a reason set only after the master is ended shows late
        end(process, wait)

    monkeypatch.setattr(zenvik_ssh.openssh.spawn, "_end", slow_end)
    store = ZenvikRedisMain(ssh_config())
    store._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    first = master_pid(tunnel)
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
    openssh_only(engine)
    store = ZenvikRedisMain(ssh_config())
    store._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    handler = _Raising()
    target = logging.getLogger("zenvik.ssh")
    target.addHandler(handler)
    try:
        for _ in range(2):  # the master lost twice, each time told to the raising handler
            first = lose_master(tunnel)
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
    openssh_only(engine)
    monkeypatch.setattr(zenvik_ssh.settings, "RECONNECT_PAUSE", 0.2)
    # The tunnel's ssh and ssh-agent come from a folder of their own, where the agent can break.
    tools = first_on_path(tmp_path, monkeypatch)
    (tools / "ssh").symlink_to(find_tool("ssh", "openssh-client", "/usr/bin/ssh"))
    agent = tools / "ssh-agent"
    working = f'#!/bin/sh\nexec {find_tool("ssh-agent", "openssh-client", "/usr/bin/ssh-agent")} "$@"\n'
    agent.write_text(working)
    agent.chmod(0o755)
    store = ZenvikRedisMain(ssh_config(ssh_rsa=keys.plain.read_text()))
    store._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    # The next agent cannot be run (its interpreter is gone): the start fails with an OSError,
    # not with an error of the tunnel's own.
    agent.write_text("#!/nonexistent/sh\n")
    with caplog.at_level(logging.ERROR, logger="zenvik.ssh"):
        os.kill(tunnel._engine._agent.pid, signal.SIGKILL)
        first = lose_master(tunnel)
        wait_until(lambda: "supervision met FileNotFoundError" in caplog.text, "the failed start")
    agent.write_text(working)
    wait_until(lambda first=first: tunnel._engine.master_pid not in (None, first), "a new master")
    assert store._get("k") == "v" and tunnel.connected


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
    openssh_only(engine)
    monkeypatch.setattr(zenvik_ssh.settings, "FIRST_RETRY", 0.01)
    monkeypatch.setattr(zenvik_ssh.settings, "RECONNECT_PAUSE", 0.01)
    tools = first_on_path(tmp_path, monkeypatch)
    ssh = tools / "ssh"
    ssh.symlink_to(find_tool("ssh", "openssh-client", "/usr/bin/ssh"))
    ZenvikRedisMain(ssh_config(server=own_sshd))._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    counted = _DescriptorsAtFailedStarts()
    target = logging.getLogger("zenvik.ssh")
    target.addHandler(counted)
    try:
        with caplog.at_level(logging.DEBUG, logger="zenvik.ssh"):
            if cause == "ssh removed":
                ssh.unlink()
                lose_master(tunnel)
            else:
                own_sshd.stop()
            wait_until(lambda: len(counted.counts) >= 25, "25 failed starts")
    finally:
        target.removeHandler(counted)
    before, after = min(counted.counts[:5]), min(counted.counts[20:25])
    assert after <= before, f"{after - before} descriptors more after twenty failed starts"


class _DescriptorsAtFailedStarts(logging.Handler):
    """The descriptors open as each failed start is told: on the supervisor's thread, once the
    start has let go of what it held, and before the next one."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.counts: list[int] = []

    def emit(self, record: logging.LogRecord) -> None:
        if "is down, refusing connections" in record.getMessage():
            self.counts.append(open_descriptors())


def test_a_new_store_during_a_restart_waits_for_it(ssh_config: SSHConfig, engine: str) -> None:
    openssh_only(engine)
    config = ssh_config()
    ZenvikRedisMain(dict(config))._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    os.kill(master_pid(tunnel), signal.SIGKILL)
    assert ZenvikRedisMain(dict(config))._get("k") == "v"  # made at once, while ssh starts again
    assert zenvik_ssh.tunnels() == [tunnel] and tunnel.connected


def test_a_first_start_that_hangs_is_ended_and_reported(
    ssh_config: SSHConfig, own_sshd: OpenSSHServer, engine: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    openssh_only(engine)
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


# -- a server that stops answering ----------------------------------------------------------------


def test_a_server_that_stops_answering_is_dropped(
    ssh_config: SSHConfig, own_sshd: OpenSSHServer, monkeypatch: pytest.MonkeyPatch, engine: str
) -> None:
    monkeypatch.setattr(zenvik_ssh.settings, "KEEPALIVE_INTERVAL", 0.2)
    # ssh asks every second at the most often, and its text (below) does not tell how many times.
    monkeypatch.setattr(zenvik_ssh.settings, "KEEPALIVE_COUNT_MAX", 1 if engine == "openssh" else 2)
    store = ZenvikRedisMain(ssh_config(server=own_sshd))
    store._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    own_sshd.pause_sessions()  # the connection stays open, the kernel acknowledges, nobody answers
    try:
        wait_until(lambda: not tunnel.connected, "the silent SSH connection to be dropped")
        assert (
            tunnel.last_error
            == {
                "openssh": f"the SSH connection was lost (Timeout, server {HOST} not responding.)",
                "paramiko": f"the SSH server did not answer 2 keepalive requests in 0.4 s ({HOST}:{own_sshd.port})",
            }[engine]
        )
        wait_until(lambda: tunnel.connection_count == 0, "the carried connections to end")
        with patient():
            assert store._get("k") == "v"  # through a new login
        assert tunnel.connected
    finally:
        own_sshd.pause_sessions(False)
