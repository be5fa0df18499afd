"""The SSH tunnel through jump hosts (ssh_jump): a chain of two sshds before the SSH server, each
test on both engines; the traffic is shown to pass each hop by the forwards its sshd logs."""

from __future__ import annotations

import json
import logging
import os
import re
import subprocess
import sys
import textwrap
import threading
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest
import zenvik_ssh
from redis_server import RedisServer
from ssh_servers import HOST, OpenSSHServer, PasswordSSHServer, keygen
from ssh_support import (
    SECRET,
    Keys,
    SSHConfig,
    ended,
    ends_within,
    logged_in_again,
    patient,
    tunnel_processes,
    wait_until,
)
from zenvik_ssh import ZenvikSSHAuthError, ZenvikSSHConfigError, ZenvikSSHHostKeyError

from redis_main import ZenvikRedisMain


@pytest.fixture
def hops(tmp_path: Path, keys: Keys) -> Iterator[list[OpenSSHServer]]:
    """Two jump hosts' sshds of the test's own (it may stop and start them), then the SSH server."""
    servers = [OpenSSHServer(tmp_path / name, [keys.plain, keys.locked], log_level="DEBUG") for name in ("jump1", "jump2", "target")]
    try:
        for server in servers:
            server.start()
        yield servers
    finally:
        for server in servers:
            server.stop()


def _known(tmp_path: Path, servers: list[Any]) -> str:
    path = tmp_path / "known_hosts-chain"
    path.write_text("".join(server.known_hosts_line() for server in servers))
    return str(path)


def _through(ssh_config: SSHConfig, tmp_path: Path, jumps: list[Any], target: Any, **overrides: Any) -> dict[str, Any]:
    return ssh_config(
        server=target,
        ssh_jump=[f"{HOST}:{server.port}" for server in jumps],
        ssh_known_hosts=_known(tmp_path, [*jumps, target]),
        **overrides,
    )


def _forwards(server: OpenSSHServer) -> list[int]:
    """The ports of the forwards the sshd opened, from its log."""
    text = server.log.read_text(errors="replace")
    return [int(port) for port in re.findall(r"server_request_direct_tcpip: originator .*?, target \S+ port (\d+)", text)]


@pytest.mark.parametrize("count", [1, 2])
def test_a_round_trip_passes_every_jump_host(
    ssh_config: SSHConfig, hops: list[OpenSSHServer], tmp_path: Path, flush: RedisServer, count: int,
    caplog: pytest.LogCaptureFixture,
) -> None:
    jumps, target = hops[:count], hops[2]
    with caplog.at_level(logging.INFO, logger="zenvik.ssh"):
        store = ZenvikRedisMain(_through(ssh_config, tmp_path, jumps, target))
    store._set("hop", "all")
    assert store._get("hop") == "all"

    (tunnel,) = zenvik_ssh.tunnels()
    route = [f"{HOST}:{server.port}" for server in jumps]
    assert tunnel.jump_hosts == route and tunnel.ssh_server == f"{HOST}:{target.port}"
    assert " -> ".join([*route, tunnel.ssh_server]) in repr(tunnel)
    assert any(" -> ".join([*route, tunnel.ssh_server]) in r.getMessage() for r in caplog.records)
    # Each hop's sshd opened the forward to the next hop, the SSH server's to Redis.
    for server, following in zip([*jumps, target], [*[s.port for s in jumps[1:]], target.port, flush.port]):
        assert following in _forwards(server), f"no forward of {server.port} to {following}"
    if count == 1:
        assert _forwards(hops[1]) == []
    store._close()
