"""Settings reach ssh as data: a value that ssh's option reader would split, unquote, cut at a
``#`` or expand is either taken literally by both engines (the SSH server then sees exactly the
value given) or refused by both as a configuration error, before either engine runs."""

from __future__ import annotations

import logging
import re
import shutil
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest
import zenvik_ssh
from ssh_servers import HOST, USER
from ssh_support import Keys, SSHConfig
from zenvik_ssh import ZenvikSSHAuthError, ZenvikSSHConfigError, ZenvikSSHConnectError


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
