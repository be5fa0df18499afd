"""The askpass helper: how a password or passphrase reaches ssh, and only the master it is meant for."""

from __future__ import annotations

import os
import socket
import struct
import subprocess

from .state import Shared

# What the tunnel answers an askpass helper: a secret's kind byte as the helper asks for it.
_PASSWORD, _PASSPHRASE = b"W", b"P"
# The helper: asks the tunnel over the socket named in its code for the secret its prompt wants
# and prints it for ssh; nothing else is imported (it runs with -I -S: no site, no working folder).
# The prompt is told by its form ("Enter passphrase for key ...", "user@host's password: "), never
# by a word anywhere in it: the user's or the host's name may hold one.
_ASKPASS = """\
import socket, sys
prompt = sys.argv[1].lower() if len(sys.argv) > 1 else ""
kind = b"P" if prompt.startswith("enter passphrase") else b"W" if prompt.rstrip().endswith("password:") else b""
if not kind:
    sys.exit(1)
sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.settimeout(10)
sock.connect(PATH)
sock.sendall(kind)
data = b""
while True:
    chunk = sock.recv(65536)
    if not chunk:
        break
    data += chunk
if not data.startswith(b"+"):
    sys.exit(1)
out = sys.stdout.buffer
out.write(data[1:] + b"\\n")
out.flush()
"""


_SO_PEERCRED = struct.Struct("3i")


def _parent_of(pid: int) -> int | None:
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            return int(stat.read().rsplit(b")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def _command_of(pid: int) -> list[str]:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            return [os.fsdecode(part) for part in cmdline.read(1 << 16).split(b"\0")[:-1]]
    except OSError:
        return []


class Askpass(Shared):
    """Answers the askpass helper of the master (and of its hops), and only theirs."""

    def _answer_askpass(self, askpass: socket.socket, process: subprocess.Popen[bytes], answered: int) -> int:
        """Answers a helper asking for a secret: only a process of this user whose parent is the
        master, and at most once for each secret."""
        try:
            conn, _ = askpass.accept()
        except (BlockingIOError, InterruptedError):
            return 0
        with conn:
            try:
                pid, uid, _ = _SO_PEERCRED.unpack(
                    conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, _SO_PEERCRED.size)
                )
                if (
                    uid != os.getuid()
                    or not self._asked_by_chain(pid, process.pid)
                    or answered >= self._secrets_asked()
                ):
                    return 0
                if not self._private.intact():  # its socket is no longer in the folder made
                    return 0
                conn.settimeout(2.0)
                kind = conn.recv(1)
                secret = {_PASSWORD: self._settings.password, _PASSPHRASE: self._settings.passphrase}.get(kind)
                conn.sendall(b"+" + secret.encode("utf-8") if secret is not None else b"-")
            except OSError:
                return 0
        return 1

    def _asked_by_chain(self, pid: int, master: int) -> bool:
        """``pid``'s parent is the master or a jump host's ssh under it (each started by the
        one after it on the way, the last by the master)."""
        parent = _parent_of(pid)
        for _ in range(len(self._settings.jumps) + 1):
            if parent is None or parent <= 1:
                return False
            if parent == master:
                return True
            if _command_of(parent)[:1] != [self._hop_program]:
                return False
            parent = _parent_of(parent)
        return False

    def _secrets_asked(self) -> int:
        """How many answers a start may take: a password and a passphrase for each hop."""
        return 2 * len(self._settings.hops)
