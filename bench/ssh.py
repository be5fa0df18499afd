"""The SSH tunnel's two engines side by side with OpenSSH's own forward and with no tunnel at all.

    python bench/ssh.py [--quick] [--profile] [--sshd-nodelay] [--held-back]

One throwaway redis-server and one sshd (Debian's OpenSSH, as in the tests) on loopback, and the
same Redis traffic through

    o  the tunnel of zenvik_ssh on the openssh engine (``"ssh_engine": "openssh"``: an OpenSSH
       master that the application hands each accepted connection),
    p  the same tunnel on the paramiko engine (``"ssh_engine": "paramiko"``, in process),
    b  ``ssh -N -L`` to the same sshd, with strict host-key checking (the baseline),
    c  the Redis server directly.

Each measurement runs o, p, b and c in turns, several rounds, the order turned by one each round,
so that drift in the machine's speed falls on all alike. Measured:

- open to first PONG: a new tunnel (``ZenvikSSH(...).connect()`` with settings no open tunnel
  shares), then one PING through it; for ``ssh -N -L`` a new ``ssh`` process and the first PING
  that gets through its port;
- a new connection and PING (redis-py, one new connection each time);
- store ``_get`` and ``_set`` (median and p99 of single calls), 1 MiB ``_set`` and GET (and the
  transfers that took 30 ms more than the leg's median: the mark of Nagle's algorithm meeting a
  delayed ACK), ``_pipeline`` of 100,000 pairs;
- 32 threads each doing ``_set`` + ``_get`` on a store of its own for a few seconds (operations
  per second, errors);
- per 10,000 store ``_get`` calls, the CPU time of the application's process (all its threads)
  and of the tunnel's processes (the ssh master and its helpers; the ``ssh -N -L`` process);
- the resident memory of the tunnel's processes after all that traffic, and of a tunnel whose key
  is given as text (the master and its private ssh-agent);
- held back: three calls that sshd's Nagle algorithm holds back behind a delayed ACK (a new
  RESP3 connection and PING, which is redis-py 8's HELLO 3 handshake; GET of a 33-70 KB value; SET
  of a 70 KB-1 MB value), 40 each per leg in one interleaved run, o also with
  ``ssh_nodelay_session`` (n): how many took 20 ms more than the direct median;
- through one jump host (a second sshd before the first: ``ssh_jump`` on each engine against
  ``ssh -J ... -N -L``, whose hop reads the same options from a configuration file, as -J passes
  no -o option on): open to first PONG and store ``_get`` (median);
- last, recovery: sshd is stopped and started again on its port, and a store of each leg calls
  ``_get`` every 5 ms from then on: the time to the first success and the failed calls (``ssh -L``
  does not come back: it ends with the SSH connection).

The table gives o/b and p/b for each, against the targets of the openssh engine. Results:
bench/results/ssh.json. ``--profile`` also writes a cProfile of the whole process during 1 MiB
GETs, single ``_get`` calls and the 32-thread run on the paramiko engine
(bench/results/ssh-profile.txt). ``--sshd-nodelay`` sets ``TCP_NODELAY`` on sshd's side of every
SSH connection once they are made (through ``pidfd_getfd``, which Linux 5.6 and later allow on a
descendant): sshd leaves it off on a connection without an interactive session, and without it
the end of a large transfer waits for the client's delayed ACK, about 40 ms, on every leg that
goes through sshd. ``--no-user-check`` serves every connection without asking the kernel which
user it comes from, to show what that check costs. ``--held-back`` measures only the calls held
back (a minute).
"""

from __future__ import annotations

import argparse
import importlib
import io
import os
import pstats
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import common  # puts tools/ (the throwaway redis-server and sshd) on the import path
import redis
import zenvik_ssh
import zenvik_ssh.peers
from redis_server import RedisServer
from ssh_servers import HOST, USER, OpenSSHServer, descendants, find_tool, free_port, keygen

from redis_main import ZenvikRedisMain

TARGETS = ("o", "p", "b", "c")
NAMES = {"o": "openssh engine", "p": "paramiko engine", "b": "ssh -N -L", "c": "direct"}
ENGINES = {"o": "openssh", "p": "paramiko"}
# How long the recovery measurement waits for a leg's first success after sshd is back.
RECOVERY_LIMIT = 5.0
# A transfer this much slower than its leg's median counts as a stall.
STALL = 0.030
# A call this much slower than the direct median counts as held back (the delayed ACK is 40 ms).
HELD = 0.020
# The legs of the held-back calls: n is the openssh engine with ssh_nodelay_session.
HELD_LEGS = ("o", "n", "p", "b", "c")
HELD_NAMES = {**NAMES, "n": "openssh engine, ssh_nodelay_session"}
HELD_CALLS = {
    "connect_ping_resp3": "new RESP3 connection + PING",
    "get_33_70kb": "GET of a 33-70 KB value",
    "set_70kb_1mb": "SET of a 70 KB-1 MB value",
}
MIB = b"v" * (1 << 20)
_TICK = os.sysconf("SC_CLK_TCK")

# name: (what, the limit of o/b or None, whether a higher value is better)
LIMITS: dict[str, tuple[str, float | None, bool]] = {
    "open_pong": ("open to first PONG, median", 1.3, False),
    "connect_ping": ("new connection + PING, median", 1.5, False),
    "get_median": ("store `_get`, median", 1.1, False),
    "get_p99": ("store `_get`, p99", 1.2, False),
    "set_median": ("store `_set`, median", None, False),
    "set_p99": ("store `_set`, p99", None, False),
    "set_1mib": ("1 MiB `_set`, median", None, False),
    "get_1mib": ("1 MiB GET, median", 1.1, False),
    "pipeline_100k": ("`_pipeline` of 100,000 pairs, median", 1.05, False),
    "threads_32": ("32 threads × `_set`+`_get`, operations/s", 0.95, True),  # noqa: RUF001 (a table heading)
    "cpu_app_10k_get": ("application CPU per 10,000 `_get`", 1.05, False),
    "cpu_tunnel_10k_get": ("CPU of the tunnel's processes per 10,000 `_get`", 1.1, False),
}
# The resident memory of the openssh engine's processes, at most, in MB.
RSS_LIMIT = 15.0


class Setup:
    """The servers, ``ssh -N -L``, one tunnel on each engine and one store per target."""

    def __init__(self, folder: Path) -> None:
        self.folder = folder
        self.redis = RedisServer(tmpdir=folder).start()
        self.key = keygen(folder / "client")
        # sshd as shipped, with its own key exchanges: logins cost what they cost in production.
        self.sshd = OpenSSHServer(folder / "sshd", [self.key], kex=None).start()
        self.jump = OpenSSHServer(folder / "jump", [self.key], kex=None).start()
        self.known = folder / "known_hosts"
        self.known.write_text(self.sshd.known_hosts_line() + self.jump.known_hosts_line())
        # ssh -J hands its hop no -o option: the baseline's hop takes them from this file.
        self.jump_config = folder / "ssh_config"
        self.jump_config.write_text(
            "Host *\n"
            f"  IdentityFile {self.key}\n  IdentitiesOnly yes\n  StrictHostKeyChecking yes\n"
            f"  UserKnownHostsFile {self.known}\n  GlobalKnownHostsFile none\n  BatchMode yes\n"
        )
        self.ssh_config = {
            "host": HOST,
            "port": self.redis.port,
            "ssh": True,
            "ssh_host": HOST,
            "ssh_port": self.sshd.port,
            "ssh_user": USER,
            "ssh_rsa": str(self.key),
            "ssh_known_hosts": str(self.known),
        }
        self.ssh_program = find_tool("ssh", "openssh-client", "/usr/bin/ssh")
        engine_stores = {leg: self.store(leg) for leg in ENGINES}
        self.tunnels = {
            leg: next(t for t in zenvik_ssh.tunnels() if t.engine == engine) for leg, engine in ENGINES.items()
        }
        self.forward_port = free_port()
        self.ssh = self.forward(self.forward_port)
        self._wait_for_forward(self.ssh, self.forward_port)
        self.ports = {
            "o": self.tunnels["o"].local_port,
            "p": self.tunnels["p"].local_port,
            "b": self.forward_port,
            "c": self.redis.port,
        }
        self.stores = {**engine_stores, "b": self.store("b"), "c": self.store("c")}

    def config(self, leg: str, **more: Any) -> dict[str, Any]:
        """The settings of an engine's leg (``o`` or ``p``), with ``more``."""
        return dict(self.ssh_config, ssh_engine=ENGINES[leg], **more)

    def store(self, target: str) -> Any:
        """A new store for ``target``; an engine's goes through ZenvikSSH (sharing its tunnel)."""
        if target in ENGINES:
            return ZenvikRedisMain(self.config(target))
        port = self.forward_port if target == "b" else self.redis.port
        return ZenvikRedisMain({"host": HOST, "port": port})

    def forward(self, port: int, jump: bool = False) -> subprocess.Popen[bytes]:
        """A new ``ssh -N -L port:redis`` process, to the same sshd, on none of the user's files;
        ``jump``: through the jump host (``-J``), the options in a file of the run for its hop."""
        return subprocess.Popen(
            [
                self.ssh_program,
                "-N",
                "-F",
                str(self.jump_config) if jump else "none",
                *(["-J", f"{USER}@{HOST}:{self.jump.port}"] if jump else []),
                "-L",
                f"{port}:{HOST}:{self.redis.port}",
                "-p",
                str(self.sshd.port),
                "-i",
                str(self.key),
                "-o",
                "StrictHostKeyChecking=yes",
                "-o",
                f"UserKnownHostsFile={self.known}",
                "-o",
                "BatchMode=yes",
                "-o",
                "ExitOnForwardFailure=yes",
                "-o",
                "IdentitiesOnly=yes",
                f"{USER}@{HOST}",
            ],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )

    def tunnel_processes(self, target: str) -> list[int]:
        """The processes that carry ``target``'s connections, outside this one."""
        if target == "o":
            pids = self.tunnels["o"].processes
        elif target == "b":
            pids = [self.ssh.pid] if self.ssh.poll() is None else []
        else:
            return []
        return [pid for top in pids for pid in [top, *descendants(top)]]

    @staticmethod
    def _wait_for_forward(process: subprocess.Popen[bytes] | None, port: int, limit: float = 20.0) -> None:
        """Until a PING through ``port`` (of ``process``, if given) gets its PONG."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if process is not None and process.poll() is not None:
                raise SystemExit(f"ssh -N -L exited: {process.stderr.read().decode() if process.stderr else ''}")
            try:
                with socket.create_connection((HOST, port), timeout=2) as sock:
                    sock.sendall(b"PING\r\n")
                    if sock.recv(64).startswith(b"+PONG"):
                        return
            except OSError:
                time.sleep(0.001)
        raise SystemExit(f"port {port} did not forward within {limit:g} s")

    def sshd_nodelay(self) -> int:
        """Sets TCP_NODELAY on sshd's end of every SSH connection it has now; how many."""
        try:
            return len(self.sshd.nodelay(turn_on=True))
        except OSError as exc:
            raise SystemExit(str(exc)) from None

    def close(self) -> None:
        zenvik_ssh.close_all()
        _stop(self.ssh)
        self.sshd.stop()
        self.jump.stop()
        self.redis.close()


def _stop(process: subprocess.Popen[bytes]) -> None:
    process.terminate()
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(10)
    if process.stderr is not None:
        process.stderr.close()


def _times(operation: Callable[[], Any], count: int) -> list[float]:
    out = []
    for _ in range(count):
        start = time.perf_counter()
        operation()
        out.append(time.perf_counter() - start)
    return out


def _p99(values: list[float]) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]


def _rounds(
    rounds: int, measure: Callable[[str], list[float]], targets: tuple[str, ...] = TARGETS
) -> dict[str, list[float]]:
    """``measure(target)`` for every target, ``rounds`` times, the order turned by one each round."""
    samples: dict[str, list[float]] = {target: [] for target in targets}
    for number in range(rounds):
        for target in targets[number % len(targets) :] + targets[: number % len(targets)]:
            samples[target] += measure(target)
    return samples


def _stalls(values: list[float]) -> int:
    middle = statistics.median(values)
    return sum(1 for value in values if value > middle + STALL)


def _ping_once(port: int) -> None:
    client = redis.Redis(host=HOST, port=port)
    try:
        client.ping()
    finally:
        client.close()


def _open_pong(setup: Setup, target: str, serial: list[int]) -> float:
    """Seconds from nothing to the first PONG through a new tunnel of ``target``."""
    if target == "b":
        port = free_port()
        start = time.perf_counter()
        process = setup.forward(port)
        try:
            setup._wait_for_forward(process, port)
            return time.perf_counter() - start
        finally:
            _stop(process)
    # Settings that no open tunnel has (another connection limit) open a tunnel of their own.
    serial[0] += 1
    start = time.perf_counter()
    record = zenvik_ssh.ZenvikSSH(setup.config(target, ssh_max_connections=400 + serial[0])).connect()
    setup._wait_for_forward(None, record.port)  # the same raw PING as ssh -L's leg
    took = time.perf_counter() - start
    _close_tunnel_on(record.port)
    return took


def _jump(setup: Setup, plan: dict[str, tuple[int, int]]) -> dict[str, dict[str, float]]:
    """Through one jump host: open to first PONG and store ``_get``, each engine against ``ssh -J``."""
    via = {"ssh_jump": f"{HOST}:{setup.jump.port}"}
    legs = ("o", "p", "b")
    serial = [1000]

    def open_pong(target: str) -> list[float]:
        if target == "b":
            port = free_port()
            start = time.perf_counter()
            process = setup.forward(port, jump=True)
            try:
                setup._wait_for_forward(process, port)
                return [time.perf_counter() - start]
            finally:
                _stop(process)
        serial[0] += 1
        start = time.perf_counter()
        record = zenvik_ssh.ZenvikSSH(setup.config(target, ssh_max_connections=serial[0], **via)).connect()
        setup._wait_for_forward(None, record.port)
        took = time.perf_counter() - start
        _close_tunnel_on(record.port)
        return [took]

    opened = _rounds(plan["open_pong"][0], open_pong, legs)
    port = free_port()
    baseline = setup.forward(port, jump=True)
    try:
        setup._wait_for_forward(baseline, port)
        stores = {leg: ZenvikRedisMain(setup.config(leg, **via)) for leg in ENGINES}
        stores["b"] = ZenvikRedisMain({"host": HOST, "port": port})
        for store in stores.values():
            store._set("k", "v")
        rounds, count = plan["small"]
        gets = _rounds(rounds, lambda t: _times(lambda: stores[t]._get("k"), count), legs)
        for store in stores.values():
            store._close()
    finally:
        _stop(baseline)
    return {
        "open_pong": {t: statistics.median(v) for t, v in opened.items()},
        "get_median": {t: statistics.median(v) for t, v in gets.items()},
    }


def _close_tunnel_on(port: int) -> None:
    for tunnel in zenvik_ssh.tunnels():
        if tunnel.local_port == port:
            tunnel.close()


def _threads(setup: Setup, target: str, seconds: float, threads: int = 32) -> tuple[float, int]:
    stores = [setup.store(target) for _ in range(threads)]
    for number, store in enumerate(stores):
        store._set(f"t{number}", "0")
    done = threading.Event()
    counts = [0] * threads
    errors = [0] * threads

    def work(number: int) -> None:
        store, key = stores[number], f"t{number}"
        while not done.is_set():
            try:
                store._set(key, "v")
                store._get(key)
                counts[number] += 2
            except redis.RedisError:
                errors[number] += 1

    workers = [threading.Thread(target=work, args=(n,)) for n in range(threads)]
    start = time.perf_counter()
    for worker in workers:
        worker.start()
    time.sleep(seconds)
    done.set()
    for worker in workers:
        worker.join()
    elapsed = time.perf_counter() - start
    return sum(counts) / elapsed, sum(errors)


def _cpu_of(pid: int) -> float:
    """CPU seconds used so far by every thread of ``pid`` (0 once it is gone): the scheduler's
    nanoseconds where the kernel keeps them, else the clock ticks of /proc/PID/stat."""
    total = 0.0
    try:
        threads = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0.0
    for tid in threads:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat", "rb") as stat:
                total += int(stat.read().split()[0]) / 1e9
            continue
        except (OSError, ValueError, IndexError):
            pass
        try:
            with open(f"/proc/{pid}/task/{tid}/stat", "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / _TICK
        except (OSError, ValueError, IndexError):
            pass
    return total


def _memory_of(pids: list[int]) -> tuple[float, float]:
    """The resident memory of ``pids`` together, now and at its peak (VmRSS, VmHWM), in MB."""
    now = peak = 0.0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status", encoding="ascii", errors="replace") as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        now += int(line.split()[1]) / 1024
                    elif line.startswith("VmHWM:"):
                        peak += int(line.split()[1]) / 1024
        except OSError:
            pass
    return now, peak


def _cpu_per_10k_get(setup: Setup, target: str, calls: int) -> tuple[float, float | None]:
    """The CPU seconds of this process and of the tunnel's processes (None: it has none) for
    ``calls`` store ``_get`` calls, scaled to 10,000."""
    store = setup.stores[target]
    processes = setup.tunnel_processes(target)
    outside = sum(_cpu_of(pid) for pid in processes)
    start = time.process_time()
    for _ in range(calls):
        store._get("k")
    app = time.process_time() - start
    used = sum(_cpu_of(pid) for pid in processes) - outside
    scale = 10_000 / calls
    return app * scale, (used * scale if processes else None)


def _recovery(setup: Setup, rounds: int) -> dict[str, dict[str, Any]]:
    """sshd stopped and started again, then each leg's time to its first success and its
    failed calls before it (None: no success within RECOVERY_LIMIT). ``ssh -L`` once (first: it
    ends with the SSH connection), each engine ``rounds`` times; the slowest round is kept, and
    the failed calls of all rounds are added up."""
    out: dict[str, dict[str, Any]] = {}
    for target in ("b",) + tuple(ENGINES) * rounds:
        store = setup.store(target)
        store._get("k")
        setup.sshd.stop()
        setup.sshd.start()
        back = time.perf_counter()
        failed = 0
        first = None
        while time.perf_counter() - back < RECOVERY_LIMIT:
            try:
                store._get("k")
            except Exception:
                failed += 1
                time.sleep(0.005)
                continue
            first = time.perf_counter() - back
            break
        seen = out.setdefault(target, {"first_success": 0.0, "failed": 0, "rounds": []})
        seen["rounds"].append(first)
        seen["failed"] += failed
        seen["first_success"] = None if None in seen["rounds"] else max(seen["rounds"])
    return out


def _held_back(setup: Setup, rounds: int, count: int) -> dict[str, Any]:
    """The three calls, ``count`` of each per leg and round, all legs in turns: per call, the
    direct median and, for each leg, the median and the calls held back (over the direct median
    + HELD)."""
    import logging

    ran = threading.Event()

    class _Told(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            if "ssh_nodelay_session" in record.getMessage():
                ran.set()

    told = _Told(logging.DEBUG)
    ssh_log = logging.getLogger("zenvik.ssh")
    level = ssh_log.level
    ssh_log.addHandler(told)
    ssh_log.setLevel(logging.DEBUG)
    try:
        record = zenvik_ssh.ZenvikSSH(setup.config("o", ssh_nodelay_session=True)).connect()
        if not ran.wait(60):
            raise SystemExit("the session of ssh_nodelay_session did not end within 60 s")
    finally:
        ssh_log.removeHandler(told)
        ssh_log.setLevel(level)
    ports = dict(setup.ports, n=record.port)
    clients = {leg: redis.Redis(host=HOST, port=ports[leg]) for leg in HELD_LEGS}
    sizes = [round(33_000 + (70_000 - 33_000) * n / 7) for n in range(8)]
    clients["c"].mset({f"held{n}": b"g" * size for n, size in enumerate(sizes)})
    written = [b"s" * round(70_000 + (1_000_000 - 70_000) * n / 7) for n in range(8)]
    turn = dict.fromkeys(HELD_LEGS, 0)

    def connect_ping(leg: str) -> None:
        client = redis.Redis(host=HOST, port=ports[leg], protocol=3)
        try:
            client.ping()
        finally:
            client.close()

    def get(leg: str) -> None:
        turn[leg] += 1
        clients[leg].get(f"held{turn[leg] % 8}")

    def set_(leg: str) -> None:
        turn[leg] += 1
        clients[leg].set(f"written-{leg}", written[turn[leg] % 8])

    out: dict[str, Any] = {}
    try:
        for leg in HELD_LEGS:  # each client's connection made
            clients[leg].ping()
        for name, call in (("connect_ping_resp3", connect_ping), ("get_33_70kb", get), ("set_70kb_1mb", set_)):
            samples = _rounds(rounds, lambda leg, call=call: _times(lambda: call(leg), count), HELD_LEGS)
            direct = statistics.median(samples["c"])
            out[name] = {
                "direct_median": direct,
                "legs": {
                    leg: {
                        "calls": len(values),
                        "held": sum(1 for value in values if value > direct + HELD),
                        "median": statistics.median(values),
                    }
                    for leg, values in samples.items()
                },
            }
    finally:
        for client in clients.values():
            client.close()
        _close_tunnel_on(record.port)
    return out


def held_back_report(held: dict[str, Any]) -> str:
    lines = [
        "| call | " + " | ".join(HELD_NAMES[leg] for leg in HELD_LEGS) + " |",
        "|---|" + "---|" * len(HELD_LEGS),
    ]
    for name, what in HELD_CALLS.items():
        legs = held[name]["legs"]
        cells = [
            f"{legs[leg]['held']} of {legs[leg]['calls']} held, median {legs[leg]['median'] * 1e3:.2f} ms"
            for leg in HELD_LEGS
        ]
        lines.append(f"| {what} | " + " | ".join(cells) + " |")
    lines.append(f"(held: over the direct median + {HELD * 1e3:.0f} ms)")
    return "\n".join(lines)


def measure(quick: bool, profile: bool, sshd_nodelay: bool = False, held_only: bool = False) -> dict[str, Any]:
    with tempfile.TemporaryDirectory(prefix="zenvik-ssh-bench-") as tmp:
        setup = Setup(Path(tmp))
        try:
            nodelay = setup.sshd_nodelay() if sshd_nodelay else None
            if held_only:
                rounds, count = SCHEDULE["quick" if quick else "full"]["held_back"]
                return {
                    "machine": common.machine(),
                    "openssh": _ssh_version(setup.ssh_program),
                    "paramiko": common.version_of("paramiko"),
                    "quick": quick,
                    "held_back": _held_back(setup, rounds, count),
                    "sshd_nodelay": nodelay,
                }
            result = _measure(setup, quick, profile)
            result["sshd_nodelay"] = nodelay
            return result
        finally:
            setup.close()


# Rounds of each measurement and what one round of a leg does, quick and full. Many short rounds:
# on a shared machine the speed drifts within seconds, and each round puts all legs side by side.
SCHEDULE: dict[str, dict[str, tuple[int, int]]] = {
    # name: (rounds, calls per leg and round); for threads_32 the seconds per leg and round
    "quick": {
        "open_pong": (3, 1),
        "connect_ping": (10, 5),
        "small": (12, 40),
        "set_1mib": (5, 2),
        "get_1mib": (12, 3),
        "pipeline_100k": (2, 1),
        "threads_32": (3, 1),
        "cpu": (5, 2000),
        "held_back": (4, 5),
        "recovery": (2, 0),
    },
    "full": {
        "open_pong": (5, 1),
        "connect_ping": (20, 10),
        "small": (30, 50),
        "set_1mib": (10, 2),
        "get_1mib": (30, 4),
        "pipeline_100k": (5, 1),
        "threads_32": (6, 2),
        "cpu": (15, 2000),
        "held_back": (8, 5),
        "recovery": (3, 0),
    },
}


def _measure(setup: Setup, quick: bool, profile: bool) -> dict[str, Any]:
    plan = SCHEDULE["quick" if quick else "full"]
    stores = setup.stores
    for store in stores.values():  # each pool's connection made, and the keys in place
        store._set("k", "v")
        store._set("big", MIB)
    out: dict[str, Any] = {
        "machine": common.machine(),
        "openssh": _ssh_version(setup.ssh_program),
        "paramiko": common.version_of("paramiko"),
        "engines": {leg: tunnel.engine for leg, tunnel in setup.tunnels.items()},
        "quick": quick,
    }
    samples: dict[str, dict[str, list[float]]] = {}

    serial = [0]
    samples["open_pong"] = _rounds(plan["open_pong"][0], lambda t: [_open_pong(setup, t, serial)], ("o", "p", "b"))
    # A key given as text: the openssh engine loads it into a private ssh-agent beside the master.
    text_record = zenvik_ssh.ZenvikSSH(setup.config("o", ssh_rsa=setup.key.read_text())).connect()
    _ping_once(text_record.port)
    text_tunnel = next(t for t in zenvik_ssh.tunnels() if t.local_port == text_record.port)
    out["rss_key_text"] = _memory_of([pid for top in text_tunnel.processes for pid in [top, *descendants(top)]])
    out["key_text_processes"] = len(text_tunnel.processes)
    text_tunnel.close()
    del text_record

    ports = setup.ports
    rounds, count = plan["connect_ping"]
    samples["connect_ping"] = _rounds(rounds, lambda t: _times(lambda: _ping_once(ports[t]), count))
    rounds, count = plan["small"]
    samples["get"] = _rounds(rounds, lambda t: _times(lambda: stores[t]._get("k"), count))
    samples["set"] = _rounds(rounds, lambda t: _times(lambda: stores[t]._set("k", "v"), count))
    rounds, count = plan["set_1mib"]
    samples["set_1mib"] = _rounds(rounds, lambda t: _times(lambda: stores[t]._set("big", MIB), count))
    raw = {t: redis.Redis(host=HOST, port=ports[t]) for t in TARGETS}
    rounds, count = plan["get_1mib"]
    samples["get_1mib"] = _rounds(rounds, lambda t: _times(lambda: raw[t].get("big"), count))
    pairs = {f"p{n}": "x" for n in range(100_000)}
    samples["pipeline_100k"] = _rounds(
        plan["pipeline_100k"][0], lambda t: _times(lambda: stores[t]._pipeline(pairs), 1)
    )

    rounds, seconds = plan["threads_32"]
    errors = dict.fromkeys(TARGETS, 0)

    def threads(target: str) -> list[float]:
        rate, failed = _threads(setup, target, seconds)
        errors[target] += failed
        return [rate]

    throughput = _rounds(rounds, threads)

    cpu: dict[str, list[tuple[float, float | None]]] = {t: [] for t in TARGETS}

    def cpu_of(target: str) -> list[float]:
        cpu[target].append(_cpu_per_10k_get(setup, target, plan["cpu"][1]))
        return []

    _rounds(plan["cpu"][0], cpu_of)

    figures: dict[str, dict[str, float | None]] = {}
    for name, values in samples.items():
        key = name if name in LIMITS else f"{name}_median"
        figures[key] = {t: statistics.median(v) for t, v in values.items()}
        if name in ("get", "set"):
            figures[f"{name}_p99"] = {t: _p99(v) for t, v in values.items()}
    figures["threads_32"] = {t: statistics.median(v) for t, v in throughput.items()}
    figures["cpu_app_10k_get"] = {t: statistics.median(app for app, _ in cpu[t]) for t in TARGETS}
    figures["cpu_tunnel_10k_get"] = {
        t: None if cpu[t][0][1] is None else statistics.median(used for _, used in cpu[t] if used is not None)
        for t in TARGETS
    }
    out["figures"] = figures
    out["stalls"] = {
        name: {t: _stalls(v) for t, v in values.items()}
        for name, values in samples.items()
        if name in ("get", "set", "get_1mib", "set_1mib")
    }
    out["get_1mib_all"] = samples["get_1mib"]
    out["errors_32_threads"] = errors
    out["rss"] = {t: _memory_of(setup.tunnel_processes(t)) for t in ("o", "b")}
    out["tunnel_processes"] = {t: len(setup.tunnel_processes(t)) for t in ("o", "b")}
    out["tunnel_threads"] = sorted(t.name for t in threading.enumerate() if t.name.startswith("zenvik-ssh"))
    out["jump"] = _jump(setup, plan)

    if profile:
        out["profile"] = str(_profile(setup, raw["p"]))
    for client in raw.values():
        client.close()
    out["held_back"] = _held_back(setup, *plan["held_back"])
    out["recovery"] = _recovery(setup, plan["recovery"][0])  # last: it ends the ssh -L forward
    return out


def _stdlib_cprofile() -> Any:
    # bench/profile.py would stand in for the standard library's profile, which cProfile imports.
    saved = sys.path[:]
    sys.path[:] = [entry for entry in sys.path if Path(entry or ".").resolve() != common.BENCH]
    try:
        return importlib.import_module("cProfile")
    finally:
        sys.path[:] = saved


def _profile(setup: Setup, client: Any) -> Path:
    """cProfile (which sees every thread on Python 3.12 and later) while 1 MiB GETs, single
    ``_get`` calls and the 32-thread run go through the paramiko engine; the functions with the
    most own time go to bench/results/ssh-profile.txt."""
    cProfile = _stdlib_cprofile()
    text = io.StringIO()
    blocks: list[tuple[str, Callable[[], Any]]] = [
        ("1 MiB GET x 50", lambda: [client.get("big") for _ in range(50)]),
        ("store _get x 3000", lambda: [setup.stores["p"]._get("k") for _ in range(3000)]),
        ("32 threads x _set+_get, 3 s", lambda: _threads(setup, "p", 3.0)),
    ]
    for label, block in blocks:
        profile = cProfile.Profile()
        profile.enable()
        block()
        profile.disable()
        text.write(f"== {label}\n")
        pstats.Stats(profile, stream=text).sort_stats("tottime").print_stats(25)
    path = common.RESULTS / "ssh-profile.txt"
    path.write_text(text.getvalue())
    return path


def _ssh_version(ssh: str) -> str:
    return subprocess.run([ssh, "-V"], capture_output=True, text=True, timeout=10).stderr.strip()


def _shown(name: str, value: float | None) -> str:
    if value is None:
        return "in process" if name == "cpu_tunnel_10k_get" else "—"
    if name == "threads_32":
        return f"{value:,.0f}/s"
    if name.startswith("cpu_"):
        return f"{value:.2f} s"
    return f"{value * 1e3:.3f} ms" if value < 1 else f"{value:.2f} s"


def _ratio(value: float | None, base: float | None) -> str:
    return "" if value is None or not base else f"{value / base:.2f}x"


def report(result: dict[str, Any]) -> str:
    lines = [
        (
            "| measurement | openssh engine | paramiko engine | `ssh -N -L` | direct | openssh / `ssh -L` "
            "| paramiko / `ssh -L` | target (openssh) | met |"
        ),
        "|---|---|---|---|---|---|---|---|---|",
    ]
    figures = result["figures"]
    for name, (what, limit, higher) in LIMITS.items():
        values = figures[name]
        shown = " | ".join(_shown(name, values.get(leg)) for leg in TARGETS)
        ratio = values["o"] / values["b"]
        if limit is None:
            bound, met = "", ""
        else:
            bound = f"≥ {limit}x" if higher else f"≤ {limit}x"
            met = "yes" if (ratio >= limit if higher else ratio <= limit) else "no"
        lines.append(
            f"| {what} | {shown} | {_ratio(values['o'], values['b'])} | {_ratio(values.get('p'), values['b'])} "
            f"| {bound} | {met} |"
        )
    rss = result["rss"]
    lines.append(
        f"| resident memory of the tunnel's processes (now, peak) | {rss['o'][0]:.1f} MB, {rss['o'][1]:.1f} MB "
        f"| in process | {rss['b'][0]:.1f} MB, {rss['b'][1]:.1f} MB | — | {_ratio(rss['o'][0], rss['b'][0])} | "
        f"| ≤ {RSS_LIMIT:g} MB | {'yes' if rss['o'][1] <= RSS_LIMIT else 'no'} |"
    )
    text = result["rss_key_text"]
    lines.append(
        f"| the same, key given as text (master + ssh-agent) | {text[0]:.1f} MB, {text[1]:.1f} MB | | | | | "
        f"| ≤ {RSS_LIMIT:g} MB | {'yes' if text[1] <= RSS_LIMIT else 'no'} |"
    )
    recovery = result["recovery"]

    def came_back(leg: str) -> str:
        first = recovery[leg]["first_success"]
        told = "never" if first is None else f"{first * 1e3:.0f} ms"
        return f"{told}, {recovery[leg]['failed']} failed"

    first = recovery["o"]["first_success"]
    back = first is not None and first <= 0.5 and recovery["o"]["failed"] == 0
    lines.append(
        f"| recovery after an sshd restart: first success (slowest of {len(recovery['o']['rounds'])}), failed calls "
        f"| {came_back('o')} | {came_back('p')} | {came_back('b')} | — | | | ≤ 500 ms, 0 failed | {'yes' if back else 'no'} |"
    )
    for name, what in (("open_pong", "open to first PONG, median"), ("get_median", "store `_get`, median")):
        values = result["jump"][name]
        ratio = values["o"] / values["b"]
        lines.append(
            f"| one jump host: {what} | {_shown(name, values['o'])} | {_shown(name, values['p'])} "
            f"| {_shown(name, values['b'])} (`ssh -J`) | — | {_ratio(values['o'], values['b'])} "
            f"| {_ratio(values['p'], values['b'])} | ≤ 1.1x | {'yes' if ratio <= 1.1 else 'no'} |"
        )
    lines.append("")
    errors = result["errors_32_threads"]
    lines.append("errors in the 32-thread runs: " + ", ".join(f"{NAMES[leg]} {errors[leg]}" for leg in TARGETS))
    for name, counts in result["stalls"].items():
        lines.append(
            f"{name}: calls over the leg's median + {STALL * 1e3:.0f} ms: "
            + ", ".join(f"{NAMES[leg]} {counts[leg]}" for leg in TARGETS)
        )
    if result.get("sshd_nodelay") is not None:
        lines.append(f"TCP_NODELAY set on sshd's end of {result['sshd_nodelay']} SSH connections (--sshd-nodelay)")
    lines += ["", held_back_report(result["held_back"])]
    lines.append(f"{result['openssh']}; paramiko {result['paramiko']}; tunnel threads: {result['tunnel_threads']}")
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds and shorter runs")
    parser.add_argument("--profile", action="store_true", help="also profile the paramiko engine's threads")
    parser.add_argument(
        "--sshd-nodelay",
        action="store_true",
        help="set TCP_NODELAY on sshd's end of the SSH connections (which sshd leaves off)",
    )
    parser.add_argument(
        "--no-user-check",
        action="store_true",
        help="serve every connection without asking the kernel whose it is (what the check costs)",
    )
    parser.add_argument("--held-back", action="store_true", help="only the calls held back by a delayed ACK")
    args = parser.parse_args()
    if args.no_user_check:
        zenvik_ssh.peers.Gate.admits = lambda self, sock, peer=None: True  # type: ignore[method-assign]
    result = measure(args.quick, args.profile, args.sshd_nodelay, args.held_back)
    result["user_check"] = not args.no_user_check
    if args.held_back:
        common.write_json("ssh-held-back.json", result)
        print(held_back_report(result["held_back"]))
        print(f"{result['openssh']}; paramiko {result['paramiko']}")
        return
    common.write_json("ssh.json", result)
    print(report(result))


if __name__ == "__main__":
    main()
