"""The settings of a tunnel, read from the configuration mapping, and the private key they name."""

from __future__ import annotations

import copy
import errno
import hashlib
import io
import os
import re
import stat
from collections.abc import Callable, Mapping
from typing import Any

from zenvik_log import ZenvikLog

from .errors import ZenvikSSHConfigError, ZenvikSSHKeyError, ZenvikSSHPassphraseError

DEFAULT_SSH_PORT = 22
DEFAULT_KNOWN_HOSTS = "~/.ssh/known_hosts"
#: Connections one tunnel carries at once (``ssh_max_connections``); more are refused.
DEFAULT_MAX_CONNECTIONS = 512
#: Channels the paramiko engine opens at once; the connections that come meanwhile wait in the
#: local port's backlog (at most 128) until one of these has been answered.
OPENING_LIMIT = 32
LOCAL_HOST = "127.0.0.1"
#: The engines a tunnel can run on (``ssh_engine``).
ENGINES = ("openssh", "paramiko")
#: The oldest OpenSSH client the openssh engine uses (the first with SSH_ASKPASS_REQUIRE).
OPENSSH_MINIMUM = (8, 4)

# -- timing: every delay, deadline and interval of the tunnel, in seconds ------------------------
#: Allowed for the TCP connection, the SSH handshake, the login and opening a channel.
TIMEOUT = 10.0
#: After a failed login again, connections are refused without a new attempt for this long.
RECONNECT_PAUSE = 2.0
#: Between SSH keepalive requests, which the server must answer.
KEEPALIVE_INTERVAL = 15.0
#: Unanswered keepalive requests after which the SSH connection counts as dead and is dropped.
KEEPALIVE_COUNT_MAX = 3
#: How long an accepted connection waits for a new login to end (paramiko engine), after the SSH
#: connection was lost; the login goes on without it. (The openssh engine: STARTING_WAIT.)
LOGIN_WAIT = 1.0
#: How long a connection waits for an OpenSSH master that is being started after the SSH
#: connection was lost: long enough for a login on a busy machine, short enough that a client is
#: told well before its own timeout when the login hangs. Once an attempt has failed, none waits
#: until a login succeeds.
STARTING_WAIT = 3.0
#: The most a tunnel's first start may take (the openssh engine: the master's login and the
#: check that the SSH server reaches the Redis server); a master still starting is then ended.
FIRST_START_DEADLINE = TIMEOUT + 5.0
#: Between the alive checks of a running OpenSSH master.
ALIVE_INTERVAL = 2.0
#: A master that does not answer an alive check within this long is ended and replaced.
ALIVE_DEADLINE = 3.0
#: How long a new store waits for a tunnel that is being started again.
RESTART_WAIT = TIMEOUT
#: The first pause after a failed start of an OpenSSH master; it doubles up to RECONNECT_PAUSE.
FIRST_RETRY = 0.05
#: How often a start looks whether the OpenSSH master has put its control socket in place.
START_POLL = 0.005
#: Lines of ssh's stderr are held this long before they are logged one by one, so the lines that
#: come just before the master exits are told once, with its end.
LINE_HOLD = 0.2
#: The most the session of ``ssh_nodelay_session`` is waited for (the account's shell runs its
#: start-up files first); then it is closed, and the tunnel runs without it.
NODELAY_SESSION_WAIT = 30.0
#: What that session runs: nothing, in the account's shell.
NODELAY_COMMAND = "true"
#: How long close() gives an OpenSSH master to end before it is killed.
END_WAIT = 0.5
#: How often the threads waiting on a tunnel's port look whether it was closed.
CLOSED_CHECK = 0.5
#: Refusals at the connection limit are logged at most this often (each log line counts them).
REFUSAL_LOG_PAUSE = 1.0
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
    """paramiko, imported on first use: programs that never open a tunnel, or open only tunnels
    on the openssh engine, do not pay for it. Its loggers are left as the application set them."""
    import paramiko as module  # type: ignore[import-untyped]

    return module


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


# What OpenSSH refuses in a user name ("remote username contains invalid characters"): shell
# syntax, control characters (a line break or a tab, say), a leading "-" or one after white
# space, a backslash at the end.
_SSH_REFUSES_IN_A_USER = "'`\";&<>|(){}\x7f" + "".join(map(chr, range(1, 32)))


def _user(settings: Mapping[str, Any], name: str = "ssh_user") -> str:
    """The account name: sent as it is, by either engine. The openssh engine hands it to ssh
    quoted (see openssh/folder.py), so white space and ``#`` stay part of it. What ssh would not take
    as it is, both engines refuse alike: a NUL; what ssh refuses in a user name; and ``%`` and
    ``${``, which newer OpenSSH clients expand in a user name (older ones do not, so no escape
    holds on all of them)."""
    value = _text(settings, name, "the account to log in to the SSH server as")
    if "\0" in value:
        raise ZenvikSSHConfigError(f"{name} is not an account name: it holds a NUL character")
    for mark in ("%", "${"):
        if mark in value:
            raise ZenvikSSHConfigError(
                f"{name} {value!r} is not used: it holds {mark!r}, which ssh may expand in a user name"
            )
    found = next((c for c in value if c in _SSH_REFUSES_IN_A_USER), None)
    if found is None and re.search(r"^-|\s-", value):
        found = "-"
    if found is None and value.endswith("\\"):
        found = "\\"
    if found is not None:
        raise ZenvikSSHConfigError(
            f"{name} {value!r} is not used: it holds {found!r} where ssh refuses it in a user name"
        )
    return value


class Hop:
    """One SSH server on the way to the Redis server: a jump host of ``ssh_jump``, or the SSH
    server of ``ssh_host`` (the last hop)."""

    __slots__ = ("host", "index", "port", "user")

    def __init__(self, host: str, port: int, user: str, index: int | None) -> None:
        self.host = host
        self.port = port
        self.user = user
        self.index = index
        """The jump host's place in ``ssh_jump``, from 1; None for the SSH server of ``ssh_host``."""

    @property
    def address(self) -> str:
        return f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"

    @property
    def shown(self) -> str:
        """How messages name it: ``host:port``, and for a jump host which one it is."""
        return self.address if self.index is None else f"{self.address} (jump host {self.index})"

    def key(self) -> tuple[str, int, str]:
        return self.host, self.port, self.user


# A host name that a jump host passes on (OpenSSH writes it into the next hop's command, between
# single quotes and brackets): none of these can be part of it.
_NOT_IN_A_PASSED_HOST = "'[]"


def _passed_on(name: str, value: str) -> str:
    found = next((c for c in value if c in _NOT_IN_A_PASSED_HOST or c.isspace() or not c.isprintable()), None)
    if found is not None:
        raise ZenvikSSHConfigError(
            f"{name} {value!r} is not a host name: it holds {found!r}, which ssh cannot pass on through a jump host"
        )
    return value


def _jump_entry(entry: object, index: int, count: int, default_user: str) -> Hop:
    """One entry of ``ssh_jump``: ``[user@]host[:port]``, an IPv6 address in brackets when a
    port follows it."""
    name = "ssh_jump" if count == 1 and index == 1 else f"ssh_jump[{index - 1}]"
    if not isinstance(entry, str):
        raise ZenvikSSHConfigError(
            f"{name} must be a str ('user@host:port', the user and port optional), not {type(entry).__name__}"
        )
    _encodable(name, entry)
    user, at, rest = entry.rpartition("@")
    if at and not user:
        raise ZenvikSSHConfigError(f"{name} {entry!r} is not a jump host: its user name before '@' is empty")
    host, port_text = rest, None
    if rest.startswith("["):
        close = rest.find("]")
        if close < 0 or (rest[close + 1 :] not in ("",) and not rest[close + 1 :].startswith(":")):
            raise ZenvikSSHConfigError(f"{name} {entry!r} is not a jump host: write an IPv6 address as [address]:port")
        host = rest[1:close]
        port_text = rest[close + 2 :] if rest[close + 1 :] else None
    elif rest.count(":") == 1:
        host, _, port_text = rest.partition(":")
    if not host:
        raise ZenvikSSHConfigError(f"{name} {entry!r} is not a jump host: its host name is empty")
    port = DEFAULT_SSH_PORT
    if port_text is not None:
        number = _number(port_text)
        if number is None or not 0 < number < 65536:
            raise ZenvikSSHConfigError(
                f"{name} {entry!r} is not a jump host: its port must be a number from 1 to 65535, not {port_text!r}"
            )
        port = number
    host = _host_name({f"the host of {name}": host}, f"the host of {name}", "", resolved_here=index == 1)
    # Every host after the first is passed on by the one before it.
    if index > 1:
        _passed_on(f"the host of {name}", host)
    user = _user({f"the user of {name}": user}, f"the user of {name}") if user else default_user
    return Hop(host, port, user, index)


def _jumps(value: object, default_user: str) -> tuple[Hop, ...]:
    """The jump hosts of ``ssh_jump``, in the order they are passed through."""
    if value is None or value == "" or value == [] or value == ():
        return ()
    entries = [value] if isinstance(value, str) else value
    if not isinstance(entries, (list, tuple)):
        raise ZenvikSSHConfigError(
            f"ssh_jump must be a str ('user@host:port') or a list of them, not {type(value).__name__}"
        )
    return tuple(_jump_entry(entry, index, len(entries), default_user) for index, entry in enumerate(entries, 1))


def unexpandable(name: str, path: str) -> str:
    """``path``, which ssh reads as it is once its ``%`` are doubled (see openssh/folder.py); a ``${``,
    which ssh expands as an environment variable in a file name and which has no escape, is
    refused for both engines alike, so that the file checked here is the file ssh opens."""
    if "${" in path:
        raise ZenvikSSHConfigError(
            f"{name} is not used: its file name holds '${{', which ssh reads as the start of an environment variable"
        )
    return path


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


def _key_material(value: object) -> tuple[bytes, str, str | None]:
    """The key bytes of ``ssh_rsa``, how to name their origin in messages, and the file's
    absolute path (None for key text)."""
    if isinstance(value, str) and "PRIVATE KEY-----" in value:
        # A character UTF-8 cannot encode has no place in a key: it reads as a damaged one.
        return value.encode("utf-8", "replace"), "the private key given in ssh_rsa", None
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
    path = unexpandable("ssh_rsa", os.path.expanduser(raw))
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
    return data, origin, os.path.abspath(path)


class PrivateKey:
    """The checked private key of ``ssh_rsa``. Holds the key: never shown."""

    def __init__(self, key: Any, origin: str, path: str | None, encrypted: bool) -> None:
        self.key = key  # a private key of the cryptography package
        self.origin = origin
        self.path = path
        """The key file's absolute path; None for key text."""
        self.encrypted = encrypted

    def public_line(self) -> str:
        """``type base64``: the public half, as an OpenSSH public key file holds it."""
        from cryptography.hazmat.primitives import serialization

        return (
            self.key.public_key()
            .public_bytes(serialization.Encoding.OpenSSH, serialization.PublicFormat.OpenSSH)
            .decode("ascii")
        )

    def openssh_text(self) -> bytes:
        """The key unencrypted in OpenSSH's format: for a private agent over a pipe, and for paramiko
        in memory. Never written to a file."""
        from cryptography.hazmat.primitives import serialization

        return self.key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.OpenSSH, serialization.NoEncryption()
        )

    def for_paramiko(self) -> Any:
        module = paramiko()
        from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa

        if isinstance(self.key, rsa.RSAPrivateKey):
            cls = module.RSAKey
        elif isinstance(self.key, ec.EllipticCurvePrivateKey):
            cls = module.ECDSAKey
        else:
            assert isinstance(self.key, ed25519.Ed25519PrivateKey)
            cls = module.Ed25519Key
        try:
            # Handed to paramiko unencrypted and in memory only, in the one format all its key classes read.
            return cls.from_private_key(io.StringIO(self.openssh_text().decode("ascii")))
        except Exception as exc:  # an ECDSA curve paramiko lacks, for one
            raise ZenvikSSHKeyError(f"{self.origin} cannot be used: {type(exc).__name__}") from None


def load_key(value: object, passphrase: str | None) -> PrivateKey:
    """The private key of ``ssh_rsa`` (a file or key text), unlocked by ``passphrase``.

    The errors raised here still lead to the key text through their frames: the caller hands
    them on only through :func:`errors.detached`."""
    from cryptography.exceptions import UnsupportedAlgorithm
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa

    data, origin, path = _key_material(value)
    if data.lstrip().startswith((b"ssh-", b"ecdsa-")):
        raise ZenvikSSHKeyError(f"{origin} holds a public key: ssh_rsa must name the private key")
    loader: Callable[[bytes, bytes | None], Any]
    if b"-----BEGIN OPENSSH PRIVATE KEY-----" in data:
        loader = serialization.load_ssh_private_key
    elif b"PRIVATE KEY-----" in data:
        loader = serialization.load_pem_private_key
    else:
        raise ZenvikSSHKeyError(f"{origin} is not a private key in OpenSSH, PEM or PKCS#8 format")

    encrypted = False
    try:
        try:
            key = loader(data, None)
        except TypeError:  # encrypted: it needs the passphrase
            encrypted = True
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

    if isinstance(key, ec.EllipticCurvePrivateKey):
        if key.curve.name not in _SSH_CURVES:
            raise ZenvikSSHKeyError(
                f"{origin} is an ECDSA key on the curve {key.curve.name}, which SSH does not use: use an ECDSA "
                "key on nistp256, nistp384 or nistp521, or an Ed25519 or RSA key"
            )
    elif not isinstance(key, (rsa.RSAPrivateKey, ed25519.Ed25519PrivateKey)):
        raise ZenvikSSHKeyError(
            f"{origin} is a {type(key).__name__.removeprefix('_')} key: use an RSA, ECDSA or Ed25519 key"
        )
    return PrivateKey(key, origin, path, encrypted)


_ssh_found: dict[str | None, tuple[str | None, str | None]] = {}


def openssh_client() -> tuple[str | None, str | None]:
    """The ``ssh`` on PATH that the openssh engine can use, and None; or None and why there is
    none. Asked once per PATH."""
    search = os.environ.get("PATH")
    found = _ssh_found.get(search)
    if found is None:
        found = _ssh_found[search] = _find_openssh()
    return found


def _find_openssh() -> tuple[str | None, str | None]:
    import re
    import shutil
    import subprocess
    import sys

    if not sys.platform.startswith("linux"):
        return None, f"the openssh engine runs on Linux only, not on {sys.platform}"
    program = shutil.which("ssh")
    if program is None:
        return None, "no ssh program on PATH"
    program = os.path.abspath(program)
    try:
        shown = subprocess.run(
            [program, "-V"], stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT, check=False
        )
    except (OSError, subprocess.SubprocessError) as exc:
        return None, f"{program} -V failed ({type(exc).__name__})"
    text = (shown.stderr + shown.stdout).decode("utf-8", "replace").strip()
    match = re.match(r"OpenSSH_(\d+)\.(\d+)", text)
    if match is None:
        return None, f"{program} is not OpenSSH ({text[:80]!r})"
    version = (int(match[1]), int(match[2]))
    if version < OPENSSH_MINIMUM:
        return (
            None,
            f"{program} is OpenSSH {version[0]}.{version[1]}, older than {OPENSSH_MINIMUM[0]}.{OPENSSH_MINIMUM[1]}",
        )
    return program, None


#: Every configuration key :class:`Settings` reads: the SSH settings, and ``host`` and ``port``
#: (the Redis server as the SSH server sees it). A setting read there is listed here, which is
#: where zenvik_var.connections learns that the key is no typo.
SETTING_KEYS = frozenset(
    (
        "host",
        "port",
        "ssh_host",
        "ssh_port",
        "ssh_user",
        "ssh_password",
        "ssh_rsa",
        "ssh_rsa_pwd",
        "ssh_known_hosts",
        "ssh_trust_unknown_host",
        "ssh_max_connections",
        "ssh_engine",
        "ssh_nodelay_session",
        "ssh_jump",
    )
)


class Settings:
    """The checked settings of one tunnel. Holds secrets: never shown (no repr of its own data)."""

    def __init__(self, config: Mapping[str, Any]) -> None:
        self.ssh_host = _host_name(config, "ssh_host", "the SSH server to tunnel through", resolved_here=True)
        self.ssh_port = _port(config, "ssh_port", DEFAULT_SSH_PORT)
        self.ssh_user = _user(config)
        self.redis_host = _host_name(
            config, "host", "the Redis server's address as the SSH server sees it", resolved_here=False
        )
        self.redis_port = _port(config, "port", None)
        self.jumps = _jumps(config.get("ssh_jump"), self.ssh_user)
        """The jump hosts, in the order they are passed through; empty when there is none."""
        if self.jumps:
            _passed_on("ssh_host", self.ssh_host)
        self.label: str | None = None  # for a jump host's view (see at()): how messages name it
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
        self.known_hosts = unexpandable("ssh_known_hosts", os.path.abspath(os.path.expanduser(known)))

        trust = config.get("ssh_trust_unknown_host")
        if trust is not None and not isinstance(trust, bool):
            raise ZenvikSSHConfigError(f"ssh_trust_unknown_host must be True or False, not {type(trust).__name__}")
        self.trust_unknown = trust is True

        self.engine, self.engine_note, self.ssh_program = _engine(config.get("ssh_engine"))

        session = config.get("ssh_nodelay_session")
        if session is not None and not isinstance(session, bool):
            raise ZenvikSSHConfigError(f"ssh_nodelay_session must be True or False, not {type(session).__name__}")
        self.nodelay_session = session is True

        self.password = _secret(config, "ssh_password")
        passphrase = _secret(config, "ssh_rsa_pwd")
        key_value = config.get("ssh_rsa")
        if (key_value is None or key_value == "") and self.password is None:
            raise ZenvikSSHConfigError("give ssh_rsa (a private key) or ssh_password to log in to the SSH server")
        self.private_key = None if key_value is None or key_value == "" else load_key(key_value, passphrase)
        # The passphrase only of a key that needs one (it is ignored for any other).
        self.passphrase = passphrase if self.private_key is not None and self.private_key.encrypted else None
        # The paramiko engine's key object, made here so that it fails with the other checks.
        self.key = self.private_key.for_paramiko() if self.private_key and self.engine == "paramiko" else None

        # Settings that open the same tunnel share it; the secrets enter only as a digest.
        digest = hashlib.sha256()
        for part in (self.password or "", self.private_key.public_line() if self.private_key else ""):
            digest.update(part.encode("utf-8") + b"\0")
        self.identity = (
            self.ssh_host,
            self.ssh_port,
            self.ssh_user,
            self.known_hosts,
            self.trust_unknown,
            self.redis_host,
            self.redis_port,
            self.max_connections,
            digest.hexdigest(),
            self.engine,
            self.private_key.path if self.private_key else None,
            self.nodelay_session,
            tuple(hop.key() for hop in self.jumps),
        )

    @property
    def server(self) -> str:
        shown = f"{self.ssh_host}:{self.ssh_port}"
        return shown if self.label is None else f"{shown} ({self.label})"

    @property
    def hops(self) -> tuple[Hop, ...]:
        """Every SSH server on the way: the jump hosts, then the SSH server of ``ssh_host``."""
        return (*self.jumps, Hop(self.ssh_host, self.ssh_port, self.ssh_user, None))

    @property
    def route(self) -> str:
        """The SSH servers passed through, as log lines and reprs show them."""
        return " -> ".join(hop.address for hop in self.hops)

    def at(self, hop: Hop) -> Settings:
        """These settings as seen by one hop: its host, port and user in place of the SSH
        server's, and messages that name it (the same object for the last hop)."""
        if hop.index is None:
            return self
        view = copy.copy(self)
        view.ssh_host, view.ssh_port, view.ssh_user = hop.host, hop.port, hop.user
        view.label = f"jump host {hop.index}"
        return view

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
        if self.private_key is not None:
            tried.append("the private key of ssh_rsa")
        if self.password is not None:
            tried.append("ssh_password")
        return " and ".join(tried)


def _engine(value: object) -> tuple[str, str | None, str | None]:
    """The engine of ``ssh_engine``, why the paramiko engine runs when it was not asked for (None
    otherwise), and the ``ssh`` program of the openssh engine."""
    if value is not None and (not isinstance(value, str) or value not in ENGINES):
        raise ZenvikSSHConfigError(f"ssh_engine must be 'openssh' or 'paramiko', not {_shown_value(value)}")
    if value == "paramiko":
        return "paramiko", None, None
    program, missing = openssh_client()
    if program is not None:
        return "openssh", None, program
    if value == "openssh":
        raise ZenvikSSHConfigError(f"ssh_engine 'openssh' cannot run here: {missing}")
    return "paramiko", f"{missing} (the openssh engine needs OpenSSH 8.4 or later on PATH, on Linux)", None
