"""The settings of a tunnel, read from the configuration mapping, and the private key they name."""

from __future__ import annotations

import hashlib
import io
import logging
import os
from collections.abc import Callable, Mapping
from typing import Any

from zenvik_log import ZenvikLog

from .errors import ZenvikSSHConfigError, ZenvikSSHKeyError, ZenvikSSHPassphraseError

DEFAULT_SSH_PORT = 22
DEFAULT_KNOWN_HOSTS = "~/.ssh/known_hosts"
#: Connections one tunnel carries at once (``ssh_max_connections``); more are refused.
DEFAULT_MAX_CONNECTIONS = 512
LOCAL_HOST = "127.0.0.1"
#: Seconds allowed for the TCP connection, the SSH handshake, the login and opening a channel.
TIMEOUT = 10.0
#: After a failed login again, connections are refused without a new attempt for this long.
RECONNECT_PAUSE = 2.0
#: Seconds between SSH keepalive requests, which the server must answer.
KEEPALIVE_INTERVAL = 15.0
#: Unanswered keepalive requests after which the SSH connection counts as dead and is dropped.
KEEPALIVE_COUNT_MAX = 3
# Kernel-side detection of a dead peer on the SSH connection: probes after 30 s idle, every
# 10 s, 3 of them; unacknowledged data gives up after 45 s.
TCP_KEEPALIVE = (30, 10, 3)
TCP_USER_TIMEOUT_MS = 45_000
_KEY_FILE_LIMIT = 1 << 20
# Values of ssh_rsa longer than this are never echoed in a message.
_SHOWN_PATH_LIMIT = 255


def paramiko() -> Any:
    """paramiko, imported on first use: programs that never open a tunnel do not pay for it.

    Its log records are handed to the ``zenvik.ssh`` logger instead of travelling up to the root
    logger: an application that configured no logging would otherwise get paramiko's tracebacks
    on stderr from logging's last-resort handler."""
    import paramiko as module  # type: ignore[import-untyped]

    source = logging.getLogger("paramiko")
    if not any(isinstance(handler, _Forward) for handler in source.handlers):
        source.addHandler(_Forward())
        source.propagate = False
    return module


class _Forward(logging.Handler):
    """Passes paramiko's records to the ``zenvik.ssh`` logger, with its filters and handlers."""

    def emit(self, record: logging.LogRecord) -> None:
        target = logger().logger
        if target.isEnabledFor(record.levelno):
            target.handle(record)


_log: ZenvikLog | None = None


def logger() -> ZenvikLog:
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


def _number(value: object) -> int | None:
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    if isinstance(value, str) and value.isascii() and value.isdigit():
        return int(value)
    return None


def _shown_value(value: object) -> str:
    return repr(value) if isinstance(value, (int, str)) else type(value).__name__


def _port(settings: Mapping[str, Any], name: str, default: int | None) -> int:
    value = settings.get(name)
    if value is None and default is not None:
        return default
    number = _number(value)
    if number is None or not 0 < number < 65536:
        raise ZenvikSSHConfigError(f"{name} must be a port number from 1 to 65535, not {_shown_value(value)}")
    return number


def _limit(settings: Mapping[str, Any], name: str, default: int) -> int:
    value = settings.get(name)
    if value is None:
        return default
    number = _number(value)
    if number is None or number < 1:
        raise ZenvikSSHConfigError(f"{name} must be a whole number of at least 1, not {_shown_value(value)}")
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


def _shown(raw: str, path: str) -> str:
    """How a message names the file of ``ssh_rsa``: only a value that is plainly a file name is
    echoed (one that exists, or a path in an existing folder); any other value may be a key or a
    passphrase given in the wrong setting."""
    plain = len(raw) <= _SHOWN_PATH_LIMIT and raw.isprintable() and not any(c.isspace() for c in raw)
    if plain and (os.path.lexists(path) or (os.sep in raw and os.path.isdir(os.path.dirname(path) or "."))):
        return repr(raw)
    return "(the value is not shown)"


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
    path = os.path.expanduser(raw)
    try:
        shown = _shown(raw, path)
    except ValueError:  # a NUL in the name
        raise ZenvikSSHKeyError(
            "the private key file (the value is not shown) named by ssh_rsa cannot be read: not a file name"
        ) from None
    origin = f"the private key file {shown} named by ssh_rsa"
    try:
        with open(path, "rb") as handle:
            data = handle.read(_KEY_FILE_LIMIT + 1)
    except FileNotFoundError:
        raise ZenvikSSHKeyError(f"{origin} does not exist") from None
    except IsADirectoryError:
        raise ZenvikSSHKeyError(f"{origin} is a directory") from None
    except PermissionError:
        raise ZenvikSSHKeyError(f"{origin} cannot be read: permission denied") from None
    except OSError as exc:
        raise ZenvikSSHKeyError(f"{origin} cannot be read: {exc.strerror}") from None
    if len(data) > _KEY_FILE_LIMIT:
        raise ZenvikSSHKeyError(f"{origin} is not a private key (larger than 1 MiB)")
    return data, origin


def load_key(value: object, passphrase: str | None) -> Any:
    """A paramiko key from ``ssh_rsa`` (a file or key text), unlocked by ``passphrase``.

    The errors raised here still lead to the key text through their frames: the caller hands
    them on only through :func:`errors.detached`."""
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

    try:
        try:
            key = loader(data, None)
        except TypeError:  # encrypted: it needs the passphrase
            if passphrase is None:
                raise ZenvikSSHPassphraseError(f"{origin} is encrypted: give its passphrase in ssh_rsa_pwd") from None
            try:
                key = loader(data, passphrase.encode("utf-8"))
            except ValueError:
                raise ZenvikSSHPassphraseError(
                    f"the passphrase in ssh_rsa_pwd does not unlock {origin}: wrong passphrase, or a damaged key"
                ) from None
    except UnsupportedAlgorithm:
        raise ZenvikSSHKeyError(f"{origin} uses a key type or cipher that is not supported") from None
    except ValueError:
        raise ZenvikSSHKeyError(f"{origin} is not a valid private key (damaged or unsupported)") from None

    module = paramiko()
    if isinstance(key, rsa.RSAPrivateKey):
        cls = module.RSAKey
    elif isinstance(key, ec.EllipticCurvePrivateKey):
        cls = module.ECDSAKey
    elif isinstance(key, ed25519.Ed25519PrivateKey):
        cls = module.Ed25519Key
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


class Settings:
    """The checked settings of one tunnel. Holds secrets: never shown (no repr of its own data)."""

    def __init__(self, config: Mapping[str, Any]) -> None:
        self.ssh_host = _text(config, "ssh_host", "the SSH server to tunnel through")
        self.ssh_port = _port(config, "ssh_port", DEFAULT_SSH_PORT)
        self.ssh_user = _text(config, "ssh_user", "the account to log in to the SSH server as")
        self.redis_host = _text(config, "host", "the Redis server's address as the SSH server sees it")
        self.redis_port = _port(config, "port", None)
        self.max_connections = _limit(config, "ssh_max_connections", DEFAULT_MAX_CONNECTIONS)

        known = config.get("ssh_known_hosts")
        if known is None or known == "":
            known = DEFAULT_KNOWN_HOSTS
        if not isinstance(known, (str, os.PathLike)):
            raise ZenvikSSHConfigError(f"ssh_known_hosts must be the path of a file, not {type(known).__name__}")
        self.known_hosts = os.path.abspath(os.path.expanduser(os.fspath(known)))

        trust = config.get("ssh_trust_unknown_host")
        if trust is not None and not isinstance(trust, bool):
            raise ZenvikSSHConfigError(f"ssh_trust_unknown_host must be True or False, not {type(trust).__name__}")
        self.trust_unknown = trust is True

        self.password = _secret(config, "ssh_password")
        passphrase = _secret(config, "ssh_rsa_pwd")
        key_value = config.get("ssh_rsa")
        if (key_value is None or key_value == "") and self.password is None:
            raise ZenvikSSHConfigError("give ssh_rsa (a private key) or ssh_password to log in to the SSH server")
        self.key = None if key_value is None or key_value == "" else load_key(key_value, passphrase)

        # Settings that open the same tunnel share it; the secrets enter only as a digest.
        digest = hashlib.sha256()
        for part in (self.password or "", self.key.get_base64() if self.key else ""):
            digest.update(part.encode("utf-8") + b"\0")
        self.identity = (
            self.ssh_host, self.ssh_port, self.ssh_user, self.known_hosts, self.trust_unknown,
            self.redis_host, self.redis_port, self.max_connections, digest.hexdigest(),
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
            return self.ssh_host.lower()
        return f"[{self.ssh_host.lower()}]:{self.ssh_port}"

    def methods(self) -> str:
        tried = []
        if self.key is not None:
            tried.append("the private key of ssh_rsa")
        if self.password is not None:
            tried.append("ssh_password")
        return " and ".join(tried)
