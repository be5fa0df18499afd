"""A validated, pooled Redis back-end over redis-py: ``ZenvikRedisMain(config)`` checks a
configuration mapping and keeps one connection pool per database number."""

import os
from collections.abc import Collection
from typing import Any, Literal, Protocol, Required, TypedDict, type_check_only

import redis as redis
from zenvik_log import ZenvikLog as ZenvikLog
from zenvik_ssh import ZenvikSSH as ZenvikSSH
from zenvik_var import ZenvikVar as ZenvikVar

@type_check_only
class Config(TypedDict, total=False):
    """The configuration keys the package knows, each with the type of its value. Annotate a
    configuration with it (``config: Config = {...}``) so that a type checker refuses a misspelled
    key or a value of the wrong type. It exists for type checkers only: import it under
    ``if typing.TYPE_CHECKING:``. A false value (``None``, ``""``, ``0``) counts as not given."""

    host: Required[str]
    """The Redis server's host (through a tunnel: as the SSH server sees it)."""
    port: Required[int]
    """The Redis server's port."""
    password: str | None
    """Sent with AUTH when set."""
    database: int | None
    """Kept in the configuration record and not used: the database is each call's ``db``."""
    decode_responses: bool | Literal[0, 1] | None
    """True or 1 (the default True): answers come back as ``str``; False or 0: as ``bytes``."""
    max_connections: int | None
    """The connection limit of each pool; default 2147483648."""
    ssh: bool | None
    """True: reach Redis through an SSH tunnel."""
    ssh_host: str | None
    """The SSH server (required with ``ssh``)."""
    ssh_port: int | None
    """The SSH server's port; default 22."""
    ssh_user: str | None
    """The account to log in to the SSH server as (required with ``ssh``)."""
    ssh_password: str | bytes | None
    """Password login to the SSH server; with ``ssh_rsa`` as well, the key is tried first."""
    ssh_rsa: str | os.PathLike[str] | None
    """The private key: a file path (``~`` expanded) or the key text itself."""
    ssh_rsa_pwd: str | bytes | None
    """The passphrase of an encrypted ``ssh_rsa``."""
    ssh_known_hosts: str | os.PathLike[str] | None
    """The known-hosts file the server's host key must be in; default ``~/.ssh/known_hosts``."""
    ssh_trust_unknown_host: bool | None
    """True accepts a host key that the known-hosts file does not list for the server."""
    ssh_max_connections: int | None
    """The most connections the tunnel carries at once; default 512."""
    ssh_jump: str | list[str] | tuple[str, ...] | None
    """Jump hosts passed through before ``ssh_host``, in order: ``"user@host:port"`` or a list of
    them (the user and port optional: ``ssh_user`` and 22)."""
    ssh_engine: Literal["openssh", "paramiko"] | None
    """What carries the tunnel: ``"openssh"`` (the default where OpenSSH 8.4 or later is on PATH)
    or ``"paramiko"``."""
    ssh_nodelay_session: bool | None
    """True (openssh engine): after each login, one session on the SSH server runs ``true`` (or the
    account's forced command), so that sshd stops holding small replies back for up to 40 ms."""
    username: str | None
    """The ACL user to log in as, with ``password``; default: the server's default user."""
    ssl: bool | None
    """True: TLS to Redis (and to the Sentinels, unless ``sentinel_ssl`` is False); through the SSH
    tunnel, the certificate is checked against ``host`` as configured."""
    ssl_ca_certs: str | os.PathLike[str] | None
    """The CA bundle (PEM) the server's certificate must chain to; default: the system's CAs."""
    ssl_certfile: str | os.PathLike[str] | None
    """The client certificate (PEM), for servers that require one; may hold its key too."""
    ssl_keyfile: str | os.PathLike[str] | None
    """The client certificate's unencrypted private key (PEM), when not in ``ssl_certfile``."""
    ssl_check_hostname: bool | None
    """True (the default): the certificate must name ``host``; False: any name is accepted."""
    ssl_cert_reqs: Literal["required", "optional", "none"] | None
    """Whether the server must show a certificate that verifies; default ``"required"``."""
    socket_timeout: float | None
    """Seconds a command may wait for its answer, for every connection of the pools."""
    socket_connect_timeout: float | None
    """Seconds a new connection (and its TLS handshake) may take."""
    sentinel_service: str | None
    """The master's name as Redis Sentinel knows it; ``host``/``port`` then name one Sentinel."""
    sentinels: list[str | tuple[str, int] | list[str | int]] | None
    """More Sentinels: ``"host:port"`` texts or ``[host, port]`` pairs."""
    sentinel_username: str | None
    """The ACL user to log in to the Sentinels as."""
    sentinel_password: str | None
    """The password of the Sentinels (``password`` is the master's)."""
    sentinel_ssl: bool | None
    """TLS to the Sentinels; default: the value of ``ssl``. False with ``ssl`` True: the Sentinels
    are reached in plaintext and the master over TLS."""

class _Config(Protocol):
    """What the constructor accepts: normally a dict. It copies the entries through keys() and
    item access, then adds the SSH keys it lacks with update(), so a read-only mapping or a list
    of pairs fails at run time and is refused here."""

    def keys(self) -> Collection[str]: ...
    def __getitem__(self, key: str, /) -> Any: ...
    def update(self, entries: dict[str, Any], /) -> None: ...

class ZenvikRedisMain:
    """A Redis back-end built from one configuration mapping (see ``Config`` for its keys).

    Construction checks the configuration and opens nothing; the first operation on a database
    builds that database's connection pool, and later operations reuse it. Every data operation
    takes the database ``db`` last (default 0) and returns redis-py's answer unchanged: ``str``
    or ``bytes`` according to ``decode_responses``. redis-py's exceptions pass through unchanged.
    One thread at a time: the pool registry has no lock."""

    _log: ZenvikLog
    """The logger ``zenvik.zenvik``, attached at construction; no method writes to it."""
    _config: ZenvikVar
    """The validated configuration record; secrets are masked in its repr."""
    _params_dict: dict[str, dict[str, Any]]
    """The parameter schema that the last cleansing used."""
    _default_params: dict[str, Any]
    """The SSH keys the caller's mapping gains, each None."""
    _db_dict: dict[str, redis.ConnectionPool]
    """The pools, one per ``str(db)``."""

    def __init__(self, config: Config | _Config) -> None:
        """Checks ``config`` (normally a dict) and builds the configuration record; with ``ssh``
        true it also opens the SSH tunnel. Opens no Redis connection. Adds the SSH keys the
        mapping lacks to it, each None. Unknown keys are kept in the record and ignored.

        Raises ``Exception`` (the type itself) whose text lists every problem when ``host`` or
        ``port`` is missing or ``decode_responses`` is not equal to True or False;
        ``zenvik_ssh.ZenvikSSHError`` when the tunnel cannot be opened."""

    def _cleanse_params(self, config: Config | _Config) -> None:
        """Checks ``config`` against the schema and stores the record as ``_config`` (what the
        constructor does before any tunnel). Returns None; raises ``Exception`` listing every
        problem."""

    def _set_params_dict(self) -> None:
        """Stores a new parameter schema in ``_params_dict``. Returns None."""

    def _set_default_params(self) -> None:
        """Stores the seven SSH keys, each None, in ``_default_params``. Returns None."""

    def _connect(self, db: object) -> redis.ConnectionPool:
        """Builds a new connection pool for database ``db`` (``int(db)`` when ``str(db)`` is all
        digits, else 0), registers it under ``str(db)``, replacing any pool there, and returns
        it. Opens no connection."""

    def _close(self) -> None:
        """Closes the connections of every registered pool; the pools stay registered, so the
        next call connects again. Returns None; raises what a pool's close raises."""

    def _close_db(self, db: object) -> None:
        """Closes the connections of the pool registered for ``db``, if any; it stays
        registered. Returns None."""

    def _get_engine(self, db: object) -> redis.Redis:
        """Returns a new ``redis.Redis`` client on the pool of ``db``, building and registering
        the pool on first use."""

    def _set(self, key: Any, value: Any, db: object = 0) -> None:
        """``SET key value`` on database ``db``. Returns None."""

    def _get(self, key: Any, db: object = 0) -> Any:
        """``GET key`` on database ``db``. Returns the value, or None when the key is absent."""

    def _set_list(self, key: Any, value: list[Any], db: object = 0) -> None:
        """Appends the elements of ``value`` (exactly a ``list``) to the list at ``key``, one
        ``RPUSH`` per element, so not atomically. Returns None; raises ``TypeError`` for
        anything but a list."""

    def _get_list(self, key: Any, db: object = 0) -> list[Any]:
        """``LRANGE key 0 -1`` on database ``db``. Returns the whole list, empty when the key
        is absent."""

    def _set_dict(self, key: Any, value: dict[Any, Any], db: object = 0) -> None:
        """``HMSET key field value …`` with the pairs of ``value`` (exactly a ``dict``); other
        fields of the hash stay. Returns None; raises ``TypeError`` for anything but a dict."""

    def _get_dict(self, key: Any, db: object = 0) -> dict[Any, Any]:
        """``HGETALL key`` on database ``db``. Returns the fields as a dict, empty when the key
        is absent."""

    def _delete(self, key: Any, db: object = 0) -> int:
        """``DEL key`` on database ``db``. Returns the number of keys removed: 0 or 1."""

    def _get_size(self, db: object = 0) -> int:
        """``DBSIZE`` of database ``db``. Returns the number of keys."""

    def _pipeline(self, pipe_dict: dict[Any, Any], db: object = 0) -> None:
        """Writes every pair of ``pipe_dict`` (exactly a ``dict``) in one exchange: ``MULTI``,
        one ``SET`` per pair in order, ``EXEC``. Returns None; raises ``TypeError`` for anything
        but a dict."""

    def _keys(self, pattern: Any, db: object = 0) -> list[Any]:
        """``KEYS pattern`` on database ``db``. Returns the matching keys as a list."""

    def __del__(self) -> None:
        """Closes every pool the instance opened; a failure to close is ignored."""
