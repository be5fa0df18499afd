"""The connection keys beyond host and port: TLS, an ACL user and socket timeouts, each against a
real server; bad values refused at construction with nothing contacted; likely typos warned
about. (Sentinel: test_sentinel.py.)"""

from __future__ import annotations

import os
import socket
import threading
import warnings
from collections.abc import Iterator, Mapping
from pathlib import Path
from typing import Any

import pytest
import redis
import zenvik_ssh.settings
from conftest import ACL_PASSWORD, ACL_USER, TLSFiles
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519
from redis_server import RedisServer
from ssh_support import SSHConfig
from support import UNUSED_HOST, run_script, unused_config
from zenvik_var.connections import KNOWN_KEYS, ConnectionSettingsError

from redis_main import ZenvikRedisMain


@pytest.fixture
def make_store() -> Iterator[Any]:
    made: list[ZenvikRedisMain] = []

    def make(config: dict[str, Any]) -> ZenvikRedisMain:
        inst = ZenvikRedisMain(config)
        made.append(inst)
        return inst

    yield make
    for inst in made:
        inst._close()


def server_keys(server: RedisServer, tls_files: TLSFiles) -> list[bytes]:
    """The keys of database 0, read with a client of its own over verified TLS."""
    client = redis.Redis(
        host=server.host, port=server.port, ssl=True, ssl_ca_certs=str(tls_files.ca),
        ssl_certfile=str(tls_files.client.cert), ssl_keyfile=str(tls_files.client.key),
    )  # fmt: skip
    try:
        return sorted(client.keys("*"))
    finally:
        client.close()


# -- TLS -------------------------------------------------------------------------------------------


def test_tls_with_the_right_ca_works_and_a_plain_pool_is_not_built(
    make_store: Any, tls_server: RedisServer, tls: TLSFiles
) -> None:
    inst = make_store({"host": tls_server.host, "port": tls_server.port, **tls.keys()})
    inst._set("tls:key", "value", 1)
    assert inst._get("tls:key", 1) == "value"
    pool = inst._db_dict["1"]
    assert pool.connection_class is redis.SSLConnection
    assert pool.connection_kwargs["db"] == 1 and pool.connection_kwargs["ssl_check_hostname"] is True
    inst._delete("tls:key", 1)


@pytest.mark.parametrize(
    ("change", "refused"),
    [
        ({"ssl_ca_certs": "other_ca"}, "certificate verify failed"),
        ({"host": "localhost"}, "Hostname mismatch"),
        ({"ssl": None, "ssl_ca_certs": None}, None),  # plaintext to a TLS port
    ],
    ids=["wrong-ca", "name-mismatch", "plaintext"],
)
def test_tls_that_does_not_verify_writes_nothing(
    make_store: Any, tls_server: RedisServer, tls: TLSFiles, change: dict[str, Any], refused: str | None
) -> None:
    config = {"host": tls_server.host, "port": tls_server.port, **tls.keys(), **change}
    if config["ssl_ca_certs"] == "other_ca":
        config["ssl_ca_certs"] = str(tls.other_ca)
    inst = make_store({key: value for key, value in config.items() if value is not None})
    with pytest.raises(redis.ConnectionError) as caught:
        inst._set("unverified", "value")
    if refused is not None:
        assert refused in str(caught.value)
    assert server_keys(tls_server, tls) == []


def test_name_mismatch_passes_when_the_name_check_is_off(
    make_store: Any, tls_server: RedisServer, tls: TLSFiles
) -> None:
    inst = make_store({"host": "localhost", "port": tls_server.port, **tls.keys(), "ssl_check_hostname": False})
    inst._set("named", "value")
    assert inst._get("named") == "value"
    inst._delete("named")


def test_mutual_tls_needs_the_client_certificate(make_store: Any, mtls_server: RedisServer, tls: TLSFiles) -> None:
    address = {"host": mtls_server.host, "port": mtls_server.port}
    without = make_store({**address, **tls.keys()})
    with pytest.raises(redis.ConnectionError):
        without._set("mtls", "value")
    assert server_keys(mtls_server, tls) == []
    with_cert = make_store({**address, **tls.keys(client=True)})
    with_cert._set("mtls", "value")
    assert with_cert._get("mtls") == "value"
    with_cert._delete("mtls")


def test_tls_through_the_ssh_tunnel_checks_the_configured_host(
    ssh_config: SSHConfig, tls_server: RedisServer, tls: TLSFiles
) -> None:
    # The certificate names 127.0.0.1 only, which is also the tunnel's end: "localhost" is
    # refused, so the name checked is the configured one.
    address = {"port": tls_server.port, **tls.keys()}
    good = ZenvikRedisMain(ssh_config(host="127.0.0.1", **address))
    bad = ZenvikRedisMain(ssh_config(host="localhost", **address))
    try:
        assert good._config.port != tls_server.port  # through the tunnel
        good._set("tunnelled", "value")
        assert good._get("tunnelled") == "value"
        assert good._db_dict["0"].connection_kwargs["tls_name"] == "127.0.0.1"
        with pytest.raises(redis.ConnectionError, match="certificate is not valid for 'localhost'"):
            bad._get("tunnelled")
        good._delete("tunnelled")
    finally:
        good._close()
        bad._close()


@pytest.mark.parametrize(
    ("breakage", "named"),
    [
        ("del redis.connection.SSLConnection._wrap_socket_with_ssl", "_wrap_socket_with_ssl(self, sock) is missing"),
        (
            "redis.connection.SSLConnection._wrap_socket_with_ssl = lambda self, sock: sock",
            "no longer checks the name self.host",
        ),
        ("redis.connection.SSLConnection._connect = lambda self: None", "no longer wraps its socket"),
    ],
    ids=["missing", "name", "connect"],
)
def test_a_redis_py_without_the_internals_used_refuses_tls_through_the_tunnel(breakage: str, named: str) -> None:
    script = f"""
        import redis.connection
        {breakage}
        import redis_main
        from zenvik_var.connections import ConnectionSettingsError
        try:
            redis_main.ZenvikRedisMain({{"host": "h", "port": 1, "ssl": True, "ssh": True, "ssh_host": "127.0.0.1"}})
        except ConnectionSettingsError as exc:
            print(exc)
        """
    result = run_script(script)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ssl with ssh cannot work with the installed redis-py "), result.stdout
    assert named in result.stdout and "(install redis>=8.0,<9)" in result.stdout


# -- ACL user and timeouts -------------------------------------------------------------------------


def test_acl_user_writes_its_keys_and_gets_noperm_elsewhere(make_store: Any, acl_server: RedisServer) -> None:
    inst = make_store(
        {"host": acl_server.host, "port": acl_server.port, "username": ACL_USER, "password": ACL_PASSWORD}
    )
    inst._set("app:one", "1")
    assert inst._get("app:one") == "1"
    with pytest.raises(redis.exceptions.NoPermissionError, match="no permissions"):
        inst._set("other:one", "1")
    with pytest.raises(redis.exceptions.NoPermissionError, match="no permissions"):
        inst._get("other:one")
    inst._delete("app:one")


@pytest.fixture
def silent_server() -> Iterator[tuple[int, list[socket.socket]]]:
    """A loopback port that accepts connections and never answers; the accepted sockets."""
    listener = socket.create_server((UNUSED_HOST, 0))
    accepted: list[socket.socket] = []
    stop = threading.Event()

    def serve() -> None:
        listener.settimeout(0.05)
        while not stop.is_set():
            try:
                accepted.append(listener.accept()[0])
            except TimeoutError:
                continue

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield listener.getsockname()[1], accepted
    stop.set()
    thread.join()
    listener.close()
    for conn in accepted:
        conn.close()


@pytest.mark.parametrize("keys", [{}, {"ssl": True}], ids=["plain", "tls"])
def test_a_server_that_never_answers_fails_with_the_timeout(
    make_store: Any, silent_server: tuple[int, list[socket.socket]], keys: dict[str, Any]
) -> None:
    port, accepted = silent_server
    inst = make_store(unused_config(port=port, socket_timeout=0.2, socket_connect_timeout=0.2, **keys))
    with pytest.raises(redis.TimeoutError):
        inst._get("k")
    assert len(accepted) == 1  # no retry: one connection, one attempt
    kwargs = inst._db_dict["0"].connection_kwargs
    assert (kwargs["socket_timeout"], kwargs["socket_connect_timeout"]) == (0.2, 0.2)


# -- refused at construction -----------------------------------------------------------------------


@pytest.fixture
def listener() -> Iterator[socket.socket]:
    """A listening socket on a free port, for checking that nothing connected to it."""
    sock = socket.create_server((UNUSED_HOST, 0))
    sock.setblocking(False)
    yield sock
    sock.close()


class Unequal:
    """A value whose comparisons and truth raise."""

    def __eq__(self, other: object) -> bool:
        raise AssertionError("compared")

    __hash__ = object.__hash__

    def __bool__(self) -> bool:
        raise AssertionError("tested for truth")


def _bad_cases(tmp: Path, tls_files: TLSFiles) -> list[tuple[dict[str, Any], str]]:
    folder = tmp / "folder"
    folder.mkdir()
    garbage = tmp / "garbage.pem"
    garbage.write_text("not a certificate\n")
    unreadable = tmp / "unreadable.pem"
    unreadable.write_text("x")
    unreadable.chmod(0)
    locked = tmp / "locked.key"
    key = serialization.load_pem_private_key(tls_files.client.key.read_bytes(), None)
    locked.write_bytes(
        key.private_bytes(
            serialization.Encoding.PEM,
            serialization.PrivateFormat.PKCS8,
            serialization.BestAvailableEncryption(b"passphrase"),
        )
    )
    ssl_on = {"ssl": True}
    return [
        ({"ssl": "true"}, "ssl must be True or False, not a str"),
        ({"ssl": 1}, "ssl must be True or False, not a int"),
        ({"ssl_ca_certs": str(tls_files.ca)}, "ssl_ca_certs needs ssl set to True"),
        ({"ssl": False, "ssl_check_hostname": False}, "ssl_check_hostname needs ssl"),
        ({**ssl_on, "ssl_ca_certs": str(tmp / "missing.pem")}, "ssl_ca_certs names the file"),
        ({**ssl_on, "ssl_ca_certs": str(folder)}, "which is not a regular file"),
        ({**ssl_on, "ssl_ca_certs": str(garbage)}, "ssl_ca_certs must hold PEM certificates"),
        ({**ssl_on, "ssl_ca_certs": 5}, "ssl_ca_certs must be the path of a readable file"),
        ({**ssl_on, "ssl_certfile": str(garbage)}, "ssl_certfile (with ssl_keyfile) must hold"),
        (
            {**ssl_on, "ssl_certfile": str(tls_files.client.cert), "ssl_keyfile": str(tls_files.server.key)},
            "OpenSSL refused",
        ),
        ({**ssl_on, "ssl_keyfile": str(tls_files.client.key)}, "ssl_keyfile needs ssl_certfile"),
        ({**ssl_on, "ssl_certfile": str(tls_files.client.cert), "ssl_keyfile": str(locked)}, "the key is encrypted"),
        # root reads any file: then it is refused for what it holds
        ({**ssl_on, "ssl_ca_certs": str(unreadable)}, "Permission denied" if os.geteuid() else "must hold PEM"),
        ({**ssl_on, "ssl_cert_reqs": "sometimes"}, 'ssl_cert_reqs must be "required", "optional" or "none"'),
        ({**ssl_on, "ssl_cert_reqs": True}, "not a bool"),
        ({"ssl": Unequal(), "ssl_cert_reqs": Unequal()}, "ssl must be True or False, not a Unequal"),
        ({**ssl_on, "ssl_cert_reqs": "none", "ssl_check_hostname": True}, "cannot go with ssl_cert_reqs"),
        ({"socket_timeout": 0}, "socket_timeout must be a positive number of seconds"),
        ({"socket_timeout": -1.5}, "not -1.5"),
        ({"socket_timeout": float("nan")}, "not nan"),
        ({"socket_connect_timeout": "5"}, "socket_connect_timeout must be a positive number"),
        ({"socket_connect_timeout": True}, "not a bool"),
        ({"username": ""}, "username must be a non-empty text, not an empty text"),
        ({"username": 7}, "username must be a non-empty text, not a int"),
        ({"sentinel_service": "main", "sentinels": ["127.0.0.1"]}, "'127.0.0.1' is not one"),
        ({"sentinel_service": "main", "sentinels": [["127.0.0.1", "26379"]]}, "is not one"),
        ({"sentinel_service": "main", "sentinels": "127.0.0.1:26379"}, "sentinels must be a list"),
        ({"sentinel_service": "main", "sentinels": ["h:70000"]}, "port 1 to 65535"),
        ({"sentinels": ["127.0.0.1:26379"]}, "sentinels needs sentinel_service"),
        ({"sentinel_password": "pw"}, "sentinel_password needs sentinel_service"),
        ({"sentinel_service": "main", "sentinel_password": 5}, "sentinel_password must be a text, not a int"),
        ({"sentinel_service": "main", "sentinel_ssl": True}, "sentinel_ssl True needs ssl"),
        ({"sentinel_service": "", "sentinels": ["h:1"]}, "sentinel_service must be a non-empty text"),
        ({"ssh": True, "ssh_host": "127.0.0.1", "sentinel_service": "main"}, "sentinel_service cannot go with ssh"),
    ]


def test_bad_values_are_refused_at_construction_with_nothing_contacted(
    listener: socket.socket, tmp_path: Path, tls: TLSFiles
) -> None:
    port = listener.getsockname()[1]
    for keys, text in _bad_cases(tmp_path, tls):
        with pytest.raises(ConnectionSettingsError) as caught:
            ZenvikRedisMain({"host": UNUSED_HOST, "port": port, **keys})
        assert text in str(caught.value), keys
    with pytest.raises(BlockingIOError):
        listener.accept()


def test_every_problem_is_told_at_once_and_no_secret_is_shown() -> None:
    with pytest.raises(ConnectionSettingsError) as caught:
        ZenvikRedisMain(unused_config(socket_timeout=0, ssl="yes", sentinel_password="hunter2-secret"))
    text = str(caught.value)
    assert text.count(";") == 2 and "hunter2-secret" not in text
    assert text.startswith("ssl must be True or False")


@pytest.mark.parametrize("address", ["sentinel://:hunter2-secret@10.0.0.5:26379", "app:hunter2-secret@10.0.0.5"])
def test_a_sentinel_address_with_a_login_in_it_is_refused_without_showing_it(address: str) -> None:
    with pytest.raises(ConnectionSettingsError) as caught:
        ZenvikRedisMain(unused_config(sentinel_service="main", sentinels=[address]))
    text = str(caught.value)
    assert text.startswith("sentinels must be") and "hunter2-secret" not in text


def test_none_counts_as_not_given_and_known_keys_do_not_warn(listener: socket.socket) -> None:
    config = unused_config(port=listener.getsockname()[1], **dict.fromkeys(sorted(KNOWN_KEYS - {"host", "port"})))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        inst = ZenvikRedisMain(config)
    pool = inst._get_engine(0).connection_pool
    assert type(pool) is redis.ConnectionPool and pool.connection_class is redis.Connection
    inst._close()


# -- likely typos ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("key", "known"),
    [
        ("pasword", "password"),
        ("hots", "host"),
        ("ssl_ca_cert", "ssl_ca_certs"),
        ("prot", "port"),
        ("socket_timout", "socket_timeout"),
        ("ssh_users", "ssh_user"),
        ("ssh_jmp", "ssh_jump"),
        ("ssh_nodelay_sesion", "ssh_nodelay_session"),
        ("ssh_egnine", "ssh_engine"),
        ("Host", "host"),
        ("db", "database"),
        ("tls", "ssl"),
        ("user", "username"),
    ],
)
def test_a_likely_typo_warns_once_and_is_kept(key: str, known: str) -> None:
    config = unused_config(**{key: "x"})
    with pytest.warns(UserWarning) as caught:
        inst = ZenvikRedisMain(config)
    assert len(caught) == 1 and caught[0].filename == __file__
    message = str(caught[0].message)
    assert f"{key!r}" in message and f"did you mean {known!r}?" in message
    assert inst._config.get(key) == "x"


class _Reading(Mapping[str, Any]):
    """A configuration that notes every key looked up in it."""

    def __init__(self, entries: dict[str, Any]) -> None:
        self.entries = entries
        self.read: set[str] = set()

    def __getitem__(self, key: str) -> Any:
        self.read.add(key)
        return self.entries[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self.entries)

    def __len__(self) -> int:
        return len(self.entries)


def _key_text() -> str:
    key = ed25519.Ed25519PrivateKey.generate()
    pem = key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.OpenSSH, serialization.NoEncryption()
    )
    return pem.decode("ascii")


@pytest.mark.parametrize(
    "ssh",
    [
        pytest.param(lambda: {"ssh_password": "pw", "ssh_engine": "paramiko"}, id="password"),
        pytest.param(lambda: {"ssh_rsa": _key_text(), "ssh_jump": ["hop.example.org:2222"]}, id="key-and-jump"),
    ],
)
def test_every_key_the_tunnel_reads_is_known(ssh: Any) -> None:
    config = _Reading(unused_config(ssh=True, ssh_host="127.0.0.1", ssh_user="app", **ssh()))
    zenvik_ssh.settings.Settings(config)
    assert config.read == zenvik_ssh.SETTING_KEYS
    assert zenvik_ssh.SETTING_KEYS <= KNOWN_KEYS


@pytest.mark.parametrize("key", ["timeout", "app_name", "hostname", "ssl_ca_certificates", "ssh_progam"])
def test_a_key_far_from_every_known_one_does_not_warn(key: str) -> None:
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ZenvikRedisMain(unused_config(**{key: 1}))


class _Touchy(str):
    """A key whose comparison is the caller's own code, which raises."""

    __hash__ = str.__hash__

    def __eq__(self, other: object) -> bool:
        raise AssertionError("the key was compared")


@pytest.mark.parametrize("text", ["zzz", "hots", "tls"])
def test_a_key_of_a_text_subclass_is_kept_without_running_its_code(text: str) -> None:
    key = _Touchy(text)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        inst = ZenvikRedisMain(unused_config(**{key: 1}))
    assert any(type(k) is _Touchy for k in inst._config.todict())
