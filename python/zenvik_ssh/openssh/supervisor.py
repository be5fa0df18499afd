"""The supervisor: the thread that starts the master (and its hops and agent), waits for its login,
watches it and its stderr, and starts it again when it is lost."""

from __future__ import annotations

import contextlib
import errno
import logging
import os
import re
import selectors
import socket
import stat
import subprocess
import threading
import time
from collections.abc import Iterator
from typing import Any

from .. import settings as config
from ..errors import (
    ZenvikSSHConnectError,
    ZenvikSSHError,
    ZenvikSSHForwardError,
)
from ..hostkeys import check_file, fingerprint_of_line
from . import mux, spawn
from .askpass import _command_of, _parent_of
from .folder import _hop_stderr
from .refusals import refusal
from .spawn import _readable, _spawn, _starting
from .state import Shared, _say


def _cpu_time(pid: int) -> int | None:
    """The clock ticks ``pid`` has run (user and system), None when it cannot be read."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat_file:
            fields = stat_file.read().rsplit(b")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, ValueError, IndexError):
        return None


class _Lines:
    """The stderr of the tunnel's ssh processes, split into lines, each with the time it came and
    its source: the index in the way of the hop whose SSH server that ssh logs in to (the jump
    hosts' ssh from 0, the master last)."""

    def __init__(self) -> None:
        self._partial: dict[int, bytes] = {}
        self._lines: list[tuple[float, int, str]] = []
        self._lock = threading.Lock()

    def feed(self, data: bytes, source: int) -> None:
        now = time.monotonic()
        parts = (self._partial.get(source, b"") + data).split(b"\n")
        partial = parts.pop()
        if len(partial) > 8192:  # a line without end: shown cut
            parts.append(partial)
            partial = b""
        self._partial[source] = partial
        with self._lock:
            for part in parts:
                line = part.decode("utf-8", "replace").strip().replace("\r", "")
                if line and (not line.startswith("debug") or _CONNECTION_END.match(line)):
                    self._lines.append((now, source, line[:1000]))
            del self._lines[:-200]

    def take(self) -> list[str]:
        return [line for _, line in self.take_told()]

    def take_told(self) -> list[tuple[int, str]]:
        """The lines, each with its source."""
        with self._lock:
            lines, self._lines = [(source, line) for _, source, line in self._lines], []
        return lines

    def forget(self, pattern: str) -> None:
        """Drops the lines that match ``pattern``."""
        with self._lock:
            self._lines = [entry for entry in self._lines if not re.search(pattern, entry[2])]

    def peek(self) -> list[str]:
        with self._lock:
            return [line for _, _, line in self._lines]

    def hold_left(self, now: float) -> float | None:
        with self._lock:
            return None if not self._lines else max(0.0, self._lines[0][0] + config.LINE_HOLD - now)

    def due(self, now: float) -> list[tuple[int, str]]:
        with self._lock:
            due = [(source, line) for at, source, line in self._lines if at + config.LINE_HOLD <= now]
            self._lines = [entry for entry in self._lines if entry[0] + config.LINE_HOLD > now]
        return due


# What a jump host's ssh tells besides its failures (see _hops_text): its login, and at its end
# what it carried, or that the master ended it.
_HOP_CHATTER = ("Authenticated to ", "Transferred: ", "Bytes per second: ", "Killed by signal ", "debug1: ")
# An ssh tells the end of its own SSH connection. The texts after the first may come too late: ssh
# closes its stdio forward before it writes the one of a connection closed by the other end, and
# the ssh it serves may end at once, and end it with it (PR_SET_PDEATHSIG). The first, on the
# debug level of a jump host's ssh, comes as ssh frees its channels, before it closes any.
_CONNECTION_END = re.compile(
    r"^(debug1: channel \d+: free: |Connection to \S+ closed by remote host\.$|Timeout, server \S+ not responding\.$|"
    r"client_loop: send disconnect: |Connection (closed|reset) by |Read from remote host )"
)


def _told_ends(told: list[tuple[int, str]]) -> set[int]:
    """The sources (see :class:`_Lines`) that told the end of their own SSH connection in ``told``."""
    return {source for source, line in told if _CONNECTION_END.match(line) is not None}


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


def _drain(fd: int) -> tuple[bytes, bool]:
    """What can be read from ``fd`` now (at most 1 MiB; the rest on the next call), and whether
    it is at its end."""
    data = b""
    while len(data) < 1 << 20:
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            return data, False
        except OSError:
            return data, True
        if not chunk:
            return data, True
        data += chunk
    return data, False


class Supervisor(Shared):
    """The supervising thread: every process of the tunnel is started here."""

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
                spawn._end(self._process)
                if self._state != "up":  # the next start opens its own
                    self._close_stderr()
                if self._sleep(config.RECONNECT_PAUSE):
                    break
        self._stop_processes()
        self._close_stderr()

    def _close_stderr(self) -> None:
        """Closes the read ends of the ssh processes' stderr: the master's pipe and the jump
        hosts' named pipes."""
        if self._stderr >= 0:
            os.close(self._stderr)
            self._stderr = -1
        for fd in self._hop_stderr.values():
            os.close(fd)
        self._hop_stderr = {}

    def _open_hop_stderr(self) -> None:
        """Before a start: a new named pipe in the private folder for the stderr of each jump
        host's ssh (see _EXEC), opened here for reading. One that an ssh of an earlier start
        may still hold is never reused."""
        for fd in self._hop_stderr.values():
            os.close(fd)
        self._hop_stderr = {}
        for index in range(1, len(self._settings.jumps) + 1):
            path = _hop_stderr(self._folder, index)
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)
            os.mkfifo(path, 0o600)
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOFOLLOW)
            self._hop_stderr[index - 1] = fd
            st = os.fstat(fd)
            if not stat.S_ISFIFO(st.st_mode) or st.st_uid != os.getuid():
                raise OSError(errno.EPERM, "it is not the named pipe made")
            os.fchmod(fd, 0o600)  # whatever the umask took from it
        self._hops_heard, self._hops_ended = set(), set()

    def _stderr_fds(self) -> list[int]:
        """The stderr streams that may still tell something."""
        hops = [fd for source, fd in self._hop_stderr.items() if source not in self._hops_ended]
        return [self._stderr, *hops]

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
        try:
            self._open_hop_stderr()
        except OSError as exc:
            self._close_stderr()
            raise ZenvikSSHError(f"the jump hosts' stderr pipes could not be made: {exc.strerror}") from None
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
                    process = _spawn(argv, env, stderr=write_end)
                except OSError as exc:
                    os.close(read_end)
                    self._close_stderr()
                    raise ZenvikSSHError(f"ssh could not be started: {exc.strerror or type(exc).__name__}") from None
                finally:
                    os.close(write_end)
            os.set_blocking(read_end, False)
            with self._lock:
                if self._closed:
                    spawn._end(process)
                    os.close(read_end)
                    self._close_stderr()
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
                spawn._end(process)
                self._read_stderr()
                self._close_stderr()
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
            carrier = threading.Thread(target=self._carry, name=f"zenvik-ssh-{self._port.number}-mux", daemon=True)
            self._forward_thread = carrier
            carrier.start()
            threading.current_thread().name = f"zenvik-ssh-{self._port.number}-ssh"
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
            streams = self._stderr_fds()
            readable: list[Any] = [*streams]
            if askpass is not None:
                readable.append(askpass)
            left = deadline - time.monotonic()
            if left <= 0:
                raise ZenvikSSHConnectError(
                    f"the SSH login to {self._settings.server} did not complete within {allowed:g} s: ssh (pid "
                    f"{process.pid}) was ended"
                )
            ready = _readable(readable, min(left, config.START_POLL))
            if any(fd in ready for fd in streams):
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
                ready = _readable([control, *self._stderr_fds()], left)
                if any(fd != control for fd in ready):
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
            ready = _readable(self._stderr_fds(), left)
            if ready:
                self._read_stderr()

    def _read_stderr(self, to_the_end: bool = False) -> None:
        """Reads what the ssh processes wrote on their stderr. ``to_the_end``: the master has
        ended; each stream is read until its end (each ssh of a jump host ends with the ssh that
        started it), or until it is silent for half a second.

        What an ssh tells follows what the ones before it on the way told (it learns of a failure
        from them): each pass reads the streams from the master back to the first jump host's, and
        keeps the lines in the order of the way, so that none comes before one it follows."""
        master = len(self._settings.jumps)
        ended = False
        while True:
            streams = {source: fd for source, fd in self._hop_stderr.items() if source not in self._hops_ended}
            if not ended and self._stderr >= 0:
                streams[master] = self._stderr
            # A named pipe that no ssh opened has no end to wait for.
            pending = to_the_end and any(source == master or source in self._hops_heard for source in streams)
            ready = _readable(list(streams.values()), 0.5 if pending else 0.0)
            told: dict[int, bytes] = {}
            for source in sorted(streams, reverse=True):
                data, at_end = _drain(streams[source])
                told[source] = data
                # A named pipe reads as ended before its ssh opened it, but is readable only once
                # it did.
                if at_end and (source == master or streams[source] in ready):
                    if source == master:
                        ended = True
                    else:
                        self._hops_ended.add(source)
            for source in sorted(told):
                if told[source]:
                    if source != master:
                        self._hops_heard.add(source)
                    self._lines.feed(told[source], source)
            if not to_the_end or not ready:
                return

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
            streams = self._stderr_fds()
            for fd in streams:
                selector.register(fd, selectors.EVENT_READ, "stderr")
            if pidfd is not None:
                selector.register(pidfd, selectors.EVENT_READ, "exit")
            with self._lock:
                self._wake_watch = os.eventfd(0, os.EFD_CLOEXEC | os.EFD_NONBLOCK)
            selector.register(self._wake_watch, selectors.EVENT_READ, "closed")
            next_check = time.monotonic() + config.ALIVE_INTERVAL
            reason: str | None = None
            missed = 0
            self._master_cpu = _cpu_time(process.pid)
            self._told_ends = set()  # the sources that told the end of their connection, in lines logged meanwhile
            while reason is None and not self._closed:
                now = time.monotonic()
                hold = self._lines.hold_left(now)
                timeout = max(0.0, min(next_check - now, hold if hold is not None else next_check - now))
                for key, _ in selector.select(timeout):
                    if key.data == "stderr":
                        self._read_stderr()
                    elif key.data == "exit":
                        reason = "ended"
                for fd in set(streams) - set(self._stderr_fds()):  # a jump host's ssh that ended
                    selector.unregister(fd)
                    streams.remove(fd)
                if reason is None and process.poll() is not None:
                    reason = "ended"
                if reason is not None or self._closed:
                    break
                due = self._lines.due(time.monotonic())
                self._told_ends |= _told_ends(due)
                for line in _quiet([line for _, line in due]):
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
            spawn._end(process)
            self._read_stderr(to_the_end=True)
            told = self._lines.take_told()
            where = self._lost_at(told)
            lines = _quiet([line for _, line in told])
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
            spawn._end(process)
            self._read_stderr(to_the_end=True)
            for line in _quiet(self._lines.take()):
                self._log.say(logging.WARNING, ": ssh: %s", line)
            self._log.say(
                logging.WARNING,
                ": %s; it was ended, starting ssh again",
                error,
            )
        self._close_forwards()
        self._close_stderr()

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

    def _refusal(self, status: int | None, lines: list[str], first: bool) -> ZenvikSSHError:
        # The hops log in one after the other, each jump host's ssh telling its login: the
        # first that did not is the one that refused (the SSH server of ssh_host after them all).
        s = self._settings
        at = min(sum(line.startswith("Authenticated to ") for line in lines), len(s.jumps))
        before = s.at(s.hops[at - 1]) if at > 0 else None
        return refusal(s.at(s.hops[at]), status, _quiet(lines), self._private_known, first, before)

    def _lost_at(self, told: list[tuple[int, str]]) -> str:
        """Where the SSH connection was lost, from what each ssh process told on its own stream:
        at the SSH server of the first one on the way that told the end of its own connection.
        Those before it tell nothing (their connections live: the one before it sees its stdio
        forward closed, and each ends with the ssh it serves); each one after it tells the end
        of its connection through it, the master last. Empty without jump hosts; the SSH server
        when none told."""
        s = self._settings
        if not s.jumps:
            return ""
        at = min(self._told_ends | _told_ends(told), default=len(s.jumps))
        return f" at {s.at(s.hops[at]).server}"
