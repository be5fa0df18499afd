"""SSH servers on loopback for the tunnel tests.

``OpenSSHServer`` runs Debian's sshd in the foreground with a configuration of its own in a test
folder: listening on 127.0.0.1 on a free port, a host key made for the run, key logins for the
user running it only, with the authorized keys from a test file, and the key exchange paramiko
speaks (``FAST_KEX``) unless sshd's own is asked for. ``stop()``
ends the listener and every session process; ``start()`` brings it back on the same port, with a
new host key when asked. ``drop_sessions()`` cuts the logged-in connections and keeps listening.

``PasswordSSHServer`` is a small SSH server built on paramiko's server side, for the one case
sshd cannot give without touching the machine's accounts: a password login. It accepts one user
and password and carries ``direct-tcpip`` channels to the address they name.
"""

from __future__ import annotations

import ctypes
import getpass
import os
import selectors
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path
from typing import Any

import paramiko

HOST = "127.0.0.1"
#: The account the tests log in as: the one running them.
USER = getpass.getuser()
READY_TIMEOUT = 10.0
#: How often a starting server is asked whether it answers: it takes some 10 ms to.
READY_POLL = 0.005
#: Starts tried when the port picked for a new server is taken before sshd binds it.
START_ATTEMPTS = 3
_SYS_PIDFD_GETFD = 438  # the same number on every Linux architecture
STOP_TIMEOUT = 10.0
#: The key exchanges a test sshd offers unless asked for its own (``kex=None``): the one paramiko
#: ends up with. OpenSSH 9.2's default, sntrup761x25519 (post-quantum hybrid), costs ssh and sshd
#: some 85 ms of CPU more per login, and the suite logs in a few hundred times.
FAST_KEX = "curve25519-sha256,curve25519-sha256@libssh.org"


class SSHServerError(RuntimeError):
    """sshd or ssh-keygen is missing, or sshd did not start."""


def find_tool(name: str, package: str, *candidates: str) -> str:
    found = shutil.which(name)
    if found:
        return found
    for candidate in candidates:
        if os.access(candidate, os.X_OK):
            return candidate
    raise SSHServerError(f"{name} is not installed: run `bash scripts/setup.sh` (Debian: apt-get install {package})")


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind((HOST, 0))
        return int(probe.getsockname()[1])


def keygen(path: Path, kind: str = "ed25519", passphrase: str = "", pem: bool = False) -> Path:
    """A new private key at ``path`` (public half at ``path.pub``)."""
    tool = find_tool("ssh-keygen", "openssh-client", "/usr/bin/ssh-keygen")
    command = [tool, "-q", "-t", kind, "-N", passphrase, "-C", f"test-{path.name}", "-f", str(path)]
    if pem:
        command[2:2] = ["-m", "PEM"]
    if kind == "rsa":
        command[2:2] = ["-b", "2048"]
    subprocess.run(command, check=True, capture_output=True, timeout=60)
    return path


def known_hosts_line(port: int, public_key: str) -> str:
    """A known_hosts entry for 127.0.0.1 on ``port``: ``public_key`` is ``type base64 [comment]``."""
    kind, data = public_key.split()[:2]
    return f"[{HOST}]:{port} {kind} {data}\n"


def _children() -> dict[int, list[int]]:
    tree: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        # pid (comm) state ppid ...: comm may hold spaces and parentheses, so split after the last ')'.
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        tree.setdefault(ppid, []).append(int(entry))
    return tree


def descendants(pid: int) -> list[int]:
    tree = _children()
    found: list[int] = []
    todo = list(tree.get(pid, []))
    while todo:  # a process tree is finite: every pid is visited once
        child = todo.pop()
        found.append(child)
        todo.extend(tree.get(child, []))
    return found


def _kill(pids: list[int]) -> None:
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class OpenSSHServer:
    def __init__(
        self,
        folder: Path,
        authorized_keys: list[Path],
        rsa_host_key: bool = False,
        options: tuple[str, ...] = (),
        log_level: str = "VERBOSE",
        kex: str | None = FAST_KEX,
    ) -> None:
        """``options``: lines added to sshd_config (``PermitTTY no``, say); ``kex``: the key
        exchanges offered, None for sshd's own."""
        self.sshd = find_tool("sshd", "openssh-server", "/usr/sbin/sshd")
        self.folder = folder
        self.folder.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.host_key = self.folder / "ssh_host_ed25519_key"
        # A second host key, after the Ed25519 one: the server then has two to offer.
        self.rsa_host_key = self.folder / "ssh_host_rsa_key" if rsa_host_key else None
        self.authorized = self.folder / "authorized_keys"
        self.authorized.write_text("".join(Path(f"{key}.pub").read_text() for key in authorized_keys))
        self.config = self.folder / "sshd_config"
        self.log = self.folder / "sshd.log"
        self.options = options
        self.log_level = log_level  # DEBUG logs each forward opened
        self.kex = kex
        self.process: subprocess.Popen[bytes] | None = None
        self._started = False  # the port has been served: a restart keeps it

    def known_hosts_line(self, key: Path | None = None) -> str:
        return known_hosts_line(self.port, Path(f"{key or self.host_key}.pub").read_text())

    def _write_config(self) -> None:
        self.config.write_text(
            "\n".join(
                [
                    f"ListenAddress {HOST}",
                    f"Port {self.port}",
                    f"HostKey {self.host_key}",
                    *([f"HostKey {self.rsa_host_key}"] if self.rsa_host_key else []),
                    f"PidFile {self.folder / 'sshd.pid'}",
                    f"AuthorizedKeysFile {self.authorized}",
                    f"AllowUsers {USER}",
                    "PermitRootLogin prohibit-password",
                    "PubkeyAuthentication yes",
                    "PasswordAuthentication no",
                    "KbdInteractiveAuthentication no",
                    "UsePAM no",
                    "StrictModes no",
                    "AllowTcpForwarding yes",
                    "X11Forwarding no",
                    "PrintMotd no",
                    f"LogLevel {self.log_level}",
                    # A session's bash then counts itself a second level and reads no ~/.bashrc:
                    # the start-up files of the account running the tests (a pyenv's rehash, say)
                    # may take long, or take a lock that a killed session would leave behind.
                    "SetEnv SHLVL=1",
                    *([f"KexAlgorithms {self.kex}"] if self.kex else []),
                    *self.options,
                    "",
                ]
            )
        )

    def start(self, new_host_key: bool = False) -> OpenSSHServer:
        if new_host_key or not self.host_key.exists():
            for old in (self.host_key, Path(f"{self.host_key}.pub")):
                old.unlink(missing_ok=True)
            keygen(self.host_key)
        if self.rsa_host_key is not None and not self.rsa_host_key.exists():
            keygen(self.rsa_host_key, kind="rsa")
        # sshd wants its privilege separation folder, which the Debian service normally makes
        # (only root can make it; an sshd of another user does without privilege separation).
        try:
            Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)
        except PermissionError:
            pass
        for _ in range(START_ATTEMPTS):
            self._write_config()
            check = subprocess.run(
                [self.sshd, "-t", "-f", str(self.config)], capture_output=True, text=True, timeout=30
            )
            if check.returncode != 0:
                raise SSHServerError(f"sshd refuses the test configuration: {check.stderr.strip()}")
            failure = self._launch()
            if failure is None:
                self._started = True
                return self
            # A port never served yet was taken by another process between its probe and sshd's
            # bind: probe for another. A port served before stays (the tests hold it).
            if self._started or "Address already in use" not in failure:
                break
            self.port = free_port()
        raise SSHServerError(failure)

    def _launch(self) -> str | None:
        """Starts sshd and waits until it answers; what went wrong, or None."""
        with self.log.open("ab") as log:
            shown_from = log.tell()
            self.process = subprocess.Popen(
                [self.sshd, "-f", str(self.config), "-D", "-e"], stdin=subprocess.DEVNULL, stdout=log, stderr=log
            )
        deadline = time.monotonic() + READY_TIMEOUT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                self.process = None
                with self.log.open("rb") as log:
                    log.seek(shown_from)
                    told = log.read().decode(errors="replace")
                return f"sshd exited at start: {told[-2000:]}"
            try:
                with socket.create_connection((HOST, self.port), timeout=1.0) as probe:
                    if probe.recv(64).startswith(b"SSH-2.0-"):
                        return None
            except OSError:
                pass
            time.sleep(READY_POLL)
        self.stop()
        return f"sshd did not answer on {HOST}:{self.port} within {READY_TIMEOUT:g} s"

    def drop_sessions(self) -> None:
        """Ends every logged-in connection; the listener stays."""
        if self.process is not None:
            _kill(descendants(self.process.pid))

    def pause_sessions(self, paused: bool = True) -> None:
        """Stops (or continues) every logged-in connection's processes: the connections stay
        open, and the kernel still acknowledges what arrives, but nothing answers."""
        if self.process is not None:
            for pid in descendants(self.process.pid):
                try:
                    os.kill(pid, signal.SIGSTOP if paused else signal.SIGCONT)
                except ProcessLookupError:
                    pass

    def nodelay(self, turn_on: bool = False) -> list[int]:
        """The ``TCP_NODELAY`` option of sshd's end of each SSH connection it has now (``turn_on``:
        set it first). The sockets are taken from sshd's processes with ``pidfd_getfd``, which
        Linux 5.6 and later allow on a descendant; raises OSError where that is refused."""
        assert self.process is not None
        syscall = ctypes.CDLL(None, use_errno=True).syscall
        found = []
        for pid in descendants(self.process.pid):
            try:
                pidfd = os.pidfd_open(pid)
                names = os.listdir(f"/proc/{pid}/fd")
            except OSError:  # ended meanwhile
                continue
            try:
                for name in names:
                    try:
                        if not os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:"):
                            continue
                    except OSError:
                        continue
                    fd = syscall(_SYS_PIDFD_GETFD, pidfd, int(name), 0)
                    if fd < 0:
                        code = ctypes.get_errno()
                        raise OSError(code, f"pidfd_getfd on sshd (pid {pid}): {os.strerror(code)}")
                    with socket.socket(fileno=fd) as sock:
                        if (
                            sock.type == socket.SOCK_STREAM
                            and sock.family == socket.AF_INET
                            and sock.getsockname()[1] == self.port
                            and not sock.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN)
                        ):
                            if turn_on:
                                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                            found.append(sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY))
            finally:
                os.close(pidfd)
        return found

    def stop(self) -> None:
        if self.process is None:
            return
        sessions = descendants(self.process.pid)
        self.process.kill()
        self.process.wait(STOP_TIMEOUT)
        _kill(sessions)
        self.process = None


class _PasswordServer(paramiko.ServerInterface):
    def __init__(self, user: str, password: str) -> None:
        self.user = user
        self.password = password
        self.targets: dict[int, socket.socket] = {}

    def get_allowed_auths(self, username: str) -> str:
        return "password"

    def check_auth_password(self, username: str, password: str) -> int:
        if username == self.user and password == self.password:
            return paramiko.AUTH_SUCCESSFUL
        return paramiko.AUTH_FAILED

    def check_channel_request(self, kind: str, chanid: int) -> int:
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def check_channel_direct_tcpip_request(self, chanid: int, origin: Any, destination: tuple[str, int]) -> int:
        try:
            self.targets[chanid] = socket.create_connection(destination, timeout=5.0)
        except OSError:
            return paramiko.OPEN_FAILED_CONNECT_FAILED
        return paramiko.OPEN_SUCCEEDED


def _carry(chan: Any, target: socket.socket) -> None:
    with selectors.DefaultSelector() as selector, chan, target:
        selector.register(chan, selectors.EVENT_READ, target)
        selector.register(target, selectors.EVENT_READ, chan)
        while True:
            for key, _ in selector.select():
                try:
                    data = key.fileobj.recv(65536)  # type: ignore[union-attr]
                    if not data:
                        return
                    key.data.sendall(data)
                except (OSError, EOFError):
                    return


class PasswordSSHServer:
    def __init__(self, user: str, password: str) -> None:
        self.user = user
        self.password = password
        self.host_key = paramiko.ECDSAKey.generate()
        self.transports: list[Any] = []
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((HOST, 0))
        self.listener.listen(16)
        self.port = int(self.listener.getsockname()[1])
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def known_hosts_line(self) -> str:
        return known_hosts_line(self.port, f"{self.host_key.get_name()} {self.host_key.get_base64()}")

    def _accept(self) -> None:
        while not self.stopped:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock: socket.socket) -> None:
        transport = paramiko.Transport(sock)
        self.transports.append(transport)
        transport.add_server_key(self.host_key)
        server = _PasswordServer(self.user, self.password)
        try:
            transport.start_server(server=server)
        except (paramiko.SSHException, EOFError, OSError):
            return
        while transport.is_active():  # until the client leaves or stop() closes the transport
            chan = transport.accept(0.5)
            if chan is not None:
                target = server.targets.pop(chan.get_id())
                threading.Thread(target=_carry, args=(chan, target), daemon=True).start()

    def stop(self) -> None:
        self.stopped = True
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        for transport in self.transports:
            transport.close()
