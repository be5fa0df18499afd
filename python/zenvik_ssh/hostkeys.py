"""The known-hosts file, read as OpenSSH reads it, and the check of a server's host key.

A line is ``[marker] patterns key-type base64-key [comment]``. ``patterns`` is a comma-separated
list of host names with ``*`` and ``?`` wildcards, where ``!pattern`` excludes the host even when
another pattern matches, or one hashed name (``|1|salt|hash``). A host on another port than 22
is named ``[host]:port``. The marker ``@revoked`` lists a key that is refused for the hosts of the
line; ``@cert-authority`` lists a key that signs host certificates, which says nothing about a
plain host key. Lines that cannot be read are skipped, with one warning for the file.
"""

from __future__ import annotations

import base64
import binascii
import hashlib
import hmac
import re
from dataclasses import dataclass
from typing import Any

from .errors import ZenvikSSHHostKeyError
from .settings import Settings, logger

_MARKERS = ("@cert-authority", "@revoked")
# The signature algorithms a server may use with a key of each type, in the order offered.
_ALGORITHMS = {"ssh-rsa": ("rsa-sha2-512", "rsa-sha2-256")}


@dataclass(frozen=True)
class Entry:
    marker: str | None
    patterns: str
    key_type: str
    blob: bytes

    def matches(self, host: str) -> bool:
        return _host_matches(host, self.patterns)


def _blob_type(blob: bytes) -> str | None:
    """The key type a public key blob names in its first field, None when it is not one."""
    if len(blob) < 4:
        return None
    size = int.from_bytes(blob[:4], "big")
    if not 0 < size <= 64 or len(blob) < 4 + size:
        return None
    try:
        return blob[4 : 4 + size].decode("ascii")
    except UnicodeDecodeError:
        return None


def _entry(line: str) -> Entry | None:
    """The entry of one line; None for a line that is not one (malformed)."""
    fields = line.split()
    marker = None
    if fields[0].startswith("@"):
        marker = fields.pop(0)
        if marker not in _MARKERS:
            return None
    if len(fields) < 3:
        return None
    patterns, key_type, data = fields[:3]
    try:
        blob = base64.b64decode(data.encode("ascii"), validate=True)
    except (binascii.Error, UnicodeEncodeError):
        return None
    if _blob_type(blob) != key_type:
        return None
    if patterns.startswith("|") and _hashed(patterns) is None:
        return None
    return Entry(marker, patterns, key_type, blob)


def _hashed(patterns: str) -> tuple[bytes, bytes] | None:
    parts = patterns.split("|")
    if len(parts) != 4 or parts[1] != "1":
        return None
    try:
        salt, digest = base64.b64decode(parts[2], validate=True), base64.b64decode(parts[3], validate=True)
    except (binascii.Error, ValueError):
        return None
    if len(salt) != 20 or len(digest) != 20:
        return None
    return salt, digest


def _pattern(pattern: str) -> re.Pattern[str]:
    return re.compile("".join(".*" if c == "*" else "." if c == "?" else re.escape(c) for c in pattern), re.S)


def _host_matches(host: str, patterns: str) -> bool:
    if patterns.startswith("|"):
        hashed = _hashed(patterns)
        assert hashed is not None  # checked when the line was read
        salt, digest = hashed
        return hmac.compare_digest(hmac.new(salt, host.encode("utf-8"), hashlib.sha1).digest(), digest)
    matched = False
    for pattern in patterns.lower().split(","):
        negated = pattern.startswith("!")
        if negated:
            pattern = pattern[1:]
        if pattern and _pattern(pattern).fullmatch(host):
            if negated:
                return False  # an excluded host: the line does not apply, whatever else matches
            matched = True
    return matched


class KnownHosts:
    """The entries of one known-hosts file that apply to one host name."""

    def __init__(self, path: str, host: str) -> None:
        self.path = path
        self.host = host
        self.exists = True
        try:
            with open(path, "rb") as handle:
                text = handle.read().decode("utf-8", errors="surrogateescape")
        except FileNotFoundError:
            self.exists = False
            text = ""
        except OSError as exc:
            raise ZenvikSSHHostKeyError(f"cannot read the known hosts file {path}: {exc.strerror}") from None
        malformed: list[int] = []
        self.entries: list[Entry] = []
        for number, line in enumerate(text.splitlines(), 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            entry = _entry(line)
            if entry is None:
                malformed.append(number)
            elif entry.matches(host):
                self.entries.append(entry)
        if malformed:
            shown = ", ".join(map(str, malformed[:10])) + (", ..." if len(malformed) > 10 else "")
            logger().warning(
                "known hosts file %s: skipped %d line(s) that are not host key entries (line %s)",
                path, len(malformed), shown,
            )

    def _plain(self) -> list[Entry]:
        return [entry for entry in self.entries if entry.marker is None]

    def key_types(self) -> list[str]:
        """The types of the keys listed for the host and not revoked."""
        revoked = {entry.blob for entry in self.entries if entry.marker == "@revoked"}
        return [entry.key_type for entry in self._plain() if entry.blob not in revoked]

    def check(self, s: Settings, key: Any, trust_unknown: bool) -> None:
        """Raises :class:`ZenvikSSHHostKeyError` unless ``key`` may be accepted for the host."""
        kind, blob = key.get_name(), key.asbytes()
        shown = f"the SSH server {s.server} presented the {kind} host key {key.fingerprint}"
        if any(entry.marker == "@revoked" and entry.blob == blob for entry in self.entries):
            raise ZenvikSSHHostKeyError(
                f"{shown}, which the known hosts file {self.path} marks as revoked: the tunnel is not opened"
            )
        plain = self._plain()
        if any(entry.blob == blob for entry in plain):
            return
        same_type = [entry for entry in plain if entry.key_type == kind]
        if same_type:
            raise ZenvikSSHHostKeyError(
                f"{shown}, but the known hosts file {self.path} lists {_fingerprint(same_type[0].blob)} for it: "
                "the server's key was changed, or someone is intercepting the connection (a man in the "
                "middle); the tunnel is not opened"
            )
        if plain:
            types = ", ".join(sorted({entry.key_type for entry in plain}))
            raise ZenvikSSHHostKeyError(
                f"{shown}, but the known hosts file {self.path} lists only {types} keys for it: the server "
                "did not offer one of those, or someone is intercepting the connection (a man in the "
                "middle); the tunnel is not opened"
            )
        if trust_unknown:
            logger().warning(
                "trusting the unknown %s host key %s of the SSH server %s (ssh_trust_unknown_host)",
                kind, key.fingerprint, s.server,
            )
            return
        note = "" if self.exists else " (the file does not exist)"
        raise ZenvikSSHHostKeyError(
            f"{shown}, which is not in the known hosts file {self.path}{note}: add the server's key "
            f"to that file (for example with ssh-keyscan -p {s.ssh_port} {s.ssh_host}, after checking "
            "the fingerprint), name another file in ssh_known_hosts, or set ssh_trust_unknown_host "
            "to True to accept an unknown key"
        )


def _fingerprint(blob: bytes) -> str:
    return "SHA256:" + base64.b64encode(hashlib.sha256(blob).digest()).decode("ascii").rstrip("=")


def check_pinned(s: Settings, key: Any, pinned: Any) -> None:
    """On a new login after a drop: only the host key accepted at the first login is good."""
    if key.asbytes() != pinned.asbytes():
        raise ZenvikSSHHostKeyError(
            f"the SSH server {s.server} presented the {key.get_name()} host key {key.fingerprint}, "
            f"not the key {pinned.fingerprint} it had when the tunnel was opened: the server's "
            "key was changed, or someone is intercepting the connection (a man in the middle)"
        )


def algorithms(key_types: list[str], preferred: tuple[str, ...]) -> tuple[str, ...]:
    """``preferred`` (the host key algorithms on offer) with those for keys of ``key_types``
    first, so that a server with several host keys shows one that is known when it has one."""
    listed = {name for kind in key_types for name in _ALGORITHMS.get(kind, (kind,))}
    return tuple([name for name in preferred if name in listed] + [name for name in preferred if name not in listed])
