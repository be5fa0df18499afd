"""Interpreter exit while daemon threads are inside the methods.

When the main thread returns, the interpreter finalises while daemon threads are still running.
A daemon thread that then wants the interpreter lock back (after a server call, a sleep, or a
switch between threads) is ended where it stands, by unwinding its stack from inside the lock
acquisition. That stack passes through the method frames, and the process must exit 0 with
nothing on stderr whatever the thread was doing there.

Each case runs a child with its own redis-server, several times: 16 daemon threads loop over
one shared instance, the main thread does what the case asks and returns. An object dropped
while the modules are torn down (after the interpreter has begun finalising) releases the lock
for a moment, so threads waiting for it are ended inside the methods in every run, not only
when the timing happens to fall that way.

A thread ended that way keeps what it held, a pool's lock too. An instance destroyed after that,
at the teardown of a module that keeps it, must still exit: it closes the pools whose lock is
free and leaves the held one to the end of the process.
"""

from __future__ import annotations

from pathlib import Path

import pytest
from redis_server import RedisServer
from support import run_script

# Each case starts RUNS child interpreters of 16 threads: deliberately heavy.
pytestmark = pytest.mark.slow

RUNS = 3
THREADS = 16

EXIT_SCRIPT = """
import os, signal, socket, sys, threading, time, types, warnings
import redis
import redis_main

# redis-py before 8.2 warns on every hmset; only the exit itself may write to stderr here.
warnings.filterwarnings("ignore", message="Call to deprecated hmset", category=DeprecationWarning)

MODE, PORT, SERVER_PID, THREADS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
# Threads that never wait for a server (the pools case) hold the interpreter lock for a whole
# switch interval each, and the main thread, one of seventeen waiting for it, got it back about
# once in sixteen switches: every wait for an event, the sleep and the print took that long, and
# a child took 5 to 20 s before it even began to exit (about 1 s with this interval), longer on a
# loaded machine. A short interval passes the lock round more often.
sys.setswitchinterval(0.0005)
store = redis_main.ZenvikRedisMain({"host": "127.0.0.1", "port": PORT})
store._set_dict("h", {"f": "1"})  # a hash: list writes to it fail with WRONGTYPE


class Text:
    # A db whose text conversion raises: the failure comes from Python code the method calls.
    def __str__(self):
        raise LookupError("no text")


def hit(n):
    store._set("k", "v")
    store._get("k")
    store._set_list("l", ["a"])
    store._pipeline({"a": "1", "b": "2"})


def error(n):
    # Binding failures, a raising __str__, a server error and an exact-type refusal, each
    # leaving with traceback entries (the refusal without).
    for call in (
        lambda: store._set("k"),
        lambda: store._get_engine(Text()),
        lambda: store._set_list("h", ["a"]),
        lambda: store._set_dict("k", None),
    ):
        try:
            call()
        except (TypeError, LookupError, redis.ResponseError):
            pass


def pools(n):
    # A new pool for a key each round: the key's old pool is taken out of the registry first.
    # The keys repeat, so the registry stays at a few pools per thread and the exit closes those,
    # not the thousands that new keys in every round would leave.
    key = f"{threading.get_ident()}-{n % 4}"
    store._db_dict.pop(key, None)
    store._get_engine(key)
    try:
        store._close_db(key)
    except RuntimeError:
        pass  # another thread registered a pool during the walk ("dictionary changed size")


def stopped(n):
    try:
        hit(n)
    except redis.ConnectionError:
        pass  # the server is gone: every call fails from then on


WORK = {"hit": hit, "error": error, "pools": pools, "blocked": hit, "stopped": stopped}[MODE]


def worker(ready):
    go.wait()
    n = 0
    while True:
        WORK(n)
        n += 1
        if n == 3:
            ready.set()


class LockReleaseAtTeardown:
    # Held only by a module of its own, so it is dropped when finalisation removes the modules,
    # after the interpreter has begun to end daemon threads. It lets the paused server go on
    # (the threads blocked in a call get their answers) and sleeps, which releases the
    # interpreter lock: every thread that wants it back is ended then. Everything it uses is
    # held here, since module globals may already be gone.
    def __init__(self, unpause):
        self.sleep = time.sleep
        self.conn = socket.create_connection(("127.0.0.1", PORT)) if unpause else None

    def __del__(self):
        if self.conn is not None:
            self.conn.sendall(b"*2\\r\\n$6\\r\\nCLIENT\\r\\n$7\\r\\nUNPAUSE\\r\\n")
        self.sleep(0.2)


holder = types.ModuleType("zrm_exit_teardown")
holder.teardown = LockReleaseAtTeardown(MODE == "blocked")
sys.modules[holder.__name__] = holder
del holder
go = threading.Event()  # all threads start together, so none is left waiting to begin
ready = [threading.Event() for _ in range(THREADS)]
for event in ready:
    threading.Thread(target=worker, args=(event,), daemon=True).start()
go.set()
if not all(event.wait(30) for event in ready):
    sys.exit("the threads did not get going")

if MODE == "blocked":
    # Every write waits from now on, until the teardown object lets the server go on.
    redis.Redis(host="127.0.0.1", port=PORT).client_pause(30000, all=False)
elif MODE == "stopped":
    os.kill(SERVER_PID, signal.SIGTERM)
time.sleep(0.5)
print("threads running", sum(thread.daemon for thread in threading.enumerate()))
"""

MODES = {
    "hit": "the calls succeed",
    "error": "the calls fail, with traceback entries",
    "pools": "pools are built for new keys and closed",
    "blocked": "the threads wait for answers of a paused server",
    "stopped": "the server was stopped: every call fails to connect",
}


@pytest.mark.parametrize("mode", list(MODES))
def test_exit_with_daemon_threads_inside_the_methods(tmp_path: Path, mode: str) -> None:
    for run in range(RUNS):
        with RedisServer(tmpdir=tmp_path) as server:
            assert server.port is not None and server.pid is not None
            done = run_script(EXIT_SCRIPT, mode, str(server.port), str(server.pid), str(THREADS), timeout=120)
        assert (done.returncode, done.stderr) == (0, ""), f"run {run} ({MODES[mode]}): exit {done.returncode}"
        assert done.stdout == f"threads running {THREADS}\n", done.stdout


# The store lives in a module of its own, as a library module would keep it, so it is destroyed
# (and its pools closed) when finalisation clears that module's namespace: after the daemon
# threads were ended, with a pool lock still held by one of them. The threads use a client of the
# store's pool, not the store's methods, whose frames would keep the store alive.
HELD_LOCK_SCRIPT = """
import os, sys, threading, time, types
import redis_main

MODE, PORT, THREADS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
library = types.ModuleType("zrm_exit_library")
library.store = redis_main.ZenvikRedisMain({"host": "127.0.0.1", "port": PORT})
sys.modules[library.__name__] = library
library.store._get_engine(0)  # builds the pool of db 0
pool = library.store._db_dict["0"]


class Recorder:
    # A pool registered after the shared one: its close() at exit shows that the walk went on.
    def __init__(self):
        self.write = os.write

    def close(self):
        self.write(1, b"closed at exit\\n")


library.store._db_dict["later"] = Recorder()
inside = threading.Event()


def hold():
    # In the pool's lock, as a command or a close is, when the interpreter ends the thread.
    with pool._lock:
        inside.set()
        time.sleep(30)


def commands():
    mine = library.store._get_engine(0)  # a client of its own, over the same pool
    inside.set()
    while True:
        mine.set("k", "v")  # taking a connection and giving it back each take the pool's lock


for _ in range(1 if MODE == "held" else THREADS):
    threading.Thread(target=hold if MODE == "held" else commands, daemon=True).start()
if not inside.wait(30):
    sys.exit("the threads did not get going")
time.sleep(0.5)
"""


@pytest.mark.parametrize("mode", ["held", "commands"])
def test_exit_closes_the_pools_whose_lock_no_ended_thread_holds(tmp_path: Path, mode: str) -> None:
    # held: one thread sleeps in the pool's lock; commands: 16 threads send commands through one
    # client, and the interpreter often ends one of them between taking the lock and letting it go.
    for run in range(RUNS):
        with RedisServer(tmpdir=tmp_path) as server:
            assert server.port is not None
            done = run_script(HELD_LOCK_SCRIPT, mode, str(server.port), str(THREADS), timeout=60)
        assert (done.returncode, done.stderr, done.stdout) == (0, "", "closed at exit\n"), f"run {run}"
