"""Secrets: no password or passphrase shows in any text the project makes, whatever the
configuration holds.

Checked texts: the exception of any failing construction or operation (its ``str``, its
``repr``, and the whole formatted traceback with notes), the text form (``repr``/``str``) of the
configuration record in ``_config`` and of the instance's attributes, the SSH component's text
form, and every log line that ``ZenvikLog`` writes for the usual ways of logging a configuration:
as an argument, as the message itself, pre-formatted into the message text, or inside the text of
a logged exception. The secret keys are ``password``, ``ssh_password``, ``ssh_rsa_pwd`` and
unknown keys named like ``*password*``; their values are generated (texts with quotes, spaces
and URL characters, bytes, large integers, and containers of them).
"""

from __future__ import annotations

import logging
import secrets
import socket
import traceback
from collections.abc import Iterator
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from zenvik_log import ZenvikLog
from zenvik_ssh import ZenvikSSH

import redis_main

Cls = redis_main.ZenvikRedisMain


def closed_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


CLOSED_PORT = closed_port()
SECRET_KEYS = [
    "password",
    "ssh_password",
    "ssh_rsa_pwd",
    "redis_password",
    "PASSWORD",
    "db_password_2",
    "ssh_passphrase",
]


def forms(secret: Any) -> list[str]:
    """Every spelling in which a secret could show up in a text."""
    if isinstance(secret, (list, tuple)):
        return [form for item in secret for form in forms(item)]
    if isinstance(secret, dict):
        return [form for item in secret.values() for form in forms(item)]
    if isinstance(secret, bytes):
        secret = secret.decode()
    text = str(secret)
    return sorted({text, repr(text)[1:-1], repr(text.encode())[2:-1]})


def leaks(text: str, secret_values: list[Any]) -> list[str]:
    return [form for value in secret_values for form in forms(value) if form in text]


class Lines(logging.Handler):
    """Collects formatted log lines, exception text included."""

    def __init__(self) -> None:
        super().__init__()
        self.lines: list[str] = []
        self.setFormatter(logging.Formatter("%(levelname)s %(message)s"))

    def emit(self, record: logging.LogRecord) -> None:
        self.lines.append(self.format(record))


@pytest.fixture(scope="module")
def log() -> Iterator[tuple[ZenvikLog, Lines]]:
    zlog = ZenvikLog("secrets-test", level=logging.INFO)
    lines = Lines()
    zlog.logger.addHandler(lines)
    yield zlog, lines
    zlog.logger.removeHandler(lines)


def log_everything(zlog: ZenvikLog, config: dict[str, Any], record: Any, exc: BaseException | None) -> None:
    zlog.info("configuration %s", config)
    zlog.info("configuration %r", config)
    zlog.info(config)
    zlog.info(f"configuration {config}")
    zlog.info(f"configuration {config!r}")
    if record is not None:
        zlog.info("record %s", record)
        zlog.info(f"record {record} {record!r}")
        zlog.info("record as dict %s", record.todict())
        zlog.info(f"record as dict {record.todict()}")
    if exc is not None:
        try:
            raise exc
        except BaseException:
            zlog.exception("construction failed")
    try:
        raise RuntimeError(f"cannot use {config}")
    except RuntimeError:
        zlog.exception("while using %s", config)


plain_secret = st.text(
    alphabet=st.sampled_from("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 '\"\\,;:@/=&()[]{}<>-_."),
    min_size=1,
    max_size=12,
).map(lambda tail: "Pw" + secrets.token_hex(5) + tail)
secret_value = st.one_of(
    plain_secret,
    plain_secret.map(str.encode),
    st.integers(10**11, 10**14),
    st.lists(plain_secret, min_size=1, max_size=2),
    st.lists(plain_secret, min_size=1, max_size=2).map(tuple),
    st.dictionaries(st.sampled_from(["user", "pass", "key"]), plain_secret, min_size=1, max_size=2),
)
ordinary = st.one_of(st.none(), st.booleans(), st.integers(0, 20), st.sampled_from(["127.0.0.1", "x", "", "yes"]))


@st.composite
def configurations(draw: st.DrawFn) -> tuple[dict[str, Any], list[Any]]:
    config: dict[str, Any] = {}
    if draw(st.integers(0, 3)):
        config["host"] = draw(st.sampled_from(["127.0.0.1", "", "localhost"]))
    if draw(st.integers(0, 3)):
        config["port"] = draw(st.sampled_from([6379, 0, "6379"]))
    for key in ["decode_responses", "max_connections", "database", "extra"]:
        if draw(st.booleans()):
            config[key] = draw(ordinary)
    if draw(st.integers(0, 3)) == 0:
        # The SSH component then really tries: only ever towards a closed loopback port.
        config.update(ssh=True, ssh_host="127.0.0.1", ssh_port=CLOSED_PORT)
        if draw(st.booleans()):
            config["ssh_user"] = "deploy"
    values = []
    for key in draw(st.lists(st.sampled_from(SECRET_KEYS), min_size=1, max_size=4, unique=True)):
        config[key] = draw(secret_value)
        values.append(config[key])
    order = draw(st.permutations(list(config)))
    return {key: config[key] for key in order}, values


@settings(max_examples=200, deadline=None, database=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(case=configurations())
def test_no_secret_in_any_text(log: tuple[ZenvikLog, Lines], case: tuple[dict[str, Any], list[Any]]) -> None:
    zlog, lines = log
    config, secret_values = case
    texts: list[str] = []
    exc: BaseException | None = None
    inst = Cls.__new__(Cls)
    try:
        inst.__init__(config)  # type: ignore[misc]
    except Exception as caught:  # validation, or the SSH component refusing
        exc = caught
        texts += [str(caught), repr(caught), "".join(traceback.format_exception(caught))]
    record = inst.__dict__.get("_config")
    if record is not None:
        texts += [repr(record), str(record), repr(inst.__dict__), str(vars(inst))]
        texts.append(repr(ZenvikSSH(record)))
    lines.lines.clear()
    log_everything(zlog, config, record, exc)
    texts += lines.lines
    assert len(lines.lines) >= 7
    found = [leak for text in texts for leak in leaks(text, secret_values)]
    assert not found, f"secret shown: {found} in {texts}"


def test_wrong_password_error_and_its_log_line(redis_auth_server: Any, log: tuple[ZenvikLog, Lines]) -> None:
    zlog, lines = log
    wrong = "Pw" + secrets.token_hex(8)
    inst = Cls(
        {"host": redis_auth_server.host, "port": redis_auth_server.port, "password": wrong, "ssh_rsa_pwd": wrong + "x"}
    )
    with pytest.raises(Exception) as info:
        inst._get("k")
    lines.lines.clear()
    try:
        raise info.value
    except Exception:
        zlog.exception("redis refused %s", inst._config)
    texts = [
        str(info.value),
        repr(info.value),
        "".join(traceback.format_exception(info.value)),
        *lines.lines,
        repr(inst.__dict__),
    ]
    assert not [t for t in texts if wrong in t]


def test_right_password_registry_text(redis_auth_server: Any) -> None:
    inst = Cls({"host": redis_auth_server.host, "port": redis_auth_server.port, "password": redis_auth_server.password})
    assert inst._set("secrets-k", "v") is None
    shown = repr(inst.__dict__) + str(inst._db_dict)
    assert redis_auth_server.password not in shown


@pytest.mark.parametrize(
    "shown",
    [
        "{'password': b'%s'}",  # the repr of a bytes password
        "{'password': ['%s', 'x']}",
        "{'ssh_password': ('%s',)}",
        "{'db_password': {'user': 'u', 'pass': '%s'}}",
        "password=[%s]",
        "password='%s",  # cut off before its closing quote
        'ssh_rsa_pwd: "%s\\" still secret"',
    ],
)
def test_log_line_masks_any_written_form_of_a_secret(log: tuple[ZenvikLog, Lines], shown: str) -> None:
    zlog, lines = log
    secret = "Pw" + secrets.token_hex(8)
    lines.lines.clear()
    zlog.info(shown.replace("%s", secret) + " end")
    assert len(lines.lines) == 1 and secret not in lines.lines[0] and "***" in lines.lines[0]
