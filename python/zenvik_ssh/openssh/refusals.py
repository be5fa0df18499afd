"""What ssh says when it fails, as the tunnel's errors: text in, error out."""

from __future__ import annotations

import os
import re
import shlex

from .. import settings as config
from ..errors import (
    ZenvikSSHAuthError,
    ZenvikSSHConnectError,
    ZenvikSSHError,
    ZenvikSSHHostKeyError,
    ZenvikSSHKeyError,
)
from ..hostkeys import fingerprint_of_line
from ..settings import Settings

_HOP_OPEN = re.compile(r"channel \d+: open failed: (.+)$")
_CONNECT = re.compile(r"connect to host \S+ port \d+: (.+)$")
_RESOLVE = re.compile(r"Could not resolve hostname .*?: (.+)$")
_DENIED = re.compile(r"Permission denied \(([^)]*)\)")
_UNKNOWN = re.compile(r"No (\S+) host key is known for")
_CHANGED_TYPE = re.compile(r"The fingerprint for the (\S+) key sent by the remote host is")
_FINGERPRINT = re.compile(r"^(SHA256:\S+?)\.?$")
_OFFENDING = re.compile(r"Offending (\S+) key in (.+):(\d+)$")
_KEY_TYPES = {"ED25519": "ssh-ed25519", "RSA": "ssh-rsa", "ECDSA": "ecdsa-sha2-nistp256", "DSA": "ssh-dss"}


def refusal(
    s: Settings, status: int | None, lines: list[str], private_known: str, first: bool, before: Settings | None = None
) -> ZenvikSSHError:
    """The error for a master that ended before it logged in, from what ssh said. ``s``: the
    hop that refused (a jump host's view, see :meth:`Settings.at`); ``before``: the jump host
    it is reached through, None for the first hop."""
    text = "\n".join(lines)
    name = s.host_key_name
    scan = f"ssh-keyscan -p {s.ssh_port} {shlex.quote(s.ssh_host)}"
    outcome = "the tunnel is not opened" if first else "the tunnel stays down (each new login reads the file again)"
    if "Host key verification failed" in text or "REMOTE HOST IDENTIFICATION HAS CHANGED" in text:
        if "REVOKED HOST KEY" in text or "revoked" in text.lower():
            return ZenvikSSHHostKeyError(
                f"the SSH server {s.server} presented a host key which the known hosts file {s.known_hosts} marks as "
                f"revoked: {outcome}"
            )
        changed = _CHANGED_TYPE.search(text)
        if changed is not None:
            kind = _KEY_TYPES.get(changed[1], changed[1])
            fingerprint = next((m[1] for line in lines if (m := _FINGERPRINT.match(line))), "of another fingerprint")
            offending = next((m for line in lines if (m := _OFFENDING.search(line))), None)
            where = offending[2] if offending is not None else s.known_hosts
            if where == private_known:
                try:
                    with open(private_known, encoding="ascii", errors="replace") as handle:
                        pinned = fingerprint_of_line(handle.readline())
                except OSError:
                    pinned = None
                had = f"the key {pinned[1]}" if pinned is not None else "the key"
                return ZenvikSSHHostKeyError(
                    f"the SSH server {s.server} presented the {kind} host key {fingerprint}, not {had} it had when "
                    f"the tunnel was opened, and the known hosts file {s.known_hosts} lists no key for it: the "
                    "server's key was changed, or someone is intercepting the connection (a man in the middle). If "
                    f"the server's key was changed, add the new one to that file (for example with {scan}, after "
                    f"checking the fingerprint). Until then {outcome}"
                )
            return ZenvikSSHHostKeyError(
                f"the SSH server {s.server} presented the {kind} host key {fingerprint}, but the known hosts file "
                f"{where} lists another key for it: the server's key was changed, or someone is intercepting the "
                "connection (a man in the middle). If the server's key was changed, check the new key's fingerprint "
                f"and put it in place of the old one in that file (ssh-keygen -R {shlex.quote(name)} -f "
                f"{shlex.quote(where)} removes the old one; {scan} shows the new one). Until then {outcome}"
            )
        unknown = _UNKNOWN.search(text)
        kind = _KEY_TYPES.get(unknown[1], unknown[1]) if unknown is not None else "unknown"
        note = "" if os.path.exists(s.known_hosts) else " (the file does not exist)"
        return ZenvikSSHHostKeyError(
            f"the SSH server {s.server} presented an {kind} host key, which is not in the known hosts file "
            f"{s.known_hosts}{note}: add the server's key to that file (for example with {scan}, after checking the "
            "fingerprint), name another file in ssh_known_hosts, or set ssh_trust_unknown_host to True to accept an "
            "unknown key"
        )
    if "UNPROTECTED PRIVATE KEY FILE" in text and s.private_key is not None:
        return ZenvikSSHKeyError(
            f"{s.private_key.origin} can be read by other users, so ssh does not use it: make it readable by its "
            "owner only (chmod 600)"
        )
    denied = _DENIED.search(text)
    if denied is not None:
        allowed = [method for method in denied[1].split(",") if method]
        tried = (["publickey"] if s.private_key is not None else []) + (["password"] if s.password is not None else [])
        accepts = "" if set(tried) & set(allowed) else f" (it accepts only {', '.join(allowed) or 'no method'})"
        return ZenvikSSHAuthError(
            f"the SSH server {s.server} refused the login of user {s.ssh_user!r} with {s.methods()}{accepts}"
        )
    for line in lines:
        match = _HOP_OPEN.search(line)
        if match and before is not None:
            return ZenvikSSHConnectError(
                f"cannot reach the SSH server {s.server}: the SSH server {before.server} could not open a connection "
                f"to it: {match[1]}"
            )
        match = _RESOLVE.search(line)
        if match:
            return ZenvikSSHConnectError(f"cannot resolve the SSH server's name {s.ssh_host!r}: {match[1]}")
        match = _CONNECT.search(line)
        if match:
            reason = match[1]
            if reason.lower().startswith("connection timed out") or "timed out" in reason.lower():
                return ZenvikSSHConnectError(f"the SSH server {s.server} did not answer within {config.TIMEOUT:g} s")
            return ZenvikSSHConnectError(f"cannot reach the SSH server {s.server}: {reason}")
        if "timed out during banner exchange" in line:
            return ZenvikSSHConnectError(
                f"the SSH server {s.server} did not complete the SSH handshake within {config.TIMEOUT:g} s"
            )
        if any(
            mark in line
            for mark in (
                "kex_exchange_identification",
                "banner exchange",
                "Bad protocol version",
                "Unable to negotiate",
                "Connection closed by",
                "Connection reset by",
            )
        ):
            return ZenvikSSHConnectError(f"the SSH handshake with {s.server} failed (is it an SSH server?): {line}")
    shown = "; ".join(lines[-3:]) or f"ssh exited with status {status}"
    return ZenvikSSHConnectError(f"the SSH login to {s.server} failed: {shown}")
