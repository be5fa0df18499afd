"""Helpers of the SSH tunnel tests (the fixtures are in conftest.py): the secrets the tests use,
bounded waits, what a test looks for in processes and errors, what a raw connection to a tunnel
gets, and the openssh engine's master."""

from __future__ import annotations

import contextlib
import os
import signal
import socket
import struct
import threading
import time
import types
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

from ssh_servers import HOST

if TYPE_CHECKING:
    import redis
    from redis_server import RedisServer

SECRET = "Hunter2-s3cret-value"
PASSPHRASE = "correct horse battery staple"
# Long enough for any Redis operation through a tunnel, retries included: only a hang exceeds it.
HANG_GUARD = 60.0
ENGINES = ("openssh", "paramiko")

SSHConfig = Callable[..., dict[str, Any]]


@contextlib.contextmanager
def patient() -> Iterator[None]:
    """Connections made meanwhile wait for a login of the openssh engine as long as the login
    itself may take. By default they wait a few seconds, and a login on a loaded machine (the
    sanitizer run beside valgrind, say) can take longer, above all when it follows one that was
    bound to fail; the tests that use this are about the tunnel coming back, not about how soon
    (bench/ssh.py measures that)."""
    import zenvik_ssh

    kept = zenvik_ssh.settings.STARTING_WAIT
    zenvik_ssh.settings.STARTING_WAIT = zenvik_ssh.settings.TIMEOUT + 5.0
    try:
        yield
    finally:
        zenvik_ssh.settings.STARTING_WAIT = kept


@dataclass
class Keys:
    plain: Path  # Ed25519, OpenSSH format, no passphrase
    locked: Path  # Ed25519, OpenSSH format, PASSPHRASE
    locked_pem: Path  # RSA, PEM format, PASSPHRASE
    stranger: Path  # not in the server's authorized keys


def bounded(operation: Callable[[], Any]) -> BaseException | None:
    """Runs ``operation`` and returns what it raised; fails the test if it hangs."""
    outcome: list[BaseException | None] = []

    def run() -> None:
        try:
            operation()
        except BaseException as exc:  # handed to the test
            outcome.append(exc)
        else:
            outcome.append(None)

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(HANG_GUARD)
    assert not worker.is_alive(), "the Redis operation hung instead of failing"
    return outcome[0]


def wait_until(condition: Callable[[], bool], what: str, limit: float = HANG_GUARD) -> None:
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline, f"still waiting for {what}"
        time.sleep(0.02)


def logged_in_again(tunnel: Any) -> None:
    """Waits for the next login of an openssh tunnel whose logins failed: until one succeeds, it
    refuses connections at once. (The paramiko engine logs in for the connection that comes.)"""
    if tunnel.engine == "openssh":
        wait_until(lambda: tunnel.connected, "a login that succeeds")


def assert_no_secret(*texts: str) -> None:
    for text in texts:
        for secret in (SECRET, PASSPHRASE, "PRIVATE KEY"):
            assert secret not in text


ESTABLISHED, TIME_WAIT = "01", "06"  # states of /proc/net/tcp


def tcp_sockets() -> list[tuple[tuple[str, int], tuple[str, int], str]]:
    """The IPv4 TCP sockets of this network namespace, as the kernel lists them: (local address,
    remote address, state)."""

    def address(text: str) -> tuple[str, int]:
        host, port = text.split(":")
        return socket.inet_ntoa(struct.pack("=I", int(host, 16))), int(port, 16)

    rows = [row.split() for row in Path("/proc/net/tcp").read_text().splitlines()[1:]]
    return [(address(row[1]), address(row[2]), row[3]) for row in rows]


def ended(pid: int) -> bool:
    """The process is gone, or a zombie (it ended; its parent has not reaped it yet)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:  # gone, also while it was being read
        return True


def ends_within(pid: int, seconds: float) -> bool:
    deadline = time.monotonic() + seconds
    while not ended(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def tunnel_processes(marker: str = "zenvik-ssh-") -> list[tuple[int, str]]:
    """The running ssh, ssh-agent and askpass processes of this package's tunnels (their command
    lines name a private folder ``zenvik-ssh-<pid>-...``), as (pid, command line)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or ended(int(entry)):
            continue
        try:
            shown = Path(f"/proc/{entry}/cmdline").read_bytes().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        if marker in shown and ("ssh" in shown.split(" ", 1)[0] or "askpass" in shown):
            found.append((int(entry), shown.strip()))
    return found


def reachable_texts(root: object, skip_frame: Callable[[Any], bool]) -> Iterator[str]:
    """Every str and bytes reachable from ``root`` through exception chains, traceback frames'
    locals, containers and instance attributes (not through modules, classes or functions)."""
    seen: set[int] = set()
    todo: list[tuple[object, int]] = [(root, 0)]
    while todo:  # each object is visited once, to a bounded depth
        obj, depth = todo.pop()
        if id(obj) in seen or depth > 12:
            continue
        seen.add(id(obj))
        if isinstance(obj, (str, bytes, bytearray)):
            yield obj.decode("latin-1") if isinstance(obj, (bytes, bytearray)) else obj
            continue
        if isinstance(obj, (types.ModuleType, type, types.FunctionType, types.BuiltinFunctionType, types.CodeType)):
            continue
        children: list[object] = []
        if isinstance(obj, BaseException):
            children += [obj.args, obj.__cause__, obj.__context__, obj.__traceback__, *getattr(obj, "__notes__", [])]
        if isinstance(obj, types.TracebackType):
            children += [obj.tb_next]
            if not skip_frame(obj.tb_frame):
                children += list(obj.tb_frame.f_locals.values())
        elif isinstance(obj, dict):
            children += [*obj.keys(), *obj.values()]
        elif isinstance(obj, (list, tuple, set, frozenset)):
            children += list(obj)
        elif isinstance(obj, memoryview):
            children.append(obj.tobytes())
        else:
            children += list(getattr(obj, "__dict__", {}).values())
            for cls in type(obj).__mro__:
                for slot in getattr(cls, "__slots__", ()):
                    if isinstance(slot, str) and hasattr(obj, slot):
                        children.append(getattr(obj, slot))
        todo.extend((child, depth + 1) for child in children if child is not None)


def direct(server: RedisServer) -> redis.Redis:
    """A client of ``server`` itself, past any tunnel."""
    import redis

    return redis.Redis(host=server.host, port=server.port)


def redis_command(*parts: bytes) -> bytes:
    return b"*%d\r\n" % len(parts) + b"".join(b"$%d\r\n%s\r\n" % (len(part), part) for part in parts)


def ping_answer(port: int, timeout: float = 4.0) -> str:
    """What a new connection to the local ``port`` gets for a PING: ``"PONG"``, ``"reset"`` when
    it is closed at once, ``"no answer"`` when nothing answers within ``timeout``, ``"nothing
    listens"`` when the port is free."""
    try:
        client = socket.create_connection((HOST, port), timeout=timeout)
    except ConnectionRefusedError:
        return "nothing listens"
    except ConnectionResetError:  # closed before the connection was even complete here
        return "reset"
    with client:
        try:
            client.sendall(redis_command(b"PING"))
            reply = client.recv(64)
        except (ConnectionResetError, BrokenPipeError):
            return "reset"
        except TimeoutError:
            return "no answer"
    return {b"+PONG\r\n": "PONG", b"": "reset"}.get(reply, repr(reply))


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def first_on_path(tmp_path: Path, monkeypatch: Any) -> Path:
    """A new folder put first on PATH for the test (``monkeypatch``): a program written there is
    the one the tunnel runs by that name."""
    folder = tmp_path / "bin"
    folder.mkdir()
    monkeypatch.setenv("PATH", f"{folder}{os.pathsep}{os.environ['PATH']}")
    return folder


def openssh_only(engine: str) -> None:
    import pytest

    if engine != "openssh":
        pytest.skip("about the processes of the openssh engine")


def master_pid(tunnel: Any) -> int:
    pid = tunnel._engine.master_pid
    assert pid is not None
    return int(pid)


def lose_master(tunnel: Any) -> int:
    """Kills the tunnel's master and waits until its connections have ended, seen from the
    client's end: a pooled connection then fails its health check instead of the next call. The
    count of the tunnel's connections is not enough: the tunnel lets go of a socket it handed
    over once it has read the master's answer for it, which a busy thread does late, and on a
    loaded machine the end reaches the client later still. Its pid."""
    pid = master_pid(tunnel)
    os.kill(pid, signal.SIGKILL)
    assert ends_within(pid, 1.0)
    wait_until(lambda: tunnel.connection_count == 0, "the lost master's connections to end")
    wait_until(lambda: not clients_connected(tunnel), "the clients to see their connections end")
    return pid


def clients_connected(tunnel: Any) -> bool:
    """Some client's connection to the tunnel's port is still established at the client's end."""
    port = (tunnel.local_host, tunnel.local_port)
    return any(remote == port and state == ESTABLISHED for _, remote, state in tcp_sockets())
