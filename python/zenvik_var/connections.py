"""The connection keys of a configuration beyond host, port and password: TLS, an ACL user,
socket timeouts and Redis Sentinel. Their names are redis-py's own keyword names.

:func:`check` runs at construction, before anything connects: it refuses every bad value of
these keys in one :class:`ConnectionSettingsError` that names each key and says what it accepts,
and it warns once (``UserWarning``) about each unknown key that looks like a known one mistyped.
With ``ssh``, ``sentinel_service`` is refused; ``ssl`` goes through the tunnel (see
:mod:`zenvik_var.redis_hooks`).
:func:`settings` turns a record into the :class:`Settings` the pools are built from
(:mod:`zenvik_var.pools`), or None when the record has none of these keys.

A value of None counts as not given, for every key here. ``ssl``, ``ssl_check_hostname`` and
``sentinel_ssl`` take ``True`` or ``False`` only: a text such as ``"false"`` is refused rather
than read as true.
"""

from __future__ import annotations

import math
import os
import ssl
import stat
import warnings
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

__all__ = [
    "CONNECTION_KEYS",
    "KNOWN_KEYS",
    "ConnectionSettingsError",
    "Settings",
    "check",
    "settings",
]

#: The connection keys, in the order their problems are told.
CONNECTION_KEYS = (
    "username",
    "ssl",
    "ssl_ca_certs",
    "ssl_certfile",
    "ssl_keyfile",
    "ssl_check_hostname",
    "ssl_cert_reqs",
    "socket_timeout",
    "socket_connect_timeout",
    "sentinel_service",
    "sentinels",
    "sentinel_username",
    "sentinel_password",
    "sentinel_ssl",
)
_SSL_KEYS = ("ssl_ca_certs", "ssl_certfile", "ssl_keyfile", "ssl_check_hostname", "ssl_cert_reqs")
_SENTINEL_KEYS = ("sentinels", "sentinel_username", "sentinel_password", "sentinel_ssl")
_FILE_KEYS = ("ssl_ca_certs", "ssl_certfile", "ssl_keyfile")
_TIMEOUT_KEYS = ("socket_timeout", "socket_connect_timeout")
_CERT_REQS = ("required", "optional", "none")

#: Every key a configuration may hold: the checked ones, the SSH tunnel's and the connection keys.
#: Built at first use (see _known_keys).
KNOWN_KEYS: frozenset[str]
# The keys of the checked schema and of redis-py's pool, and the SSH switch; the SSH tunnel's own
# settings come from zenvik_ssh, which reads them.
_RECORD_KEYS = ("host", "port", "password", "database", "decode_responses", "max_connections", "ssh")
_known: frozenset[str] | None = None
# Names other clients use for a key of ours.
_ALIASES = {"db": "database", "tls": "ssl", "user": "username"}
# A file named by ssl_* is read by OpenSSL at every new connection; a bundle this large is a mistake.
_FILE_LIMIT = 16 << 20


class ConnectionSettingsError(ValueError):
    """A connection key holds a value that is not accepted; the text names every such key."""


@dataclass(frozen=True)
class Settings:
    """The checked connection keys of one record (None: not given)."""

    username: str | None = None
    ssl: bool = False
    ssl_ca_certs: str | None = None
    ssl_certfile: str | None = None
    ssl_keyfile: str | None = None
    ssl_check_hostname: bool = True
    ssl_cert_reqs: str = "required"
    socket_timeout: float | None = None
    socket_connect_timeout: float | None = None
    sentinel_service: str | None = None
    sentinels: tuple[tuple[str, int], ...] = field(default=())
    sentinel_username: str | None = None
    sentinel_password: str | None = field(default=None, repr=False)
    sentinel_ssl: bool = False

    def tls_keywords(self) -> dict[str, Any]:
        """redis-py's TLS keywords of a connection (without the connection class)."""
        return {
            "ssl_ca_certs": self.ssl_ca_certs,
            "ssl_certfile": self.ssl_certfile,
            "ssl_keyfile": self.ssl_keyfile,
            "ssl_cert_reqs": self.ssl_cert_reqs,
            "ssl_check_hostname": self.ssl_check_hostname,
        }

    def timeout_keywords(self) -> dict[str, Any]:
        out = {}
        if self.socket_timeout is not None:
            out["socket_timeout"] = self.socket_timeout
        if self.socket_connect_timeout is not None:
            out["socket_connect_timeout"] = self.socket_connect_timeout
        return out


def _entries(record: Any) -> Mapping[str, Any] | None:
    """The entries of a ZenvikVar, read without calling its (possibly overridden) methods; None
    for a record of another class, whose keys are its own business."""
    from . import ZenvikVar

    if not isinstance(record, ZenvikVar):
        return None
    return record._ZenvikVar__entries  # type: ignore[attr-defined,no-any-return]


def _type_name(value: object) -> str:
    return type(value).__name__


def _one_edit_apart(a: str, b: str) -> bool:
    """One insertion, deletion, substitution or swap of two neighbours turns a into b."""
    if a == b or abs(len(a) - len(b)) > 1:
        return False
    if len(a) == len(b):
        diff = [i for i in range(len(a)) if a[i] != b[i]]
        if len(diff) == 1:
            return True
        return len(diff) == 2 and diff[1] == diff[0] + 1 and a[diff[0]] == b[diff[1]] and a[diff[1]] == b[diff[0]]
    short, long = (a, b) if len(a) < len(b) else (b, a)
    i = 0
    while i < len(short) and short[i] == long[i]:
        i += 1
    return short[i:] == long[i + 1 :]


def _known_keys() -> frozenset[str]:
    """KNOWN_KEYS. zenvik_ssh is imported here, not with this module: it imports zenvik_var
    itself, and a program that reads these settings without redis_main has no tunnel to load."""
    global _known
    if _known is None:
        from zenvik_ssh import SETTING_KEYS

        _known = frozenset((*_RECORD_KEYS, *SETTING_KEYS, *CONNECTION_KEYS))
    return _known


if not TYPE_CHECKING:

    def __getattr__(name: str) -> Any:
        if name == "KNOWN_KEYS":
            return _known_keys()
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def meant(key: object) -> str | None:
    """The known key an unknown ``key`` most likely stands for, or None. Only a key of the exact
    text type is looked at: a subclass's comparisons are the caller's code, not run here."""
    known_keys = _known_keys()
    if type(key) is not str or key in known_keys:
        return None
    if key in _ALIASES:
        return _ALIASES[key]
    for known in sorted(known_keys):
        if _one_edit_apart(key, known):
            return known
    return None


def _warn_typos(entries: Mapping[str, Any]) -> None:
    for key in entries:
        known = meant(key)
        if known is not None:
            note = " (the database of each call is its db argument)" if known == "database" else ""
            warnings.warn(
                f"the configuration key {key!r} is not one redis_main knows, and is ignored; "
                f"did you mean {known!r}?{note}",
                UserWarning,
                stacklevel=3,  # _warn_typos, check, then the constructor's caller
            )


def _flag(key: str, value: object, problems: list[str], default: bool) -> bool:
    if value is None:
        return default
    if type(value) is not bool:
        problems.append(f"{key} must be True or False, not a {_type_name(value)}")
        return default
    return value


def _text(key: str, value: object, problems: list[str], *, secret: bool = False) -> str | None:
    if value is None:
        return None
    if not isinstance(value, str) or not value:
        shown = "an empty text" if isinstance(value, str) else f"a {_type_name(value)}"
        problems.append(f"{key} must be a non-empty text, not {shown}")
        return None
    if not secret and ("\r" in value or "\n" in value or "\0" in value):
        problems.append(f"{key} must not contain line breaks or NUL characters")
        return None
    return value


def _file(key: str, value: object, problems: list[str]) -> str | None:
    """A readable regular file's path, or None with the problem told."""
    if value is None:
        return None
    if isinstance(value, os.PathLike):
        value = os.fspath(value)
    if not isinstance(value, str) or not value:
        shown = "an empty text" if isinstance(value, str) else f"a {_type_name(value)}"
        problems.append(f"{key} must be the path of a readable file (a text or a path), not {shown}")
        return None
    # Absolute, so that the file a connection opens later is the one checked here.
    path = os.path.abspath(os.path.expanduser(value))
    shown_path = value if len(value) <= 255 else value[:255] + "…"
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except (OSError, ValueError) as exc:
        reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else str(exc)
        problems.append(f"{key} names the file {shown_path!r}, which cannot be read ({reason})")
        return None
    try:
        info = os.fstat(fd)
    finally:
        os.close(fd)
    if not stat.S_ISREG(info.st_mode):
        problems.append(f"{key} names {shown_path!r}, which is not a regular file")
        return None
    if info.st_size > _FILE_LIMIT:
        problems.append(f"{key} names {shown_path!r}, which is larger than {_FILE_LIMIT >> 20} MiB")
        return None
    return path


def _timeout(key: str, value: object, problems: list[str]) -> float | None:
    if value is None:
        return None
    if type(value) is not int and type(value) is not float:
        problems.append(f"{key} must be a positive number of seconds (an int or a float), not a {_type_name(value)}")
        return None
    seconds = float(value)  # type: ignore[arg-type]
    if not math.isfinite(seconds) or seconds <= 0:
        problems.append(f"{key} must be a positive number of seconds (an int or a float), not {value!r}")
        return None
    return seconds


def _address(value: object) -> tuple[str, int] | None:
    """A Sentinel address from "host:port" ("[::1]:26379" for IPv6) or a [host, port] pair."""
    if isinstance(value, str):
        host, sep, port_text = value.rpartition(":")
        if host.startswith("[") and host.endswith("]"):
            host = host[1:-1]
        elif ":" in host:
            return None
        if not sep or not host or not port_text.isascii() or not port_text.isdigit():
            return None
        port = int(port_text)
    elif isinstance(value, (list, tuple)) and len(value) == 2:
        host, port = value
        if not isinstance(host, str) or not host or type(port) is not int:
            return None
    else:
        return None
    if not 0 < port < 65536 or any(c in host for c in "\r\n\0 /"):
        return None
    return host, port


def _sentinels(value: object, problems: list[str]) -> tuple[tuple[str, int], ...]:
    accepted = 'a list of "host:port" texts or [host, port] pairs (port 1 to 65535)'
    if value is None:
        return ()
    if not isinstance(value, (list, tuple)):
        problems.append(f"sentinels must be {accepted}, not a {_type_name(value)}")
        return ()
    out = []
    for item in value:
        address = _address(item)
        if address is None:
            if isinstance(item, str) and "@" in item:  # a URL's login, "user:password@", say
                shown = "a text with '@' (not shown: it may hold a password)"
            elif isinstance(item, (str, list, tuple)) and "@" not in repr(item) and len(repr(item)) <= 80:
                shown = repr(item)
            else:
                shown = f"a {_type_name(item)}"
            problems.append(f"sentinels must be {accepted}; {shown} is not one")
            return ()
        out.append(address)
    return tuple(out)


def _read(entries: Mapping[str, Any]) -> tuple[Settings, list[str]]:
    problems: list[str] = []
    given = {key: entries.get(key) for key in CONNECTION_KEYS}
    use_ssl = _flag("ssl", given["ssl"], problems, False)
    username = _text("username", given["username"], problems)
    files = {key: _file(key, given[key], problems) for key in _FILE_KEYS}
    check_hostname = _flag("ssl_check_hostname", given["ssl_check_hostname"], problems, True)
    cert_reqs = given["ssl_cert_reqs"]
    if cert_reqs is None:
        cert_reqs = "required"
    elif type(cert_reqs) is not str or cert_reqs not in _CERT_REQS:
        shown = repr(cert_reqs) if isinstance(cert_reqs, str) and len(cert_reqs) <= 40 else f"a {_type_name(cert_reqs)}"
        problems.append(f'ssl_cert_reqs must be "required", "optional" or "none", not {shown}')
        cert_reqs = "required"
    timeouts = {key: _timeout(key, given[key], problems) for key in _TIMEOUT_KEYS}
    service = _text("sentinel_service", given["sentinel_service"], problems)
    sentinels = _sentinels(given["sentinels"], problems)
    sentinel_username = _text("sentinel_username", given["sentinel_username"], problems)
    sentinel_password = given["sentinel_password"]
    if sentinel_password is not None and not isinstance(sentinel_password, str):
        problems.append(f"sentinel_password must be a text, not a {_type_name(sentinel_password)}")
        sentinel_password = None
    sentinel_ssl = _flag("sentinel_ssl", given["sentinel_ssl"], problems, use_ssl)

    # How the keys go together.
    if given["ssl"] is None or given["ssl"] is False:
        without = [key for key in _SSL_KEYS if given[key] is not None]
        if without:
            problems.append(f"{', '.join(without)} {'needs' if len(without) == 1 else 'need'} ssl set to True")
        if given["sentinel_ssl"] is True:
            problems.append("sentinel_ssl True needs ssl set to True (the Sentinels use its certificate settings)")
    if given["ssl_keyfile"] is not None and given["ssl_certfile"] is None:
        problems.append("ssl_keyfile needs ssl_certfile, the certificate it belongs to")
    if cert_reqs == "none" and given["ssl_check_hostname"] is True:
        problems.append('ssl_check_hostname True needs a certificate: it cannot go with ssl_cert_reqs "none"')
    if cert_reqs == "none":
        check_hostname = False
    if service is None:
        without = [key for key in _SENTINEL_KEYS if given[key] is not None]
        if without:
            problems.append(f"{', '.join(without)} {'needs' if len(without) == 1 else 'need'} sentinel_service")
    if use_ssl and files["ssl_certfile"] is not None and not any(p.startswith(f) for p in problems for f in _FILE_KEYS):
        _check_certificate(files["ssl_certfile"], files["ssl_keyfile"], problems)
    if use_ssl and files["ssl_ca_certs"] is not None:
        _check_bundle(files["ssl_ca_certs"], problems)
    if entries.get("ssh"):
        if service is not None:
            problems.append(
                "sentinel_service cannot go with ssh: the Sentinels name servers by their own "
                "addresses, which one SSH forward does not reach"
            )
        if use_ssl:
            # TLS through the tunnel checks the certificate against host, not the tunnel's end,
            # through the one hook into redis-py, which checks redis-py's shape as it is imported.
            try:
                from . import redis_hooks  # noqa: F401
            except ConnectionSettingsError as exc:
                problems.append(str(exc))
    settings = Settings(
        username=username,
        ssl=use_ssl,
        ssl_ca_certs=files["ssl_ca_certs"],
        ssl_certfile=files["ssl_certfile"],
        ssl_keyfile=files["ssl_keyfile"],
        ssl_check_hostname=check_hostname,
        ssl_cert_reqs=cert_reqs,
        socket_timeout=timeouts["socket_timeout"],
        socket_connect_timeout=timeouts["socket_connect_timeout"],
        sentinel_service=service,
        sentinels=sentinels,
        sentinel_username=sentinel_username,
        sentinel_password=sentinel_password,
        sentinel_ssl=sentinel_ssl and use_ssl,
    )
    return settings, problems


def _refuse_passphrase() -> bytes:
    # An encrypted client key would make OpenSSL ask on the terminal; no key here has a passphrase.
    raise ValueError("the key is encrypted")


def _check_certificate(certfile: str, keyfile: str | None, problems: list[str]) -> None:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    try:
        context.load_cert_chain(certfile, keyfile, password=_refuse_passphrase)
    except (ssl.SSLError, ValueError, OSError) as exc:
        problems.append(
            "ssl_certfile (with ssl_keyfile) must hold a PEM certificate and its unencrypted "
            f"private key; OpenSSL refused them ({_ssl_reason(exc)})"
        )


def _check_bundle(cafile: str, problems: list[str]) -> None:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    try:
        context.load_verify_locations(cafile=cafile)
    except (ssl.SSLError, OSError) as exc:
        problems.append(f"ssl_ca_certs must hold PEM certificates; OpenSSL refused it ({_ssl_reason(exc)})")


def _ssl_reason(exc: BaseException) -> str:
    if isinstance(exc, ssl.SSLError) and exc.reason:
        return str(exc.reason)
    return str(exc) or type(exc).__name__


def check(record: Any) -> None:
    """Warns about likely typos and refuses bad connection keys, for a record of the
    constructor; reads no network. Raises :class:`ConnectionSettingsError`."""
    entries = _entries(record)
    if entries is None:
        return
    _warn_typos(entries)
    if not any(entries.get(key) is not None for key in CONNECTION_KEYS):
        return
    _, problems = _read(entries)
    if problems:
        raise ConnectionSettingsError("; ".join(problems))


def settings(record: Any) -> Settings | None:
    """The connection keys of ``record``, checked; None when it has none of them (or is not a
    ZenvikVar): its pools are then built as they always were."""
    entries = _entries(record)
    if entries is None or not any(entries.get(key) is not None for key in CONNECTION_KEYS):
        return None
    found, problems = _read(entries)
    if problems:
        raise ConnectionSettingsError("; ".join(problems))
    return found
