"""The openssh engine: an OpenSSH client carries the tunnel's connections, in C.

The tunnel runs ``ssh -M -S <control path> -N -F none ...`` as a master, every option on its
command line, in a session of its own (the application's group signals do not reach it), with
stdin ``/dev/null`` and stderr read into the ``zenvik.ssh`` logger. The application keeps the
listening socket; for each connection accepted there, it opens a connection to the master's
control socket and asks for a stdio forward to the Redis server, passing the accepted socket as
both descriptors (see :mod:`zenvik_ssh.mux`). Python reads no byte of Redis traffic.

One thread of the tunnel (the supervisor) starts every process the tunnel has, and lives as long
as the tunnel: each process gets ``PR_SET_PDEATHSIG``, which fires when the thread that started it
ends, so the processes end with the application however it ends (SIGKILL included). The
supervisor replaces a master that exits or fails an alive check within its deadline; meanwhile
the accepted connections wait in the listening socket's backlog, and while the login fails they
are reset at once.

With jump hosts (``ssh_jump``) the master uses OpenSSH's ``ProxyJump``: the hops' options are
in a file of the private folder (``-F``), each hop a ``Host`` alias there, and every hop's ``ssh``
comes through the same start step as the master.

Secrets: a password or passphrase reaches ``ssh`` only through the askpass helper
(``SSH_ASKPASS_REQUIRE=force``), which asks this process for it over a socket in the tunnel's
private folder; the tunnel answers only a process of this user whose parent is the master. ssh
closes every descriptor above stderr when it starts, so the helper cannot inherit one from here.
Key text is loaded into a private ``ssh-agent`` (its socket in the private folder) with
``ssh-add -`` from a pipe. No secret is in any command line, environment or file.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import functools
import logging
import os
import re
import resource
import select
import selectors
import shlex
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import weakref
from collections.abc import Callable, Iterator
from typing import Any

from . import mux, peers, ports
from . import settings as config
from .errors import (
    ZenvikSSHAuthError,
    ZenvikSSHConnectError,
    ZenvikSSHError,
    ZenvikSSHForwardError,
    ZenvikSSHHostKeyError,
    ZenvikSSHKeyError,
)
from .log import TunnelLog
from .paramiko.hostkeys import check_file, fingerprint_of_line
from .settings import Settings, logger
from .sockets import Refusals, Waker, accept, reset

# The control socket's path: the master binds it with a random suffix of 17 characters first, and
# a Unix socket's path holds at most 107.
_PATH_LIMIT = 90
_PR_SET_PDEATHSIG = 1
_PR_SET_NO_NEW_PRIVS = 38
# The step between fork and exec of every process the tunnel starts, run as
# ``python -I -S -c _EXEC <application pid> <report fd> <program> <argv[0]> <arguments>``: the process gets SIGKILL
# when the thread that started it ends, and no new privileges (so that a set-group-id program
# such as ssh-agent keeps that setting); it ends at once when the application is already gone.
# A jump host's ssh, which the ssh after it on the way starts (see _prepare_folder), comes through the
# same step with the pid 0 and no report descriptor (-1): it takes a session of its own, and its
# parent is that ssh, on whose end it gets SIGKILL.
# Its soft descriptor limit is raised to the hard one: the master holds three descriptors for
# each carried connection, and an application's soft limit (1024 under systemd) would stop it
# at a few hundred.
# When the program cannot be run, the errno goes back on the report pipe, which the exec closes.
# It is a program of its own, not code run in the forked copy of the application: there, with
# other threads about, Python code can deadlock on a lock one of them held at the fork (the
# memory allocator's, say), and the start would never return.
_EXEC = f"""\
import ctypes, os, resource, signal, sys
parent, report = int(sys.argv[1]), int(sys.argv[2])
if report >= 0:
    os.set_inheritable(report, False)
if parent == 0:
    parent = os.getppid()
    try:
        os.setsid()
    except OSError:
        pass
try:
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
except (OSError, ValueError):
    pass
prctl = ctypes.CDLL(None, use_errno=True).prctl
prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
if prctl({_PR_SET_NO_NEW_PRIVS}, 1, 0, 0, 0) != 0 or prctl({_PR_SET_PDEATHSIG}, signal.SIGKILL, 0, 0, 0) != 0:
    os._exit(127)
if os.getppid() != parent:
    os._exit(127)
try:
    os.execv(sys.argv[3], sys.argv[4:])
except OSError as exc:
    if report >= 0:
        os.write(report, str(exc.errno or 0).encode())
    os._exit(127)
"""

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
# The descriptors of an OpenSSH master: three for each carried connection (its control
# connection and the two it was handed), and these besides (its standard streams, the SSH
# connection, the control socket, the agent's, and room for the alive checks and forwards
# being opened).
_MASTER_PER_CONNECTION = 3
_MASTER_BASE = 64

_engines: weakref.WeakSet[OpenSSHEngine] = weakref.WeakSet()

# Held while a process is being started, from the making of the descriptors meant for it (its
# stderr, the start step's report pipe, ssh-add's input) until this process has closed its copies
# of their other ends. A fork of the application waits for it: a forked copy does not exec, so
# O_CLOEXEC does not close what it inherited, and a copy of such an end would keep the start
# waiting for an end of file that never comes (the start step's report, for TIMEOUT), or ssh-add
# reading its key for ever.
_starting = threading.RLock()


def _say(level: int, message: str, *args: object) -> None:
    """Logs on ``zenvik.ssh``; nothing that a handler or filter raises gets out of here."""
    try:
        logger().logger.log(level, message, *args)
    except Exception:  # an application's handler failed: supervision goes on
        pass


def _spawn(
    argv: list[str], env: dict[str, str], stderr: Any, stdin: Any = subprocess.DEVNULL, name: str | None = None
) -> subprocess.Popen[bytes]:
    """Starts ``argv`` in a session of its own, through :data:`_EXEC`: it gets SIGKILL when the
    thread that started it ends. ``name``: its ``argv[0]``, when not the program's path. The
    process keeps its pid through the exec. Raises OSError, as
    :class:`subprocess.Popen` does, when the program cannot be run (or no interpreter for the step
    before it is found); returns once it runs."""
    python = _python()
    if python is None:
        raise OSError(errno.ENOENT, "no Python interpreter to start it through")
    with _starting:
        report, report_end = os.pipe2(os.O_CLOEXEC)
        try:
            process = subprocess.Popen(
                [
                    python,
                    "-I",
                    "-S",
                    "-c",
                    _EXEC,
                    str(os.getpid()),
                    str(report_end),
                    argv[0],
                    name or argv[0],
                    *argv[1:],
                ],
                stdin=stdin,
                stdout=subprocess.DEVNULL,
                stderr=stderr,
                env=env,
                start_new_session=True,
                close_fds=True,
                pass_fds=(report_end,),
            )
        except BaseException:
            os.close(report)
            raise
        finally:
            os.close(report_end)
    try:
        told = _read_until_closed(report, config.TIMEOUT)
    finally:
        os.close(report)
    if told is None:  # the step before the exec did not end
        _end(process)
        raise OSError(errno.ETIMEDOUT, f"it was not running within {config.TIMEOUT:g} s", argv[0])
    if told:
        _end(process)
        code = int(told) if told.isdigit() else 0
        raise OSError(code, os.strerror(code) if code else "it could not be run", argv[0])
    return process


def _read_until_closed(fd: int, limit: float) -> bytes | None:
    """What arrives on ``fd`` until its other end is closed; None when that takes over ``limit`` s."""
    data = b""
    deadline = time.monotonic() + limit
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not _readable([fd], left):
            return None
        chunk = os.read(fd, 64)
        if not chunk:
            return data
        data += chunk[: 64 - len(data)]


def _end(process: subprocess.Popen[bytes] | None, wait: float = 0.0) -> None:
    """Ends ``process``: SIGTERM and ``wait`` seconds, then SIGKILL; reaped. The signals go to its
    whole process group (its session's, see :func:`_spawn`), so that what it started ends too:
    ssh's askpass helper, or the real ssh under an ``ssh`` on PATH that is a wrapper script."""
    if process is None or process.returncode is not None:
        if process is not None:
            process.poll()
        return
    # Signalled only while unreaped: until then the group's id cannot be another's.
    if wait:
        with contextlib.suppress(OSError):
            os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(wait)
            return
        except subprocess.TimeoutExpired:
            pass
    with contextlib.suppress(OSError):
        os.killpg(process.pid, signal.SIGKILL)
    with contextlib.suppress(OSError):
        process.kill()
    with contextlib.suppress(subprocess.TimeoutExpired):
        process.wait(1.0)


def _hard_descriptor_limit() -> int:
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    return hard if hard != resource.RLIM_INFINITY else 1 << 20


def _cpu_time(pid: int) -> int | None:
    """The clock ticks ``pid`` has run (user and system), None when it cannot be read."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat_file:
            fields = stat_file.read().rsplit(b")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, ValueError, IndexError):
        return None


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


def _hop_alias(index: int | None) -> str:
    """The name of a jump host in the tunnel's own configuration file (the pattern of them all
    for None): ssh's command line for a hop names only it, the real name is in the file."""
    return "zenvik-hop-*" if index is None else f"zenvik-hop-{index}"


def _python() -> str | None:
    """A Python interpreter for the askpass helper."""
    for candidate in (sys.executable, getattr(sys, "_base_executable", None), shutil.which("python3")):
        if candidate and os.path.basename(candidate).startswith("python") and os.access(candidate, os.X_OK):
            return os.path.abspath(candidate)
    return None


def _quoted(value: str) -> str:
    """A value as ssh's option reader takes it literally: in double quotes, its backslashes and
    double quotes escaped (unquoted, it splits at white space, drops quotes and a ``#...`` tail)."""
    text = value.replace("\\", "\\\\").replace('"', '\\"')
    return f'"{text}"'


def _escaped(value: str) -> str:
    """A value of an option whose % tokens ssh expands (a path, the host name), read literally."""
    return _quoted(value.replace("%", "%%"))


class _Folder:
    """The tunnel's private folder (0700): the control socket, the helpers' sockets, the askpass
    program, the private known-hosts file, and a lock file that this process holds locked
    (``flock``) for the folder's whole life, so that a sweep in any process, in any PID
    namespace, can tell a live tunnel's folder from a dead one's."""

    __slots__ = ("identity", "lock", "path")

    def __init__(self, path: str, identity: tuple[int, int], lock: int) -> None:
        self.path = path
        self.identity = identity  # device and inode: the folder made, whatever is at its path later
        self.lock = lock

    def intact(self) -> bool:
        """The path still leads to the folder made: the same device and inode, this user's, 0700."""
        try:
            st = os.lstat(self.path)
        except OSError:
            return False
        return (
            stat.S_ISDIR(st.st_mode)
            and (st.st_dev, st.st_ino) == self.identity
            and st.st_uid == os.getuid()
            and stat.S_IMODE(st.st_mode) == 0o700
        )

    def remove(self) -> None:
        """Removes the folder while it is the one made (never what another put at its path)."""
        if self.intact():
            shutil.rmtree(self.path, ignore_errors=True)
        self.let_go()

    def let_go(self) -> None:
        if self.lock >= 0:
            with contextlib.suppress(OSError):
                os.close(self.lock)
            self.lock = -1


# A folder path that ssh may write into a jump host's command line (run by the shell) as it is.
_PLAIN_PATH = re.compile(r"[A-Za-z0-9_./-]+")


def _unusable_base(base: str, plain: bool = False) -> str | None:
    """Why ``base`` cannot hold a private folder, None when it can: it must be a folder of this
    user (or of root), not a symbolic link, and not writable by others unless it is sticky (as
    /tmp is), so that no other user can rename the private folder or put another in its place.
    ``plain``: the tunnel passes jump hosts, whose ssh command ssh writes for the shell with the
    path of the folder's configuration file in it: only letters, digits and ``_./-`` then."""
    if "${" in base:
        return "holds '${', which ssh would expand in the control socket's path"
    if plain and _PLAIN_PATH.fullmatch(base) is None:
        return "holds a character other than letters, digits and _./- (the jump hosts' ssh command names the folder)"
    if len(os.path.join(base, "zenvik-ssh-0000000-xxxxxxxx", "c")) > _PATH_LIMIT:
        return f"is too long for the control socket's path (at most {_PATH_LIMIT} characters)"
    try:
        st = os.lstat(base)
    except OSError as exc:
        return f"cannot be used ({exc.strerror})"
    if stat.S_ISLNK(st.st_mode):
        return "is a symbolic link"
    if not stat.S_ISDIR(st.st_mode):
        return "is not a folder"
    if st.st_uid not in (os.getuid(), 0):
        return f"belongs to another user (uid {st.st_uid})"
    if st.st_mode & 0o022 and not st.st_mode & stat.S_ISVTX:
        return "can be written by other users and is not sticky"
    return None


def _folder(plain: bool = False) -> _Folder:
    """A new private folder, in the first base that qualifies: ``$XDG_RUNTIME_DIR``, the
    temporary folder, /tmp. Folders that applications killed before they could remove theirs
    are removed first."""
    reasons = []
    bases = [os.environ.get("XDG_RUNTIME_DIR") or "", tempfile.gettempdir(), "/tmp"]
    for base in dict.fromkeys(base for base in bases if base):
        why = _unusable_base(base, plain)
        if why is not None:
            reasons.append(f"{base} {why}")
            continue
        _sweep(base)
        try:
            return _made(tempfile.mkdtemp(prefix=f"zenvik-ssh-{os.getpid()}-", dir=base))
        except OSError as exc:
            reasons.append(f"{base} cannot be used ({exc.strerror or type(exc).__name__})")
    raise ZenvikSSHError(
        "no folder for the SSH tunnel's control socket and its helpers' sockets: " + "; ".join(reasons)
    )


def _made(path: str) -> _Folder:
    lock = -1
    try:
        st = os.lstat(path)
        if st.st_uid != os.getuid() or stat.S_IMODE(st.st_mode) != 0o700 or not stat.S_ISDIR(st.st_mode):
            raise OSError(errno.EPERM, "the new folder is not this user's alone")
        # The lock file gets its name once it is held: a sweep in another process that came
        # between its making and its lock would take the new folder for a dead one.
        held = os.path.join(path, "lock.new")
        lock = os.open(held, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC | os.O_NOFOLLOW, 0o600)
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)  # a new file: no other holds it
        os.rename(held, os.path.join(path, "lock"))
    except BaseException:
        if lock >= 0:
            os.close(lock)
        shutil.rmtree(path, ignore_errors=True)
        raise
    return _Folder(path, (st.st_dev, st.st_ino), lock)


def _sweep(base: str) -> None:
    """Removes the private folders of this user in ``base`` that are proven dead: their lock file
    can be locked, so no process holds it. A folder without one (being made just now) is left."""
    try:
        names = os.listdir(base)
    except OSError:
        return
    for name in names:
        if re.fullmatch(r"zenvik-ssh-\d+-\w+", name) is None:
            continue
        path = os.path.join(base, name)
        try:
            st = os.lstat(path)
            if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid():
                continue
            fd = os.open(os.path.join(path, "lock"), os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:  # held: a live tunnel's
            continue
        else:
            shutil.rmtree(path, ignore_errors=True)
        finally:
            os.close(fd)


class _Forward:
    """One carried connection: the control connection whose forward carries it, and until the
    master has opened the forward, this process's copy of the accepted socket (the master reads
    nothing from it before, so a master that ends first leaves it whole for the next one)."""

    __slots__ = ("client", "deadline", "replies", "sock")

    def __init__(self, sock: socket.socket, client: socket.socket | None, deadline: float) -> None:
        self.sock = sock
        self.replies = mux.Replies()
        self.client = client
        self.deadline = deadline  # by which the SSH server must have opened the forward


class OpenSSHEngine:
    """A tunnel's OpenSSH master and the thread that hands it the accepted connections."""

    kind = "openssh"

    def __init__(self, log: TunnelLog, settings: Settings, take_port: Callable[[], ports.Port]) -> None:
        self._log = log
        self._settings = settings
        self._pid = os.getpid()
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._closed = False
        self._state = "starting"  # "up", "starting" (again), "down" (the login fails)
        # An attempt has failed since the last login that succeeded: connections are refused at
        # once, not held for the next attempt (they are held only while recovering from a loss).
        self._failing = False
        self.last_error: str | None = None
        self._process: subprocess.Popen[bytes] | None = None
        self._agent: subprocess.Popen[bytes] | None = None
        self._port: ports.Port | None = None
        self._forwards: dict[int, _Forward] = {}
        self._refusals = Refusals(log)
        # What the master's descriptor limit (the hard limit, see _EXEC) lets it carry.
        self._descriptor_limit = _hard_descriptor_limit()
        self._capacity = max(1, (self._descriptor_limit - _MASTER_BASE) // _MASTER_PER_CONNECTION)
        self._peers = peers.Gate(lambda: self.processes)
        self._first: BaseException | None = None
        self._first_done = threading.Event()
        self._request = 0
        self._forward_selector = selectors.DefaultSelector()
        self._forward_waker = Waker(self._forward_selector)
        self._pending: list[tuple[socket.socket, float]] = []  # accepted while no master serves, and since when
        # Every accepted socket this process still holds, in whichever state or thread's hands: a
        # forked child closes them all (a socket closed here already is closed again as a no-op).
        self._accepted: weakref.WeakSet[socket.socket] = weakref.WeakSet()
        self._next_attempt = 0.0
        self._pinned = b""  # the private known-hosts file's text, for a folder made again
        self._master_cpu: int | None = None  # the master's CPU time at the last alive check
        self._use_folder(_folder(bool(settings.jumps)))
        self._trust_logged: set[str] = set()
        self._hop_ends = 0
        self._hops_file: tuple[int, int] | None = None  # device and inode of the jump hosts' file
        self._nodelay_refused = False  # told once: the server did not run the session
        self._wake_watch: int | None = None
        self._stderr = -1
        self._lines = _Lines()
        _engines.add(self)
        try:
            self._prepare_folder()
            self._take_port = take_port
            supervisor = threading.Thread(target=self._supervise, name=f"zenvik-ssh-{settings.server}-ssh", daemon=True)
            supervisor.start()
            self._supervisor = supervisor
            if not self._first_done.wait(config.FIRST_START_DEADLINE + 2.0):
                raise ZenvikSSHConnectError(
                    f"the SSH tunnel through {settings.server} did not open within {config.FIRST_START_DEADLINE:g} s"
                )
            if self._first is not None:
                raise self._first
        except BaseException:
            self.close()
            raise

    # -- the private folder ------------------------------------------------------------------------

    def _use_folder(self, folder: _Folder) -> None:
        self._private = folder
        self._folder = folder.path
        self.control_path = os.path.join(self._folder, "c")
        self._askpass_path = os.path.join(self._folder, "a")
        self._agent_path = os.path.join(self._folder, "g")
        self._private_known = os.path.join(self._folder, "known_hosts")
        self._hops_path = os.path.join(self._folder, "hops")

    def _ensure_folder(self) -> None:
        """Before each start: the private folder is still the one made, or a new one is made (and
        the agent, whose socket was in the old one, is started again)."""
        if self._private.intact():
            return
        old = self._private
        old.let_go()
        self._use_folder(_folder(bool(self._settings.jumps)))
        self._hops_file = None
        _end(self._agent)
        self._agent = None
        try:
            self._prepare_folder()
        except BaseException:  # half made (a full disk, say): the next start makes another
            self._private.remove()
            raise
        self._log.say(
            logging.WARNING,
            ": its private folder %s was removed or replaced; it uses a new one, %s",
            old.path,
            self._folder,
        )

    def _prepare_folder(self) -> None:
        s = self._settings
        if s.password is not None or s.passphrase is not None:
            python = _python()
            if python is None:
                raise ZenvikSSHError("no Python interpreter for the askpass helper that hands ssh its secrets")
            code = _ASKPASS.replace("PATH", repr(self._askpass_path), 1)
            script = f'#!/bin/sh\nexec {shlex.quote(python)} -I -S -c {shlex.quote(code)} "$@"\n'
            path = os.path.join(self._folder, "askpass")
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o700)
            with open(fd, "w") as handle:
                handle.write(script)
            self._askpass_program = path
        # The program the master names as its own (its argv[0]) when the tunnel passes jump hosts:
        # OpenSSH starts the ssh of each jump host as that program, so each comes through _EXEC.
        self._hop_program: str | None = None
        if s.jumps:
            python = _python()
            if python is None:
                raise ZenvikSSHError("no Python interpreter for the step that starts the jump hosts' ssh")
            assert s.ssh_program is not None
            path = os.path.join(self._folder, "ssh")
            script = (
                f"#!/bin/sh\nexec {shlex.quote(python)} -I -S -c {shlex.quote(_EXEC)} 0 -1 "
                f'{shlex.quote(s.ssh_program)} "$0" "$@"\n'
            )
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o700)
            with open(fd, "w") as handle:
                handle.write(script)
            self._hop_program = path
        if s.private_key is not None and s.private_key.path is None:
            fd = os.open(
                os.path.join(self._folder, "id.pub"), os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600
            )
            with open(fd, "w") as handle:
                handle.write(s.private_key.public_line() + "\n")
        if s.trust_unknown:
            fd = os.open(self._private_known, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
            with open(fd, "wb") as handle:
                handle.write(self._pinned)

    # -- the command line --------------------------------------------------------------------------

    def _command(self) -> tuple[list[str], dict[str, str]]:
        s = self._settings
        assert s.ssh_program is not None
        options = {
            "ControlMaster": "yes",
            "ControlPersist": "no",
            "Hostname": _escaped(s.ssh_host),
            "Port": str(s.ssh_port),
            "User": _quoted(s.ssh_user),
        }
        if s.jumps:
            options["ProxyJump"] = ",".join(_hop_alias(hop.index) for hop in s.jumps if hop.index is not None)
        else:
            options["ProxyCommand"] = "none"
        options.update(self._shared_options())
        argv = [s.ssh_program, "-M", "-S", self.control_path.replace("%", "%%"), "-N"]
        argv += ["-F", self._hops_path] if s.jumps else ["-F", "none"]
        for name, value in options.items():
            argv += ["-o", f"{name}={value}"]
        argv += ["--", "zenvik-tunnel"]
        env = {
            name: value
            for name, value in os.environ.items()
            if name not in ("SSH_AUTH_SOCK", "SSH_ASKPASS", "SSH_ASKPASS_REQUIRE", "DISPLAY", "SSH_AGENT_PID")
        }
        if s.password is not None or s.passphrase is not None:
            env["SSH_ASKPASS"] = self._askpass_program
            env["SSH_ASKPASS_REQUIRE"] = "force"
        else:
            env["SSH_ASKPASS_REQUIRE"] = "never"
        return argv, env

    def _shared_options(self) -> dict[str, str]:
        """The options of the master and of every jump host's ssh alike: host keys, logins,
        keepalives, nothing forwarded."""
        s = self._settings
        known = [self._private_known, s.known_hosts] if s.trust_unknown else [s.known_hosts]
        options = {
            "StrictHostKeyChecking": "accept-new" if s.trust_unknown else "yes",
            "UserKnownHostsFile": " ".join(_escaped(path) for path in known),
            "GlobalKnownHostsFile": "none",
            "UpdateHostKeys": "no",
            "CheckHostIP": "no",
            "HashKnownHosts": "no",
            "ConnectTimeout": f"{max(1, round(config.TIMEOUT))}",
            "ServerAliveInterval": f"{max(1, round(config.KEEPALIVE_INTERVAL))}",
            "ServerAliveCountMax": str(config.KEEPALIVE_COUNT_MAX),
            "TCPKeepAlive": "yes",
            "ExitOnForwardFailure": "yes",
            "ClearAllForwardings": "yes",
            "ForwardAgent": "no",
            "ForwardX11": "no",
            "PermitLocalCommand": "no",
            "RequestTTY": "no",
            "EscapeChar": "none",
            "AddKeysToAgent": "no",
            "KbdInteractiveAuthentication": "no",
            "HostbasedAuthentication": "no",
            "GSSAPIAuthentication": "no",
            "NumberOfPasswordPrompts": "1",
        }
        methods = []
        if s.private_key is not None:
            methods.append("publickey")
            if s.private_key.path is not None:
                options["IdentityFile"] = _escaped(s.private_key.path)
                options["IdentityAgent"] = "none"
            else:  # the key text is in the private agent; the public half names it there
                options["IdentityFile"] = _escaped(os.path.join(self._folder, "id.pub"))
                options["IdentityAgent"] = _escaped(self._agent_path)
            options["IdentitiesOnly"] = "yes"
        else:
            options["PubkeyAuthentication"] = "no"
            options["IdentityAgent"] = "none"
        if s.password is not None:
            methods.append("password")
        else:
            options["PasswordAuthentication"] = "no"
        options["PreferredAuthentications"] = ",".join(methods)
        asks = s.password is not None or s.passphrase is not None
        options["BatchMode"] = "no" if asks else "yes"
        return options

    def _hops_text(self) -> str:
        """The configuration file of the jump hosts' ssh processes, which ``-J`` starts without
        the master's ``-o`` options: one block for each (its host, port and user), then the
        options they share with the master. Paths and options only, never a secret."""
        blocks = []
        for hop in self._settings.jumps:
            assert hop.index is not None
            blocks += [
                f"Host {_hop_alias(hop.index)}",
                f"  Hostname {_escaped(hop.host)}",
                f"  Port {hop.port}",
                f"  User {_quoted(hop.user)}",
            ]
        blocks.append(f"Host {_hop_alias(None)}")
        # A jump host's ssh carries one stdio forward: no control socket; it tells its logins
        # and its end, so that a failure or a loss is known by the hop it happened at.
        shared = {"ControlMaster": "no", "ControlPath": "none", "LogLevel": "VERBOSE", **self._shared_options()}
        blocks += [f"  {name} {value}" for name, value in shared.items()]
        return "\n".join(blocks) + "\n"

    def _ensure_hops_file(self) -> None:
        """Before each start: the jump hosts' file is in the private folder as it was written
        (this user's, 0600, the same file), else it is written again."""
        if not self._settings.jumps:
            return
        try:
            st = os.lstat(self._hops_path)
            if (
                stat.S_ISREG(st.st_mode)
                and st.st_uid == os.getuid()
                and stat.S_IMODE(st.st_mode) == 0o600
                and (st.st_dev, st.st_ino) == self._hops_file
            ):
                return
            os.unlink(self._hops_path)
        except FileNotFoundError:
            pass
        fd = os.open(self._hops_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC | os.O_NOFOLLOW, 0o600)
        with open(fd, "w", encoding="utf-8") as handle:
            handle.write(self._hops_text())
            handle.flush()
            st = os.fstat(fd)
        self._hops_file = (st.st_dev, st.st_ino)

    # -- the supervisor ----------------------------------------------------------------------------

    def _supervise(self) -> None:
        """Starts the master, watches it, replaces it; ends with the tunnel. Nothing it meets
        (a log handler that raises, say) ends it before that.

        After a lost master the next one is started at once; after a failed start, again after a
        pause that doubles from :data:`settings.FIRST_RETRY` up to :data:`settings.RECONNECT_PAUSE`."""
        try:
            self._start(first=True)
        except BaseException as exc:
            self._first = exc
            self._first_done.set()
            return
        self._ask_for_nodelay()
        self._first_done.set()
        gap = config.FIRST_RETRY
        told = None
        while not self._closed:
            try:
                if self._state == "up":  # after a start that failed on something else, none runs
                    self._watch()
                while not self._closed:
                    wait = self._next_attempt - time.monotonic()
                    if wait > 0 and self._sleep(wait):
                        break
                    with self._lock:
                        self._state = "starting"
                        self._changed.notify_all()
                    self._forward_waker.wake()
                    try:
                        self._start(first=False)
                    except ZenvikSSHError as exc:
                        if self._closed:
                            break
                        with self._lock:
                            self._next_attempt = time.monotonic() + gap
                            self._state = "down"
                            self._failing = True
                            self.last_error = str(exc)
                            self._changed.notify_all()
                        gap = min(gap * 2, config.RECONNECT_PAUSE)
                        self._forward_waker.wake()
                        # Each new reason once; the same one again only on the debug level.
                        level = logging.WARNING if str(exc) != told else logging.DEBUG
                        told = str(exc)
                        self._log.say(
                            level,
                            " is down, refusing connections: %s",
                            exc,
                        )
                        continue
                    gap, told = config.FIRST_RETRY, None
                    self._log.say(
                        logging.INFO,
                        ": logged in to %s again (ssh pid %s)",
                        self._settings.server,
                        self.master_pid,
                    )
                    self._ask_for_nodelay()
                    break
            except Exception as exc:  # never the end of supervision: the master is replaced
                self._log.say(
                    logging.ERROR,
                    ": supervision met %s; ssh is started again",
                    type(exc).__name__,
                )
                _end(self._process)
                if self._state != "up" and self._stderr >= 0:  # the next start opens its own
                    os.close(self._stderr)
                    self._stderr = -1
                if self._sleep(config.RECONNECT_PAUSE):
                    break
        self._stop_processes()
        if self._stderr >= 0:
            os.close(self._stderr)
            self._stderr = -1

    def _ask_for_nodelay(self) -> None:
        """With ``ssh_nodelay_session``, after a login: one session on the SSH server runs a
        command that does nothing. sshd turns Nagle's algorithm off for the whole SSH connection
        when it runs a session's command, and never back on; without that, a small packet it
        sends waits for this side's delayed acknowledgement of the one before, 40 ms and more.

        The command runs through the account's shell, whose start-up files may take a while: it
        is waited for on a thread of its own, while the tunnel already carries connections.
        Whether it runs or not, the tunnel goes on (a server that refuses it is told once, on the
        info level)."""
        if not self._settings.nodelay_session:
            return
        name = f"zenvik-ssh-{self._log.port}-nodelay"
        threading.Thread(target=self._nodelay_session, name=name, daemon=True).start()

    def _nodelay_session(self) -> None:
        s = self._settings
        try:
            status = mux.run(self.control_path, config.NODELAY_COMMAND, config.NODELAY_SESSION_WAIT)
        except (mux.MuxError, OSError) as exc:
            if self._closed:
                return
            if isinstance(exc, mux.MuxError):  # ssh says it too, as of a forward: told here instead
                self._forget_line(r"^channel \d+: open failed: ", 0.3)
            level = logging.DEBUG if self._nodelay_refused else logging.INFO
            self._nodelay_refused = True
            self._log.say(
                level,
                ": the SSH server %s did not run the session of ssh_nodelay_session (%s); "
                "replies may wait for delayed acknowledgements, as through ssh -N -L",
                s.server,
                str(exc) or type(exc).__name__,
            )
            return
        self._log.say(
            logging.DEBUG,
            ": the session of ssh_nodelay_session ran (exit status %d)",
            status,
        )

    def _forget_line(self, pattern: str, seconds: float) -> None:
        """Drops the line of ssh's stderr that matches ``pattern`` once the supervisor has read it,
        within ``seconds`` (it holds every line a while before logging it)."""
        end = time.monotonic() + seconds
        while time.monotonic() < end and not self._closed:
            if any(re.search(pattern, line) for line in self._lines.peek()):
                self._lines.forget(pattern)
                return
            time.sleep(0.01)

    def _sleep(self, seconds: float) -> bool:
        """Waits ``seconds``; True when the tunnel was closed meanwhile."""
        with self._lock:
            self._changed.wait_for(lambda: self._closed, seconds)
            return self._closed

    def _start(self, first: bool) -> None:
        """Starts a master and waits until it serves its control socket (and, the first time,
        until the SSH server has shown that it reaches the Redis server). Raises
        :class:`ZenvikSSHError`; the master of a failed start is ended."""
        s = self._settings
        check_file(s.known_hosts)
        try:
            self._ensure_folder()
        except OSError as exc:
            raise ZenvikSSHError(f"the private folder could not be made again: {exc.strerror}") from None
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.control_path)  # a socket left by a killed master stops the next one sharing
        if s.private_key is not None and s.private_key.path is None:
            self._ensure_agent()
        try:
            self._ensure_hops_file()
        except OSError as exc:
            raise ZenvikSSHError(f"the jump hosts' configuration file could not be written: {exc.strerror}") from None
        askpass = None
        if s.password is not None or s.passphrase is not None:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self._askpass_path)
            askpass = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            askpass.bind(self._askpass_path)
            askpass.listen(4)
            askpass.setblocking(False)
        argv, env = self._command()
        try:
            with _starting:  # until the write end of ssh's stderr is ssh's alone
                read_end, write_end = os.pipe2(os.O_CLOEXEC)
                try:
                    process = _spawn(argv, env, stderr=write_end, name=self._hop_program)
                except OSError as exc:
                    os.close(read_end)
                    raise ZenvikSSHError(f"ssh could not be started: {exc.strerror or type(exc).__name__}") from None
                finally:
                    os.close(write_end)
            os.set_blocking(read_end, False)
            with self._lock:
                if self._closed:
                    _end(process)
                    os.close(read_end)
                    raise ZenvikSSHError("the tunnel was closed")
                self._process = process
                self._stderr = read_end
                self._lines = _Lines()
            allowed = config.FIRST_START_DEADLINE if first else config.TIMEOUT + 5.0
            deadline = time.monotonic() + allowed
            try:
                self._wait_for_login(process, askpass, deadline, allowed, first)
                if first:
                    self._check_forward(deadline)
            except BaseException:
                _end(process)
                self._read_stderr()
                os.close(self._stderr)
                self._stderr = -1
                raise
        finally:
            if askpass is not None:
                askpass.close()
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(self._askpass_path)
        held = _quiet(self._lines.take())
        self._log_trusted(held)
        if s.trust_unknown:
            with contextlib.suppress(OSError):
                self._pinned = config.read_file(self._private_known, 1 << 20)[: 1 << 20]
        for line in held:
            _say(logging.INFO, "SSH tunnel to %s via %s: ssh: %s", s.redis, s.server, line)
        with self._lock:
            self._state = "up"
            self._failing = False
            self._changed.notify_all()
        if first:
            self._port = self._take_port()
            self._forward_thread = threading.Thread(
                target=self._carry, name=f"zenvik-ssh-{self._port.number}-mux", daemon=True
            )
            self._forward_thread.start()
            self._supervisor.name = f"zenvik-ssh-{self._port.number}-ssh"
            self._port.serve(self)
        self._forward_waker.wake()

    def _wait_for_login(
        self,
        process: subprocess.Popen[bytes],
        askpass: socket.socket | None,
        deadline: float,
        allowed: float,
        first: bool,
    ) -> None:
        answered = 0
        while True:
            if self._closed:
                raise ZenvikSSHError("the tunnel was closed")
            readable: list[Any] = [self._stderr]
            if askpass is not None:
                readable.append(askpass)
            left = deadline - time.monotonic()
            if left <= 0:
                raise ZenvikSSHConnectError(
                    f"the SSH login to {self._settings.server} did not complete within {allowed:g} s: ssh (pid "
                    f"{process.pid}) was ended"
                )
            ready = _readable(readable, min(left, config.START_POLL))
            if self._stderr in ready:
                self._read_stderr()
            if askpass is not None and askpass in ready:
                answered += self._answer_askpass(askpass, process, answered)
            if process.poll() is not None:
                self._read_stderr(to_the_end=True)
                raise self._refusal(process.returncode, self._lines.take(), first)
            if os.path.exists(self.control_path):
                try:
                    if mux.alive(self.control_path, max(0.1, min(config.ALIVE_DEADLINE, left))) == process.pid:
                        return
                except (OSError, mux.MuxError):
                    pass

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

    def _ensure_agent(self) -> None:
        """The private agent, holding the key text (started again when it ended)."""
        if self._agent is not None and self._agent.poll() is None:
            return
        s = self._settings
        assert s.private_key is not None and s.ssh_program is not None
        folder = os.path.dirname(s.ssh_program)
        agent = shutil.which("ssh-agent", path=folder) or shutil.which("ssh-agent")
        add = shutil.which("ssh-add", path=folder) or shutil.which("ssh-add")
        if agent is None or add is None:
            raise ZenvikSSHError("ssh-agent and ssh-add are needed for key text in ssh_rsa: install openssh-client")
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self._agent_path)
        env = {name: value for name, value in os.environ.items() if not name.startswith("SSH_")}
        self._agent = _spawn([agent, "-D", "-a", self._agent_path], env, stderr=subprocess.DEVNULL)
        try:  # an agent that did not take the key is ended: the next start loads it into a new one
            deadline = time.monotonic() + config.TIMEOUT
            while not os.path.exists(self._agent_path):
                if self._agent.poll() is not None or time.monotonic() > deadline or self._closed:
                    raise ZenvikSSHError("the private ssh-agent did not start")
                time.sleep(config.START_POLL)
            env["SSH_AUTH_SOCK"] = self._agent_path
            with _starting:  # until ssh-add's input is closed here: it reads to its end
                adding = _spawn([add, "-q", "-"], env, stderr=subprocess.PIPE, stdin=subprocess.PIPE)
                feed, adding.stdin = adding.stdin, None
                assert feed is not None
                try:
                    feed.write(s.private_key.openssh_text())  # a key is far less than a pipe holds
                except BrokenPipeError:  # ssh-add ended early: its status and stderr tell why
                    pass
                finally:
                    with contextlib.suppress(BrokenPipeError):
                        feed.close()
            try:
                _, err = adding.communicate(timeout=config.TIMEOUT)
            except subprocess.TimeoutExpired:
                _end(adding)
                raise ZenvikSSHError("ssh-add did not load the key into the private agent in time") from None
            if adding.returncode != 0:
                shown = err.decode("utf-8", "replace").strip().splitlines()
                raise ZenvikSSHKeyError(
                    f"{s.private_key.origin} could not be loaded into the private ssh-agent: {shown[-1] if shown else adding.returncode}"
                )
        except BaseException:
            _end(self._agent)
            self._agent = None
            raise

    @contextlib.contextmanager
    def _probe(self) -> Iterator[socket.socket]:
        """A control connection on which the master was asked to carry one end of a socket pair:
        a test of the forward to the Redis server. Both ends are closed afterwards."""
        mine, theirs = socket.socketpair()
        with mine:
            try:
                control = self._request_forward(theirs)
            finally:
                theirs.close()
            with control:
                yield control

    def _check_forward(self, deadline: float) -> None:
        """The SSH server reaches the Redis server: a forward to it opens."""
        s = self._settings
        with self._probe() as control:
            failure = None
            replies = mux.Replies()
            while failure is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    failure = f"no answer within {config.TIMEOUT:g} s"
                    break
                ready = _readable([control, self._stderr], left)
                if self._stderr in ready:
                    self._read_stderr()
                if control not in ready:
                    continue
                data = control.recv(4096)
                if not data:
                    failure = "the master closed the control connection"
                    break
                for kind, body in replies.feed(data):
                    if kind == mux.MUX_S_SESSION_OPENED:
                        return
                    if kind in (mux.MUX_S_FAILURE, mux.MUX_S_PERMISSION_DENIED):
                        failure = mux.reason(body)
        # ssh tells the cause on stderr, just before or after its reply.
        told = self._wait_for_line(r"open failed: (.*)", 0.3)
        raise ZenvikSSHForwardError(
            f"the SSH server {s.server} could not open a connection to the Redis server {s.redis}: {told or failure}"
        )

    def _wait_for_line(self, pattern: str, seconds: float) -> str | None:
        end = time.monotonic() + seconds
        while True:
            for line in self._lines.peek():
                match = re.search(pattern, line)
                if match:
                    return match[1]
            left = end - time.monotonic()
            if left <= 0:
                return None
            ready = _readable([self._stderr], left)
            if ready:
                self._read_stderr()

    def _request_forward(self, sock: socket.socket) -> socket.socket:
        """A control connection on which the master was asked to carry ``sock``."""
        self._request = (self._request + 1) & 0xFFFFFFFF
        control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            control.settimeout(config.TIMEOUT)
            control.connect(self.control_path)
            process = self._process
            pid, _, _ = _SO_PEERCRED.unpack(
                control.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, _SO_PEERCRED.size)
            )
            if process is None or pid != process.pid:  # not our master's socket: nothing is sent
                raise ConnectionRefusedError(errno.ECONNREFUSED, "the control socket is not the master's")
            control.sendall(
                mux.stdio_forward_request(self._request, self._settings.redis_host, self._settings.redis_port)
            )
            fd = sock.fileno()
            mux.send_descriptor(control, fd)  # what the master reads from
            mux.send_descriptor(control, fd)  # and what it writes to
        except BaseException:
            control.close()
            raise
        return control

    def _read_stderr(self, to_the_end: bool = False) -> None:
        while True:
            try:
                data = os.read(self._stderr, 65536)
            except BlockingIOError:
                if not to_the_end:
                    return
                ready = _readable([self._stderr], 0.5)
                if not ready:
                    return
                continue
            except OSError:
                return
            if not data:
                return
            self._lines.feed(data)

    def _watch(self) -> None:
        """Watches the running master until it ends or fails an alive check; then it is ended."""
        process = self._process
        assert process is not None
        try:
            pidfd: int | None = os.pidfd_open(process.pid)
        except OSError:
            pidfd = None
        selector = selectors.DefaultSelector()
        try:
            selector.register(self._stderr, selectors.EVENT_READ, "stderr")
            if pidfd is not None:
                selector.register(pidfd, selectors.EVENT_READ, "exit")
            with self._lock:
                self._wake_watch = os.eventfd(0, os.EFD_CLOEXEC | os.EFD_NONBLOCK)
            selector.register(self._wake_watch, selectors.EVENT_READ, "closed")
            next_check = time.monotonic() + config.ALIVE_INTERVAL
            reason: str | None = None
            missed = 0
            self._master_cpu = _cpu_time(process.pid)
            self._hop_ends = 0  # the ssh processes that told the end of their connection, in lines logged meanwhile
            while reason is None and not self._closed:
                now = time.monotonic()
                hold = self._lines.hold_left(now)
                timeout = max(0.0, min(next_check - now, hold if hold is not None else next_check - now))
                for key, _ in selector.select(timeout):
                    if key.data == "stderr":
                        self._read_stderr()
                    elif key.data == "exit":
                        reason = "ended"
                if reason is None and process.poll() is not None:
                    reason = "ended"
                if reason is not None or self._closed:
                    break
                due = self._lines.due(time.monotonic())
                self._hop_ends += _hop_ends(due)
                for line in _quiet(due):
                    self._log.say(logging.WARNING, ": ssh: %s", line)
                if time.monotonic() >= next_check and not self._private.intact():
                    reason = "lost its private folder (it was removed or replaced)"
                elif time.monotonic() >= next_check:
                    reason, missed = self._alive_check(process, missed)
                    next_check = time.monotonic() + config.ALIVE_INTERVAL
        finally:
            selector.close()
            if pidfd is not None:
                os.close(pidfd)
            with self._lock:
                wake, self._wake_watch = self._wake_watch, None
            if wake is not None:
                os.close(wake)
        if self._closed:
            return
        if reason == "ended":  # reaped first: what ssh said is the reason
            _end(process)
            self._read_stderr(to_the_end=True)
            lines = self._lines.take()
            where = self._lost_at(lines)
            lines = _quiet(lines)
            cause = "; ".join(lines) or f"ssh exited with status {process.returncode}"
            error = f"the SSH connection was lost{where} ({cause})"
        else:
            error = f"the ssh master (pid {process.pid}) {reason}"
        # The reason is set with the state, so whoever sees the tunnel down can read why. New
        # connections wait for the next master (see _hand_over_pending).
        with self._lock:
            self._state = "starting"
            self.last_error = error
            self._next_attempt = time.monotonic()
            self._changed.notify_all()
        if reason == "ended":
            self._log.say(logging.WARNING, ": %s; starting ssh again", error)
        else:
            _end(process)
            self._read_stderr(to_the_end=True)
            for line in _quiet(self._lines.take()):
                self._log.say(logging.WARNING, ": ssh: %s", line)
            self._log.say(
                logging.WARNING,
                ": %s; it was ended, starting ssh again",
                error,
            )
        self._close_forwards()
        os.close(self._stderr)
        self._stderr = -1

    def _alive_check(self, process: subprocess.Popen[bytes], missed: int) -> tuple[str | None, int]:
        """Asks the master whether it lives: why it is to be ended (None while it is not), and the
        checks it has missed in a row since. A master that misses one while connections wait on it
        and it is running (its CPU time grew since the check before) is busy, not dead: that is no
        miss. One that misses two in a row otherwise (stopped, or hung) is ended."""
        try:
            answer = mux.alive(self.control_path, config.ALIVE_DEADLINE)
            failure = None
        except (OSError, mux.MuxError) as exc:
            failure = exc
        before, after = self._master_cpu, _cpu_time(process.pid)
        self._master_cpu = after
        if failure is None:
            return (None if answer == process.pid else "answers with another pid"), 0
        with self._lock:
            waiting = bool(self._pending) or any(forward.client is not None for forward in self._forwards.values())
        waiting = waiting or isinstance(failure, BlockingIOError)  # its control socket's backlog is full
        if waiting and before is not None and after is not None and after > before:
            self._log.say(
                logging.DEBUG,
                ": the ssh master (pid %d) is busy: it answered no alive check within %g s",
                process.pid,
                config.ALIVE_DEADLINE,
            )
            return None, 0
        if missed + 1 < 2:
            return None, missed + 1
        return (
            f"did not answer an alive check within {config.ALIVE_DEADLINE:g} s ({type(failure).__name__})",
            missed + 1,
        )

    def _log_trusted(self, lines: list[str]) -> None:
        """Tells, once, the host key accepted on first contact (ssh_trust_unknown_host)."""
        for line in list(lines):
            if "to the list of known hosts" in line:
                lines.remove(line)
        s = self._settings
        if not s.trust_unknown:
            return
        try:
            with open(self._private_known, encoding="ascii", errors="replace") as handle:
                entries = handle.read(1 << 20).splitlines()
        except OSError:
            return
        for entry in entries:  # one for each hop whose key was accepted so
            name = entry.split(" ", 1)[0]
            hop = next((hop for hop in s.hops if s.at(hop).host_key_name == name), None)
            shown = fingerprint_of_line(entry)
            if shown is None or hop is None or name in self._trust_logged:
                continue
            self._trust_logged.add(name)
            kind, fp = shown
            _say(
                logging.WARNING,
                "trusting the unknown %s host key %s of the SSH server %s (ssh_trust_unknown_host)",
                kind,
                fp,
                s.at(hop).server,
            )

    # -- what ssh reports ----------------------------------------------------------------------------

    def _refusal(self, status: int | None, lines: list[str], first: bool) -> ZenvikSSHError:
        # The hops log in one after the other, each jump host's ssh telling its login: the
        # first that did not is the one that refused (the SSH server of ssh_host after them all).
        s = self._settings
        at = min(sum(line.startswith("Authenticated to ") for line in lines), len(s.jumps))
        before = s.at(s.hops[at - 1]) if at > 0 else None
        return refusal(s.at(s.hops[at]), status, _quiet(lines), self._private_known, first, before)

    def _lost_at(self, lines: list[str]) -> str:
        """Where the SSH connection was lost, from what the ssh processes told: the one whose
        server was lost tells it first, and each after it on the way tells the end of its own
        connection through it, the master last (each tells before it closes what the next one
        reads); those before it on the way are ended with it and tell nothing. Empty without
        jump hosts."""
        s = self._settings
        if not s.jumps:
            return ""
        told = self._hop_ends + _hop_ends(lines)
        at = max(0, len(s.jumps) + 1 - told) if told > 1 else len(s.jumps)
        return f" at {s.at(s.hops[at]).server}"

    # -- carrying connections ----------------------------------------------------------------------

    def _carry(self) -> None:
        """The thread that accepts on the port and hands each connection to the master, holds
        the connections that come while a master is being started (each at most
        :data:`settings.STARTING_WAIT`), and watches the control connections of the forwards
        until the master ends them."""
        assert self._port is not None
        selector = self._forward_selector
        selector.register(self._port.sock, selectors.EVENT_READ, "port")
        while not self._closed:
            try:
                timeout = config.CLOSED_CHECK
                deadlines = [since + config.STARTING_WAIT for _, since in self._pending]
                deadlines += [forward.deadline for forward in self._opening()]
                if deadlines:
                    timeout = max(0.0, min(timeout, min(deadlines) - time.monotonic()))
                for key, _ in selector.select(timeout):
                    if key.data is None:
                        self._forward_waker.drain()
                    elif key.data == "port":
                        self._accept()
                    else:
                        self._reply(key.data)
                self._hand_over_pending()
                self._give_up_slow_openings()
            except Exception as exc:  # never the end of the port's service
                self._log.say(
                    logging.ERROR,
                    " cannot carry a connection: %s",
                    type(exc).__name__,
                )
                time.sleep(0.1)
        for sock, _ in self._pending:
            reset(sock)
        self._pending.clear()
        self._close_forwards()
        selector.close()
        self._forward_waker.close()

    def _accept(self) -> None:
        assert self._port is not None
        taken = accept(self._port, self)
        if taken is None:
            return
        sock, peer = taken
        self._accepted.add(sock)
        if not self._peers.admits(sock, peer):  # another user's connection: reset, never handed over
            return
        if len(self._forwards) + len(self._pending) >= min(self._settings.max_connections, self._capacity):
            self._refuse(sock)
            return
        with contextlib.suppress(OSError):
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self._lock:
            state, failing = self._state, self._failing
        if state == "up" and not self._pending:
            self._hand_over(sock)
        elif not failing:  # a login under way after a loss: it waits for it
            self._pending.append((sock, time.monotonic()))
        else:  # the login fails: reset at once
            reset(sock)

    def _opening(self) -> list[_Forward]:
        return [forward for forward in self._forwards.values() if forward.client is not None]

    def _give_up_slow_openings(self) -> None:
        """A forward the SSH server has not opened within TIMEOUT fails its connection only."""
        now = time.monotonic()
        for forward in self._opening():
            if forward.deadline <= now:
                self._drop(forward)  # the master drops a forward whose control connection ends
                s = self._settings
                self._log.say(
                    logging.WARNING,
                    ": the SSH server %s could not open a connection to the Redis server %s: no answer within %g s",
                    s.server,
                    s.redis,
                    config.TIMEOUT,
                )

    def _hand_over_pending(self) -> None:
        if not self._pending:
            return
        with self._lock:
            state, failing = self._state, self._failing
        now = time.monotonic()
        pending, self._pending = self._pending, []
        for sock, since in pending:
            if state == "up":
                self._hand_over(sock)
            elif failing or since + config.STARTING_WAIT <= now:  # the login failed, or it waited its time
                reset(sock)
            else:
                self._pending.append((sock, since))

    def _hand_over(self, sock: socket.socket) -> None:
        """Asks the master to carry ``sock``. A master that is gone leaves it waiting for the next."""
        try:
            control = self._request_forward(sock)
        except OSError:
            self._pending.append((sock, time.monotonic()))
            return
        control.setblocking(False)
        forward = _Forward(control, sock, time.monotonic() + config.TIMEOUT)
        with self._lock:
            self._forwards[control.fileno()] = forward
        self._forward_selector.register(control, selectors.EVENT_READ, forward)

    def _reply(self, forward: _Forward) -> None:
        try:
            data = forward.sock.recv(4096)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if data:
            try:
                for kind, _ in forward.replies.feed(data):
                    if kind == mux.MUX_S_SESSION_OPENED and forward.client is not None:
                        forward.client.close()  # the master's now
                        forward.client = None
                    elif kind in (mux.MUX_S_FAILURE, mux.MUX_S_PERMISSION_DENIED) and forward.client is not None:
                        reset(forward.client)  # the SSH server refused it (ssh tells why on stderr)
                        forward.client = None
                return
            except mux.MuxError:
                pass
        client, forward.client = forward.client, None
        self._drop(forward)
        if client is not None:  # the master ended before it opened the forward: the next one does
            if self._closed:
                reset(client)
            else:
                self._pending.append((client, time.monotonic()))

    def _drop(self, forward: _Forward) -> None:
        with contextlib.suppress(KeyError, ValueError):
            self._forward_selector.unregister(forward.sock)
        with self._lock:
            self._forwards.pop(forward.sock.fileno(), None)
        forward.sock.close()
        if forward.client is not None:
            reset(forward.client)
            forward.client = None

    def _close_forwards(self) -> None:
        with self._lock:
            forwards = list(self._forwards.values())
        for forward in forwards:
            if threading.current_thread() is getattr(self, "_forward_thread", None):
                self._drop(forward)
            else:
                with self._lock:
                    self._forwards.pop(forward.sock.fileno(), None)
                with contextlib.suppress(OSError):
                    forward.sock.shutdown(socket.SHUT_RDWR)

    def _refuse(self, sock: socket.socket) -> None:
        if self._capacity < self._settings.max_connections:
            why = f"the ssh master's descriptor limit ({self._descriptor_limit})"
        else:
            why = "ssh_max_connections"
        self._refusals.refuse(sock, len(self._forwards), why)

    # -- what the tunnel asks --------------------------------------------------------------------

    @property
    def master_pid(self) -> int | None:
        process = self._process
        return None if process is None or process.returncode is not None else process.pid

    @property
    def processes(self) -> list[int]:
        running = [p.pid for p in (self._process, self._agent) if p is not None and p.poll() is None]
        master = self.master_pid
        if master is not None and self._settings.jumps:
            running += _ssh_under(master, self._hop_program)
        return running

    @property
    def connected(self) -> bool:
        return not self._closed and self._state == "up"

    @property
    def connection_count(self) -> int:
        return len(self._forwards) + len(self._pending)

    def _left_behind(self, process: object) -> bool:
        """The tunnel is closed, or no longer up with ``process`` as its master (under the lock)."""
        return self._closed or self._process is not process or self._state != "up"

    def check(self) -> None:
        """The tunnel works: a forward to the Redis server opens, after a start under way (waited
        for, at most :data:`settings.RESTART_WAIT` seconds in all). Raises :class:`ZenvikSSHError`."""
        s = self._settings
        deadline = time.monotonic() + config.RESTART_WAIT
        while True:
            with self._lock:
                self._changed.wait_for(  # not for an attempt after one that failed
                    lambda: self._closed or self._state != "starting" or self._failing,
                    max(0.0, deadline - time.monotonic()),
                )
                state, error, process = self._state, self.last_error, self._process
            if state != "up":
                why = error or (
                    "the tunnel is closed"
                    if self._closed
                    else f"ssh did not log in again within {config.RESTART_WAIT:g} s"
                )
                raise ZenvikSSHConnectError(f"the SSH tunnel through {s.server} is down: {why}")
            try:
                self._test_forward()
                return
            except (OSError, mux.MuxError) as exc:
                # The master ended under the test: the next one is waited for, within the bound.
                with self._lock:
                    self._changed.wait_for(
                        functools.partial(self._left_behind, process),
                        max(0.0, min(config.ALIVE_INTERVAL + config.ALIVE_DEADLINE, deadline - time.monotonic())),
                    )
                    moved = self._process is not process or self._state != "up"
                if not moved or time.monotonic() >= deadline:
                    raise ZenvikSSHConnectError(
                        f"the SSH tunnel through {s.server} is down: the ssh master did not carry a test connection "
                        f"({type(exc).__name__})"
                    ) from None

    def _test_forward(self) -> None:
        s = self._settings
        with self._probe() as control:
            control.settimeout(config.TIMEOUT)
            replies = mux.Replies()
            while True:
                data = control.recv(4096)
                if not data:
                    raise mux.MuxError("the master closed the control connection")
                for kind, body in replies.feed(data):
                    if kind == mux.MUX_S_SESSION_OPENED:
                        return
                    if kind in (mux.MUX_S_FAILURE, mux.MUX_S_PERMISSION_DENIED):
                        raise ZenvikSSHForwardError(
                            f"the SSH server {s.server} could not open a connection to the Redis server "
                            f"{s.redis}: {mux.reason(body)}"
                        )

    def close(self) -> None:
        """Ends the master and the agent (within a second) and so every carried connection."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            self._changed.notify_all()
            wake = getattr(self, "_wake_watch", None)
        if wake is not None:
            with contextlib.suppress(OSError):
                os.eventfd_write(wake, 1)
        self._forward_waker.wake()
        if self._port is not None:
            self._port.refuse(self)
        self._stop_processes()
        supervisor = getattr(self, "_supervisor", None)
        if supervisor is not None and supervisor is not threading.current_thread():
            supervisor.join(config.END_WAIT + 1.0)
        if getattr(self, "_forward_thread", None) is None:  # never started: its waker is closed here
            self._forward_selector.close()
            self._forward_waker.close()
        if os.getpid() == self._pid:
            self._private.remove()

    def _stop_processes(self) -> None:
        if os.getpid() != self._pid:
            return
        _end(self._process, config.END_WAIT)
        _end(self._agent)


class _Lines:
    """ssh's stderr, split into lines, each with the time it came."""

    def __init__(self) -> None:
        self._partial = b""
        self._lines: list[tuple[float, str]] = []
        self._lock = threading.Lock()

    def feed(self, data: bytes) -> None:
        now = time.monotonic()
        parts = (self._partial + data).split(b"\n")
        self._partial = parts.pop()
        if len(self._partial) > 8192:  # a line without end: shown cut
            parts.append(self._partial)
            self._partial = b""
        with self._lock:
            for part in parts:
                line = part.decode("utf-8", "replace").strip().replace("\r", "")
                if line:
                    self._lines.append((now, line[:1000]))
            del self._lines[:-200]

    def take(self) -> list[str]:
        with self._lock:
            lines, self._lines = [line for _, line in self._lines], []
        return lines

    def forget(self, pattern: str) -> None:
        """Drops the lines that match ``pattern``."""
        with self._lock:
            self._lines = [(at, line) for at, line in self._lines if not re.search(pattern, line)]

    def peek(self) -> list[str]:
        with self._lock:
            return [line for _, line in self._lines]

    def hold_left(self, now: float) -> float | None:
        with self._lock:
            return None if not self._lines else max(0.0, self._lines[0][0] + config.LINE_HOLD - now)

    def due(self, now: float) -> list[str]:
        with self._lock:
            due = [line for at, line in self._lines if at + config.LINE_HOLD <= now]
            self._lines = [(at, line) for at, line in self._lines if at + config.LINE_HOLD > now]
        return due


# What a jump host's ssh tells besides its failures (see _hops_text): its login, and at its end
# what it carried, or that the master ended it.
_HOP_CHATTER = ("Authenticated to ", "Transferred: ", "Bytes per second: ", "Killed by signal ")


_CONNECTION_END = re.compile(r"^(Connection to \S+ closed by remote host|Timeout, server \S+ not responding)\.$")


def _hop_ends(lines: list[str]) -> int:
    """How many ssh processes told the end of their SSH connection in ``lines``."""
    return sum(_CONNECTION_END.match(line) is not None for line in lines)


def _quiet(lines: list[str]) -> list[str]:
    return [line for line in lines if not line.startswith(_HOP_CHATTER)]


def _ssh_under(pid: int, program: str | None) -> list[int]:
    """The jump hosts' ssh processes under the master ``pid``: each started by the one after it."""
    parents: dict[int, int] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            parent = _parent_of(int(entry))
            if parent is not None:
                parents[int(entry)] = parent
    found, level = [], {pid}
    while level:  # a process tree is finite: each level is deeper than the one before
        level = {child for child, parent in parents.items() if parent in level}
        found += sorted(child for child in level if _command_of(child)[:1] == [program])
    return found


def _readable(waited: list[Any], timeout: float) -> list[Any]:
    """Those of ``waited`` (descriptors, or objects with a ``fileno()``) that can be read, or have
    ended, within ``timeout`` seconds. By poll(), not select(): an application with more than
    FD_SETSIZE (1024) descriptors open gets numbers that select() refuses."""
    poller = select.poll()
    for item in waited:
        poller.register(item, select.POLLIN)
    try:
        events = poller.poll(max(0.0, timeout) * 1000.0)
    except InterruptedError:
        return []
    ready = {fd for fd, _ in events}
    return [item for item in waited if (item if isinstance(item, int) else item.fileno()) in ready]


# -- ssh's refusals, as the tunnel's errors ------------------------------------------------------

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


def _after_fork_in_child() -> None:
    # The tunnels belong to the parent: this process lets go of their sockets and descriptors,
    # and never signals the parent's processes.
    for engine in list(_engines):
        engine._pid = -1
        engine._closed = True
        engine._lock = threading.Lock()
        # Every accepted socket the parent holds, whatever its state (waiting for a master, its
        # forward opening, or in the carrier's hands as the fork came): a copy kept here would
        # hold the connection open after the parent's master ended it. And the control
        # connections of the forwards.
        held = [*engine._accepted, *(forward.sock for forward in engine._forwards.values())]
        for sock in held:
            with contextlib.suppress(OSError):
                sock.close()
        engine._pending = []
        engine._forwards.clear()
        engine._private.let_go()  # the lock stays with the parent, which keeps the folder
    _engines.clear()


def _release_starting() -> None:
    _starting.release()


os.register_at_fork(before=_starting.acquire, after_in_parent=_release_starting, after_in_child=_release_starting)
os.register_at_fork(after_in_child=_after_fork_in_child)
