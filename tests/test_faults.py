"""Faults: the Redis server going away and coming back, refused authentication, pools used
after they were closed, instances caught in reference cycles, and the interpreter exiting while
instances and pools are alive.

The stop/start tests use a server of their own (module scope), never the shared session one.
"""

from __future__ import annotations

import contextlib
import gc
import socket
import threading
import weakref
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
import redis
from fakes import RecordingClient, RecordingPool
from redis_server import RedisServer
from support import QUALIFIED, run_script, traceback_names

import redis_main

Cls = redis_main.ZenvikRedisMain


@pytest.fixture(scope="module")
def own_server(tmp_path_factory: pytest.TempPathFactory) -> Iterator[RedisServer]:
    server = RedisServer(tmpdir=tmp_path_factory.mktemp("redis-faults"))
    server.start()
    yield server
    server.close()


@pytest.fixture
def server(own_server: RedisServer) -> RedisServer:
    """The dedicated server, running and empty."""
    own_server.start()
    client = redis.Redis(host=own_server.host, port=own_server.port)
    try:
        client.flushall()
    finally:
        client.close()
    return own_server


def spy_on(inst: Any) -> list[BaseException]:
    """Makes ``inst`` hand out recording clients over its real ones, to catch the very exception
    object that a client command raises before it passes through the method; returns the list
    that those exceptions are added to."""
    raised: list[BaseException] = []
    real = inst._get_engine
    inst._get_engine = lambda db: RecordingClient(target=real(db), raised=raised)
    return raised


# (method, arguments): one of each command family
OPERATIONS: list[tuple[str, tuple[Any, ...]]] = [
    ("_set", ("k", "v")),
    ("_get", ("k",)),
    ("_delete", ("k",)),
    ("_get_size", ()),
    ("_keys", ("*",)),
    ("_set_list", ("l", ["a", "b"])),
    ("_get_list", ("l",)),
    ("_set_dict", ("h", {"f": "v"})),
    ("_get_dict", ("h",)),
    ("_pipeline", ({"p": "1", "q": "2"},)),
]


@pytest.mark.parametrize(("method", "args"), OPERATIONS, ids=[op[0] for op in OPERATIONS])
def test_server_stopped_and_restarted(server: RedisServer, method: str, args: tuple[Any, ...]) -> None:
    inst = Cls({"host": server.host, "port": server.port})
    assert inst._set("before", "1") is None
    pool = inst._db_dict["0"]
    raised = spy_on(inst)

    server.stop()
    with pytest.raises(redis.exceptions.ConnectionError) as info:
        getattr(inst, method)(*args)
    # The client's own exception object, not a wrapper or a translation.
    assert raised and info.value is raised[-1]
    names = traceback_names(info.value)
    assert names.count(QUALIFIED + method) == 1
    entry = names.index(QUALIFIED + method)
    assert names[entry - 1] == "test_server_stopped_and_restarted"
    assert len(names) > entry + 2, "the client's own frames are kept below the method's entry"

    server.start()
    # The same object, the same pool: it reconnects on its own.
    assert getattr(inst, method)(*args) in (None, 0, 1, [], {}, ["a", "b"], {"f": "v"})
    assert inst._db_dict["0"] is pool
    assert inst._set("after", "2") is None and inst._get("after") == "2"
    # The recording clients tie the instance into a reference cycle, and the caught exception
    # holds the client's frames. Close the pools and let both go now, so that no open socket is
    # left for a later test's collection to finalise.
    inst._close()
    del inst._get_engine, info
    raised.clear()


def test_pipeline_cut_off_writes_nothing(server: RedisServer) -> None:
    inst = Cls({"host": server.host, "port": server.port})
    inst._get_size()  # the pool exists and holds a connection
    server.stop()
    with pytest.raises(redis.exceptions.ConnectionError):
        inst._pipeline({"a": "1", "b": "2"})
    server.start()
    assert inst._get_size() == 0
    # redis-py 8.0 leaves the failure in a reference cycle, and its traceback holds this frame,
    # so the instance goes only with a collection: close its new connection here.
    inst._close()


@pytest.fixture
def stalled_endpoint() -> Iterator[tuple[str, int]]:
    """A loopback address that accepts connections and never answers."""
    listener = socket.create_server(("127.0.0.1", 0), backlog=16)
    listener.settimeout(0.1)  # so that the accepting thread sees the end of the test
    accepted: list[socket.socket] = []
    done = threading.Event()

    def accept() -> None:
        while not done.is_set():
            try:
                accepted.append(listener.accept()[0])
            except TimeoutError:
                pass

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield listener.getsockname()[:2]
    done.set()
    thread.join(10)
    listener.close()
    for sock in accepted:
        sock.close()


@pytest.mark.slow  # waits out redis-py's 5 s socket timeout
def test_stalled_server_ends_in_a_timeout(stalled_endpoint: tuple[str, int]) -> None:
    # The configuration has no key for a socket timeout, so the operation relies on redis-py's
    # own default (releases before 8.0 have none and wait forever).
    host, port = stalled_endpoint
    inst = Cls({"host": host, "port": port})
    with pytest.raises(redis.exceptions.TimeoutError) as info:
        inst._get("k")
    assert traceback_names(info.value).count(QUALIFIED + "_get") == 1
    del info
    inst._close()


@pytest.mark.parametrize("password", ["wrong", None, ""])
def test_authentication_refused(redis_auth_server: RedisServer, password: str | None) -> None:
    config: dict[str, Any] = {"host": redis_auth_server.host, "port": redis_auth_server.port}
    if password is not None:
        config["password"] = password
    inst = Cls(config)
    with pytest.raises(redis.exceptions.AuthenticationError) as info:
        inst._get("k")
    assert traceback_names(info.value).count(QUALIFIED + "_get") == 1
    # The pool stays registered: a later call is refused again, in the same way.
    with pytest.raises(redis.exceptions.AuthenticationError):
        inst._set("k", "v")
    assert list(inst._db_dict) == ["0"]


def test_authentication_accepted(redis_auth_server: RedisServer) -> None:
    inst = Cls({"host": redis_auth_server.host, "port": redis_auth_server.port, "password": redis_auth_server.password})
    assert inst._set("auth-k", "v") is None and inst._get("auth-k") == "v"
    assert inst._delete("auth-k") == 1


@pytest.mark.parametrize("closing", ["_close", "_close_db"])
def test_pool_used_after_close(server: RedisServer, closing: str) -> None:
    # redis-py's ConnectionPool.close() disconnects the pool's connections but leaves the pool
    # usable: a later command opens a new connection. The registry keeps the closed pool and
    # keeps handing out clients over it.
    inst = Cls({"host": server.host, "port": server.port})
    inst._set("k", "v")
    pool = inst._db_dict["0"]
    getattr(inst, closing)(*(() if closing == "_close" else (0,)))
    assert inst._get("k") == "v"
    assert inst._db_dict["0"] is pool
    getattr(inst, closing)(*(() if closing == "_close" else (0,)))
    assert inst._set("k", "w") is None and inst._get("k") == "w"


# --- reference cycles ------------------------------------------------------------------------------


def fresh_instance() -> Any:
    return Cls({"host": "127.0.0.1", "port": 6379})


@pytest.mark.parametrize(
    "make_cycle",
    [
        lambda inst, pool: setattr(inst, "me", inst),
        lambda inst, pool: setattr(pool, "owner", inst),
        lambda inst, pool: (setattr(pool, "registry", inst._db_dict), setattr(pool, "owner", inst)),
        lambda inst, pool: setattr(inst, "_close", inst._close),  # a bound method of itself
    ],
    ids=["attribute", "through the pool", "through the registry", "bound method"],
)
def test_instance_in_a_cycle_is_collected_and_closed_once(make_cycle: Callable[[Any, Any], Any]) -> None:
    closes: list[int] = []
    inst = fresh_instance()
    pool = RecordingPool(closes, 1)  # counts without keeping the pool alive
    inst._db_dict["0"] = pool
    make_cycle(inst, pool)
    alive = weakref.ref(inst)
    del inst, pool
    assert alive() is not None, "the cycle keeps it until the collector runs"
    gc.collect()
    assert alive() is None
    assert closes == [1]
    gc.collect()
    assert closes == [1]


def test_destructor_runs_once_also_when_the_instance_is_resurrected() -> None:
    kept: list[Any] = []
    closes: list[int] = []
    inst = fresh_instance()
    inst._db_dict["0"] = RecordingPool(closes, 1)

    class Resurrect:
        """Replaces _close: closes the pools, then stores the instance away again."""

        def __init__(self, owner: Any) -> None:
            self.owner = owner  # and the owner holds this object: a cycle

        def __call__(self) -> None:
            self.owner._db_dict["0"].close()
            kept.append(self.owner)

    inst._close = Resurrect(inst)
    del inst
    gc.collect()
    assert len(kept) == 1 and type(kept[0]) is Cls and closes == [1]
    kept.clear()
    gc.collect()
    assert closes == [1], "the destructor ran a second time"


# --- interpreter exit ------------------------------------------------------------------------------

EXIT_SCRIPT = """
import gc, sys
import redis_main

config = {"host": HOST, "port": PORT}
plain = redis_main.ZenvikRedisMain(dict(config))
plain._set("exit-k", "v")
assert plain._get("exit-k") == "v"

cycle = redis_main.ZenvikRedisMain(dict(config))
cycle._get_size(1)
cycle.me = cycle

redis_main.kept = redis_main.ZenvikRedisMain(dict(config))  # reachable from the module only
redis_main.kept._keys("*", 2)

class Sub(redis_main.ZenvikRedisMain):
    pass

sub = Sub(dict(config))
sub._pipeline({"exit-p": "1"})

half = redis_main.ZenvikRedisMain.__new__(redis_main.ZenvikRedisMain)  # no registry at all
builtins_holder = __builtins__
builtins_holder.zrm_exit_instance = redis_main.ZenvikRedisMain(dict(config))
builtins_holder.zrm_exit_instance._get_engine(3)

if MODE == "stopped":
    import os, signal
    os.kill(SERVER_PID, signal.SIGTERM)
    import time
    # Wait for the server to end. Its parent is pytest, which reaps it only later, so until then
    # an ended server is a zombie (state Z), not a missing process.
    for _ in range(100):
        try:
            with open(f"/proc/{SERVER_PID}/stat") as stat:
                if stat.read().rpartition(")")[2].split()[0] == "Z":
                    break
        except FileNotFoundError:
            break
        time.sleep(0.05)
    else:
        sys.exit("the server did not end")
if MODE == "gc-off":
    gc.disable()
if MODE == "exit":
    sys.exit(0)
"""


@pytest.mark.parametrize("mode", ["normal", "gc-off", "exit", "dev", "stopped"])
def test_interpreter_exit_with_live_instances(tmp_path: Path, mode: str) -> None:
    # A server of its own, since one mode kills it.
    with RedisServer(tmpdir=tmp_path) as server:
        script = EXIT_SCRIPT.replace("HOST", repr(server.host)).replace("PORT", str(server.port))
        script = script.replace("SERVER_PID", str(server.pid)).replace("MODE", repr(mode))
        flags = ["-X", "dev", "-W", "error::ResourceWarning"] if mode == "dev" else []
        done = run_script(script, flags=flags, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert "Exception ignored" not in done.stdout


# --- threads ---------------------------------------------------------------------------------------

THREADS_SCRIPT = """
import random, sys, threading, time
import redis_main
from fakes import standin

fake = standin()
real_pool = fake.ConnectionPool
class SlowPool(real_pool):
    def close(self):
        time.sleep(0)  # lets another thread run in the middle of a closing walk
        super().close()
fake.ConnectionPool = SlowPool
redis_main.redis = fake
sys.setswitchinterval(1e-6)

inst = redis_main.ZenvikRedisMain({"host": "127.0.0.1", "port": 6379})
batch = {i: i for i in range(50)}
items = list(range(50))
allowed = ("dictionary changed size during iteration", "dictionary keys changed during iteration")
errors = []

def worker(seed):
    rng = random.Random(seed)
    for _ in range(3000):
        op = rng.randrange(8)
        try:
            if op == 0:
                inst._get_engine(rng.randrange(20))
            elif op == 1:
                inst._connect(rng.randrange(20))
            elif op == 2:
                inst._close()
            elif op == 3:
                inst._close_db(rng.randrange(20))
            elif op == 4:
                inst._pipeline(batch)
            elif op == 5:
                inst._set_list("k", items)
            elif op == 6:
                batch.pop(rng.randrange(50), None); batch[rng.randrange(50)] = 1
            else:
                if len(items) > 10: items.pop()
                else: items.extend(range(40))
        except RuntimeError as exc:
            if str(exc) not in allowed:
                errors.append(repr(exc))
        except Exception as exc:
            errors.append(repr(exc))

threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(6)]
for t in threads: t.start()
for t in threads: t.join()
print("errors", errors[:5])
sys.exit(1 if errors else 0)
"""


def test_one_instance_shared_by_threads_does_not_crash() -> None:
    # Driving one instance from several threads is not supported, but it must not break the
    # process: every walk holds what it walks, and a change of size ends it with RuntimeError.
    done = run_script(THREADS_SCRIPT, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr[-3000:]


# -- a write whose connection breaks after it was sent -------------------------------------------


class CuttingRelay:
    """A relay in front of a real server that passes every byte on, except that the first time a
    client sends a command naming ``cut_at`` it forwards that command to the server and then
    closes both ends without passing the reply back: the write is applied and the client sees
    its connection close. Later connections are relayed in full."""

    def __init__(self, upstream: tuple[str, int], cut_at: bytes) -> None:
        self.upstream, self.cut_at, self.cut = upstream, cut_at, False
        self.cutting: tuple[socket.socket, ...] = ()
        self.answered = threading.Event()  # the server's reply to the cut command has come
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=16)
        self.listener.settimeout(0.1)
        self.address = self.listener.getsockname()[:2]
        self.sockets: list[socket.socket] = []
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self) -> None:
        while not self.done.is_set():
            try:
                client = self.listener.accept()[0]
            except TimeoutError:
                continue
            server = socket.create_connection(self.upstream)
            with self.lock:
                self.sockets += [client, server]
            for source, target, watch in ((client, server, True), (server, client, False)):
                thread = threading.Thread(target=self._pump, args=(source, target, watch, client, server), daemon=True)
                self.threads.append(thread)
                thread.start()

    def _pump(self, source: socket.socket, target: socket.socket, watch: bool, *both: socket.socket) -> None:
        try:
            while data := source.recv(65536):
                with self.lock:
                    cut = watch and not self.cut and self.cut_at in data.upper()
                    self.cut = self.cut or cut
                    if cut:
                        self.cutting = both
                    dropped = not watch and self.cutting == both
                if dropped:
                    self.answered.set()  # so the server has applied it; the reply goes nowhere
                    continue
                target.sendall(data)
                if cut:
                    self.answered.wait(10)
                    break
        except OSError:
            pass
        for sock in both:
            with contextlib.suppress(OSError):
                sock.shutdown(socket.SHUT_RDWR)

    def close(self) -> None:
        self.done.set()
        with self.lock:
            for sock in self.sockets:
                with contextlib.suppress(OSError):
                    sock.shutdown(socket.SHUT_RDWR)
        for thread in self.threads:
            thread.join(10)
        self.listener.close()
        for sock in self.sockets:
            sock.close()


def test_a_failed_write_is_not_sent_again(server: RedisServer) -> None:
    # redis-py retries a command whose connection broke when the connection is given retries,
    # as redis.Redis(host, port) gives its own pool. The pools of an instance give none, so a
    # write that reached the server before the connection broke is not applied a second time:
    # the caller gets the ConnectionError and decides (the write may have been applied).
    relay = CuttingRelay((server.host, server.port), cut_at=b"RPUSH")
    host, port = relay.address
    inst = Cls({"host": host, "port": port})
    try:
        assert inst._get_size() == 0
        connection = inst._db_dict["0"].get_connection()
        try:
            assert connection.retry.get_retries() == 0
        finally:
            inst._db_dict["0"].release(connection)
        with pytest.raises(redis.exceptions.ConnectionError):
            inst._set_list("l", ["once"])
        assert relay.cut
        assert inst._get_list("l") == ["once"]  # applied, and only once
    finally:
        inst._close()
        relay.close()
