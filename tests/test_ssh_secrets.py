"""Secrets of the SSH tunnel (passwords, passphrases, private keys): in no process's command line
or environment, in no file of the private folder and in no log record, and not reachable from
any error, not even one that interrupts connect(); reprs show none. (tests/test_secrets.py checks
the texts of the store itself.)"""

from __future__ import annotations

import contextlib
import json
import logging
import os
import signal
import sys
import textwrap
import traceback
from collections.abc import Callable
from pathlib import Path
from typing import Any

import paramiko
import pytest
import zenvik_ssh
from ssh_servers import HOST, USER, OpenSSHServer, PasswordSSHServer, keygen
from ssh_support import (
    HANG_GUARD,
    PASSPHRASE,
    SECRET,
    Keys,
    SSHConfig,
    assert_no_secret,
    lose_master,
    openssh_only,
    reachable_texts,
)
from support import run_script
from zenvik_ssh import (
    ZenvikSSHAuthError,
    ZenvikSSHError,
    ZenvikSSHHostKeyError,
    ZenvikSSHKeyError,
    ZenvikSSHPassphraseError,
)

from redis_main import ZenvikRedisMain

# -- processes, files and log records -------------------------------------------------------------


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
    openssh_only(engine)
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
            lose_master(tunnel)  # a second login, with the secrets again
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


# -- an interruption during connect() ---------------------------------------------------------------

INTERRUPTED = textwrap.dedent(
    """
    import json, signal, sys, threading, time
    import paramiko, zenvik_ssh, zenvik_ssh.openssh
    from ssh_support import reachable_texts as _reachable_texts

    config, how, secrets = json.loads(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3])

    class Interrupted(BaseException):
        pass

    def handler(signum, frame):
        raise Interrupted

    signal.signal(signal.SIGUSR1, handler)

    def handshaking():  # paramiko's transport here, or an ssh master being started
        if any(isinstance(thread, paramiko.Transport) for thread in threading.enumerate()):
            return True
        return any(engine._process is not None for engine in zenvik_ssh.openssh._engines)

    def interrupt():  # once the SSH handshake is under way (the server does not answer)
        while not handshaking():
            time.sleep(0.01)
        signal.pthread_kill(threading.main_thread().ident, getattr(signal, how))

    threading.Thread(target=interrupt, daemon=True).start()
    try:
        zenvik_ssh.ZenvikSSH(config).connect()
    except BaseException as exc:
        caught = exc
    here = sys._getframe()  # this frame holds the configuration itself
    texts = list(_reachable_texts(caught, lambda frame: frame is here))
    found = sorted({name for name, secret in secrets.items() for text in texts if secret in text})
    print(json.dumps({"raised": type(caught).__name__, "reachable": found}))
    """
)


@pytest.mark.parametrize(
    ("signal_name", "raised"),
    [("SIGINT", "KeyboardInterrupt"), ("SIGUSR1", "Interrupted")],
    ids=["KeyboardInterrupt", "BaseException from a signal handler"],
)
def test_an_interrupted_connect_leads_to_no_secret(
    ssh_config: SSHConfig, own_sshd: OpenSSHServer, keys: Keys, signal_name: str, raised: str
) -> None:
    config = ssh_config(server=own_sshd, ssh_rsa=keys.plain.read_text(), ssh_password=SECRET)
    seed = paramiko.Ed25519Key(filename=str(keys.plain))._signing_key._seed
    secrets = {
        "password": SECRET,
        "key text": keys.plain.read_text().splitlines()[2],
        "key object": seed.decode("latin-1"),
    }
    assert own_sshd.process is not None
    # The listener stopped: the kernel completes the TCP connection, sshd never answers it.
    os.kill(own_sshd.process.pid, signal.SIGSTOP)
    try:
        result = run_script(INTERRUPTED, json.dumps(config), signal_name, json.dumps(secrets), timeout=HANG_GUARD)
    finally:
        os.kill(own_sshd.process.pid, signal.SIGCONT)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {"raised": raised, "reachable": []}
