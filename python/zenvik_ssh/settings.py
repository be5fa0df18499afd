"""The settings of a tunnel, read from the configuration mapping, and the private key they name."""

from __future__ import annotations

import errno
import hashlib
import io
import logging
import os
import stat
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
# The curves of the ECDSA keys that SSH (and paramiko) use: nistp256, nistp384 and nistp521.
_SSH_CURVES = ("secp256r1", "secp384r1", "secp521r1")
# The longest host name (DNS allows 253 characters, a final dot aside).
_HOST_NAME_LIMIT = 253
_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")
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


def _encodable(name: str, value: str) -> None:
    """Refuses a text that UTF-8 cannot encode (it holds a lone surrogate, as text decoded with
    errors="surrogateescape" may): it could not be sent to the SSH server."""
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise ZenvikSSHConfigError(f"{name} holds a lone surrogate character, which UTF-8 cannot encode") from None


def _text(settings: Mapping[str, Any], name: str, what: str) -> str:
    value = settings.get(name)
    if value is None or value == "":
        raise ZenvikSSHConfigError(f"{name} is missing: give {what}")
    if not isinstance(value, str):
        raise ZenvikSSHConfigError(f"{name} must be a str ({what}), not {type(value).__name__}")
    _encodable(name, value)
    return value


def _host_name(settings: Mapping[str, Any], name: str, what: str, resolved_here: bool) -> str:
    """A host name. ``resolved_here``: this process resolves it, through the socket module,
    which encodes it with the IDNA codec (refusing a label longer than 63 characters or an empty
    one); the other is sent to the SSH server, which ends the whole SSH connection on a NUL."""
    value = _text(settings, name, what)
    if "\0" in value:
        raise ZenvikSSHConfigError(f"{name} is not a host name: it holds a NUL character")
    if len(value.removesuffix(".")) > _HOST_NAME_LIMIT:
        raise ZenvikSSHConfigError(
            f"{name} is not a host name: it is {len(value):,} characters long, a host name at most {_HOST_NAME_LIMIT}"
        )
    if not resolved_here:
        return value
    try:
        value.encode("idna")
    except UnicodeError as exc:
        reason = getattr(exc, "reason", None) or str(exc)
        raise ZenvikSSHConfigError(f"{name} {value!r} is not a host name: {reason}") from None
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
    _encodable(name, value)
    return value


def _fspath(name: str, value: os.PathLike[str] | os.PathLike[bytes]) -> str | bytes:
    try:
        return os.fspath(value)
    except Exception as exc:  # the path object's own code failed
        raise ZenvikSSHConfigError(
            f"{name} is a path object whose __fspath__() failed ({type(exc).__name__})"
        ) from None


def _not_a_file_name(path: str) -> str | None:
    """Why ``path`` cannot name a file, None when it can."""
    if "\0" in path:
        return "it holds a NUL character"
    try:
        os.fsencode(path)
    except UnicodeEncodeError:
        return "it holds a character the file system encoding cannot encode"
    return None


_FILE_KINDS = (
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
)


def read_file(path: str, limit: int) -> bytes:
    """At most ``limit + 1`` bytes of the regular file at ``path``; anything else is refused.

    Opened without blocking, so that a FIFO or a device named by mistake is refused at once
    instead of holding the caller (or feeding it without end). Raises :class:`OSError`:
    :class:`IsADirectoryError` for a directory, one whose ``strerror`` names the kind of file
    for other files that are not regular."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    with open(fd, "rb") as handle:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        if not stat.S_ISREG(mode):
            kind = next((shown for test, shown in _FILE_KINDS if test(mode)), "a special file")
            raise OSError(errno.EINVAL, f"not a regular file ({kind})", path)
        return handle.read(limit + 1)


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
        # A character UTF-8 cannot encode has no place in a key: it reads as a damaged one.
        return value.encode("utf-8", "replace"), "the private key given in ssh_rsa"
    if not isinstance(value, (str, os.PathLike)):
        raise ZenvikSSHConfigError(
            f"ssh_rsa must be the path of a private key file or the key text, not {type(value).__name__}"
        )
    raw = value if isinstance(value, str) else _fspath("ssh_rsa", value)
    if not isinstance(raw, str):
        raise ZenvikSSHConfigError("ssh_rsa must be the path of a private key file or the key text, not bytes")
    problem = _not_a_file_name(raw)
    if problem is not None:
        raise ZenvikSSHKeyError(
            "the private key file (the value is not shown) named by ssh_rsa cannot be read: "
            f"not a file name ({problem})"
        )
    path = os.path.expanduser(raw)
    origin = f"the private key file {_shown(raw, path)} named by ssh_rsa"
    try:
        data = read_file(path, _KEY_FILE_LIMIT)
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
        if key.curve.name not in _SSH_CURVES:
            raise ZenvikSSHKeyError(
                f"{origin} is an ECDSA key on the curve {key.curve.name}, which SSH does not use: use an ECDSA "
                "key on nistp256, nistp384 or nistp521, or an Ed25519 or RSA key"
            )
        cls = module.ECDSAKey
    elif isinstance(key, ed25519.Ed25519PrivateKey):
        cls = module.Ed25519Key
    else:
        raise ZenvikSSHKeyError(f"{origin} is a {type(key).__name__.removeprefix('_')} key: use an RSA, ECDSA or Ed25519 key")
    try:
        # Handed to paramiko unencrypted and in memory only, in the one format all its key classes read.
        text = key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.OpenSSH, serialization.NoEncryption()
        ).decode("ascii")
        return cls.from_private_key(io.StringIO(text))
    except Exception as exc:  # an ECDSA curve paramiko lacks, for one
        raise ZenvikSSHKeyError(f"{origin} cannot be used: {type(exc).__name__}") from None


class Settings:
    """The checked settings of one tunnel. Holds secrets: never shown (no repr of its own data)."""

    def __init__(self, config: Mapping[str, Any]) -> None:
        self.ssh_host = _host_name(config, "ssh_host", "the SSH server to tunnel through", resolved_here=True)
        self.ssh_port = _port(config, "ssh_port", DEFAULT_SSH_PORT)
        self.ssh_user = _text(config, "ssh_user", "the account to log in to the SSH server as")
        self.redis_host = _host_name(
            config, "host", "the Redis server's address as the SSH server sees it", resolved_here=False
        )
        self.redis_port = _port(config, "port", None)
        self.max_connections = _limit(config, "ssh_max_connections", DEFAULT_MAX_CONNECTIONS)

        known = config.get("ssh_known_hosts")
        if known is None or known == "":
            known = DEFAULT_KNOWN_HOSTS
        if not isinstance(known, (str, os.PathLike)):
            raise ZenvikSSHConfigError(f"ssh_known_hosts must be the path of a file, not {type(known).__name__}")
        known = os.fsdecode(known if isinstance(known, str) else _fspath("ssh_known_hosts", known))
        problem = _not_a_file_name(known)
        if problem is not None:
            raise ZenvikSSHConfigError(f"ssh_known_hosts is not a file name: {problem}")
        self.known_hosts = os.path.abspath(os.path.expanduser(known))

        trust = config.get("ssh_trust_unknown_host")
        if trust is not None and not isinstance(trust, bool):
            raise ZenvikSSHConfigError(f"ssh_trust_unknown_host must be True or False, not {type(trust).__name__}")
        self.trust_unknown = trust is True

        in_process = config.get("ssh_forward_in_process")
        if in_process is not None and not isinstance(in_process, bool):
            raise ZenvikSSHConfigError(f"ssh_forward_in_process must be True or False, not {type(in_process).__name__}")
        self.in_process = in_process
        """True: the tunnel runs in this process; None: as the package's default says."""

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
            self.in_process is True,  # a tunnel asked for in process is not one in a child
        )

    @property
    def server(self) -> str:
        return f"{self.ssh_host}:{self.ssh_port}"

    @property
    def redis(self) -> str:
        return f"{self.redis_host}:{self.redis_port}"

    @property
    def host_key_name(self) -> str:
        # The name known_hosts files use: the bare host on port 22, else [host]:port; ASCII
        # letters in lower case, the others as they are (as OpenSSH folds them).
        host = self.ssh_host.translate(_ASCII_LOWER)
        if self.ssh_port == DEFAULT_SSH_PORT:
            return host
        return f"[{host}]:{self.ssh_port}"

    def methods(self) -> str:
        tried = []
        if self.key is not None:
            tried.append("the private key of ssh_rsa")
        if self.password is not None:
            tried.append("ssh_password")
        return " and ".join(tried)
