"""Replies through the tunnel are not held back: sshd leaves Nagle's algorithm on for a connection
that only forwards ports, and a small packet it sends then waits for this side's delayed
acknowledgement of the one before, 40 ms and more, where a direct call takes well under one. The
paramiko engine acknowledges at once; the openssh engine, with ``ssh_nodelay_session``, has sshd
turn the algorithm off through one session after each login, on servers that restrict sessions
too (the option is read from sshd's own socket)."""

from __future__ import annotations

import logging
import os
import shlex
import statistics
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
import redis
import zenvik_ssh
from redis_server import RedisServer
from ssh_servers import OpenSSHServer, SSHServerError, descendants
from ssh_support import Keys, SSHConfig, patient, wait_until
from zenvik_ssh import ZenvikSSHConfigError

from redis_main import ZenvikRedisMain

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
# A call held back takes 40 ms and more longer than the same call made directly.
HELD = 0.020
CALLS = 20


def _seconds(call: Callable[[], Any]) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def _ran(caplog: pytest.LogCaptureFixture) -> int:
    return sum("the session of ssh_nodelay_session ran" in r.getMessage() for r in caplog.records)


def _told(caplog: pytest.LogCaptureFixture) -> list[logging.LogRecord]:
    return [r for r in caplog.records if "did not run the session of ssh_nodelay_session" in r.getMessage()]


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's run is too slow to tell 40 ms apart")
def test_replies_are_not_held_back(
    engine: str, ssh_config: SSHConfig, flush: RedisServer, caplog: pytest.LogCaptureFixture
) -> None:
    with caplog.at_level(logging.DEBUG, logger="zenvik.ssh"):
        store = ZenvikRedisMain(ssh_config(ssh_nodelay_session=True if engine == "openssh" else None))
        if engine == "openssh":  # the session runs beside the first calls
            wait_until(lambda: _ran(caplog) == 1, "the session")
    plain = redis.Redis(host=flush.host, port=flush.port)
    try:
        plain.set("read", "r" * 40_000)  # before the calls through the tunnel
        written = "w" * 100_000
        calls = {
            "GET of 40 KB": (lambda: store._get("read"), lambda: plain.get("read")),
            "SET of 100 KB": (lambda: store._set("written", written), lambda: plain.set("written", written)),
        }
        for name, (through, straight) in calls.items():
            through(), straight()  # the connections are made
            pairs = [(_seconds(through), _seconds(straight)) for _ in range(CALLS)]
            direct = statistics.median(second for _, second in pairs)
            held = [round(first * 1e3, 1) for first, _ in pairs if first > direct + HELD]
            assert len(held) < CALLS // 2, f"{name}: {len(held)} of {CALLS} calls held back (ms): {held}"
    finally:
        plain.close()
        store._close()


# -- the openssh engine on servers that restrict sessions ----------------------------------------


def _sessions(server: OpenSSHServer) -> int:
    return server.log.read_text(errors="replace").count("Starting session:")


def _left_on_the_server(server: OpenSSHServer) -> list[str]:
    """The processes under sshd other than its own (a session's command, say)."""
    assert server.process is not None
    names = []
    for pid in descendants(server.process.pid):
        try:
            names.append(Path(f"/proc/{pid}/comm").read_text().strip())
        except OSError:
            continue
    return [name for name in names if name != "sshd"]


def _nodelay(server: OpenSSHServer) -> list[int] | None:
    """sshd's option on its end of each SSH connection; None where Linux refuses to tell."""
    try:
        return server.nodelay()
    except OSError:
        return None


@pytest.fixture
def restricted(tmp_path: Path, keys: Keys, engine: str, request: pytest.FixtureRequest) -> Iterator[OpenSSHServer]:
    """An sshd of the test's own with the lines ``request.param[0]`` in its configuration and
    ``request.param[1]`` before the key in its authorized keys (``{ran}``: a file in tmp_path)."""
    if engine != "openssh":
        pytest.skip("the session is the openssh engine's")
    options, key_options = request.param
    try:
        server = OpenSSHServer(tmp_path / "sshd", [keys.plain], options=options)
    except SSHServerError as exc:
        pytest.fail(str(exc), pytrace=False)
    if key_options:
        line = key_options.format(ran=shlex.quote(str(tmp_path / "ran")))
        server.authorized.write_text(f"{line} {server.authorized.read_text()}")
    try:
        server.start()
    except SSHServerError as exc:
        pytest.fail(f"cannot start sshd for the test: {exc}", pytrace=False)
    yield server
    server.stop()


# The forced command records what the client asked to run; sshd runs it with the user's shell.
FORCED = 'no-pty,command="echo \\"$SSH_ORIGINAL_COMMAND\\" >> {ran}"'
# (sshd's configuration, before the key, ssh_nodelay_session, a session runs, records of a refusal)
CASES = {
    "as today, without the setting": ((), "", None, False, 0),
    "PermitTTY no": (("PermitTTY no",), "", True, True, 0),
    "a forced command and no-pty": ((), FORCED, True, True, 0),
    "MaxSessions 0: no session at all": (("MaxSessions 0",), "", True, False, 1),
}


@pytest.mark.parametrize(
    ("restricted", "setting", "runs", "refusals"),
    [pytest.param(case[:2], *case[2:], id=name) for name, case in CASES.items()],
    indirect=["restricted"],
)
def test_the_session_once_per_login_where_the_server_allows_it(
    restricted: OpenSSHServer,
    ssh_config: SSHConfig,
    tmp_path: Path,
    caplog: pytest.LogCaptureFixture,
    setting: bool | None,
    runs: bool,
    refusals: int,
) -> None:
    server = restricted
    ran = tmp_path / "ran"
    forced = server.authorized.read_text().startswith("no-pty")
    with caplog.at_level(logging.DEBUG, logger="zenvik.ssh"), patient():
        config = ssh_config(server=server, ssh_nodelay_session=setting)
        store = ZenvikRedisMain(config)
        (tunnel,) = zenvik_ssh.tunnels()
        for login in (1, 2):
            if login == 2:  # a new master logs in: the session runs again
                first = tunnel.processes
                server.drop_sessions()
                wait_until(lambda first=first: tunnel.connected and tunnel.processes != first, "the new login")
                store._close()  # its connection went with the first
                store = ZenvikRedisMain(config)
            if refusals:
                wait_until(lambda login=login: len(_told(caplog)) == login, "the refusal")
            elif runs:
                wait_until(lambda login=login: _ran(caplog) == login, "the session")
            store._set("n", login)
            assert store._get("n") == str(login)  # the tunnel works
            assert _sessions(server) == (login if runs else 0)
            if forced:  # it ran in place of what the session asked for, once per login
                assert ran.read_text() == "true\n" * login
            else:
                assert not ran.exists()
            assert _left_on_the_server(server) == []
            nodelay = _nodelay(server)
            if nodelay is not None:
                assert nodelay == [1 if runs else 0]
        store._close()
        told = _told(caplog)
        assert [record.levelno for record in told] == [logging.INFO] * refusals + [logging.DEBUG] * refusals
        if refusals:
            assert "replies may wait for delayed acknowledgements" in told[0].getMessage()
            assert not [r for r in caplog.records if "open failed" in r.getMessage()], "ssh's own line is told once"


@pytest.mark.parametrize("value", [1, "yes"])
def test_ssh_nodelay_session_is_true_or_false(any_engine_ssh_config: SSHConfig, value: object) -> None:
    with pytest.raises(ZenvikSSHConfigError, match="ssh_nodelay_session must be True or False"):
        ZenvikRedisMain(any_engine_ssh_config(ssh_nodelay_session=value))
