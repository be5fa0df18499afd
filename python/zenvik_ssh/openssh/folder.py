"""The tunnel's private folder (its control socket, the helpers' sockets, its files) and the
ssh command line."""

from __future__ import annotations

import contextlib
import errno
import fcntl
import logging
import os
import re
import shlex
import shutil
import stat
import tempfile

from .. import settings as config
from ..errors import (
    ZenvikSSHError,
)
from . import spawn
from .askpass import _ASKPASS
from .spawn import _EXEC, _python
from .state import Shared

# The control socket's path: the master binds it with a random suffix of 17 characters first, and
# a Unix socket's path holds at most 107.
_PATH_LIMIT = 90


def _hop_alias(index: int | None) -> str:
    """The name of a jump host in the tunnel's own configuration file (the pattern of them all
    for None): ssh's command line for a hop names only it, the real name is in the file."""
    return "zenvik-hop-*" if index is None else f"zenvik-hop-{index}"


def _hop_stderr(folder: str, index: int) -> str:
    """The named pipe of the private folder that the ssh of the jump host ``index`` (numbered
    from 1) writes its stderr to."""
    return os.path.join(folder, f"stderr-{index}")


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


class PrivateFolder(Shared):
    """Makes, checks and makes again the private folder; writes the command line of the master."""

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
        spawn._end(self._agent)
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
        # The program that starts the ssh of a jump host (the ProxyCommand of the ssh after it on
        # the way): it comes through _EXEC, its stderr the named pipe given first, its argv[0]
        # this program's path.
        self._hop_program: str | None = None
        if s.jumps:
            python = _python()
            if python is None:
                raise ZenvikSSHError("no Python interpreter for the step that starts the jump hosts' ssh")
            assert s.ssh_program is not None
            path = os.path.join(self._folder, "ssh")
            script = (
                f'#!/bin/sh\nstderr="$1"\nshift\nexec {shlex.quote(python)} -I -S -c {shlex.quote(_EXEC)} 0 -1 '
                f'"$stderr" {shlex.quote(s.ssh_program)} "$0" "$@"\n'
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
        options["ProxyCommand"] = self._proxy_command(len(s.jumps))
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

    def _proxy_command(self, through: int) -> str:
        """How an ssh reaches its SSH server: through a stdio forward of the jump host
        ``through`` (numbered from 1), whose ssh the hop program starts with its stderr on a
        named pipe of its own; directly for 0. The shell runs it: it names only paths of the
        private folder (letters, digits and ``_./-``) and the jump host's alias, and ssh puts
        the host and port, checked for it, between the quotes."""
        if through == 0:
            return "none"
        assert self._hop_program is not None
        return (
            f"{self._hop_program} {_hop_stderr(self._folder, through)} -F {self._hops_path} "
            f"-W '[%h]:%p' {_hop_alias(through)}"
        )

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
        """The configuration file of the jump hosts' ssh processes, which the hop program starts
        without the master's ``-o`` options: one block for each (its host, port, user and the
        way to it), then the options they share with the master. Paths and options only, never
        a secret."""
        blocks = []
        for hop in self._settings.jumps:
            assert hop.index is not None
            blocks += [
                f"Host {_hop_alias(hop.index)}",
                f"  Hostname {_escaped(hop.host)}",
                f"  Port {hop.port}",
                f"  User {_quoted(hop.user)}",
                f"  ProxyCommand {self._proxy_command(hop.index - 1)}",
            ]
        blocks.append(f"Host {_hop_alias(None)}")
        # A jump host's ssh carries one stdio forward: no control socket; it tells its logins
        # and its end, so that a failure or a loss is known by the hop it happened at. On the
        # debug level, since the end of its own connection is told there before it closes the
        # forward (see _CONNECTION_END); the supervisor keeps no other debug line.
        shared = {"ControlMaster": "no", "ControlPath": "none", "LogLevel": "DEBUG1", **self._shared_options()}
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
