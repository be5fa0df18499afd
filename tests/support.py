"""Helpers shared by the tests: the names in a traceback (a method adds an entry of its own to
what passes through it), a configuration for an address that is never contacted, answers in
either decoding, plain clients of the test servers, the check that a call refused while its
arguments were bound reached nothing, and ``run_script``, which runs a script in an interpreter
of its own.

conftest.py registers this module for pytest's assertion rewriting, so its checks report like
the tests' own."""

from __future__ import annotations

import fcntl
import json
import os
import subprocess
import sys
import textwrap
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path
from typing import Any

import pytest
import redis
from monitor import Monitor
from redis_server import RedisServer

ConfigFactory = Callable[..., dict[str, Any]]

# A method's traceback entry is named QUALIFIED + the method's name.
QUALIFIED = "redis_main.ZenvikRedisMain."

# Construction opens no connection, so this address is never contacted.
UNUSED_HOST = "127.0.0.1"
UNUSED_PORT = 9


def unused_config(**extra: object) -> dict[str, Any]:
    """A new configuration dict for the unused address, with ``extra`` added or replaced."""
    return {"host": UNUSED_HOST, "port": UNUSED_PORT, **extra}


def with_sanitizer_stack(args: list[str]) -> list[str]:
    """The interpreter sizes its C recursion limit for frames of ordinary builds; under
    AddressSanitizer the extension's frames are several times larger, so there the child gets the
    larger stack that an instrumented interpreter would assume. Ordinary runs keep the default."""
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        return args
    return ["/bin/sh", "-c", 'ulimit -s 65536 2>/dev/null; exec "$0" "$@"', *args]


def child_env() -> dict[str, str]:
    """This process's environment for a child interpreter, with its import path as PYTHONPATH:
    the extension, its companions and the test helpers import there as they do here."""
    return {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}


def run_script(
    script: str,
    *args: str,
    flags: Sequence[str] = (),
    env: Mapping[str, str] | None = None,
    cwd: Path | None = None,
    timeout: float = 120,
    big_stack: bool = False,
) -> subprocess.CompletedProcess[str]:
    """Runs ``script`` (dedented) with ``args`` in a new interpreter, this one's executable
    started with ``flags`` before ``-c``, and returns the finished process with its output as
    text. The child sees this process's import path through PYTHONPATH, so the extension, its
    companions and the test helpers import there as they do here; ``env`` replaces the whole
    environment instead, for a child that must see only what a user's interpreter would.
    ``big_stack`` gives the child the stack of an instrumented build (``with_sanitizer_stack``)."""
    if env is None:
        env = child_env()
    command = [sys.executable, *flags, "-c", textwrap.dedent(script), *args]
    if big_stack:
        command = with_sanitizer_stack(command)
    return subprocess.run(command, env=env, cwd=cwd, capture_output=True, text=True, timeout=timeout)


def once_per_run(tmp_path_factory: pytest.TempPathFactory, name: str, compute: Callable[[], Any]) -> Any:
    """``compute()`` once for the whole test run rather than once in every pytest-xdist worker:
    the first worker to ask computes it while holding a lock and keeps the result (as JSON) in
    the temporary folder that all the run's workers share; the others wait for it and read it."""
    root = tmp_path_factory.getbasetemp()
    if "PYTEST_XDIST_WORKER" in os.environ:
        root = root.parent  # the workers' folders are popen-gw0, popen-gw1, ... in the run's own
    stored = root / f"{name}.json"
    with open(root / f"{name}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not stored.exists():
            stored.write_text(json.dumps(compute()))
        return json.loads(stored.read_text())


def traceback_names(exc: BaseException) -> list[str]:
    """The function names of the entries of ``exc.__traceback__``, outermost first."""
    names = []
    tb = exc.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


def as_answer(decode: bool) -> Callable[[Any], Any]:
    """How a text comes back from the server: as str when decoding, as bytes otherwise."""
    if decode:
        return lambda text: text
    return lambda text: text.encode() if isinstance(text, str) else text


# The clients that plain_client and pooled_client made in the running test. conftest closes them
# when the test ends: one used inside ``pytest.raises`` is kept alive by the caught exception's
# traceback, in a reference cycle with the test's frame, and would otherwise leave its socket open
# for a later garbage collection.
_clients: list[redis.Redis] = []


def plain_client(server: RedisServer, db: int = 0) -> redis.Redis:
    """A redis-py client of our own, to look at the server independently of the module; closed
    when the test ends."""
    client = redis.Redis(host=server.host, port=server.port, password=server.password, db=db)
    _clients.append(client)
    return client


def pooled_client(host: str, port: int, password: str | None = None) -> redis.Redis:
    """A client built the way the module builds its clients: over a ConnectionPool of its own
    (so with the pool's retry settings, not those Redis() picks when it makes the pool); closed,
    with its pool, when the test ends."""
    pool = redis.ConnectionPool(host=host, port=port, password=password)
    client = redis.Redis(connection_pool=pool)
    _clients.append(client)
    return client


def close_clients() -> None:
    """Closes the clients made by plain_client and pooled_client, and their pools."""
    while _clients:
        client = _clients.pop()
        client.close()
        client.connection_pool.disconnect()


def frames_inside_entry(exc: BaseException, method: str) -> list[str]:
    """Checks that the exception passed through ``method`` once and returns the frames inside
    that entry: those of the client call the exception came from."""
    names = traceback_names(exc)
    entry = QUALIFIED + method
    assert names.count(entry) == 1, names
    return names[names.index(entry) + 1 :]


def engine_calls(obj: Any) -> list[Any]:
    """Records every db the instance's _get_engine is asked for (an instance attribute, found by
    the methods' ordinary lookup). Remove it with ``del obj._get_engine``."""
    calls: list[Any] = []
    original = obj._get_engine

    def get_engine(db: Any) -> Any:
        calls.append(db)
        return original(db)

    obj._get_engine = get_engine
    return calls


def refused_unsent(obj: Any, wire: Monitor, call: Callable[[], Any], message: str) -> None:
    """``call()`` on ``obj`` raises TypeError(message) while its arguments are bound: before the
    method's own traceback entry, without asking for an engine or building a pool, and with
    nothing sent to the server."""
    calls = engine_calls(obj)
    try:
        with pytest.raises(TypeError) as caught:
            call()
    finally:
        del obj._get_engine
    assert caught.value.args == (message,)
    assert not any(name.startswith(QUALIFIED) for name in traceback_names(caught.value))
    assert calls == [] and obj._db_dict == {}
    assert wire.commands() == []
