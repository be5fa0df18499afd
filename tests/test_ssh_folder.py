"""The openssh engine's private folder: where it is made (never in a base another user could
change), that it is still the folder made at each start, and that a sweep of leftover folders
removes only dead ones."""

from __future__ import annotations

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
from ssh_support import PASSPHRASE, Keys, SSHConfig, ends_within, wait_until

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
    hostile = _base(short_folder, 0o1777, NOBODY)
    config = ssh_config(ssh_rsa=keys.plain.read_text())  # the key file is in /tmp, out of sight there
    script = f'mount --bind {hostile} /tmp && exec {sys.executable} -c "$0" "$@"'
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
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
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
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
    assert store._get("k") == "v"
    assert Path(tunnel._engine._folder).is_dir()


def test_a_folder_being_made_outlasts_a_sweep_of_another_tunnel(
    short_folder: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # Another process's sweep comes just before the new folder's lock is taken: it must not take
    # the folder for a dead one.
    openssh = zenvik_ssh.openssh
    flock = openssh.fcntl.flock
    sweeping = []

    def swept_first(fd: int, operation: int) -> None:
        if not sweeping:  # the sweep opens the lock file anew: its flock() is another's, as in another process
            sweeping.append(fd)
            openssh._sweep(str(short_folder))
        flock(fd, operation)

    monkeypatch.setattr(openssh.fcntl, "flock", swept_first)
    monkeypatch.delenv("XDG_RUNTIME_DIR", raising=False)
    monkeypatch.setattr(tempfile, "tempdir", str(short_folder))
    folder = openssh._folder()
    try:
        assert sweeping and folder.intact()
    finally:
        folder.remove()
