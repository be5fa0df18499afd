"""The SSH tunnel through jump hosts (ssh_jump): a chain of two sshds before the SSH server, each
test on both engines; the traffic is shown to pass each hop by the forwards its sshd logs."""

from __future__ import annotations

import json
import logging
import os
import re
import stat
import subprocess
import sys
import textwrap
import threading
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest
import redis
import zenvik_ssh
from redis_server import RedisServer
from ssh_servers import HOST, USER, OpenSSHServer, PasswordSSHServer, keygen
from ssh_support import (
    Keys,
    SSHConfig,
    ended,
    ends_within,
    logged_in_again,
    patient,
    tunnel_processes,
    wait_until,
)
from support import child_env
from zenvik_ssh import ZenvikSSHAuthError, ZenvikSSHConfigError, ZenvikSSHConnectError, ZenvikSSHHostKeyError

from redis_main import ZenvikRedisMain


@pytest.fixture
def hops(tmp_path: Path, keys: Keys) -> Iterator[list[OpenSSHServer]]:
    """Two jump hosts' sshds of the test's own (it may stop and start them), then the SSH server."""
    servers = [
        OpenSSHServer(tmp_path / name, [keys.plain, keys.locked], log_level="DEBUG")
        for name in ("jump1", "jump2", "target")
    ]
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
    return [
        int(port) for port in re.findall(r"server_request_direct_tcpip: originator .*?, target \S+ port (\d+)", text)
    ]


@pytest.mark.parametrize("count", [1, 2])
def test_a_round_trip_passes_every_jump_host(
    ssh_config: SSHConfig,
    hops: list[OpenSSHServer],
    tmp_path: Path,
    flush: RedisServer,
    count: int,
    caplog: pytest.LogCaptureFixture,
) -> None:
    jumps, target = hops[:count], hops[2]
    config = _through(ssh_config, tmp_path, jumps, target)
    # One hop as a text; two as a list, the first with a user of its own (the same account here).
    if count == 2:
        config["ssh_jump"] = [f"{USER}@{HOST}:{jumps[0].port}", f"{HOST}:{jumps[1].port}"]
    else:
        config["ssh_jump"] = f"{HOST}:{jumps[0].port}"
    with caplog.at_level(logging.INFO, logger="zenvik.ssh"):
        store = ZenvikRedisMain(config)
    store._set("hop", "all")
    assert store._get("hop") == "all"

    (tunnel,) = zenvik_ssh.tunnels()
    route = [f"{HOST}:{server.port}" for server in jumps]
    assert tunnel.jump_hosts == route and tunnel.ssh_server == f"{HOST}:{target.port}"
    assert " -> ".join([*route, tunnel.ssh_server]) in repr(tunnel)
    assert any(" -> ".join([*route, tunnel.ssh_server]) in r.getMessage() for r in caplog.records)
    # Each hop's sshd opened the forward to the next hop, the SSH server's to Redis.
    for server, following in zip(
        [*jumps, target], [*[s.port for s in jumps[1:]], target.port, flush.port], strict=True
    ):
        assert following in _forwards(server), f"no forward of {server.port} to {following}"
    if count == 1:
        assert _forwards(hops[1]) == []
    store._close()


@pytest.mark.parametrize(
    ("key", "told"),
    [
        ("unknown", "which is not in the known hosts file"),
        ("changed", "the server's key was changed, or someone is intercepting the connection"),
        ("trusted", None),  # unknown, with ssh_trust_unknown_host: accepted at that hop, and told
    ],
)
def test_the_second_jump_hosts_key_is_checked(
    ssh_config: SSHConfig,
    hops: list[OpenSSHServer],
    tmp_path: Path,
    key: str,
    told: str | None,
    caplog: pytest.LogCaptureFixture,
) -> None:
    config = _through(ssh_config, tmp_path, hops[:2], hops[2], ssh_trust_unknown_host=key == "trusted")
    if key == "changed":
        hops[1].stop()
        hops[1].start(new_host_key=True)
    else:
        Path(config["ssh_known_hosts"]).write_text(hops[0].known_hosts_line() + hops[2].known_hosts_line())
    if told is None:
        with caplog.at_level(logging.WARNING, logger="zenvik.ssh"):
            store = ZenvikRedisMain(config)
            store._set("k", "v")
        trusted = [r.getMessage() for r in caplog.records if r.getMessage().startswith("trusting the unknown")]
        assert len(trusted) == 1, trusted
        assert trusted[0].endswith(f"{HOST}:{hops[1].port} (jump host 2) (ssh_trust_unknown_host)")
        store._close()
        return
    with pytest.raises(ZenvikSSHHostKeyError) as refused:
        zenvik_ssh.ZenvikSSH(config).connect()
    shown = str(refused.value)
    assert shown.startswith(f"the SSH server {HOST}:{hops[1].port} (jump host 2) presented"), shown
    assert told in shown
    assert zenvik_ssh.tunnels() == []


def test_a_jump_host_that_cannot_reach_the_next_one_is_named(
    ssh_config: SSHConfig, hops: list[OpenSSHServer], tmp_path: Path
) -> None:
    config = _through(ssh_config, tmp_path, hops[:2], hops[2])
    hops[1].stop()
    with pytest.raises(ZenvikSSHConnectError) as refused:
        zenvik_ssh.ZenvikSSH(config).connect()
    assert str(refused.value).startswith(
        f"cannot reach the SSH server {HOST}:{hops[1].port} (jump host 2): the SSH server {HOST}:{hops[0].port} "
        "(jump host 1) could not open a connection to it: "
    ), str(refused.value)


@pytest.mark.parametrize("login", ["password and locked key", "wrong password", "key text"])
def test_every_hop_gets_the_tunnels_credentials_and_no_secret_shows(
    ssh_config: SSHConfig, hops: list[OpenSSHServer], tmp_path: Path, keys: Keys, login: str
) -> None:
    # With a password, the first hop takes passwords only, the others the key: each hop is asked
    # for what it takes (the openssh engine: through the askpass helper; key text: the agent).
    # Secrets of this test's own: every process of the machine is searched for them.
    password, passphrase = f"pw-{os.urandom(12).hex()}", f"pp-{os.urandom(12).hex()}"
    server = PasswordSSHServer(USER, password)
    try:
        if login == "key text":
            config = _through(ssh_config, tmp_path, hops[:2], hops[2], ssh_rsa=keys.plain.read_text())
            hidden = [keys.plain.read_text().splitlines()[2]]
        else:
            key = keygen(tmp_path / "locked", passphrase=passphrase)
            for hop in hops[1:]:
                with open(hop.authorized, "a") as authorized:  # read at each login
                    authorized.write(Path(f"{key}.pub").read_text())
            config = _through(
                ssh_config,
                tmp_path,
                [server, hops[1]],
                hops[2],
                ssh_rsa=str(key),
                ssh_rsa_pwd=passphrase,
                ssh_password=password if login != "wrong password" else password + "-not",
            )
            hidden = [password, passphrase, key.read_text().splitlines()[2]]
        if login == "wrong password":
            with pytest.raises(ZenvikSSHAuthError) as refused:
                zenvik_ssh.ZenvikSSH(config).connect()
            assert str(refused.value).startswith(f"the SSH server {HOST}:{server.port} (jump host 1) refused the login")
            return
        store = ZenvikRedisMain(config)
        store._set("k", "v")
        assert store._get("k") == "v"
        (tunnel,) = zenvik_ssh.tunnels()
        texts = [_text_of(pid) for pid in _all_pids()]
        if tunnel.engine == "openssh":
            folder = Path(tunnel._engine._folder)
            # the master and the ssh of each jump host (and the agent that holds key text)
            assert len(tunnel.processes) == (4 if login == "key text" else 3)
            files = [path.read_bytes().decode("utf-8", "replace") for path in folder.iterdir() if path.is_file()]
            assert (folder / "hops").stat().st_mode & 0o777 == 0o600
            for index in (1, 2):  # each hop's ssh writes its stderr to a named pipe of its own
                pipe = (folder / f"stderr-{index}").lstat()
                assert stat.S_ISFIFO(pipe.st_mode) and pipe.st_mode & 0o777 == 0o600
            for text in [*files, *map(_text_of, tunnel.processes)]:
                assert "PRIVATE KEY" not in text
            texts += files
        for text in texts:
            for part in hidden:
                assert part not in text
        store._close()
    finally:
        server.stop()


def _all_pids() -> list[int]:
    return [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]


def _text_of(pid: int) -> str:
    shown = ""
    for part in ("cmdline", "environ"):
        try:
            shown += Path(f"/proc/{pid}/{part}").read_bytes().decode("utf-8", "replace")
        except OSError:
            pass
    return shown


@pytest.mark.parametrize("restarted", [0, 1, 2], ids=["jump-host-1", "jump-host-2", "ssh-server"])
def test_the_tunnel_recovers_from_a_restarted_hop_without_losing_a_write_and_names_it(
    ssh_config: SSHConfig,
    hops: list[OpenSSHServer],
    tmp_path: Path,
    flush: RedisServer,
    restarted: int,
    caplog: pytest.LogCaptureFixture,
) -> None:
    store = ZenvikRedisMain(_through(ssh_config, tmp_path, hops[:2], hops[2]))
    try:
        with caplog.at_level(logging.WARNING, logger="zenvik.ssh"):
            _write_through_a_restart(store, hops[restarted], flush)
    finally:
        store._close()
    # Both engines name the hop that was lost, never the one after it (a restarted jump host ends
    # the connection it carries too). The loss is told first; a login tried while the hop was
    # down may have told its own error since.
    named = f"{HOST}:{hops[restarted].port}" + (f" (jump host {restarted + 1})" if restarted < 2 else "")
    told = [r.getMessage() for r in caplog.records if "the SSH connection was lost" in r.getMessage()]
    assert told and f"the SSH connection was lost at {named} (" in told[0], told


def _write_through_a_restart(store: ZenvikRedisMain, restarted: OpenSSHServer, flush: RedisServer) -> None:
    (tunnel,) = zenvik_ssh.tunnels()
    written: list[int] = []
    stop = threading.Event()

    def write() -> None:  # each write is tried until it is acknowledged
        n = 0
        while not stop.is_set():
            try:
                store._set(f"w{n}", str(n))
            except Exception:  # the tunnel is down: the same write again, shortly
                stop.wait(0.005)
                continue
            written.append(n)
            n += 1

    with patient():
        writer = threading.Thread(target=write)
        writer.start()
        try:
            wait_until(lambda: len(written) > 20, "writes through the tunnel")
            restarted.stop()
            restarted.start()
            wait_until(lambda: tunnel.last_error is not None, "the loss to be noticed")
            logged_in_again(tunnel)
            count = len(written)
            wait_until(lambda: len(written) > count + 20, "writes after the restart")
        finally:
            stop.set()
            writer.join()
    direct = redis.Redis(host=flush.host, port=flush.port)
    try:
        assert direct.mget([f"w{n}" for n in written]) == [str(n).encode() for n in written]
    finally:
        direct.close()


OWNER = textwrap.dedent(
    """
    import json, sys, time
    import zenvik_ssh
    zenvik_ssh.ZenvikSSH(json.loads(sys.argv[1])).connect()
    (tunnel,) = zenvik_ssh.tunnels()
    print(json.dumps([tunnel.processes, tunnel._engine._folder]), flush=True)
    sys.stdin.readline()
    if sys.argv[2] == "close":
        tunnel.close()
        print("closed", flush=True)
        time.sleep(60)
    elif sys.argv[2] == "killed":
        time.sleep(60)
    """
)


@pytest.mark.parametrize("how", ["close", "exits", "killed"])
def test_no_hop_process_outlives_its_tunnel(
    ssh_config: SSHConfig, hops: list[OpenSSHServer], tmp_path: Path, engine: str, how: str
) -> None:
    if engine != "openssh":
        pytest.skip("the paramiko engine starts no process")
    config = _through(ssh_config, tmp_path, hops[:2], hops[2])
    env = child_env()
    owner = subprocess.Popen(
        [sys.executable, "-c", OWNER, json.dumps(config), how],
        env=env,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert owner.stdout is not None and owner.stdin is not None
        processes, folder = json.loads(owner.stdout.readline())
        assert len(processes) == 3 and not any(ended(pid) for pid in processes)
        assert all(os.getsid(pid) == pid for pid in processes)  # each in a session of its own
        assert len(tunnel_processes(folder)) == 3  # as ps shows them, each naming the private folder
        owner.stdin.write("go\n")
        owner.stdin.flush()
        if how == "killed":
            owner.kill()
        elif how == "close":
            assert owner.stdout.readline() == "closed\n"
        else:
            owner.wait()
        for pid in processes:
            assert ends_within(pid, 2.0), f"the process {pid} is still running after the application {how}"
        assert tunnel_processes(folder) == []
        assert not Path(folder).exists() or how == "killed"
    finally:
        owner.kill()
        owner.wait()
        for stream in (owner.stdin, owner.stdout):
            if stream is not None:
                stream.close()


@pytest.mark.parametrize(
    ("jump", "told"),
    [
        (5, "ssh_jump must be a str"),
        (["h", 5], "ssh_jump[1] must be a str"),
        ("@h", "ssh_jump '@h' is not a jump host: its user name before '@' is empty"),
        ("u@", "its host name is empty"),
        ("h:0", "its port must be a number from 1 to 65535, not '0'"),
        ("h:22x", "its port must be a number from 1 to 65535, not '22x'"),
        ("[::1", "write an IPv6 address as [address]:port"),
        ("a;b@h", "the user of ssh_jump 'a;b' is not used: it holds ';'"),
        ("a%h@h", "the user of ssh_jump 'a%h' is not used: it holds '%'"),
        (["h", "x'y"], 'the host of ssh_jump[1] "x\'y" is not a host name: it holds "\'"'),
        (["h", "x y"], "the host of ssh_jump[1] 'x y' is not a host name: it holds ' '"),
    ],
)
def test_a_malformed_jump_host_is_refused_by_name(any_engine_ssh_config: SSHConfig, jump: Any, told: str) -> None:
    with pytest.raises(ZenvikSSHConfigError) as refused:
        zenvik_ssh.ZenvikSSH(any_engine_ssh_config(ssh_jump=jump)).connect()
    assert told in str(refused.value)
