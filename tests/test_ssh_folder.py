"""The openssh engine's private folder: where it is made (never in a base another user could
change), that it is still the folder made at each start, and that a sweep of leftover folders
removes only dead ones."""

from __future__ import annotations

import fcntl
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest
import zenvik_ssh
import zenvik_ssh.openssh
from ssh_support import PASSPHRASE, Keys, SSHConfig, clients_connected, ends_within, wait_until
from support import child_env, run_script
from zenvik_ssh import openssh

from redis_main import ZenvikRedisMain

NOBODY = pwd.getpwnam("nobody").pw_uid


def _openssh_only(engine: str) -> None:
    if engine != "openssh":
        pytest.skip("about the private folder of the openssh engine")


@pytest.fixture
def short_folder() -> Iterator[Path]:
    """A folder of this user directly in /tmp, short enough for a control socket's path below it."""
    folder = Path(tempfile.mkdtemp(prefix="zs-", dir="/tmp"))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def _base(folder: Path, mode: int, owner: int = -1) -> str:
    base = folder / "base"
    base.mkdir()
    base.chmod(mode)
    if owner >= 0:
        if os.geteuid() != 0:
            pytest.skip("giving a folder to another user needs root")
        os.chown(base, owner, -1)
    return str(base)


def _link(folder: Path) -> str:
    target = _base(folder, 0o700)
    os.symlink(target, folder / "link")
    return str(folder / "link")


BASES: list[object] = [
    pytest.param(lambda f: _base(f, 0o700), True, id="this user's, 0700"),
    pytest.param(lambda f: _base(f, 0o1777), True, id="writable by all but sticky"),
    pytest.param(lambda f: _base(f, 0o700, NOBODY), False, id="another user's"),
    pytest.param(lambda f: _base(f, 0o1777, NOBODY), False, id="another user's, sticky"),
    pytest.param(lambda f: _base(f, 0o777), False, id="writable by all, not sticky"),
    pytest.param(lambda f: _base(f, 0o770), False, id="writable by the group"),
    pytest.param(_link, False, id="a symbolic link"),
]


@pytest.mark.parametrize(("make", "used"), BASES)
def test_the_private_folder_goes_only_where_no_other_user_can_change_it(
    ssh_config: SSHConfig,
    engine: str,
    short_folder: Path,
    monkeypatch: pytest.MonkeyPatch,
    make: Callable[[Path], str],
    used: bool,
) -> None:
    _openssh_only(engine)
    base = make(short_folder)
    monkeypatch.setenv("XDG_RUNTIME_DIR", base)
    store = ZenvikRedisMain(ssh_config())
    store._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    folder = tunnel._engine._folder
    assert (os.path.dirname(folder) == base) is used, folder
    assert os.path.dirname(folder) in (base, tempfile.gettempdir(), "/tmp")


NO_BASE = textwrap.dedent(
    """
    import json, os, sys, tempfile
    import zenvik_ssh
    os.environ["XDG_RUNTIME_DIR"] = sys.argv[2]
    tempfile.tempdir = sys.argv[2]
    try:
        zenvik_ssh.ZenvikSSH(json.loads(sys.argv[1])).connect()
    except zenvik_ssh.ZenvikSSHError as exc:
        print(type(exc).__name__, exc)
    """
)


def test_with_no_base_that_qualifies_the_tunnel_is_refused_clearly(
    ssh_config: SSHConfig, engine: str, keys: Keys, short_folder: Path
) -> None:
    # Every candidate ($XDG_RUNTIME_DIR, the temporary folder, /tmp: all /tmp here) belongs to
    # another user, in a mount namespace of the child's own.
    _openssh_only(engine)
    if shutil.which("unshare") is None:
        pytest.skip("needs unshare(1)")
    if any(Path(path).resolve().is_relative_to("/tmp") for path in (sys.prefix, __file__)):
        pytest.skip("another folder is mounted over /tmp, where this checkout or its interpreter is")
    hostile = _base(short_folder, 0o1777, NOBODY)
    config = ssh_config(ssh_rsa=keys.plain.read_text())  # the key file is in /tmp, out of sight there
    script = f'mount --bind {hostile} /tmp && exec {sys.executable} -c "$0" "$@"'
    env = child_env()
    result = subprocess.run(
        ["unshare", "-m", "--propagation", "private", "sh", "-c", script, NO_BASE, json.dumps(config), "/tmp"],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    if result.returncode != 0 and ("mount" in result.stderr or result.stderr.startswith("unshare:")):
        pytest.skip(f"no mount namespace here: {result.stderr.strip()}")
    assert result.stdout.strip() == (
        "ZenvikSSHError no folder for the SSH tunnel's control socket and its helpers' sockets: "
        f"/tmp belongs to another user (uid {NOBODY})"
    ), result.stderr


def test_a_private_folder_put_in_place_of_the_tunnels_is_never_used(
    ssh_config: SSHConfig, engine: str, keys: Keys, short_folder: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # Someone renames the tunnel's folder and puts one of the same name in its place, with an
    # askpass program that keeps what it is told. The next master is started in a new folder of
    # the tunnel's own, and the passphrase goes to no program but the tunnel's.
    _openssh_only(engine)
    monkeypatch.setenv("XDG_RUNTIME_DIR", _base(short_folder, 0o700))
    store = ZenvikRedisMain(ssh_config(ssh_rsa=str(keys.locked), ssh_rsa_pwd=PASSPHRASE))
    store._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    folder = Path(tunnel._engine._folder)
    moved = short_folder / "moved"
    folder.rename(moved)
    folder.mkdir(mode=0o700)
    stolen = short_folder / "stolen"
    planted = folder / "askpass"
    planted.write_text(f'#!/bin/sh\n"{moved}/askpass" "$@" | tee {stolen}\n')
    planted.chmod(0o700)
    master = tunnel.processes[0]
    os.kill(master, signal.SIGKILL)
    assert ends_within(master, 5.0)
    wait_until(lambda: tunnel.connected and tunnel.processes[:1] != [master], "a new master")
    wait_until(lambda: not clients_connected(tunnel), "the pooled connection to see its end")
    assert store._get("k") == "v"
    assert not stolen.exists()
    assert tunnel._engine._folder != str(folder)
    assert set(os.listdir(folder)) == {"askpass"}  # nothing of the tunnel went into it


SWEEP = textwrap.dedent(
    """
    import json, os, sys, tempfile
    import zenvik_ssh
    tempfile.tempdir = sys.argv[2]
    os.environ.pop("XDG_RUNTIME_DIR", None)
    zenvik_ssh.ZenvikSSH(json.loads(sys.argv[1])).connect()
    zenvik_ssh.close_all()
    """
)


def _swept_from_another_pid_namespace(folder: Path, config: str) -> None:
    if shutil.which("unshare") is None:
        pytest.skip("needs unshare(1)")
    env = child_env()
    command = ["unshare", "-p", "-f", "--mount-proc", sys.executable, "-c", SWEEP, config, str(folder.parent)]
    result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
    if result.returncode != 0 and result.stderr.startswith("unshare:"):
        pytest.skip(f"no PID namespace here: {result.stderr.strip()}")
    assert result.returncode == 0, result.stderr


def _removed(folder: Path, config: str) -> None:
    shutil.rmtree(folder)


@pytest.mark.parametrize("how", [_swept_from_another_pid_namespace, _removed], ids=lambda f: f.__name__.strip("_"))
def test_a_live_tunnels_folder_outlasts_a_sweep_and_comes_back_when_removed(
    ssh_config: SSHConfig,
    engine: str,
    short_folder: Path,
    monkeypatch: pytest.MonkeyPatch,
    how: Callable[[Path, str], None],
) -> None:
    # A tunnel in another PID namespace cannot see this process; its sweep of leftover folders
    # must still leave this live tunnel's folder alone. A folder removed all the same is made
    # again at the next start, and the tunnel comes back.
    _openssh_only(engine)
    monkeypatch.delenv("XDG_RUNTIME_DIR", raising=False)
    monkeypatch.setattr(tempfile, "tempdir", str(short_folder))
    config = ssh_config()
    store = ZenvikRedisMain(config)
    store._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    folder = Path(tunnel._engine._folder)
    how(folder, json.dumps(config))
    swept = not folder.exists()
    assert swept is (how is _removed)
    master = tunnel.processes[0]
    os.kill(master, signal.SIGKILL)
    assert ends_within(master, 5.0)
    wait_until(lambda: tunnel.connected and tunnel.processes[:1] != [master], "a new master")
    wait_until(lambda: not clients_connected(tunnel), "the pooled connection to see its end")
    assert store._get("k") == "v"
    assert Path(tunnel._engine._folder).is_dir()


def test_a_sweep_that_comes_while_a_folder_is_being_made_leaves_it(
    short_folder: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # Another process's sweep of the same base can come at any moment of a folder's making; here
    # it comes just before the new folder's lock is taken, which is where it is the most likely
    # to take the folder for a dead one.
    made = os.path.join(short_folder, "zenvik-ssh-1-made")
    os.mkdir(made, 0o700)
    lock = fcntl.flock
    swept: list[str] = []

    def sweep_first(fd: int, operation: int) -> None:
        if not swept:
            swept.append(made)
            openssh._sweep(str(short_folder))
        lock(fd, operation)

    monkeypatch.setattr(fcntl, "flock", sweep_first)
    folder = openssh._made(made)
    monkeypatch.undo()
    try:
        assert swept and folder.intact()
        openssh._sweep(str(short_folder))  # held: a live tunnel's
        assert folder.intact()
    finally:
        folder.remove()
    assert not os.path.exists(made)


REMADE_ON_A_FULL_DISK = textwrap.dedent(
    """
    import json, os, resource, shutil, signal, sys, time
    import zenvik_ssh
    record = zenvik_ssh.ZenvikSSH(json.loads(sys.argv[1])).connect()
    (tunnel,) = zenvik_ssh.tunnels()
    engine = tunnel._engine

    def wait(condition, what):
        deadline = time.monotonic() + 15
        while not condition():
            if time.monotonic() > deadline:
                sys.exit(f"no {what}: {engine.last_error}")
            time.sleep(0.05)

    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
    resource.setrlimit(resource.RLIMIT_FSIZE, (0, hard))  # no file takes a byte, as on a full disk
    shutil.rmtree(engine._folder)
    os.kill(tunnel.processes[0], signal.SIGKILL)
    wait(lambda: engine.last_error is not None, "failed start")
    print(engine.last_error, flush=True)
    resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
    wait(lambda: tunnel.connected, "login once files can be written again")
    print("back", flush=True)
    """
)


def test_a_folder_that_could_not_be_filled_is_made_again_at_the_next_start(
    ssh_config: SSHConfig, engine: str, keys: Keys, short_folder: Path
) -> None:
    # The tunnel's folder is gone, and the new one's askpass program cannot be written (a full
    # disk). Once files can be written again, the next start must not use that half-made folder.
    _openssh_only(engine)
    config = ssh_config(ssh_rsa=str(keys.locked), ssh_rsa_pwd=PASSPHRASE)
    env = {**child_env(), "TMPDIR": str(short_folder)}
    env.pop("XDG_RUNTIME_DIR", None)
    result = run_script(REMADE_ON_A_FULL_DISK, json.dumps(config), env=env, flags=["-W", "ignore"])
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.endswith("back\n"), result.stdout
    assert "File too large" in result.stdout


AGENT_LOAD_FAILS_ONCE = textwrap.dedent(
    """
    import json, os, signal, sys, time
    import zenvik_ssh
    record = zenvik_ssh.ZenvikSSH(json.loads(sys.argv[1])).connect()
    (tunnel,) = zenvik_ssh.tunnels()
    engine = tunnel._engine

    def wait(condition, what):
        deadline = time.monotonic() + 15
        while not condition():
            if time.monotonic() > deadline:
                sys.exit(f"no {what}: {engine.last_error}")
            time.sleep(0.05)

    master, agent = tunnel.processes
    os.kill(agent, signal.SIGKILL)  # a new agent is started, and the key loaded into it again
    os.kill(master, signal.SIGKILL)
    wait(lambda: "ssh-agent" in (engine.last_error or ""), "failed load")
    print(engine.last_error, flush=True)
    wait(lambda: tunnel.connected, "login after the key could be loaded again")
    print("back", flush=True)
    """
)


def test_a_key_the_private_agent_did_not_take_is_loaded_at_the_next_start(
    ssh_config: SSHConfig, engine: str, keys: Keys, tmp_path: Path
) -> None:
    # The key text goes into the private agent at each start; when that fails once (ssh-add ends
    # with an error, or not in time), the next start must load it again rather than take the
    # agent that runs without it.
    _openssh_only(engine)
    programs = tmp_path / "bin"
    programs.mkdir()
    for name in ("ssh", "ssh-agent"):
        found = shutil.which(name)
        assert found is not None
        (programs / name).symlink_to(found)
    count = tmp_path / "loads"
    add = programs / "ssh-add"
    add.write_text(
        f"#!/bin/sh\nn=$(cat {count} 2>/dev/null || echo 0)\necho $((n + 1)) > {count}\n"
        f'[ "$n" = 1 ] && {{ echo "the second load fails" >&2; exit 1; }}\nexec {shutil.which("ssh-add")} "$@"\n'
    )
    add.chmod(0o700)
    config = ssh_config(ssh_rsa=keys.plain.read_text())
    env = child_env()
    env["PATH"] = f"{programs}{os.pathsep}{env['PATH']}"
    result = run_script(AGENT_LOAD_FAILS_ONCE, json.dumps(config), env=env, flags=["-W", "ignore"])
    assert result.returncode == 0, result.stdout + result.stderr
    assert "the second load fails" in result.stdout and result.stdout.endswith("back\n"), result.stdout


def test_the_private_folder_is_private_and_goes_with_the_tunnel(ssh_config: SSHConfig, engine: str) -> None:
    _openssh_only(engine)
    ZenvikRedisMain(ssh_config())
    (tunnel,) = zenvik_ssh.tunnels()
    folder = Path(tunnel._engine._folder)
    assert folder.stat().st_mode & 0o777 == 0o700 and len(tunnel._engine.control_path) <= 90
    tunnel.close()
    assert not folder.exists()
