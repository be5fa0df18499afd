"""The configuration record: named entries, read as attributes, printed without secrets.

    rec = ZenvikVar(host="127.0.0.1", port=6379, password="s3cret")
    rec.host            -> '127.0.0.1'
    rec.ssh             -> None (no such entry)
    rec.get("port")     -> 6379
    rec.set("db", 2)
    rec.todict()        -> {'host': '127.0.0.1', 'port': 6379, 'password': 's3cret', 'db': 2}
    repr(rec)           -> ZenvikVar(host='127.0.0.1', port=6379, password='***', db=2)

Entries keep the order they were given or added in. Any name can be an entry; an entry named
like a method of the record (``get``, ``set``, ``todict``) or like a dunder (``__x__``) is
reachable through :meth:`ZenvikVar.get` only, since the attribute of that name is the method
(or Python's own).
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

__all__ = ["MASK", "ZenvikVar", "is_secret_key", "redact"]

MASK = "***"

_SECRET_PARTS = ("password", "passwd", "pwd", "secret", "passphrase")
_SECRET_NAMES = ("ssh_rsa",)


def is_secret_key(key: object) -> bool:
    """True for a key whose value must never be shown: passwords, secrets, private keys."""
    if not isinstance(key, str):
        return False
    lowered = key.lower()
    return lowered in _SECRET_NAMES or any(part in lowered for part in _SECRET_PARTS)


def redact(value: Any) -> Any:
    """A copy of ``value`` that is safe to show: in mappings, and in lists and tuples of them
    (nested too), the truthy value of a secret key becomes ``'***'``. Anything else comes back
    as it is (a :class:`ZenvikVar` masks itself when printed)."""
    if isinstance(value, Mapping):
        return {key: MASK if is_secret_key(key) and item else redact(item) for key, item in value.items()}
    if type(value) is list:
        return [redact(item) for item in value]
    if type(value) is tuple:
        return tuple(redact(item) for item in value)
    return value


class ZenvikVar:
    """A configuration record holding one entry per keyword, whatever its name."""

    # One slot, name-mangled, so that no entry name (``_entries`` included) meets a real attribute.
    __slots__ = ("__entries",)

    def __init__(self, /, **entries: Any) -> None:
        self.__entries: dict[str, Any] = dict(entries)

    def get(self, name: str, /) -> Any:
        """The entry's value, or None when there is no such entry."""
        return self.__entries.get(name)

    def set(self, name: str, value: Any, /) -> None:
        """Adds the entry, or replaces its value (keeping its place) when it exists."""
        self.__entries[name] = value

    def todict(self) -> dict[str, Any]:
        """A new plain dict of all entries, in order."""
        return dict(self.__entries)

    def __getattr__(self, name: str) -> Any:
        # Only reached for names that are not real attributes: the entry's value, None if absent.
        # Dunder names stay Python's, so copy, pickle and friends see ordinary lookups fail.
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)
        return self.__entries.get(name)

    def __contains__(self, name: object) -> bool:
        return name in self.__entries

    def __repr__(self) -> str:
        shown = {key: MASK if is_secret_key(key) and value else redact(value) for key, value in self.__entries.items()}
        if all(isinstance(key, str) and key.isidentifier() for key in shown):
            body = ", ".join(f"{key}={value!r}" for key, value in shown.items())
        else:
            body = f"**{shown!r}"
        return f"{type(self).__name__}({body})"

    __str__ = __repr__

    def __reduce_ex__(self, protocol: object) -> Any:
        # Pickling would write every entry, the password and the SSH key among them, in clear;
        # copy and deepcopy go through the same door and are refused with it.
        raise TypeError(f"cannot pickle {type(self).__name__!r} object: it holds secrets")
