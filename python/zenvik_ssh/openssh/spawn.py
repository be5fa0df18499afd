"""The start step of every process an openssh tunnel starts (between fork and exec), and their end."""

from __future__ import annotations

import contextlib
import errno
import os
import resource
import select
import shutil
import signal
import subprocess
import sys
import threading
import time
from typing import Any

from .. import settings as config

_PR_SET_PDEATHSIG = 1
_PR_SET_NO_NEW_PRIVS = 38


# The step between fork and exec of every process the tunnel starts, run as
# ``python -I -S -c _EXEC <application pid> <report fd> <stderr> <program> <argv[0]> <arguments>``: the process gets SIGKILL
# when the thread that started it ends, and no new privileges (so that a set-group-id program
# such as ssh-agent keeps that setting); it ends at once when the application is already gone.
# A jump host's ssh, which the ssh after it on the way starts (see _prepare_folder), comes through the
# same step with the pid 0 and no report descriptor (-1): it takes a session of its own, and its
# parent is that ssh, on whose end it gets SIGKILL. It ignores SIGHUP, which that ssh sends it
# as it ends: it would end the connection it carries as if it were lost, and tell it so (see
# _CONNECTION_END); SIGKILL follows at once. Its stderr is then the named pipe of the
# private folder given as <stderr> (empty for the processes this one starts, which keep theirs),
# which the supervisor holds open for reading: each jump host's ssh tells on a stream of its own.
# Opened without waiting: a pipe that no one reads, or anything but a pipe, ends the start.
# Its soft descriptor limit is raised to the hard one: the master holds three descriptors for
# each carried connection, and an application's soft limit (1024 under systemd) would stop it
# at a few hundred.
# When the program cannot be run, the errno goes back on the report pipe, which the exec closes.
# It is a program of its own, not code run in the forked copy of the application: there, with
# other threads about, Python code can deadlock on a lock one of them held at the fork (the
# memory allocator's, say), and the start would never return.
_EXEC = f"""\
import ctypes, os, resource, signal, stat, sys
parent, report, stderr = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
if report >= 0:
    os.set_inheritable(report, False)
if stderr:
    try:
        fd = os.open(stderr, os.O_WRONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
        if not stat.S_ISFIFO(os.fstat(fd).st_mode):
            os._exit(127)
        os.set_blocking(fd, True)
        os.dup2(fd, 2)
        os.close(fd)
    except OSError as exc:
        os.write(2, f"the stderr of a jump host's ssh could not be opened: {{exc.strerror}}\\n".encode())
        os._exit(127)
if parent == 0:
    parent = os.getppid()
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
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
    os.execv(sys.argv[4], sys.argv[5:])
except OSError as exc:
    if report >= 0:
        os.write(report, str(exc.errno or 0).encode())
    os._exit(127)
"""


# Held while a process is being started, from the making of the descriptors meant for it (its
# stderr, the start step's report pipe, ssh-add's input) until this process has closed its copies
# of their other ends. A fork of the application waits for it: a forked copy does not exec, so
# O_CLOEXEC does not close what it inherited, and a copy of such an end would keep the start
# waiting for an end of file that never comes (the start step's report, for TIMEOUT), or ssh-add
# reading its key for ever.
_starting = threading.RLock()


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
                    "",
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


def _python() -> str | None:
    """A Python interpreter for the askpass helper."""
    for candidate in (sys.executable, getattr(sys, "_base_executable", None), shutil.which("python3")):
        if candidate and os.path.basename(candidate).startswith("python") and os.access(candidate, os.X_OK):
            return os.path.abspath(candidate)
    return None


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


def _release_starting() -> None:
    _starting.release()


os.register_at_fork(before=_starting.acquire, after_in_parent=_release_starting, after_in_child=_release_starting)
