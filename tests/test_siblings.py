"""The pure-Python companions of redis_main (record, logger, SSH settings) and the test server."""

from __future__ import annotations

import copy
import logging
import os
import pickle
import stat
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
import redis
from redis.backoff import NoBackoff
from redis.retry import Retry
from redis_server import RedisServer
from support import unused_config
from zenvik_log import ZenvikLog
from zenvik_ssh import ZenvikSSH, ZenvikSSHConfigError
from zenvik_var import ZenvikVar

from redis_main import ZenvikRedisMain

SECRET = "Hunter2-s3cret-value"


def direct_client(server: RedisServer, password: str | None = None) -> redis.Redis:
    """A client that reports a failure at once instead of retrying with backoff."""
    assert server.port is not None
    return redis.Redis(host=server.host, port=server.port, password=password, retry=Retry(NoBackoff(), 0))


# -- ZenvikVar ------------------------------------------------------------------------------------


def test_record_holds_keywords_in_order_and_reads_them_back() -> None:
    rec = ZenvikVar(host="h", port=1, _entries="mine", self="me", get="shadowed")
    assert rec.todict() == {"host": "h", "port": 1, "_entries": "mine", "self": "me", "get": "shadowed"}
    assert list(rec.todict()) == ["host", "port", "_entries", "self", "get"]
    assert (rec.host, rec.port, rec._entries, rec.self) == ("h", 1, "mine", "me")
    assert rec.get("port") == 1
    assert rec.get("get") == "shadowed" and callable(rec.get)
    assert rec.absent is None and rec.get("absent") is None
    assert "host" in rec and "absent" not in rec


def test_record_set_adds_and_replaces_and_todict_is_a_copy() -> None:
    rec = ZenvikVar(host="h", port=1)
    rec.set("port", 2)
    rec.set("ssh", None)
    assert rec.todict() == {"host": "h", "port": 2, "ssh": None}
    assert list(rec.todict()) == ["host", "port", "ssh"]

    copy = rec.todict()
    copy["host"] = "changed"
    assert rec.host == "h"
    assert type(copy) is dict and copy is not rec.todict()


@pytest.mark.parametrize(
    "key", ["password", "redis_password", "PASSWORD", "ssh_passwd", "pwd", "client_secret", "ssh_passphrase", "ssh_rsa"]
)
def test_record_masks_secret_entries(key: str) -> None:
    rec = ZenvikVar(host="h", **{key: SECRET})
    for text in (repr(rec), str(rec), repr([rec])):
        assert SECRET not in text
        assert f"{key}='***'" in text
    assert rec.get(key) == SECRET


def test_record_shows_empty_secrets_and_masks_nested_ones() -> None:
    rec = ZenvikVar(host="h", password=None, ssh_password="", tunnel={"ssh_pkey_password": SECRET})
    text = repr(rec)
    assert "password=None" in text and "ssh_password=''" in text and "host='h'" in text
    assert SECRET not in text


# -- ZenvikLog ------------------------------------------------------------------------------------


@pytest.mark.parametrize("how", [pickle.dumps, copy.copy, copy.deepcopy], ids=["pickle", "copy", "deepcopy"])
def test_record_and_a_store_holding_it_refuse_pickling(how: Callable[[Any], Any]) -> None:
    # Pickled bytes would hold the password in clear; a store holds its record, so a fresh
    # store (no pool yet) is refused the same way.
    record = ZenvikVar(host="h", port=1, password="s3cret")
    with pytest.raises(TypeError, match="holds secrets"):
        how(record)
    if how is not copy.copy:  # a shallow copy of a store shares its record
        with pytest.raises(TypeError, match="holds secrets"):
            how(ZenvikRedisMain({"host": "h", "port": 1, "password": "s3cret"}))


def test_log_without_file_writes_no_file(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, caplog: pytest.LogCaptureFixture
) -> None:
    monkeypatch.chdir(tmp_path)
    log = ZenvikLog("nofile", file=False)
    with caplog.at_level(logging.INFO):
        log.info("hello %s", "world")
    assert list(tmp_path.iterdir()) == []
    assert [(r.name, r.getMessage()) for r in caplog.records] == [("zenvik.nofile", "hello world")]


def test_log_with_file_writes_there(tmp_path: Path) -> None:
    path = tmp_path / "app.log"
    with ZenvikLog("tofile", file=path, level=logging.DEBUG) as log:
        log.debug("first %d", 1)
        log.error("second")
    lines = path.read_text(encoding="utf-8").splitlines()
    assert [line.split(" zenvik.tofile: ")[1] for line in lines] == ["first 1", "second"]
    assert "DEBUG" in lines[0] and "ERROR" in lines[1]


@pytest.fixture
def app_level() -> Iterator[Callable[[str, int], logging.Logger]]:
    """``app_level(name, level)``: sets a logger's level as an application would; every level
    touched is put back afterwards."""
    saved: list[tuple[logging.Logger, int]] = []

    def set_level(name: str, level: int) -> logging.Logger:
        logger = logging.getLogger(name)
        saved.append((logger, logger.level))
        logger.setLevel(level)
        return logger

    yield set_level
    for logger, level in reversed(saved):
        logger.setLevel(level)


@pytest.mark.parametrize(
    ("build", "logger_name"),
    [
        pytest.param(lambda: ZenvikLog("manners"), "zenvik.manners", id="ZenvikLog"),
        pytest.param(lambda: ZenvikLog("manners", file=False), "zenvik.manners", id="ZenvikLog-file-False"),
        pytest.param(lambda: ZenvikLog("ssh", file=False), "zenvik.ssh", id="ZenvikLog-ssh"),
        pytest.param(
            lambda: __import__("redis_main").ZenvikRedisMain(unused_config()), "zenvik.zenvik", id="ZenvikRedisMain"
        ),
    ],
)
def test_log_keeps_the_level_the_application_set(
    app_level: Callable[[str, int], logging.Logger], build: Callable[[], object], logger_name: str
) -> None:
    logger = app_level(logger_name, logging.ERROR)
    build()
    build()
    assert logger.level == logging.ERROR


def test_log_sets_a_level_only_when_asked(app_level: Callable[[str, int], logging.Logger]) -> None:
    logger = app_level("zenvik.asked", logging.NOTSET)
    ZenvikLog("asked", level=logging.DEBUG)
    assert logger.level == logging.DEBUG
    ZenvikLog("asked")
    assert logger.level == logging.DEBUG


def test_log_refuses_true_as_file() -> None:
    with pytest.raises(TypeError, match="path"):
        ZenvikLog(file=True)


@pytest.mark.parametrize(
    ("msg", "args"),
    [
        ("connecting with password=%s", (SECRET,)),
        ("connecting with %s", ({"host": "h", "password": SECRET},)),
        ("connecting with %r", ({"redis": {"ssh_password": SECRET}},)),
        ("connecting with %s", (ZenvikVar(host="h", password=SECRET),)),
        ("settings %(password)s", ({"password": SECRET},)),
        ('payload {"password": "%s"}', (SECRET,)),
        ("url redis://user:%s@127.0.0.1:6379/0", (SECRET,)),
    ],
)
def test_log_never_shows_a_password(
    tmp_path: Path, caplog: pytest.LogCaptureFixture, msg: str, args: tuple[object, ...]
) -> None:
    path = tmp_path / "secret.log"
    with ZenvikLog("masking", file=path) as log, caplog.at_level(logging.INFO):
        log.info(msg, *args)
    written = path.read_text(encoding="utf-8")
    assert "***" in written
    assert SECRET not in written
    assert SECRET not in caplog.text


def test_log_masks_exception_text(tmp_path: Path, caplog: pytest.LogCaptureFixture) -> None:
    path = tmp_path / "secret.log"
    with ZenvikLog("masking", file=path) as log, caplog.at_level(logging.INFO):
        try:
            raise ValueError(f"bad login password={SECRET}")
        except ValueError:
            log.exception("login failed")
    written = path.read_text(encoding="utf-8")
    assert "login failed" in written and "ValueError: bad login password=***" in written
    assert SECRET not in written
    assert SECRET not in caplog.text


# -- ZenvikSSH ------------------------------------------------------------------------------------


def test_ssh_keeps_its_own_settings_and_hides_secrets() -> None:
    settings = {"ssh": True, "ssh_host": "jump", "ssh_password": SECRET}
    tunnel = ZenvikSSH(settings)
    settings["ssh_host"] = "changed"
    assert "jump" in repr(tunnel) and SECRET not in repr(tunnel)
    # The tunnel itself is tested in the test_ssh_*.py files; an incomplete configuration fails before any login.
    with pytest.raises(ZenvikSSHConfigError, match=r"^ssh_user is missing") as info:
        tunnel.connect()
    assert SECRET not in str(info.value)


# -- the test server ------------------------------------------------------------------------------


@pytest.mark.parametrize("password", [None, SECRET])
def test_redis_server_restarts_on_the_same_port(tmp_path: Path, password: str | None) -> None:
    with RedisServer(password=password, tmpdir=tmp_path) as server:
        port, first_pid, folder = server.port, server.pid, server.folder
        assert folder is not None and folder.parent == tmp_path
        client = direct_client(server, password)
        assert client.ping() is True

        server.stop()
        assert server.pid is None
        with pytest.raises(redis.ConnectionError):
            client.ping()

        server.start()
        assert (server.port, server.folder) == (port, folder)
        assert server.pid not in (None, first_pid)
        assert client.ping() is True
        client.close()
    assert not folder.exists()


def test_redis_server_keeps_its_password_off_the_command_line(redis_auth_server: RedisServer) -> None:
    password = redis_auth_server.password
    assert password
    cmdline = Path(f"/proc/{redis_auth_server.pid}/cmdline").read_bytes()
    assert password.encode() not in cmdline
    folder = redis_auth_server.folder
    assert folder is not None
    assert stat.S_IMODE(os.stat(folder / "redis.conf").st_mode) == 0o600

    with pytest.raises(redis.AuthenticationError):
        direct_client(redis_auth_server).ping()
