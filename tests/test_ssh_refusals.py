"""What the SSH tunnel refuses, and how it says so: settings that cannot work, refused by their
checks before either engine runs (values that no library below should see, and values that ssh's
option reader would split, unquote, cut at a ``#`` or expand, which both engines take literally
or refuse alike); logins the SSH server refuses or cannot complete, on each engine; a paramiko
without the internals the tunnel uses. And a tunnel of the openssh engine whose login fails
refuses connections at once: they are held only for a login under way after the SSH connection
was lost, never for another attempt of one that failed (the paramiko engine starts a login only
for a connection, which waits for it)."""

from __future__ import annotations

import json
import logging
import os
import re
import shutil
import socket
import textwrap
import threading
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest
import zenvik_ssh
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
from redis_server import RedisServer
from ssh_servers import HOST, USER, OpenSSHServer, free_port
from ssh_support import (
    PASSPHRASE,
    SECRET,
    Keys,
    SSHConfig,
    assert_no_secret,
    patient,
    wait_until,
)
from support import run_script
from zenvik_ssh import (
    ZenvikSSHAuthError,
    ZenvikSSHConfigError,
    ZenvikSSHConnectError,
    ZenvikSSHError,
    ZenvikSSHForwardError,
    ZenvikSSHHostKeyError,
    ZenvikSSHKeyError,
    ZenvikSSHPassphraseError,
)

from redis_main import ZenvikRedisMain

# -- what connect() refuses -----------------------------------------------------------------------


@dataclass
class Context:
    keys: Keys
    sshd: OpenSSHServer
    redis: RedisServer
    tmp: Path


def _file(ctx: Context, name: str, text: str) -> str:
    path = ctx.tmp / name
    path.write_text(text)
    return str(path)


# Refused once the SSH server has been asked (on each engine; the texts are the same but for the
# cause a server gives in its own words).
LOGIN_FAILURES: list[Any] = [
    pytest.param(
        lambda c: {"ssh_port": free_port()},
        ZenvikSSHConnectError,
        r"^cannot reach the SSH server 127\.0\.0\.1:\d+: Connection refused$",
        id="ssh server unreachable",
    ),
    # (ssh reads what Redis answers as text before a banner, until it gives up: the whole
    # handshake's time, which is shortened here)
    pytest.param(
        lambda c: {"ssh_port": c.redis.port},
        ZenvikSSHConnectError,
        r"^(the SSH handshake with 127\.0\.0\.1:\d+ failed \(is it an SSH server\?\): |the SSH server "
        r"127\.0\.0\.1:\d+ did not complete the SSH handshake within 1 s$)",
        id="not an ssh server",
        marks=pytest.mark.login_timeout(1.0),
    ),
    pytest.param(
        lambda c: {"ssh_rsa": str(c.keys.stranger)},
        ZenvikSSHAuthError,
        rf"^the SSH server 127\.0\.0\.1:\d+ refused the login of user '{USER}' with the private key of ssh_rsa$",
        id="key refused",
    ),
    pytest.param(
        lambda c: {"ssh_user": "nobody"},
        ZenvikSSHAuthError,
        r"refused the login of user 'nobody' with the private key of ssh_rsa$",
        id="user refused",
    ),
    pytest.param(
        lambda c: {"ssh_rsa": None, "ssh_password": SECRET},
        ZenvikSSHAuthError,
        rf"refused the login of user '{USER}' with ssh_password \(it accepts only publickey\)$",
        id="password refused",
    ),
    pytest.param(
        lambda c: {"port": free_port()},
        ZenvikSSHForwardError,
        r"^the SSH server 127\.0\.0\.1:\d+ could not open a connection to the Redis server "
        r"127\.0\.0\.1:\d+: (Connect failed \(code 2\)|connect failed: Connection refused)$",
        id="redis unreachable from the ssh server",
    ),
]
# Refused by the checks of the settings, before either engine runs: once.
CONFIG_FAILURES: list[Any] = [
    pytest.param(
        lambda c: {"ssh_rsa": str(c.tmp / "absent")},
        ZenvikSSHKeyError,
        r"^the private key file '.*/absent' named by ssh_rsa does not exist$",
        id="key file missing",
    ),
    pytest.param(
        lambda c: {"ssh_rsa": str(c.tmp)},
        ZenvikSSHKeyError,
        r"^the private key file '.*' named by ssh_rsa is a directory$",
        id="key file is a folder",
    ),
    pytest.param(
        lambda c: {"ssh_rsa": _file(c, "plainfile", "x") + "/key"},
        ZenvikSSHKeyError,
        r"named by ssh_rsa cannot be read: Not a directory$",
        id="key file unreadable",
    ),
    pytest.param(
        lambda c: {"ssh_rsa": _file(c, "notes.txt", "just some text\n")},
        ZenvikSSHKeyError,
        r"notes\.txt' named by ssh_rsa is not a private key in OpenSSH, PEM or PKCS#8 format$",
        id="not a key",
    ),
    pytest.param(
        lambda c: {"ssh_rsa": f"{c.keys.plain}.pub"},
        ZenvikSSHKeyError,
        r"plain\.pub' named by ssh_rsa holds a public key: ssh_rsa must name the private key$",
        id="public key",
    ),
    pytest.param(
        lambda c: {"ssh_rsa": c.keys.plain.read_text()[:-80]},
        ZenvikSSHKeyError,
        r"^the private key given in ssh_rsa is not a valid private key \(damaged or unsupported\)$",
        id="damaged key text",
    ),
    pytest.param(
        lambda c: {"ssh_rsa": str(c.keys.locked)},
        ZenvikSSHPassphraseError,
        r"locked' named by ssh_rsa is encrypted: give its passphrase in ssh_rsa_pwd$",
        id="passphrase missing",
    ),
    pytest.param(
        lambda c: {"ssh_rsa": str(c.keys.locked), "ssh_rsa_pwd": SECRET},
        ZenvikSSHPassphraseError,
        r"^the passphrase in ssh_rsa_pwd does not unlock the private key file '.*/locked' named by ssh_rsa: "
        r"wrong passphrase, or a damaged key$",
        id="wrong passphrase",
    ),
    pytest.param(
        lambda c: {"ssh_rsa": str(c.keys.locked_pem), "ssh_rsa_pwd": SECRET},
        ZenvikSSHPassphraseError,
        r"does not unlock the private key file '.*/locked_pem' named by ssh_rsa: wrong",
        id="wrong passphrase, PEM key",
    ),
    pytest.param(
        lambda c: {"ssh_host": None},
        ZenvikSSHConfigError,
        r"^ssh_host is missing: give the SSH server to tunnel through$",
        id="ssh_host missing",
    ),
    pytest.param(
        lambda c: {"ssh_user": ""},
        ZenvikSSHConfigError,
        r"^ssh_user is missing: give the account to log in to the SSH server as$",
        id="ssh_user missing",
    ),
    pytest.param(
        lambda c: {"ssh_rsa": None},
        ZenvikSSHConfigError,
        r"^give ssh_rsa \(a private key\) or ssh_password to log in to the SSH server$",
        id="no credentials",
    ),
    pytest.param(
        lambda c: {"ssh_port": "twenty-two"},
        ZenvikSSHConfigError,
        r"^ssh_port must be a port number from 1 to 65535, not 'twenty-two'$",
        id="ssh_port not a port",
    ),
    pytest.param(
        lambda c: {"ssh_trust_unknown_host": "yes"},
        ZenvikSSHConfigError,
        r"^ssh_trust_unknown_host must be True or False, not str$",
        id="trust not a bool",
    ),
]


def _refused(config: dict[str, Any], caplog: pytest.LogCaptureFixture, error: type[Exception], message: str) -> None:
    with caplog.at_level(logging.DEBUG), pytest.raises(ZenvikSSHError) as info:
        ZenvikRedisMain(config)  # the constructor passes the error through unchanged
    assert type(info.value) is error
    assert re.search(message, str(info.value)), str(info.value)
    assert_no_secret(str(info.value), repr(info.value), caplog.text)
    left = zenvik_ssh.tunnels()
    assert left == [], [(t, t.last_error, t.engine) for t in left]


@pytest.mark.parametrize(("overrides", "error", "message"), LOGIN_FAILURES)
def test_connect_refuses_with_a_clear_error(
    ssh_config: SSHConfig,
    keys: Keys,
    sshd: OpenSSHServer,
    flush: RedisServer,
    tmp_path: Path,
    caplog: pytest.LogCaptureFixture,
    overrides: Callable[[Context], dict[str, Any]],
    error: type[Exception],
    message: str,
    monkeypatch: pytest.MonkeyPatch,
    request: pytest.FixtureRequest,
) -> None:
    shorter = request.node.get_closest_marker("login_timeout")
    monkeypatch.setattr(zenvik_ssh.settings, "TIMEOUT", shorter.args[0] if shorter else 3.0)
    _refused(ssh_config(password=SECRET, **overrides(Context(keys, sshd, flush, tmp_path))), caplog, error, message)


@pytest.mark.parametrize(("overrides", "error", "message"), CONFIG_FAILURES)
def test_settings_that_cannot_work_are_refused_before_any_login(
    any_engine_ssh_config: SSHConfig,
    keys: Keys,
    sshd: OpenSSHServer,
    flush: RedisServer,
    tmp_path: Path,
    caplog: pytest.LogCaptureFixture,
    overrides: Callable[[Context], dict[str, Any]],
    error: type[Exception],
    message: str,
) -> None:
    config = any_engine_ssh_config(password=SECRET, **overrides(Context(keys, sshd, flush, tmp_path)))
    _refused(config, caplog, error, message)


# -- values that no library below should see ------------------------------------------------------


# A refusal that needs no server comes at once; this long, and the constructor has stalled.
STALL_GUARD = 20.0


class FailingPath:
    """A path object whose __fspath__() fails."""

    def __fspath__(self) -> str:
        raise RuntimeError("no path today")


def _ec_key(tmp: Path, curve: ec.EllipticCurve) -> str:
    path = tmp / f"key-{curve.name}"
    path.write_bytes(
        ec.generate_private_key(curve).private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        )
    )
    return str(path)


def _fifo(tmp: Path) -> str:
    path = tmp / "fifo"
    os.mkfifo(path)
    return str(path)


def _sparse(tmp: Path, size: int) -> str:
    path = tmp / "huge"
    with path.open("wb") as handle:
        handle.truncate(size)
    return str(path)


ODD_VALUES: list[Any] = [
    *[
        pytest.param(
            lambda t, curve=curve: {"ssh_rsa": _ec_key(t, curve)},
            ZenvikSSHKeyError,
            rf"^the private key file '.*' named by ssh_rsa is an ECDSA key on the curve {curve.name}, which "
            r"SSH does not use: use an ECDSA key on nistp256, nistp384 or nistp521, or an Ed25519 or RSA key$",
            id=f"ECDSA key on {curve.name}",
        )
        for curve in (ec.SECP256K1(), ec.BrainpoolP256R1(), ec.SECP224R1())
    ],
    pytest.param(
        lambda t: {"ssh_rsa": f"{t}/key\0"},
        ZenvikSSHKeyError,
        r"^the private key file \(the value is not shown\) named by ssh_rsa cannot be read: not a file name "
        r"\(it holds a NUL character\)$",
        id="NUL in the key file name",
    ),
    pytest.param(
        lambda t: {"ssh_rsa": f"{t}/key\ud800"},
        ZenvikSSHKeyError,
        r"^the private key file \(the value is not shown\) named by ssh_rsa cannot be read: not a file name "
        r"\(it holds a character the file system encoding cannot encode\)$",
        id="unencodable key file name",
    ),
    pytest.param(
        lambda t: {"ssh_rsa": FailingPath()},
        ZenvikSSHConfigError,
        r"^ssh_rsa is a path object whose __fspath__\(\) failed \(RuntimeError\)$",
        id="ssh_rsa fspath fails",
    ),
    pytest.param(
        lambda t: {"ssh_rsa": _fifo(t)},
        ZenvikSSHKeyError,
        r"^the private key file '.*/fifo' named by ssh_rsa cannot be read: not a regular file \(a FIFO\)$",
        id="key file is a FIFO",
    ),
    pytest.param(
        lambda t: {"ssh_rsa": "/dev/null"},
        ZenvikSSHKeyError,
        r"^the private key file '/dev/null' named by ssh_rsa cannot be read: not a regular file "
        r"\(a character device\)$",
        id="key file is a device",
    ),
    pytest.param(
        lambda t: {"ssh_known_hosts": f"{t}/known\0"},
        ZenvikSSHConfigError,
        r"^ssh_known_hosts is not a file name: it holds a NUL character$",
        id="NUL in ssh_known_hosts",
    ),
    pytest.param(
        lambda t: {"ssh_known_hosts": f"{t}/known\ud800"},
        ZenvikSSHConfigError,
        r"^ssh_known_hosts is not a file name: it holds a character the file system encoding cannot encode$",
        id="unencodable ssh_known_hosts",
    ),
    pytest.param(
        lambda t: {"ssh_known_hosts": FailingPath()},
        ZenvikSSHConfigError,
        r"^ssh_known_hosts is a path object whose __fspath__\(\) failed \(RuntimeError\)$",
        id="ssh_known_hosts fspath fails",
    ),
    pytest.param(
        lambda t: {"ssh_known_hosts": _fifo(t)},
        ZenvikSSHHostKeyError,
        r"^cannot read the known hosts file \S+/fifo: not a regular file \(a FIFO\)$",
        id="known hosts is a FIFO",
    ),
    pytest.param(
        lambda t: {"ssh_known_hosts": "/dev/zero"},
        ZenvikSSHHostKeyError,
        r"^cannot read the known hosts file /dev/zero: not a regular file \(a character device\)$",
        id="known hosts is a device",
    ),
    pytest.param(
        lambda t: {"ssh_known_hosts": _sparse(t, (256 << 20) + 1)},
        ZenvikSSHHostKeyError,
        r"^cannot read the known hosts file \S+/huge: larger than 256 MiB, which no known hosts file is$",
        id="known hosts larger than 256 MiB",
    ),
    pytest.param(
        lambda t: {"ssh_host": "a" * 10_000},
        ZenvikSSHConfigError,
        r"^ssh_host is not a host name: it is 10,000 characters long, a host name at most 253$",
        id="ssh_host of 10,000 characters",
    ),
    pytest.param(
        lambda t: {"ssh_host": "a" * 64 + ".example.org"},
        ZenvikSSHConfigError,
        r"^ssh_host 'a{64}\.example\.org' is not a host name: label too long$",
        id="ssh_host label too long",
    ),
    pytest.param(
        lambda t: {"ssh_host": "jump\udc80.example.org"},
        ZenvikSSHConfigError,
        r"^ssh_host holds a lone surrogate character, which UTF-8 cannot encode$",
        id="surrogate in ssh_host",
    ),
    pytest.param(
        lambda t: {"ssh_host": "jump\0.example.org"},
        ZenvikSSHConfigError,
        r"^ssh_host is not a host name: it holds a NUL character$",
        id="NUL in ssh_host",
    ),
    pytest.param(
        lambda t: {"host": "redis\0.example.org"},
        ZenvikSSHConfigError,
        r"^host is not a host name: it holds a NUL character$",
        id="NUL in host",
    ),
    pytest.param(
        lambda t: {"host": "a" * 10_000},
        ZenvikSSHConfigError,
        r"^host is not a host name: it is 10,000 characters long, a host name at most 253$",
        id="host of 10,000 characters",
    ),
    pytest.param(
        lambda t: {"host": "redis\udc80"},
        ZenvikSSHConfigError,
        r"^host holds a lone surrogate character, which UTF-8 cannot encode$",
        id="surrogate in host",
    ),
    pytest.param(
        lambda t: {"ssh_user": "r\udc80"},
        ZenvikSSHConfigError,
        r"^ssh_user holds a lone surrogate character, which UTF-8 cannot encode$",
        id="surrogate in ssh_user",
    ),
    pytest.param(
        lambda t: {"ssh_password": SECRET + "\udc80"},
        ZenvikSSHConfigError,
        r"^ssh_password holds a lone surrogate character, which UTF-8 cannot encode$",
        id="surrogate in ssh_password",
    ),
    pytest.param(
        lambda t: {"ssh_rsa_pwd": PASSPHRASE + "\udc80"},
        ZenvikSSHConfigError,
        r"^ssh_rsa_pwd holds a lone surrogate character, which UTF-8 cannot encode$",
        id="surrogate in ssh_rsa_pwd",
    ),
]


@pytest.mark.parametrize(("overrides", "error", "message"), ODD_VALUES)
def test_odd_values_are_refused_with_their_own_message(
    ssh_config: SSHConfig,
    tmp_path: Path,
    caplog: pytest.LogCaptureFixture,
    overrides: Callable[[Path], dict[str, Any]],
    error: type[Exception],
    message: str,
) -> None:
    config = ssh_config(**overrides(tmp_path))
    outcome: list[BaseException] = []

    def construct() -> None:
        try:
            ZenvikRedisMain(config)
        except BaseException as exc:  # handed to the test
            outcome.append(exc)

    with caplog.at_level(logging.DEBUG):
        worker = threading.Thread(target=construct, daemon=True)
        worker.start()
        worker.join(STALL_GUARD)
        stalled = worker.is_alive()
        if stalled:
            _release_fifo(tmp_path)
            worker.join(STALL_GUARD)
    assert not stalled, "the constructor stalled"
    (refusal,) = outcome
    assert type(refusal) is error and re.search(message, str(refusal)), repr(refusal)
    assert SECRET not in caplog.text + str(refusal) and PASSPHRASE not in caplog.text + str(refusal)
    assert zenvik_ssh.tunnels() == []


def _release_fifo(tmp: Path) -> None:
    # A reader blocked in opening the FIFO is let go by a writer that opens and closes it.
    if (tmp / "fifo").exists():
        os.close(os.open(tmp / "fifo", os.O_RDWR | os.O_NONBLOCK))


# -- values that ssh's option reader would take apart ---------------------------------------------


def _odd_folder(tmp: Path, name: str) -> Path:
    folder = tmp / name
    folder.mkdir()
    return folder


def _known_hosts_in(tmp: Path, name: str, config: dict[str, Any]) -> dict[str, Any]:
    placed = _odd_folder(tmp, name) / "known_hosts"
    shutil.copy(config["ssh_known_hosts"], placed)
    return {"ssh_known_hosts": str(placed)}


def _key_in(tmp: Path, name: str, keys: Keys) -> dict[str, Any]:
    placed = _odd_folder(tmp, name) / "key"
    shutil.copy(keys.plain, placed)
    placed.chmod(0o600)
    return {"ssh_rsa": str(placed)}


def _refused_login(user: str) -> str:
    return rf"^the SSH server 127\.0\.0\.1:\d+ refused the login of user {re.escape(repr(user))} with "


def _unresolved(host: str) -> str:
    return rf"^cannot resolve the SSH server's name {re.escape(repr(host))}: "


# (what the test changes, given the tmp folder, the configuration and the keys; the error both
# engines raise, None when the tunnel opens; its message)
Overrides = Callable[[Path, dict[str, Any], Keys], dict[str, Any]]
VALUES: list[Any] = [
    *[
        pytest.param(
            lambda t, c, k, user=user: {"ssh_user": user},
            ZenvikSSHAuthError,
            _refused_login(user),
            id=f"ssh_user {label}",
        )
        for user, label in [
            (f"{USER} #ops", "with a # tail"),
            (f"{USER} {USER}", "with white space"),
            (f"{USER}\\x", "with a backslash"),
        ]
    ],
    *[
        pytest.param(
            lambda t, c, k, user=user: {"ssh_user": user},
            ZenvikSSHConfigError,
            rf"^ssh_user {re.escape(repr(user))} is not used: it holds {re.escape(repr(mark))} where ssh refuses it "
            "in a user name$",
            id=f"ssh_user {label}",
        )
        for user, mark, label in [
            (f'"{USER}"', '"', "in double quotes"),
            (f"'{USER}'", "'", "in single quotes"),
            (f"{USER};id", ";", "with shell syntax"),
            (f"-o{USER}", "-", "starting with -"),
            (f"{USER} -x", "-", "with - after white space"),
            (f"{USER}\\", "\\", "ending in a backslash"),
            (f"{USER}\n", "\n", "ending in a line break"),
            (f"{USER}\tx", "\t", "with a tab"),
            (f"{USER}\x7f", "\x7f", "with a DEL"),
        ]
    ],
    *[
        pytest.param(
            lambda t, c, k, user=user: {"ssh_user": user},
            ZenvikSSHConfigError,
            rf"^ssh_user {re.escape(repr(user))} is not used: it holds '{re.escape(mark)}', which ssh may expand ",
            id=f"ssh_user with {mark}",
        )
        for user, mark in [(f"{USER}%r", "%"), ("${USER}", "${")]
    ],
    pytest.param(
        lambda t, c, k: {"ssh_user": f"{USER}\0x"},
        ZenvikSSHConfigError,
        r"^ssh_user is not an account name: it holds a NUL character$",
        id="ssh_user with a NUL",
    ),
    *[
        pytest.param(
            lambda t, c, k, host=host: {"ssh_host": host},
            ZenvikSSHConnectError,
            _unresolved(host),
            id=f"ssh_host {label}",
        )
        for host, label in [(f"{HOST} #ops", "with a # tail"), (f'"{HOST}"', "in double quotes"), ("%h", "a % token")]
    ],
    pytest.param(
        lambda t, c, k: _known_hosts_in(t, "${HOME}", c),
        ZenvikSSHConfigError,
        r"^ssh_known_hosts is not used: its file name holds '\$\{', which ssh reads as the start of an environment "
        r"variable$",
        id="ssh_known_hosts with ${",
    ),
    pytest.param(
        lambda t, c, k: _key_in(t, "${HOME}", k),
        ZenvikSSHConfigError,
        r"^ssh_rsa is not used: its file name holds '\$\{'",
        id="ssh_rsa with ${",
    ),
    pytest.param(
        lambda t, c, k: {**_known_hosts_in(t, "a \"b\" #c %h 'd' \\e", c), **_key_in(t, 'k #"%d" x', k)},
        None,
        "",
        id="file names of every mark",
    ),
]


@pytest.mark.parametrize(("overrides", "error", "message"), VALUES)
def test_a_value_means_the_same_to_both_engines(
    ssh_config: SSHConfig,
    keys: Keys,
    tmp_path: Path,
    caplog: pytest.LogCaptureFixture,
    overrides: Overrides,
    error: type[Exception] | None,
    message: str,
) -> None:
    config = ssh_config()
    config.update(overrides(tmp_path, config, keys))
    with caplog.at_level(logging.DEBUG):
        if error is None:
            record = zenvik_ssh.ZenvikSSH(config).connect()
            assert zenvik_ssh.tunnels()[0].local_port == record.port
            return
        with pytest.raises(zenvik_ssh.ZenvikSSHError) as info:
            zenvik_ssh.ZenvikSSH(config).connect()
    assert type(info.value) is error, repr(info.value)
    assert re.search(message, str(info.value)), str(info.value)
    assert zenvik_ssh.tunnels() == []


# -- honest errors, no noise ----------------------------------------------------------------------


def test_a_new_store_while_the_ssh_server_is_gone_blames_the_ssh_server(
    ssh_config: SSHConfig, own_sshd: OpenSSHServer
) -> None:
    config = ssh_config(server=own_sshd)
    ZenvikRedisMain(dict(config))._set("k", "v")
    own_sshd.stop()
    with pytest.raises(ZenvikSSHConnectError) as info:
        ZenvikRedisMain(dict(config))
    assert str(info.value) == (
        f"the SSH tunnel through {HOST}:{own_sshd.port} is down: "
        f"cannot reach the SSH server {HOST}:{own_sshd.port}: Connection refused"
    )


QUIET_SERVER = textwrap.dedent(
    """
    import json, socket, sys, threading
    import zenvik_ssh
    config, behaviour, log = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
    zenvik_ssh.settings.TIMEOUT = 1.0
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)

    held = []

    def serve():  # accepts the TCP connection, then never says a word, or hangs up
        peer, _ = server.accept()
        if behaviour == "hangs up":
            peer.close()
        else:
            held.append(peer)

    threading.Thread(target=serve, daemon=True).start()
    if log == "logging":
        import logging
        logging.basicConfig(level=logging.DEBUG)
    try:
        zenvik_ssh.ZenvikSSH(dict(config, ssh_port=server.getsockname()[1])).connect()
    except zenvik_ssh.ZenvikSSHConnectError as exc:
        print(exc)
    """
)


@pytest.mark.parametrize(
    ("behaviour", "logging_set_up", "message"),
    [
        pytest.param(
            "is silent",
            False,
            r"the SSH server 127\.0\.0\.1:\d+ did not complete the SSH handshake within 1 s",
            id="silent server",
        ),
        pytest.param(
            "hangs up",
            False,
            r"the SSH handshake with 127\.0\.0\.1:\d+ failed \(is it an SSH server\?\): "
            r"(Error reading SSH protocol banner|kex_exchange_identification: ).*",
            id="server hangs up",
        ),
        pytest.param("hangs up", True, r"the SSH handshake with 127\.0\.0\.1:\d+ failed .*", id="with logging set up"),
    ],
)
def test_handshake_failures_are_told_and_third_party_loggers_are_left_alone(
    ssh_config: SSHConfig, engine: str, behaviour: str, logging_set_up: bool, message: str
) -> None:
    argument = "logging" if logging_set_up else "none"
    result = run_script(QUIET_SERVER, json.dumps(ssh_config()), behaviour, argument, timeout=120)
    assert result.returncode == 0, result.stderr
    assert re.fullmatch(message + "\n", result.stdout), result.stdout
    assert "zenvik.ssh" not in result.stderr or logging_set_up, result.stderr
    if logging_set_up and engine == "paramiko":
        # paramiko's records travel up to the application's handlers as paramiko sends them.
        assert "ERROR:paramiko.transport:" in result.stderr, result.stderr


@pytest.mark.parametrize(
    ("breakage", "named"),
    [
        pytest.param("del paramiko.Transport._send_user_message", "Transport._send_user_message", id="method gone"),
        pytest.param(
            "paramiko.Transport._channel_handler_table = {}",
            "Transport._channel_handler_table",
            id="handler table changed",
        ),
    ],
)
def test_a_paramiko_without_the_internals_used_is_refused_clearly(
    ssh_config: SSHConfig, engine: str, breakage: str, named: str
) -> None:
    if engine != "paramiko":
        pytest.skip("about the paramiko engine's use of paramiko's internals")
    script = f"""
        import json, sys
        import paramiko
        {breakage}
        import zenvik_ssh
        try:
            zenvik_ssh.ZenvikSSH(json.loads(sys.argv[1])).connect()
        except zenvik_ssh.ZenvikSSHError as exc:
            print(exc)
        """
    result = run_script(script, json.dumps(ssh_config()))
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("the SSH tunnel cannot work with the installed paramiko "), result.stdout
    assert named in result.stdout and "(install paramiko>=3.5,<6)" in result.stdout


# -- a login that failed is not waited for again --------------------------------------------------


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


# -- ssh's own texts, without a server ---------------------------------------------------------------


@pytest.mark.parametrize(
    ("lines", "error", "message"),
    [
        (
            ["Permission denied (publickey)."],
            "ZenvikSSHAuthError",
            "refused the login of user 'deploy' with ssh_password (it accepts only publickey)",
        ),
        (
            ["ssh: connect to host 127.0.0.1 port 2222: Connection refused"],
            "ZenvikSSHConnectError",
            "cannot reach the SSH server 127.0.0.1:2222: Connection refused",
        ),
        (
            [
                "No ED25519 host key is known for [127.0.0.1]:2222 and you have requested strict checking.",
                "Host key verification failed.",
            ],
            "ZenvikSSHHostKeyError",
            "presented an ssh-ed25519 host key, which is not in the known hosts file",
        ),
        (
            ["kex_exchange_identification: Connection closed by remote host"],
            "ZenvikSSHConnectError",
            "(is it an SSH server?): kex_exchange_identification",
        ),
        ([], "ZenvikSSHConnectError", "the SSH login to 127.0.0.1:2222 failed: ssh exited with status 255"),
    ],
    ids=["denied", "refused", "unknown host key", "not ssh", "silent"],
)
def test_what_ssh_says_is_the_error_of_the_tunnel(tmp_path: Path, lines: list[str], error: str, message: str) -> None:
    from zenvik_ssh.openssh.refusals import refusal
    from zenvik_ssh.settings import Settings

    settings = Settings(
        {
            "host": "10.0.0.5",
            "port": 6379,
            "ssh": True,
            "ssh_host": "127.0.0.1",
            "ssh_port": 2222,
            "ssh_user": "deploy",
            "ssh_password": "pw",
            "ssh_known_hosts": str(tmp_path / "known_hosts"),
        }
    )
    refused = refusal(settings, 255, lines, str(tmp_path / "private_known_hosts"), first=True)
    assert type(refused) is getattr(zenvik_ssh, error)
    assert message in str(refused)
