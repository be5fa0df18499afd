"""Who a connection to a tunnel's port comes from, and whether the tunnel serves it.

Anyone on the machine can connect to 127.0.0.1, so the tunnel asks the kernel, for each
connection it accepts, which user owns the socket at the other end: one exact-match query of
``NETLINK_SOCK_DIAG`` (``inet_diag_req_v2`` on the connection's four addresses) answers with the
socket's user and inode. The tunnel serves

- the application's own user (its effective user), and
- any other user's socket that a process descending from the application holds: a pre-fork
  server that opened the store as root and then switched its workers to another user keeps
  working. The holder is looked for only when the user differs, among the application's
  descendants (``/proc/<pid>/task/<tid>/children``, then each one's ``/proc/<pid>/fd``), so the
  search costs what the application's own process tree costs, not the machine's; the tunnel's
  own processes, which never hold a client's socket, are left out.

Everyone else is reset at once and never reaches Redis; the refusals are logged at most once a
second, naming the users refused. A socket the kernel shows without an inode (its holder closed
it already: what was sent may still be waiting) is refused as well. Where the kernel cannot
answer (no ``sock_diag``), the tunnel serves every connection, as ``ssh -L`` does, and says so
once.
"""

from __future__ import annotations

import atexit
import collections
import errno
import os
import pwd
import select
import socket
import struct
import threading
from collections.abc import Callable, Collection, Iterator

from . import ports, sockets
from . import settings as config
from .settings import logger

NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
NLM_F_REQUEST = 0x1
NLMSG_ERROR = 0x2
_NO_COOKIE = 0xFFFFFFFF
_HEADER = struct.Struct("=IHHII")  # nlmsghdr: length, type, flags, sequence, port id
_REQUEST = struct.Struct("=BBBBI")  # inet_diag_req_v2: family, protocol, extensions, pad, states
_PORTS = struct.Struct(">HH")  # inet_diag_sockid: source and destination port, network order
_TAIL = struct.Struct("=III")  # inet_diag_sockid: interface, cookie
_ANSWER = struct.Struct("=BBBB48xIIIII")  # inet_diag_msg: family ... id, expires, queues, uid, inode
_ERROR = struct.Struct("=i")
_ASKED_AT = _HEADER.size + _REQUEST.size  # where the sockid of the request starts
_ANSWERED_AT = _HEADER.size + 4  # and that of the answer
_V4_MAPPED = bytes(10) + b"\xff\xff"
_ANSWER_WAIT = 1.0  # the kernel answers within send(); this only bounds a broken one

_told_unanswerable = False
_told_lock = threading.Lock()
_diag: socket.socket | None = None  # the process's sock_diag socket, made on first use
_diag_lock = threading.Lock()
_sequence = 0
_listed: bool | None = None  # whether /proc lists the children, once looked at


class Unanswerable(Exception):
    """The kernel cannot say who owns a socket (no ``sock_diag``, or it is not allowed here)."""


def _packed(address: tuple[object, ...], family: int) -> bytes:
    raw = socket.inet_pton(family, str(address[0]))
    return raw + bytes(16 - len(raw))


def _exchange(request: bytes) -> bytes:
    """Sends ``request`` on the process's sock_diag socket and returns the kernel's answer to it.
    One socket serves every tunnel of the process, one query at a time: two system calls a
    connection (the kernel answers within send()). Any failure closes it, so that no late
    answer is taken for the next one's."""
    global _diag, _sequence
    with _diag_lock:
        if _diag is None:
            try:
                _diag = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC, NETLINK_SOCK_DIAG)
            except OSError as exc:  # EPROTONOSUPPORT, EAFNOSUPPORT, EPERM under a sandbox, ...
                raise Unanswerable(os.strerror(exc.errno) if exc.errno else str(exc)) from None
        diag = _diag
        _sequence = _sequence % 0xFFFFFFFF + 1
        request = request[:8] + struct.pack("=I", _sequence) + request[12:]
        try:
            diag.send(request)
            for _ in range(8):  # answers to earlier questions are dropped (none are expected)
                try:
                    answer = diag.recv(8192, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    poller = select.poll()
                    poller.register(diag, select.POLLIN)
                    if not poller.poll(_ANSWER_WAIT * 1000):
                        raise Unanswerable("no answer") from None
                    continue
                if len(answer) >= _HEADER.size and _HEADER.unpack_from(answer)[3] == _sequence:
                    return answer
            raise Unanswerable("answers to other questions")
        except BaseException:
            _diag = None
            diag.close()
            raise


def _ask(family: int, local: tuple[object, ...], remote: tuple[object, ...]) -> tuple[int, int] | None:
    """(uid, inode) of the TCP socket bound to ``local`` and connected to ``remote``; None when
    there is none. Raises :class:`Unanswerable`, or ``OSError`` when netlink itself fails."""
    scope = int(local[3]) if len(local) > 3 else 0  # type: ignore[call-overload]
    sockid = (
        _PORTS.pack(int(local[1]), int(remote[1]))  # type: ignore[call-overload]
        + _packed(local, family)
        + _packed(remote, family)
        + _TAIL.pack(scope, _NO_COOKIE, _NO_COOKIE)
    )
    body = _REQUEST.pack(family, socket.IPPROTO_TCP, 0, 0, 0xFFFFFFFF) + sockid
    request = _HEADER.pack(_HEADER.size + len(body), SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST, 0, 0) + body
    answer = _exchange(request)
    if len(answer) < _HEADER.size:
        raise Unanswerable("a short answer")
    _, kind, _, _, _ = _HEADER.unpack_from(answer)
    if kind == NLMSG_ERROR:
        (code,) = _ERROR.unpack_from(answer, _HEADER.size)
        if -code == errno.ENOENT:
            return None
        raise Unanswerable(os.strerror(-code))
    if kind != SOCK_DIAG_BY_FAMILY or len(answer) < _HEADER.size + _ANSWER.size:
        raise Unanswerable("an answer of another kind")
    if _addresses(answer, _ANSWERED_AT, answer[_HEADER.size]) != _addresses(request, _ASKED_AT, family):
        return None  # another socket than the one asked for
    *_, uid, inode = _ANSWER.unpack_from(answer, _HEADER.size)
    return uid, inode


def _addresses(message: bytes, at: int, family: int) -> tuple[bytes, bytes, bytes]:
    """The ports and the two addresses of the sockid at ``at`` in ``message``, an IPv4-mapped
    IPv6 address as the IPv4 one (a dual-stack client of the IPv4 port): another socket than
    the one asked for (a listener on the port, say) differs."""
    found = [message[at : at + 4]]
    for start in (at + 4, at + 20):
        address = message[start : start + 16]
        if family == socket.AF_INET6 and address.startswith(_V4_MAPPED):
            address = address[12:] + bytes(12)
        found.append(address)
    return found[0], found[1], found[2]


def owner_of_peer(sock: socket.socket, remote: tuple[object, ...] | None = None) -> tuple[int, int] | None:
    """(uid, inode) of the socket at the other end of ``sock``, a connection accepted on this
    machine from ``remote`` (its peer's address, as accept() gave it; None: asked for); None
    when that socket is gone. Raises :class:`Unanswerable`."""
    local = sock.getsockname()
    if remote is None:
        remote = sock.getpeername()
    try:
        found = _ask(sock.family, remote, local)
        if found is None and _ask(sock.family, local, remote) is None:  # not even the one held here
            try:
                sock.getpeername()
            except OSError:  # no wonder: the client reset the connection
                return None
            raise Unanswerable("it does not know the sockets of TCP")
    except OSError as exc:
        raise Unanswerable(os.strerror(exc.errno) if exc.errno else type(exc).__name__) from None
    return found


def _numbers(path: str) -> list[int]:
    try:
        with open(path, "rb") as file:
            return [int(word) for word in file.read().split()]
    except (OSError, ValueError):  # ended meanwhile
        return []


def _children_by_task(pid: int) -> list[int]:
    """The children of ``pid``: those of each of its threads."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:  # ended meanwhile
        return []
    return [child for task in tasks for child in _numbers(f"/proc/{pid}/task/{task}/children")]


def _children_by_stat() -> dict[int, list[int]]:
    """Every process's children, from each one's parent in /proc/<pid>/stat."""
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as file:
                parent = int(file.read().rsplit(b")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    return children


def _children_listed() -> bool:
    """/proc lists each thread's children (a kernel built with CONFIG_PROC_CHILDREN)."""
    global _listed
    if _listed is None:
        _listed = os.path.exists("/proc/thread-self/children")
    return _listed


def descendants(root: int, skipped: Collection[int] = ()) -> Iterator[int]:
    """The processes that descend from ``root``, nearest first, but for those of ``skipped`` and
    their own descendants: found through the children /proc lists, else through every process's
    parent."""
    if _children_listed():
        children: Callable[[int], list[int]] = _children_by_task
    else:
        table = _children_by_stat()
        children = lambda pid: table.get(pid, [])  # noqa: E731 (the same shape as the other)
    todo = collections.deque(children(root))
    seen = {root, *skipped}
    while todo:
        pid = todo.popleft()
        if pid not in seen:
            seen.add(pid)
            yield pid
            todo += children(pid)


def _holds(pid: int, target: str) -> bool:
    try:
        with os.scandir(f"/proc/{pid}/fd") as fds:
            for fd in fds:
                try:
                    if os.readlink(fd.path) == target:
                        return True
                except OSError:  # closed meanwhile
                    continue
    except OSError:  # ended meanwhile, or not ours to look into
        pass
    return False


def held_by_descendant(inode: int, root: int | None = None, skipped: Collection[int] = ()) -> bool:
    """True when a process descending from ``root`` (this one) holds the socket ``inode``; those
    of ``skipped`` are not looked into, nor their descendants."""
    target = f"socket:[{inode}]"
    return any(_holds(pid, target) for pid in descendants(os.getpid() if root is None else root, skipped))


def _tell_unanswerable(port: int, reason: str) -> None:
    global _told_unanswerable
    with _told_lock:
        if _told_unanswerable:
            return
        _told_unanswerable = True
    try:
        logger().info(
            "SSH tunnel %s:%d cannot ask the kernel which user a connection comes from (%s): it serves "
            "every local user, as ssh -L does",
            config.LOCAL_HOST,
            port,
            reason,
        )
    except Exception:  # an application's handler failed: the tunnel goes on
        pass


class Gate:
    """The check of one tunnel's accepted connections, and its rate-limited record of refusals."""

    def __init__(self, helpers: Callable[[], Collection[int]] = tuple) -> None:
        """``helpers()``: the tunnel's own processes (an OpenSSH master holds three descriptors
        for each connection it carries, and never a client's socket): the search skips them."""
        self._helpers = helpers
        self._refused = sockets.Tally()  # by user

    def admits(self, sock: socket.socket, peer: tuple[object, ...] | None = None) -> bool:
        """True when ``sock``, accepted from ``peer``, may be served; otherwise it has been reset,
        and the refusal counted."""
        try:
            port = sock.getsockname()[1]
            found = owner_of_peer(sock, peer)
        except Unanswerable as exc:
            _tell_unanswerable(port, str(exc))
            return True
        except OSError:  # the connection is gone already
            port, found = 0, None
        if found is None or not found[1]:  # gone, or closed by its client: nobody to serve or to allow
            ports.reset(sock)
            return False
        uid, inode = found
        if uid == os.geteuid() or held_by_descendant(inode, skipped=self._helpers()):
            return True
        ports.reset(sock)
        self._count(port, uid)
        return False

    def _count(self, port: int, uid: int) -> None:
        refused = self._refused.add(uid)
        if refused is None:
            return
        own = os.geteuid()
        try:
            logger().warning(
                "SSH tunnel %s:%d refused %d connection(s) of %s %s: it serves only user %s, the "
                "application's, and the processes the application started; to be served, connect as "
                "%s or from a process the application started (a worker it forked may switch to "
                "another user)",
                config.LOCAL_HOST,
                port,
                sum(refused.values()),
                "user" if len(refused) == 1 else "users",
                ", ".join(_user(uid) for uid in sorted(refused)),
                _user(own),
                _name(own),
            )
        except Exception:  # an application's handler failed: the tunnel goes on
            pass


def _name(uid: int) -> str:
    try:
        return pwd.getpwuid(uid).pw_name
    except (KeyError, OSError):
        return f"uid {uid}"


def _user(uid: int) -> str:
    name = _name(uid)
    return f"{name} (uid {uid})" if name != f"uid {uid}" else name


def _close() -> None:
    global _diag
    with _diag_lock:
        if _diag is not None:
            _diag.close()
            _diag = None


atexit.register(_close)


def _after_fork_in_child() -> None:
    # The parent's socket, whose answers the parent reads: the child makes its own if it asks.
    global _diag, _diag_lock
    _diag_lock = threading.Lock()
    if _diag is not None:
        _diag.close()
        _diag = None


os.register_at_fork(after_in_child=_after_fork_in_child)
