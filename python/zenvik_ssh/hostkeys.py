"""The known-hosts file, read as OpenSSH reads it, and the check of a server's host key.

A line is ``[marker] patterns key-type base64-key [comment]``. ``patterns`` is a comma-separated
list of host names with ``*`` and ``?`` wildcards, where ``!pattern`` excludes the host even when
another pattern matches, or one hashed name (``|1|salt|hash``). A host on another port than 22
is named ``[host]:port``. The marker ``@revoked`` lists a key that is refused for the hosts of the
line; ``@cert-authority`` lists a key that signs host certificates, which says nothing about a
plain host key. Lines that are not entries are skipped, with one warning for the file: lines
with an unknown marker or too few fields, and lines for the host whose key cannot be read (as
OpenSSH does, the key of a line for other hosts is not read at all).

The file is read as bytes, the way OpenSSH reads it: lines end at ``\\n`` only, fields are
separated by spaces and tabs only (a form feed, ``\\x1e``, NEL, U+2028 or a no-break space is
part of a field or comment), host names are compared byte by byte with ASCII letters folded to
lower case, and a pattern of 1,023 characters or more makes the line apply to no host. Matching
is linear in the length of the patterns: no regular expression is built from the file.

Both engines use it: the paramiko engine reads the entries for the host and checks the key the
server shows (:class:`KnownHosts`); the openssh engine, whose ssh reads the file itself, refuses a
file ssh could not read safely (:func:`check_file`) and names keys in its messages
(:func:`fingerprint_of_line`).
"""

from __future__ import annotations

import base64
import binascii
import hashlib
import hmac
import os
import re
import shlex
from dataclasses import dataclass
from typing import Any

from .errors import ZenvikSSHHostKeyError
from .settings import Settings, logger, read_file

_MARKERS = ("@cert-authority", "@revoked")
# The signature algorithms a server may use with a key of each type, in the order offered.
_ALGORITHMS = {"ssh-rsa": ("rsa-sha2-512", "rsa-sha2-256")}
#: The largest known-hosts file read, in bytes.
FILE_LIMIT = 256 << 20
# OpenSSH gives up on a host list holding a pattern this long or longer: the line applies to no host.
_PATTERN_LIMIT = 1023
# One line of the file, as OpenSSH reads it. Only spaces and tabs lead in and separate fields.
# A comment, an empty line, a line of other white space (the \r of a blank line in a file with
# \r\n line ends) and a NUL (the end of a C string) hold no entry. A marker is ended by a space
# (OpenSSH reads "@revoked\t" as a wrong one), and there is one at most. The host names end at a
# space, a tab or a NUL; the key type and the key follow, ended by spaces or tabs (a NUL in them
# ends the line). Anything else is malformed. Compiled once: nothing from the file is compiled.
_LINE = re.compile(
    rb"""^[ \t]*(?:
        (?P<blank>[#\0][^\n]*|[ \t\r\x0b\x0c]*)
      | (?:(?P<marker>@cert-authority|@revoked)\x20[ \t]*)?
        (?P<hosts>[^ \t\0\n@][^ \t\0\n]*)[ \t\0]
        [ \t]*(?P<type>[^ \t\0\n]+)[ \t]+(?P<key>[^ \t\0\n]+)(?P<comment>[^\n]*)
      | (?P<malformed>[^\n]*)
    )$""",
    re.MULTILINE | re.VERBOSE,
)
# Inside the base64 key, OpenSSH's decoder skips these (a line ending in \r\n reads the same).
_BASE64_SKIPPED = b"\r\x0b\x0c"
_SALT_SIZE = 20
# A host list holding one of these needs the full match: a wildcard, or a hashed name.
_SPECIAL = re.compile(rb"[*?|]")


@dataclass(frozen=True)
class Entry:
    marker: str | None
    patterns: bytes
    key_type: str
    blob: bytes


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


def _base64(text: bytes) -> bytes | None:
    """``text`` decoded as OpenSSH decodes base64: the canonical encoding only (padded, no stray
    bits), with carriage returns, vertical tabs and form feeds skipped; None when it is not."""
    text = text.translate(None, _BASE64_SKIPPED)
    try:
        data = base64.b64decode(text, validate=True)
    except binascii.Error:
        return None
    return data if base64.b64encode(data) == text else None


class _Malformed(Exception):
    """A line that is not a host key entry."""


def _entry(line: re.Match[bytes], host: bytes) -> Entry | None:
    """The entry of a line that has the fields of one, when it applies to ``host``; None when it
    names other hosts. Raises :class:`_Malformed` when its key (or hashed name) cannot be read:
    as OpenSSH does, the key is read only from a line that applies to the host."""
    patterns = line["hosts"]
    if not _host_matches(host, patterns):
        return None
    try:
        key_type = line["type"].decode("ascii")
    except UnicodeDecodeError:
        raise _Malformed from None
    blob = _base64(line["key"])
    if blob is None or _blob_type(blob) != key_type:
        raise _Malformed
    marker = line["marker"]
    return Entry(None if marker is None else marker.decode("ascii"), patterns, key_type, blob)


def _salt(patterns: bytes) -> bytes | None:
    """The salt of a hashed host name ``|1|salt|hash``; None when ``patterns`` is not one."""
    if not patterns.startswith(b"|1|"):
        return None
    end = patterns.find(b"|", 3)
    if not 3 < end <= 3 + 1024:
        return None
    try:
        salt = base64.b64decode(patterns[3:end], validate=True)
    except binascii.Error:
        return None
    return salt if len(salt) == _SALT_SIZE else None


def _fits(name: bytes, at: int, piece: bytes) -> bool:
    """Whether ``piece`` (literal bytes and ``?``, each ``?`` any one byte) matches ``name`` at ``at``."""
    if at < 0 or at + len(piece) > len(name):
        return False
    if b"?" not in piece:
        return name.startswith(piece, at)
    for chunk in piece.split(b"?"):
        if not name.startswith(chunk, at):
            return False
        at += len(chunk) + 1
    return True


def _find(name: bytes, piece: bytes, start: int, end: int) -> int:
    """The first place from ``start`` where ``piece`` matches within ``name[:end]``, or -1."""
    if b"?" not in piece:
        return name.find(piece, start, end)
    # Candidates are where the longest literal run of the piece is found.
    anchor = max(piece.split(b"?"), key=len)
    offset = piece.index(anchor)
    place = name.find(anchor, start + offset, end) if anchor else start + offset
    while place >= 0 and place - offset + len(piece) <= end:
        if _fits(name, place - offset, piece):
            return place - offset
        place = name.find(anchor, place + 1, end) if anchor else place + 1
    return -1


def _glob(name: bytes, pattern: bytes) -> bool:
    """OpenSSH's pattern match: ``*`` any run of bytes, ``?`` any one byte, all else literal.

    The pieces between the stars are matched left to right, each at the first place it fits:
    the first piece at the start, the last at the end. That first place is never worse than a
    later one, so nothing is ever tried twice, whatever the number of stars."""
    if b"*" not in pattern:
        return len(name) == len(pattern) and _fits(name, 0, pattern)
    pieces = pattern.split(b"*")
    first, last = pieces[0], pieces[-1]
    end = len(name) - len(last)
    if end < len(first) or not _fits(name, 0, first) or not _fits(name, end, last):
        return False
    at = len(first)
    for piece in pieces[1:-1]:
        found = _find(name, piece, at, end)
        if found < 0:
            return False
        at = found + len(piece)
    return True


def _host_matches(host: bytes, patterns: bytes) -> bool:
    """Whether the host names of a line (``patterns``) name ``host`` (ASCII lower case). Raises
    :class:`_Malformed` for a hashed name that is not one."""
    if patterns.startswith(b"|"):
        salt = _salt(patterns)
        if salt is None:
            raise _Malformed
        digest = hmac.new(salt, host, hashlib.sha1).digest()
        return patterns == b"|1|" + base64.b64encode(salt) + b"|" + base64.b64encode(digest)
    patterns = patterns.lower()
    if b"*" not in patterns and b"?" not in patterns and not host.startswith(b"!"):
        # Plain names only, as in most files: whole-list operations instead of a loop in Python.
        if host not in patterns:
            return False
        names = patterns.split(b",")
        if max(map(len, names)) < _PATTERN_LIMIT:
            return host in names and b"!" + host not in names
    matched = False
    for pattern in patterns.split(b","):
        negated = pattern.startswith(b"!")
        if negated:
            pattern = pattern[1:]
        if len(pattern) >= _PATTERN_LIMIT:
            return False
        if _glob(host, pattern):
            if negated:
                return False  # an excluded host: the line does not apply, whatever else matches
            matched = True
    return matched


def _too_large(path: str) -> ZenvikSSHHostKeyError:
    return ZenvikSSHHostKeyError(
        f"cannot read the known hosts file {path}: larger than {FILE_LIMIT >> 20} MiB, which no known hosts file is"
    )


def check_file(path: str) -> None:
    """Refuses a known-hosts file that is not a regular file (a FIFO or a device would hold or
    feed its reader without end) or that is larger than :data:`FILE_LIMIT`; a missing file lists
    no key. For the openssh engine, whose ssh reads the file itself."""
    try:
        data = read_file(path, 0)
    except FileNotFoundError:
        return
    except OSError as exc:
        raise ZenvikSSHHostKeyError(f"cannot read the known hosts file {path}: {exc.strerror}") from None
    del data
    if os.stat(path).st_size > FILE_LIMIT:
        raise _too_large(path)


def fingerprint_of_line(line: str) -> tuple[str, str] | None:
    """The key type and fingerprint of a known-hosts line ``host type base64``; None when it is
    not one."""
    fields = line.split()
    if len(fields) < 3:
        return None
    blob = _base64(fields[2].encode("ascii", "replace"))
    return None if blob is None else (fields[1], _fingerprint(blob))


class KnownHosts:
    """The entries of one known-hosts file that apply to one host name."""

    def __init__(self, path: str, host: str) -> None:
        self.path = path
        self.host = host
        self.exists = True
        try:
            data = read_file(path, FILE_LIMIT)
        except FileNotFoundError:
            self.exists = False
            data = b""
        except OSError as exc:
            raise ZenvikSSHHostKeyError(f"cannot read the known hosts file {path}: {exc.strerror}") from None
        if len(data) > FILE_LIMIT:
            raise _too_large(path)
        name = host.encode("utf-8")
        folded = data.lower()
        malformed: list[int] = []
        self.entries: list[Entry] = []
        for number, line in enumerate(_LINE.finditer(data), 1):
            kind = line.lastgroup
            if kind == "blank":
                continue
            if kind == "malformed":
                malformed.append(number)
                continue
            # Most lines of a large file list plain names of other hosts: those that do not hold
            # the name, a wildcard or a hash are left at once.
            start, end = line.span("hosts")
            if folded.find(name, start, end) < 0 and _SPECIAL.search(data, start, end) is None:
                continue
            try:
                entry = _entry(line, name)
            except _Malformed:
                malformed.append(number)
                continue
            if entry is not None:
                self.entries.append(entry)
        if malformed:
            shown = ", ".join(map(str, malformed[:10])) + (", ..." if len(malformed) > 10 else "")
            logger().warning(
                "known hosts file %s: skipped %d line(s) that are not host key entries (line %s)",
                path,
                len(malformed),
                shown,
            )

    def _plain(self) -> list[Entry]:
        return [entry for entry in self.entries if entry.marker is None]

    def key_types(self) -> list[str]:
        """The types of the keys listed for the host and not revoked."""
        revoked = {entry.blob for entry in self.entries if entry.marker == "@revoked"}
        return [entry.key_type for entry in self._plain() if entry.blob not in revoked]

    def check(self, s: Settings, key: Any, pinned: Any = None) -> None:
        """Raises :class:`ZenvikSSHHostKeyError` unless ``key`` may be accepted for the host.

        ``pinned``: on a new login after a drop, the key the tunnel accepted before. The file,
        read afresh for every login, decides when it lists keys for the host (so a changed key
        that the file now lists is accepted, and one it no longer lists is refused); when it
        lists none, only the pinned key is good, ``ssh_trust_unknown_host`` or not."""
        kind, blob = key.get_name(), key.asbytes()
        shown = f"the SSH server {s.server} presented the {kind} host key {key.fingerprint}"
        if pinned is None:
            outcome = "the tunnel is not opened"
        else:
            outcome = "the tunnel stays down (each new login reads the file again)"
        if any(entry.marker == "@revoked" and entry.blob == blob for entry in self.entries):
            raise ZenvikSSHHostKeyError(f"{shown}, which the known hosts file {self.path} marks as revoked: {outcome}")
        plain = self._plain()
        if any(entry.blob == blob for entry in plain):
            return
        replace = (
            f"If the server's key was changed, check the new key's fingerprint and put it in place of the old "
            f"one in that file (ssh-keygen -R {shlex.quote(self.host)} -f {shlex.quote(self.path)} removes the "
            f"old one; ssh-keyscan -p {s.ssh_port} {shlex.quote(s.ssh_host)} shows the new one). Until then {outcome}"
        )
        same_type = [entry for entry in plain if entry.key_type == kind]
        if same_type:
            raise ZenvikSSHHostKeyError(
                f"{shown}, but the known hosts file {self.path} lists {_fingerprint(same_type[0].blob)} for it: "
                f"the server's key was changed, or someone is intercepting the connection (a man in the "
                f"middle). {replace}"
            )
        if plain:
            types = ", ".join(sorted({entry.key_type for entry in plain}))
            raise ZenvikSSHHostKeyError(
                f"{shown}, but the known hosts file {self.path} lists only {types} keys for it: the server "
                f"did not offer one of those, or someone is intercepting the connection (a man in the "
                f"middle). {replace}"
            )
        add = f"ssh-keyscan -p {s.ssh_port} {shlex.quote(s.ssh_host)}, after checking the fingerprint"
        if pinned is not None:
            if blob == pinned.asbytes():
                return
            raise ZenvikSSHHostKeyError(
                f"{shown}, not the key {pinned.fingerprint} it had when the tunnel was opened, and the known "
                f"hosts file {self.path} lists no key for it: the server's key was changed, or someone is "
                f"intercepting the connection (a man in the middle). If the server's key was changed, add "
                f"the new one to that file (for example with {add}). Until then {outcome}"
            )
        if s.trust_unknown:
            logger().warning(
                "trusting the unknown %s host key %s of the SSH server %s (ssh_trust_unknown_host)",
                kind,
                key.fingerprint,
                s.server,
            )
            return
        note = "" if self.exists else " (the file does not exist)"
        raise ZenvikSSHHostKeyError(
            f"{shown}, which is not in the known hosts file {self.path}{note}: add the server's key "
            f"to that file (for example with {add}), name another file in ssh_known_hosts, or set "
            "ssh_trust_unknown_host to True to accept an unknown key"
        )


def _fingerprint(blob: bytes) -> str:
    return "SHA256:" + base64.b64encode(hashlib.sha256(blob).digest()).decode("ascii").rstrip("=")


def algorithms(key_types: list[str], preferred: tuple[str, ...]) -> tuple[str, ...]:
    """``preferred`` (the host key algorithms on offer) with those for keys of ``key_types``
    first, so that a server with several host keys shows one that is known when it has one."""
    listed = {name for kind in key_types for name in _ALGORITHMS.get(kind, (kind,))}
    return tuple([name for name in preferred if name in listed] + [name for name in preferred if name not in listed])
