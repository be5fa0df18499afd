"""A throwaway redis-server for the tests and the demo (standard library only).

    with RedisServer(password="s3cret") as server:
        ...  # server.host, server.port, server.password, server.pid

The server listens on 127.0.0.1 on a free port, keeps nothing on disk (no RDB, no AOF) and runs
in a temporary folder that also holds its configuration file (mode 0600, so the password is not
visible in ``ps``) and its log. ``stop()`` ends the process and keeps the port and the folder, so
a later ``start()`` brings the same server back on the same port; ``close()`` (also what leaving
the ``with`` block does) stops it and removes the folder. A server that is never closed is
stopped and cleaned up when the interpreter exits.
"""

from __future__ import annotations

import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import weakref
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from types import TracebackType

__all__ = ["RedisServer", "RedisServerError", "ServerTLS"]

HOST = "127.0.0.1"
READY_TIMEOUT = 10.0
#: How often a starting server is asked whether it answers: it takes some 10 ms to.
READY_POLL = 0.005
STOP_TIMEOUT = 10.0
START_ATTEMPTS = 5


@dataclass(frozen=True)
class ServerTLS:
    """TLS for a server: only its TLS port listens. ``auth_clients``: clients must show a
    certificate of ``ca`` (``client_cert``/``client_key`` is the one the readiness check shows,
    and the one a replica shows its master)."""

    cert: Path
    key: Path
    ca: Path
    auth_clients: bool = False
    client_cert: Path | None = None
    client_key: Path | None = None

    def context(self) -> ssl.SSLContext:
        context = ssl.create_default_context(cafile=str(self.ca))
        context.check_hostname = False
        if self.client_cert is not None:
            context.load_cert_chain(str(self.client_cert), None if self.client_key is None else str(self.client_key))
        return context

    def config_lines(self) -> list[str]:
        lines = [
            f"tls-cert-file {_config_value(str(self.cert))}",
            f"tls-key-file {_config_value(str(self.key))}",
            f"tls-ca-cert-file {_config_value(str(self.ca))}",
            f"tls-auth-clients {'yes' if self.auth_clients else 'no'}",
            "tls-replication yes",
        ]
        if self.client_cert is not None and self.client_key is not None:
            lines += [
                f"tls-client-cert-file {_config_value(str(self.client_cert))}",
                f"tls-client-key-file {_config_value(str(self.client_key))}",
            ]
        return lines


class RedisServerError(RuntimeError):
    """redis-server is missing, did not start, or did not answer PING in time."""


def find_redis_server() -> str:
    found = shutil.which("redis-server")
    if found:
        return found
    for candidate in ("/usr/bin/redis-server", "/usr/local/bin/redis-server"):
        if os.access(candidate, os.X_OK):
            return candidate
    raise RedisServerError(
        "redis-server is not installed or not on PATH: run `bash scripts/setup.sh` "
        "(Debian: apt-get install redis-server)"
    )


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind((HOST, 0))
        return int(probe.getsockname()[1])


def _command(*parts: str) -> bytes:
    out = [b"*%d\r\n" % len(parts)]
    for part in parts:
        data = part.encode()
        out.append(b"$%d\r\n%s\r\n" % (len(data), data))
    return b"".join(out)


def _read_line(stream: socket.socket) -> bytes:
    data = b""
    while not data.endswith(b"\r\n"):
        chunk = stream.recv(1)
        if not chunk:
            raise ConnectionError("connection closed by redis-server")
        data += chunk
    return data[:-2]


def _ping(port: int, password: str | None, timeout: float = 1.0, tls: ServerTLS | None = None) -> bytes:
    """Sends (AUTH and) PING over a raw RESP connection; returns the PING reply line."""
    with socket.create_connection((HOST, port), timeout=timeout) as plain:
        if tls is None:
            return _ping_on(plain, password)
        with tls.context().wrap_socket(plain) as conn:
            return _ping_on(conn, password)


def _ping_on(conn: socket.socket, password: str | None) -> bytes:
    if password is not None:
        conn.sendall(_command("AUTH", password))
        reply = _read_line(conn)
        if not reply.startswith(b"+OK"):
            return reply
    conn.sendall(_command("PING"))
    return _read_line(conn)


def _config_value(value: str) -> str:
    escaped = value.replace("\\", "\\\\").replace('"', '\\"')
    return f'"{escaped}"'


def _terminate(process: subprocess.Popen[bytes]) -> None:
    if process.poll() is not None:
        return
    try:
        os.kill(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        process.wait(timeout=STOP_TIMEOUT)
    except subprocess.TimeoutExpired:
        try:
            os.kill(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()


def _cleanup(state: dict[str, object]) -> None:
    # Runs on close() and, for a server never closed, when the interpreter exits.
    process = state.get("process")
    if isinstance(process, subprocess.Popen):
        _terminate(process)
    folder = state.get("folder")
    if isinstance(folder, str):
        shutil.rmtree(folder, ignore_errors=True)
    state.clear()


class RedisServer:
    """One redis-server process on 127.0.0.1, started by :meth:`start`."""

    def __init__(
        self,
        password: str | None = None,
        tmpdir: str | os.PathLike[str] | None = None,
        *,
        tls: ServerTLS | None = None,
        config: Sequence[str] = (),
        sentinel: bool = False,
    ) -> None:
        """``tls``: listen on a TLS port only; ``config``: more lines of the configuration file;
        ``sentinel``: run as a Sentinel (``redis-server --sentinel``)."""
        self.host: str = HOST
        self.password: str | None = password
        self.tls = tls
        self._config_lines = list(config)
        self._sentinel = sentinel
        self.port: int | None = None
        self._parent = None if tmpdir is None else os.fspath(tmpdir)
        self._folder: Path | None = None
        self._process: subprocess.Popen[bytes] | None = None
        self._state: dict[str, object] = {}
        self._finalizer = weakref.finalize(self, _cleanup, self._state)

    # -- public ---------------------------------------------------------------------------------

    @property
    def pid(self) -> int | None:
        """The server's process id while it runs, else None."""
        if self._process is None or self._process.poll() is not None:
            return None
        return self._process.pid

    @property
    def folder(self) -> Path | None:
        """The server's working folder (configuration, log), None before the first start."""
        return self._folder

    @property
    def log_path(self) -> Path | None:
        return None if self._folder is None else self._folder / "redis.log"

    def start(self) -> RedisServer:
        """Starts the server (same port and folder as before after a stop) and waits for PING."""
        if self.pid is not None:
            return self
        exe = find_redis_server()
        if not self._finalizer.alive:
            self._finalizer = weakref.finalize(self, _cleanup, self._state)
        if self._folder is None:
            self._folder = Path(tempfile.mkdtemp(prefix="zrm-redis-", dir=self._parent))
            self._state["folder"] = str(self._folder)

        fixed_port = self.port is not None
        failure = ""
        for _ in range(START_ATTEMPTS):
            port = self.port if self.port is not None else free_port()
            ready, failure = self._launch(exe, port)
            if ready:
                self.port = port
                return self
            if "already in use" not in failure.lower():
                break
            # A fresh port was taken by another process between the probe and the bind: probe
            # again. A kept port may still be held for a moment by the server just stopped.
            if fixed_port:
                time.sleep(0.2)
        raise RedisServerError(failure)

    def stop(self) -> None:
        """Stops the process (SIGTERM, then SIGKILL); the port and folder stay for a restart."""
        if self._process is not None:
            _terminate(self._process)
        self._process = None
        self._state.pop("process", None)

    def restart(self) -> RedisServer:
        self.stop()
        return self.start()

    def close(self) -> None:
        """Stops the server and removes its folder."""
        self.stop()
        self._finalizer()
        self._folder = None
        self.port = None

    def __enter__(self) -> RedisServer:
        try:
            return self.start()
        except BaseException:
            self.close()
            raise

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "running" if self.pid is not None else "stopped"
        auth = "" if self.password is None else " password=***"
        return f"<RedisServer {self.host}:{self.port} {state}{auth}>"

    # -- internals ------------------------------------------------------------------------------

    def _write_config(self, port: int) -> Path:
        assert self._folder is not None
        lines = [
            f"bind {HOST}",
            f"port {0 if self.tls is not None else port}",
            f"dir {_config_value(str(self._folder))}",
            "daemonize no",
        ]
        if not self._sentinel:
            lines += ['save ""', "appendonly no"]
        if self.tls is not None:
            lines += [f"tls-port {port}", *self.tls.config_lines()]
        if self.password is not None:
            lines.append(f"requirepass {_config_value(self.password)}")
        lines += self._config_lines
        path = self._folder / "redis.conf"
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as out:
            out.write("\n".join(lines) + "\n")
        os.chmod(path, 0o600)
        return path

    def _launch(self, exe: str, port: int) -> tuple[bool, str]:
        assert self._folder is not None and self.log_path is not None
        config = self._write_config(port)
        log_start = self.log_path.stat().st_size if self.log_path.exists() else 0
        # The command line repeats the non-secret settings so `ps` shows what the server is (laid
        # out by hand: each option beside its value).
        # fmt: off
        if self._sentinel:
            args = [exe, str(config), "--sentinel"]
        elif self.tls is not None:
            args = [exe, str(config), "--port", "0", "--tls-port", str(port), "--bind", HOST]
        else:
            args = [
                exe, str(config),
                "--port", str(port), "--bind", HOST, "--dir", str(self._folder),
                "--save", "", "--appendonly", "no", "--daemonize", "no",
            ]
        # fmt: on
        with open(self.log_path, "ab") as log:
            process = subprocess.Popen(
                args, cwd=self._folder, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT
            )
        self._process = process
        self._state["process"] = process

        deadline = time.monotonic() + READY_TIMEOUT
        last = "no answer"
        while time.monotonic() < deadline:
            if process.poll() is not None:
                self._process = None
                self._state.pop("process", None)
                return False, (
                    f"redis-server exited with code {process.returncode} while starting on "
                    f"{HOST}:{port}; log tail:\n{self._log_tail(log_start)}"
                )
            try:
                reply = _ping(port, self.password, tls=self.tls)
            except OSError as exc:
                last = f"{type(exc).__name__}: {exc}"
            else:
                if reply == b"+PONG":
                    return True, ""
                last = reply.decode(errors="replace")
            time.sleep(READY_POLL)

        self.stop()
        return False, (
            f"redis-server on {HOST}:{port} did not answer PING within {READY_TIMEOUT:g} s "
            f"(last: {last}); log tail:\n{self._log_tail(log_start)}"
        )

    def _log_tail(self, offset: int = 0, lines: int = 20) -> str:
        """The last lines the server logged since ``offset`` (a byte position in its log)."""
        try:
            with open(self.log_path or "", "rb") as log:
                log.seek(offset)
                text = log.read().decode(errors="replace")
        except OSError:
            return "(no log)"
        return "\n".join(text.splitlines()[-lines:]) or "(empty log)"
