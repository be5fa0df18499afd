"""SSH tunnelling for configurations that ask for it (``ssh`` true), over paramiko.

    record = ZenvikSSH({"host": "10.0.0.5", "port": 6379, "ssh": True,
                        "ssh_host": "jump.example.org", "ssh_user": "deploy",
                        "ssh_rsa": "~/.ssh/id_ed25519"}).connect()
    record.host, record.port    -> ('127.0.0.1', 41237): the local end of the forward

:meth:`ZenvikSSH.connect` logs in to the SSH server, checks that the server can reach the Redis
server (``host``:``port`` as the SSH server sees them) by opening one test channel, and then
listens on a free port of 127.0.0.1. Every connection accepted there is carried to the Redis
server over a ``direct-tcpip`` channel of its own. The returned record is the configuration with
``host`` and ``port`` replaced by that local end; every other entry is kept.

Settings (all read from the configuration mapping):

``ssh_host``, ``ssh_user``
    the SSH server and the account; both required.
``ssh_port``
    the SSH server's port, 22 when left out.
``ssh_rsa``
    the private key: the path of a key file (``~`` is expanded), or the key itself as text (a
    value holding ``PRIVATE KEY-----``). OpenSSH, PEM and PKCS#8 keys of type RSA, ECDSA and
    Ed25519 are read.
``ssh_rsa_pwd``
    the passphrase of an encrypted key; ignored for a key that is not encrypted.
``ssh_password``
    password authentication. With a key as well, the key is tried first. One of ``ssh_rsa`` and
    ``ssh_password`` is required; no SSH agent and no key from ``~/.ssh`` is used.
``ssh_known_hosts``
    the known-hosts file that the server's host key must be in; ``~/.ssh/known_hosts`` when left
    out. The file is only read, never written.
``ssh_trust_unknown_host``
    ``True`` accepts a host key that the file does not list (the first contact with a server).
    This gives up the protection against a man in the middle on that first contact; a key that
    differs from a listed one is refused all the same.

Lifetime: a tunnel belongs to the process, not to the object that opened it. It stays open
until the interpreter exits (an ``atexit`` hook closes it) or :func:`close_all` is called. Two
``connect()`` calls with the same settings share one tunnel.

A dropped SSH connection: the connections carried over it are closed, so the Redis client sees a
``ConnectionError`` at once instead of waiting. The local port stays reserved (no other program
can take it over and receive the Redis traffic), and the next connection accepted there logs in
again, checking that the server presents the host key seen at the first login. While the SSH
server cannot be reached, connections are closed as soon as they are accepted, with one new login
attempt every :data:`RECONNECT_PAUSE` seconds at most, and a warning on the ``zenvik.ssh`` logger.
TCP keepalives and an SSH keepalive notice a silent network failure within about a minute.

Errors of :meth:`ZenvikSSH.connect` are :class:`ZenvikSSHError` subclasses; their messages never
show a password, a passphrase or a key.
"""

from __future__ import annotations

import atexit
import hashlib
import io
import os
import selectors
import socket
import threading
import time
from collections.abc import Callable, Mapping
from typing import Any

from zenvik_log import ZenvikLog
from zenvik_var import ZenvikVar, redact

__all__ = [
    "ZenvikSSH",
    "Tunnel",
    "tunnels",
    "close_all",
    "ZenvikSSHError",
    "ZenvikSSHConfigError",
    "ZenvikSSHKeyError",
    "ZenvikSSHPassphraseError",
    "ZenvikSSHConnectError",
    "ZenvikSSHHostKeyError",
    "ZenvikSSHAuthError",
    "ZenvikSSHForwardError",
    "DEFAULT_SSH_PORT",
    "DEFAULT_KNOWN_HOSTS",
    "TIMEOUT",
    "RECONNECT_PAUSE",
]

DEFAULT_SSH_PORT = 22
DEFAULT_KNOWN_HOSTS = "~/.ssh/known_hosts"
LOCAL_HOST = "127.0.0.1"
#: Seconds allowed for the TCP connection, the SSH handshake, the login and opening a channel.
TIMEOUT = 10.0
#: After a failed login again, connections are refused without a new attempt for this long.
RECONNECT_PAUSE = 2.0
#: Seconds between SSH keepalive messages; they also keep idle NAT entries alive.
KEEPALIVE_INTERVAL = 15
# Kernel-side detection of a dead peer on the SSH connection: probes after 30 s idle, every
# 10 s, 3 of them; unacknowledged data gives up after 45 s.
_TCP_KEEPALIVE = (30, 10, 3)
_TCP_USER_TIMEOUT_MS = 45_000
_BUFFER = 65536
_KEY_FILE_LIMIT = 1 << 20
# Values of ssh_rsa longer than this, or with a line break, are never echoed in a message:
# they may be key material rather than a file name.
_SHOWN_PATH_LIMIT = 255


# -- errors -----------------------------------------------------------------------------------


class ZenvikSSHError(Exception):
    """The SSH tunnel could not be opened."""


class ZenvikSSHConfigError(ZenvikSSHError, ValueError):
    """A setting is missing or has a value that cannot be used."""


class ZenvikSSHKeyError(ZenvikSSHError):
    """The private key of ``ssh_rsa`` is missing, unreadable or not a usable key."""


class ZenvikSSHPassphraseError(ZenvikSSHKeyError):
    """The private key is encrypted and ``ssh_rsa_pwd`` is missing or wrong."""


class ZenvikSSHConnectError(ZenvikSSHError, ConnectionError):
    """The SSH server cannot be reached, or did not complete the SSH handshake."""


class ZenvikSSHHostKeyError(ZenvikSSHError):
    """The SSH server's host key is not known, or differs from the known one."""


class ZenvikSSHAuthError(ZenvikSSHError):
    """The SSH server refused the login."""


class ZenvikSSHForwardError(ZenvikSSHError, ConnectionError):
    """The SSH server could not open a connection to the Redis server."""


# -- settings ---------------------------------------------------------------------------------


def _paramiko() -> Any:
    # Imported on first use: programs that never open a tunnel do not pay for paramiko.
    import paramiko  # type: ignore[import-untyped]

    return paramiko


_log: ZenvikLog | None = None


def _logger() -> ZenvikLog:
    global _log
    if _log is None:
        _log = ZenvikLog("ssh", file=False)
    return _log


def _text(settings: Mapping[str, Any], name: str, what: str) -> str:
    value = settings.get(name)
    if value is None or value == "":
        raise ZenvikSSHConfigError(f"{name} is missing: give {what}")
    if not isinstance(value, str):
        raise ZenvikSSHConfigError(f"{name} must be a str ({what}), not {type(value).__name__}")
    return value


def _port(settings: Mapping[str, Any], name: str, default: int | None) -> int:
    value = settings.get(name)
    if value is None and default is not None:
        return default
    number: int | None = None
    if isinstance(value, int) and not isinstance(value, bool):
        number = value
    elif isinstance(value, str) and value.isascii() and value.isdigit():
        number = int(value)
    if number is None or not 0 < number < 65536:
        shown = repr(value) if isinstance(value, (int, str)) else type(value).__name__
        raise ZenvikSSHConfigError(f"{name} must be a port number from 1 to 65535, not {shown}")
    return number


def _secret(settings: Mapping[str, Any], name: str) -> str | None:
    value = settings.get(name)
    if value is None or value == "":
        return None
    if isinstance(value, bytes):
        try:
            return value.decode("utf-8")
        except UnicodeDecodeError:
            raise ZenvikSSHConfigError(f"{name} must be text (UTF-8 when given as bytes)") from None
    if not isinstance(value, str):
        raise ZenvikSSHConfigError(f"{name} must be a str, not {type(value).__name__}")
    return value


def _shown(path: str) -> str:
    if "\n" in path or "\r" in path or len(path) > _SHOWN_PATH_LIMIT:
        return "(the value is not shown)"
    return repr(path)


def _key_material(value: object) -> tuple[bytes, str]:
    """The key bytes of ``ssh_rsa`` and how to name their origin in messages."""
    if isinstance(value, str) and "PRIVATE KEY-----" in value:
        return value.encode("utf-8"), "the private key given in ssh_rsa"
    if not isinstance(value, (str, os.PathLike)):
        raise ZenvikSSHConfigError(
            f"ssh_rsa must be the path of a private key file or the key text, not {type(value).__name__}"
        )
    raw = os.fspath(value)
    if not isinstance(raw, str):
        raise ZenvikSSHConfigError("ssh_rsa must be the path of a private key file or the key text, not bytes")
    shown = _shown(raw)
    origin = f"the private key file {shown} named by ssh_rsa"
    path = os.path.expanduser(raw)
    try:
        with open(path, "rb") as handle:
            data = handle.read(_KEY_FILE_LIMIT + 1)
    except FileNotFoundError:
        raise ZenvikSSHKeyError(f"the private key file {shown} named by ssh_rsa does not exist") from None
    except IsADirectoryError:
        raise ZenvikSSHKeyError(f"the private key file {shown} named by ssh_rsa is a directory") from None
    except PermissionError:
        raise ZenvikSSHKeyError(f"the private key file {shown} named by ssh_rsa cannot be read: permission denied") from None
    except OSError as exc:
        raise ZenvikSSHKeyError(f"the private key file {shown} named by ssh_rsa cannot be read: {exc.strerror}") from None
    except ValueError:  # a NUL in the name
        raise ZenvikSSHKeyError(f"the private key file {shown} named by ssh_rsa cannot be read: not a file name") from None
    if len(data) > _KEY_FILE_LIMIT:
        raise ZenvikSSHKeyError(f"{origin} is not a private key (larger than 1 MiB)")
    return data, origin


def _load_key(value: object, passphrase: str | None) -> Any:
    """A paramiko key from ``ssh_rsa`` (a file or key text), unlocked by ``passphrase``."""
    from cryptography.exceptions import UnsupportedAlgorithm
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa

    data, origin = _key_material(value)
    if data.lstrip().startswith((b"ssh-", b"ecdsa-")):
        raise ZenvikSSHKeyError(f"{origin} holds a public key: ssh_rsa must name the private key")
    loader: Callable[[bytes, bytes | None], Any]
    if b"-----BEGIN OPENSSH PRIVATE KEY-----" in data:
        loader = serialization.load_ssh_private_key
    elif b"PRIVATE KEY-----" in data:
        loader = serialization.load_pem_private_key
    else:
        raise ZenvikSSHKeyError(f"{origin} is not a private key in OpenSSH, PEM or PKCS#8 format")

    def load(password: bytes | None) -> Any:
        return loader(data, password)

    try:
        try:
            key = load(None)
        except TypeError:  # encrypted: it needs the passphrase
            if passphrase is None:
                raise ZenvikSSHPassphraseError(
                    f"{origin} is encrypted: give its passphrase in ssh_rsa_pwd"
                ) from None
            try:
                key = load(passphrase.encode("utf-8"))
            except ValueError:
                raise ZenvikSSHPassphraseError(
                    f"the passphrase in ssh_rsa_pwd does not unlock {origin}: wrong passphrase, or a damaged key"
                ) from None
    except UnsupportedAlgorithm:
        raise ZenvikSSHKeyError(f"{origin} uses a key type or cipher that is not supported") from None
    except ValueError:
        raise ZenvikSSHKeyError(f"{origin} is not a valid private key (damaged or unsupported)") from None

    paramiko = _paramiko()
    if isinstance(key, rsa.RSAPrivateKey):
        cls = paramiko.RSAKey
    elif isinstance(key, ec.EllipticCurvePrivateKey):
        cls = paramiko.ECDSAKey
    elif isinstance(key, ed25519.Ed25519PrivateKey):
        cls = paramiko.Ed25519Key
    else:
        raise ZenvikSSHKeyError(f"{origin} is a {type(key).__name__.removeprefix('_')} key: use an RSA, ECDSA or Ed25519 key")
    # Handed to paramiko unencrypted and in memory only, in the one format all its key classes read.
    text = key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.OpenSSH, serialization.NoEncryption()
    ).decode("ascii")
    try:
        return cls.from_private_key(io.StringIO(text))
    except Exception as exc:  # an ECDSA curve paramiko lacks, for one
        raise ZenvikSSHKeyError(f"{origin} cannot be used: {type(exc).__name__}") from None


class _Settings:
    """The checked settings of one tunnel. Holds secrets: never shown (no repr of its own data)."""

    def __init__(self, config: Mapping[str, Any]) -> None:
        self.ssh_host = _text(config, "ssh_host", "the SSH server to tunnel through")
        self.ssh_port = _port(config, "ssh_port", DEFAULT_SSH_PORT)
        self.ssh_user = _text(config, "ssh_user", "the account to log in to the SSH server as")
        self.redis_host = _text(config, "host", "the Redis server's address as the SSH server sees it")
        self.redis_port = _port(config, "port", None)

        known = config.get("ssh_known_hosts")
        if known is None or known == "":
            known = DEFAULT_KNOWN_HOSTS
        if not isinstance(known, (str, os.PathLike)):
            raise ZenvikSSHConfigError(f"ssh_known_hosts must be the path of a file, not {type(known).__name__}")
        self.known_hosts = os.path.abspath(os.path.expanduser(os.fspath(known)))

        trust = config.get("ssh_trust_unknown_host")
        if trust is not None and not isinstance(trust, bool):
            raise ZenvikSSHConfigError(
                f"ssh_trust_unknown_host must be True or False, not {type(trust).__name__}"
            )
        self.trust_unknown = trust is True

        self.password = _secret(config, "ssh_password")
        passphrase = _secret(config, "ssh_rsa_pwd")
        key_value = config.get("ssh_rsa")
        if (key_value is None or key_value == "") and self.password is None:
            raise ZenvikSSHConfigError("give ssh_rsa (a private key) or ssh_password to log in to the SSH server")
        self.key = None if key_value is None or key_value == "" else _load_key(key_value, passphrase)

        # Settings that open the same tunnel share it; the secrets enter only as a digest.
        digest = hashlib.sha256()
        for part in (self.password or "", self.key.get_base64() if self.key else ""):
            digest.update(part.encode("utf-8") + b"\0")
        self.identity = (
            self.ssh_host, self.ssh_port, self.ssh_user, self.known_hosts, self.trust_unknown,
            self.redis_host, self.redis_port, digest.hexdigest(),
        )

    @property
    def server(self) -> str:
        return f"{self.ssh_host}:{self.ssh_port}"

    @property
    def redis(self) -> str:
        return f"{self.redis_host}:{self.redis_port}"

    @property
    def host_key_name(self) -> str:
        # The name known_hosts files use: the bare host on port 22, else [host]:port.
        if self.ssh_port == DEFAULT_SSH_PORT:
            return self.ssh_host
        return f"[{self.ssh_host}]:{self.ssh_port}"

    def methods(self) -> str:
        tried = []
        if self.key is not None:
            tried.append("the private key of ssh_rsa")
        if self.password is not None:
            tried.append("ssh_password")
        return " and ".join(tried)


# -- host keys --------------------------------------------------------------------------------


class _UnknownHostPolicy:
    """paramiko's missing-host-key hook: refuse, or accept and remember when trusting is asked."""

    def __init__(self, settings: _Settings, known_hosts_note: str) -> None:
        self.settings = settings
        self.note = known_hosts_note
        self.accepted: Any = None

    def missing_host_key(self, client: Any, hostname: str, key: Any) -> None:
        s = self.settings
        if s.trust_unknown:
            _logger().warning(
                "trusting the unknown %s host key %s of the SSH server %s (ssh_trust_unknown_host)",
                key.get_name(), key.fingerprint, s.server,
            )
            self.accepted = key
            return
        raise ZenvikSSHHostKeyError(
            f"the SSH server {s.server} presented the {key.get_name()} host key {key.fingerprint}, "
            f"which is not in the known hosts file {s.known_hosts}{self.note}: add the server's key "
            f"to that file (for example with ssh-keyscan -p {s.ssh_port} {s.ssh_host}, after checking "
            "the fingerprint), name another file in ssh_known_hosts, or set ssh_trust_unknown_host "
            "to True to accept an unknown key"
        )


class _PinnedHostPolicy:
    """On a new login after a drop: only the host key accepted at the first login is good."""

    def __init__(self, settings: _Settings) -> None:
        self.settings = settings

    def missing_host_key(self, client: Any, hostname: str, key: Any) -> None:
        raise ZenvikSSHHostKeyError(
            f"the SSH server {self.settings.server} presented the {key.get_name()} host key "
            f"{key.fingerprint}, not the one it had when the tunnel was opened"
        )


# -- the SSH connection ------------------------------------------------------------------------


def _open_socket(s: _Settings) -> socket.socket:
    try:
        sock = socket.create_connection((s.ssh_host, s.ssh_port), timeout=TIMEOUT)
    except socket.gaierror as exc:
        raise ZenvikSSHConnectError(f"cannot resolve the SSH server's name {s.ssh_host!r}: {exc.strerror}") from None
    except TimeoutError:
        raise ZenvikSSHConnectError(f"the SSH server {s.server} did not answer within {TIMEOUT:g} s") from None
    except OSError as exc:
        reason = exc.strerror or type(exc).__name__
        raise ZenvikSSHConnectError(f"cannot reach the SSH server {s.server}: {reason}") from None
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
    idle, interval, count = _TCP_KEEPALIVE
    for name, value in (("TCP_KEEPIDLE", idle), ("TCP_KEEPINTVL", interval), ("TCP_KEEPCNT", count),
                        ("TCP_USER_TIMEOUT", _TCP_USER_TIMEOUT_MS)):
        option = getattr(socket, name, None)
        if option is not None:
            sock.setsockopt(socket.IPPROTO_TCP, option, value)
    return sock


def _login(s: _Settings, pinned: Any = None) -> tuple[Any, Any]:
    """A logged-in paramiko client and the server's host key. ``pinned``: the only key accepted."""
    paramiko = _paramiko()
    client = paramiko.SSHClient()
    if pinned is None:
        note = ""
        if os.path.exists(s.known_hosts):
            try:
                client.load_system_host_keys(s.known_hosts)  # "system" keys are never written back
            except (OSError, UnicodeDecodeError, paramiko.SSHException) as exc:
                raise ZenvikSSHHostKeyError(
                    f"cannot read the known hosts file {s.known_hosts}: {getattr(exc, 'strerror', None) or exc}"
                ) from None
        else:
            note = " (the file does not exist)"
        policy: Any = _UnknownHostPolicy(s, note)
    else:
        client.get_host_keys().add(s.host_key_name, pinned.get_name(), pinned)
        policy = _PinnedHostPolicy(s)
    client.set_missing_host_key_policy(policy)

    sock = _open_socket(s)
    try:
        client.connect(
            s.ssh_host, port=s.ssh_port, username=s.ssh_user, password=s.password, pkey=s.key,
            sock=sock, timeout=TIMEOUT, banner_timeout=TIMEOUT, auth_timeout=TIMEOUT,
            channel_timeout=TIMEOUT, allow_agent=False, look_for_keys=False,
        )
    except BaseException as exc:
        client.close()
        sock.close()
        raise _login_error(s, exc, pinned) from None
    transport = client.get_transport()
    transport.set_keepalive(KEEPALIVE_INTERVAL)
    return client, transport.get_remote_server_key()


def _login_error(s: _Settings, exc: BaseException, pinned: Any) -> BaseException:
    paramiko = _paramiko()
    if isinstance(exc, ZenvikSSHError) or not isinstance(exc, Exception):
        return exc
    if isinstance(exc, paramiko.BadHostKeyException) and pinned is not None:
        return ZenvikSSHHostKeyError(
            f"the SSH server {s.server} presented the {exc.key.get_name()} host key {exc.key.fingerprint}, "
            f"not the key {exc.expected_key.fingerprint} it had when the tunnel was opened: the server's "
            "key was changed, or someone is intercepting the connection (a man in the middle)"
        )
    if isinstance(exc, paramiko.BadHostKeyException):
        return ZenvikSSHHostKeyError(
            f"the SSH server {s.server} presented the {exc.key.get_name()} host key {exc.key.fingerprint}, "
            f"but the known hosts file {s.known_hosts} lists {exc.expected_key.fingerprint} for it: "
            "the server's key was changed, or someone is intercepting the connection (a man in the "
            "middle); the tunnel is not opened"
        )
    if isinstance(exc, paramiko.BadAuthenticationType):
        return ZenvikSSHAuthError(
            f"the SSH server {s.server} refused the login of user {s.ssh_user!r} with {s.methods()} "
            f"(it accepts only {', '.join(exc.allowed_types) or 'no method'})"
        )
    if isinstance(exc, paramiko.AuthenticationException):
        return ZenvikSSHAuthError(
            f"the SSH server {s.server} refused the login of user {s.ssh_user!r} with {s.methods()}"
        )
    if isinstance(exc, (TimeoutError, socket.timeout)):
        return ZenvikSSHConnectError(f"the SSH server {s.server} did not complete the SSH handshake within {TIMEOUT:g} s")
    if isinstance(exc, (paramiko.SSHException, EOFError, OSError)):
        return ZenvikSSHConnectError(
            f"the SSH handshake with {s.server} failed (is it an SSH server?): {exc or type(exc).__name__}"
        )
    return exc


def _open_channel(transport: Any, s: _Settings, origin: tuple[str, int]) -> Any:
    paramiko = _paramiko()
    try:
        return transport.open_channel(
            "direct-tcpip", (s.redis_host, s.redis_port), origin, timeout=TIMEOUT
        )
    except paramiko.ChannelException as exc:
        reason = f"{exc.text} (code {exc.code})"
    except (paramiko.SSHException, EOFError, OSError) as exc:
        reason = str(exc) or type(exc).__name__
    raise ZenvikSSHForwardError(
        f"the SSH server {s.server} could not open a connection to the Redis server {s.redis}: {reason}"
    )


# -- tunnels ----------------------------------------------------------------------------------


class Tunnel:
    """One SSH connection and the local port whose connections it carries to the Redis server.

    Made by :meth:`ZenvikSSH.connect`; lives until :meth:`close` (or the interpreter's exit)."""

    def __init__(self, settings: _Settings) -> None:
        self._settings = settings
        self._lock = threading.Lock()
        self._login_lock = threading.Lock()
        self._conns: set[tuple[socket.socket, Any]] = set()
        self._client: Any = None
        self._host_key: Any = None
        self._closed = False
        self._retry_after = 0.0
        self._pid = os.getpid()
        self.last_error: str | None = None
        """Why the SSH connection was last lost or could not be made again; None while none was."""

        self._client, self._host_key = _login(settings)
        try:
            _close_channel(_open_channel(self._client.get_transport(), settings, (LOCAL_HOST, 0)))
            self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self._listener.bind((LOCAL_HOST, 0))
            self._listener.listen(128)
        except BaseException:
            self._client.close()
            raise
        self.local_host: str = LOCAL_HOST
        self.local_port: int = self._listener.getsockname()[1]
        self._acceptor = threading.Thread(
            target=self._accept_loop, name=f"zenvik-ssh-{self.local_port}", daemon=True
        )
        self._acceptor.start()
        _logger().info(
            "SSH tunnel open: %s:%d -> %s via %s as %s",
            LOCAL_HOST, self.local_port, settings.redis, settings.server, settings.ssh_user,
        )

    @property
    def ssh_server(self) -> str:
        """``ssh_host:ssh_port``."""
        return self._settings.server

    @property
    def remote(self) -> tuple[str, int]:
        """The Redis server's host and port, as the SSH server sees them."""
        return self._settings.redis_host, self._settings.redis_port

    @property
    def closed(self) -> bool:
        return self._closed

    @property
    def connected(self) -> bool:
        """True while the SSH connection is up (a dropped one is logged in again on demand)."""
        client = self._client
        transport = client.get_transport() if client is not None else None
        return not self._closed and transport is not None and transport.is_active()

    @property
    def connection_count(self) -> int:
        """Connections being carried right now."""
        with self._lock:
            return len(self._conns)

    def _transport(self) -> Any:
        """The live transport, logging in again after a drop; None when there is none to be had.

        One login at a time (``_login_lock``); the state lock is never held across a login, so
        close() does not wait for one."""
        with self._login_lock:
            with self._lock:
                if self._closed:
                    return None
                client = self._client
                transport = client.get_transport() if client is not None else None
                if transport is not None and transport.is_active():
                    return transport
                self._client = None
                if client is not None:
                    cause = transport.get_exception() if transport is not None else None
                    reason = str(cause) if cause is not None and str(cause) else "closed by the other side"
                    self.last_error = f"the SSH connection was lost ({reason})"
                if time.monotonic() < self._retry_after:
                    return None
            if client is not None:
                _logger().warning("SSH tunnel %s:%d: %s", LOCAL_HOST, self.local_port, self.last_error)
                client.close()
            try:
                client, _ = _login(self._settings, pinned=self._host_key)
            except ZenvikSSHError as exc:
                with self._lock:
                    self._retry_after = time.monotonic() + RECONNECT_PAUSE
                    self.last_error = str(exc)
                _logger().warning(
                    "SSH tunnel %s:%d is down, refusing connections: %s", LOCAL_HOST, self.local_port, exc
                )
                return None
            with self._lock:
                if self._closed:  # closed while logging in
                    client.close()
                    return None
                self._client = client
            _logger().info("SSH tunnel %s:%d: logged in to %s again", LOCAL_HOST, self.local_port, self._settings.server)
            return client.get_transport()

    def _accept_loop(self) -> None:
        # Runs until close(): one thread per accepted connection carries it.
        while not self._closed:
            try:
                sock, peer = self._listener.accept()
            except OSError:
                if self._closed:
                    return
                time.sleep(0.1)  # out of file descriptors, say: try again shortly
                continue
            threading.Thread(
                target=self._carry, args=(sock, peer), name=f"zenvik-ssh-{self.local_port}-conn", daemon=True
            ).start()

    def _carry(self, sock: socket.socket, peer: tuple[str, int]) -> None:
        transport = self._transport()
        if transport is None:
            _reset(sock)
            return
        try:
            chan = _open_channel(transport, self._settings, peer)
        except ZenvikSSHForwardError as exc:
            _logger().warning("SSH tunnel %s:%d: %s", LOCAL_HOST, self.local_port, exc)
            _reset(sock)
            return
        with self._lock:
            closed = self._closed
            if not closed:
                self._conns.add((sock, chan))
        try:
            if not closed:
                _pump(sock, chan)
        finally:
            with self._lock:
                self._conns.discard((sock, chan))
            _reset(sock)
            _close_channel(chan)

    def close(self) -> None:
        """Stops accepting, ends every carried connection and logs out. Idempotent."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            conns = list(self._conns)
            self._conns.clear()
            client, self._client = self._client, None
        with _registry_lock:
            if _registry.get(self._settings.identity) is self:
                del _registry[self._settings.identity]
            if self in _open:
                _open.remove(self)
        try:
            self._listener.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept()
        except OSError:
            pass
        self._listener.close()
        for sock, chan in conns:
            # The carrying thread wakes up on these and closes both itself.
            _close_channel(chan)
            _shutdown(sock)
        if client is not None:
            client.close()
        if threading.current_thread() is not self._acceptor:
            self._acceptor.join(TIMEOUT)

    def __repr__(self) -> str:
        state = "closed" if self._closed else "connected" if self.connected else "down"
        return (
            f"<Tunnel {LOCAL_HOST}:{self.local_port} -> {self._settings.redis} "
            f"via {self._settings.server} ({state})>"
        )


def _close_channel(chan: Any) -> None:
    # Closing sends a message: it fails when the SSH connection is already gone, which is fine.
    try:
        chan.close()
    except (OSError, EOFError, _paramiko().SSHException):
        pass


def _shutdown(sock: socket.socket) -> None:
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def _reset(sock: socket.socket) -> None:
    """Closes an accepted connection at once, so that the client sees the failure immediately."""
    _shutdown(sock)
    sock.close()


def _pump(sock: socket.socket, chan: Any) -> None:
    """Copies bytes both ways until either side ends or fails."""
    with selectors.DefaultSelector() as selector:
        try:
            selector.register(sock, selectors.EVENT_READ, chan)
            selector.register(chan, selectors.EVENT_READ, sock)
            while True:  # until one side ends: every turn reads what select() found ready
                for key, _ in selector.select():
                    data = key.fileobj.recv(_BUFFER)  # type: ignore[union-attr]
                    if not data:
                        return
                    key.data.sendall(data)
        except (OSError, EOFError, ValueError, _paramiko().SSHException):
            return  # a side closed under us (close(), a dropped SSH connection)


# Every open tunnel, in opening order, and the one to share for each set of settings.
_open: list[Tunnel] = []
_registry: dict[tuple[Any, ...], Tunnel] = {}
_registry_lock = threading.Lock()


def tunnels() -> list[Tunnel]:
    """The tunnels open in this process."""
    with _registry_lock:
        return [tunnel for tunnel in _open if tunnel._pid == os.getpid()]


def close_all() -> None:
    """Closes every tunnel of this process; run at interpreter exit. A process made by fork()
    leaves its parent's tunnels alone (their threads live in the parent only)."""
    for tunnel in tunnels():
        tunnel.close()


atexit.register(close_all)


def _tunnel_for(settings: _Settings) -> Tunnel:
    with _registry_lock:
        tunnel = _registry.get(settings.identity)
    if tunnel is not None and tunnel._pid == os.getpid() and not tunnel.closed:
        transport = tunnel._transport()
        if transport is None:
            raise ZenvikSSHConnectError(f"the SSH tunnel through {settings.server} is down: {tunnel.last_error}")
        _close_channel(_open_channel(transport, settings, (LOCAL_HOST, 0)))
        return tunnel
    tunnel = Tunnel(settings)
    with _registry_lock:
        _open.append(tunnel)
        _registry[settings.identity] = tunnel
    return tunnel


# -- the component ----------------------------------------------------------------------------


class ZenvikSSH:
    """The SSH side of one configuration; keeps its own copy of the settings."""

    def __init__(self, config: Mapping[str, Any] | ZenvikVar) -> None:
        if isinstance(config, ZenvikVar):
            settings = config.todict()
        elif isinstance(config, Mapping):
            settings = dict(config)
        else:
            raise TypeError(f"ZenvikSSH needs a mapping of settings, not {type(config).__name__}")
        self._config: dict[str, Any] = settings

    def connect(self) -> ZenvikVar:
        """Opens (or reuses) the tunnel; returns the configuration with ``host`` and ``port``
        pointing at its local end, every other entry kept."""
        settings = _Settings(self._config)
        tunnel = _tunnel_for(settings)
        record = dict(self._config)
        record["host"] = tunnel.local_host
        record["port"] = tunnel.local_port
        return ZenvikVar(**record)

    def __repr__(self) -> str:
        return f"{type(self).__name__}({redact(self._config)!r})"

    __str__ = __repr__
