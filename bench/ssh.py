"""The SSH tunnel side by side with OpenSSH's own forward and with no tunnel at all.

    python bench/ssh.py [--quick] [--profile]

One throwaway redis-server and one sshd (Debian's OpenSSH, as in the tests) on loopback, and the
same Redis traffic through

    o  the tunnel of zenvik_ssh (a ZenvikRedisMain configured with ``ssh``) on the openssh engine
       (the default): an OpenSSH master fed each accepted connection over its control socket,
    p  the same tunnel on the paramiko engine (``ssh_engine: "paramiko"``), in the application,
    b  ``ssh -N -L`` to the same sshd, with strict host-key checking,
    c  the Redis server directly.

Each measurement runs o, p, b and c in turns, several rounds, so that drift in the machine's speed
falls on all of them alike. Measured: a new connection and PING (redis-py, one new connection
each time), store ``_get`` and ``_set`` (median and p99 of single calls), 1 MiB ``_set`` and GET,
``_pipeline`` of 100,000 pairs, and 32 threads each doing ``_set`` + ``_get`` on a store of its
own for a few seconds (operations per second, errors), and the CPU time of the application's
process (all its threads) and of the tunnel's processes (the ssh master; ``ssh -L`` itself) per
10,000 store ``_get`` calls, the resident memory of the tunnel's processes, and the time from
opening a new tunnel (starting ``ssh -L``) to the first PONG. The table gives o/b and p/b for
each, against the targets of the openssh engine. Last, recovery: sshd is stopped and started again on its port, and a store
of each leg calls ``_get`` every 5 ms from then on: the time to the first success and the failed
calls (``ssh -L`` does not come back: it ends with the SSH connection). Results: bench/results/ssh.json. ``--profile`` also writes a cProfile of the whole
process during tunnelled 1 MiB GETs, single ``_get`` calls and the 32-thread run
(bench/results/ssh-profile.txt).
"""

from __future__ import annotations

import argparse
import importlib
import io
import os
import pstats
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
from redis_server import RedisServer
from ssh_servers import HOST, USER, OpenSSHServer, find_tool, free_port, keygen

from redis_main import ZenvikRedisMain

TARGETS = ("o", "p", "b", "c")
NAMES = {"o": "openssh engine", "p": "paramiko engine", "b": "ssh -N -L", "c": "direct"}
# How long the recovery measurement waits for a leg's first success after sshd is back.
RECOVERY_LIMIT = 5.0
MIB = b"v" * (1 << 20)

# name: (what, the limit of o/b, whether a higher value is better)
LIMITS = {
    "connect_ping": ("new connection + PING, median", 1.5, False),
    "get_median": ("store _get, median", 1.1, False),
    "get_p99": ("store _get, p99", 1.2, False),
    "set_median": ("store _set, median", 1.1, False),
    "set_p99": ("store _set, p99", 1.2, False),
    "set_1mib": ("1 MiB _set, median", 1.1, False),
    "get_1mib": ("1 MiB GET, median", 1.1, False),
    "pipeline_100k": ("_pipeline of 100,000 pairs, median", 1.05, False),
    "threads_32": ("32 threads x _set+_get, operations/s", 0.95, True),
    "cpu_10k_get": ("application CPU per 10,000 _get", 1.05, False),
    "tunnel_cpu_10k_get": ("CPU of the tunnel's processes per 10,000 _get", 1.1, False),
    "open_first_pong": ("open to first PONG", 1.3, False),
}
#: The most resident memory of the tunnel's processes, in bytes.
RSS_LIMIT = 15 << 20


class Setup:
    """The servers, the two forwards and one store per target."""

    def __init__(self, folder: Path) -> None:
        self.redis = RedisServer(tmpdir=folder).start()
        key = keygen(folder / "client")
        self.sshd = OpenSSHServer(folder / "sshd", [key]).start()
        self.known = folder / "known_hosts"
        self.known.write_text(self.sshd.known_hosts_line())
        self.ssh_config = {
            "host": HOST,
            "port": self.redis.port,
            "ssh": True,
            "ssh_host": HOST,
            "ssh_port": self.sshd.port,
            "ssh_user": USER,
            "ssh_rsa": str(key),
            "ssh_known_hosts": str(self.known),
        }
        self.key = key
        openssh_store = ZenvikRedisMain(dict(self.ssh_config, ssh_engine="openssh"))
        paramiko_store = ZenvikRedisMain(dict(self.ssh_config, ssh_engine="paramiko"))
        self.openssh, self.paramiko = zenvik_ssh.tunnels()
        self.forward_port = free_port()
        self.ssh = self.forward(self.forward_port)
        self.ports = {
            "o": self.openssh.local_port,
            "p": self.paramiko.local_port,
            "b": self.forward_port,
            "c": self.redis.port,
        }
        self.stores = {"o": openssh_store, "p": paramiko_store, "b": self.store("b"), "c": self.store("c")}

    def forward(self, port: int) -> subprocess.Popen[bytes]:
        """``ssh -N -L port:redis`` to the sshd, once it forwards."""
        ssh = find_tool("ssh", "openssh-client", "/usr/bin/ssh")
        process = subprocess.Popen(
            [
                ssh,
                "-N",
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
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if process.poll() is not None:
                raise SystemExit(f"ssh -N -L exited: {process.stderr.read().decode() if process.stderr else ''}")
            try:
                client = redis.Redis(host=HOST, port=port, socket_timeout=2)
                try:
                    if client.ping():
                        return process
                finally:
                    client.close()
            except redis.ConnectionError:
                time.sleep(0.005)
        raise SystemExit("ssh -N -L did not forward within 20 s")

    def store(self, target: str) -> Any:
        """A new store for ``target``; the tunnel's goes through ZenvikSSH (sharing the tunnel)."""
        if target in ("o", "p"):
            return ZenvikRedisMain(dict(self.ssh_config, ssh_engine={"o": "openssh", "p": "paramiko"}[target]))
        port = self.forward_port if target == "b" else self.redis.port
        return ZenvikRedisMain({"host": HOST, "port": port})

    def processes(self, target: str) -> list[int]:
        """The pids of the processes that carry ``target``'s traffic besides the application."""
        if target == "o":
            return self.openssh.processes
        if target == "b":
            return [self.ssh.pid]
        return []

    def close(self) -> None:
        zenvik_ssh.close_all()
        self.ssh.terminate()
        self.ssh.wait(10)
        self.sshd.stop()
        self.redis.close()


def _cpu_of(pids: list[int]) -> float:
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0.0
    for pid in pids:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        total += (int(fields[11]) + int(fields[12])) / ticks
    return total


def _rss_of(pids: list[int]) -> int:
    total = 0
    for pid in pids:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                total += int(line.split()[1]) * 1024
    return total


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


def _rounds(setup: Setup, rounds: int, measure: Callable[[Setup, str], list[float]]) -> dict[str, list[float]]:
    samples: dict[str, list[float]] = {target: [] for target in TARGETS}
    for _ in range(rounds):
        for target in TARGETS:
            samples[target] += measure(setup, target)
    return samples


def _connect_ping(setup: Setup, target: str, count: int) -> list[float]:
    port = setup.ports[target]

    def once() -> None:
        client = redis.Redis(host=HOST, port=port)
        client.ping()
        client.close()

    return _times(once, count)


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


def _cpu_per_10k_get(setup: Setup, target: str) -> list[float]:
    store = setup.stores[target]
    start = time.process_time()
    for _ in range(10_000):
        store._get("k")
    return [time.process_time() - start]


def _tunnel_cpu_per_10k_get(setup: Setup, target: str) -> list[float]:
    """The CPU of the processes that carry the traffic; for the paramiko engine, the application's
    own (it carries the traffic itself)."""
    store = setup.stores[target]
    pids = setup.processes(target)
    start = _cpu_of(pids) if pids else time.process_time()
    for _ in range(10_000):
        store._get("k")
    return [(_cpu_of(pids) if pids else time.process_time()) - start] if target != "c" else [0.0]


def _open_first_pong(setup: Setup, target: str) -> list[float]:
    """A new tunnel (settings of its own) and one PING through it; for ssh -L, a new ssh -L."""
    if target == "c":
        return [0.0]
    start = time.perf_counter()
    if target == "b":
        process = setup.forward(free_port())
        took = time.perf_counter() - start
        process.terminate()
        process.wait(10)
        return [took]
    _open_first_pong.count = getattr(_open_first_pong, "count", 0) + 1  # type: ignore[attr-defined]
    engine = {"o": "openssh", "p": "paramiko"}[target]
    config = dict(setup.ssh_config, ssh_engine=engine, ssh_max_connections=1000 + _open_first_pong.count)  # type: ignore[attr-defined]
    record = zenvik_ssh.ZenvikSSH(config).connect()
    client = redis.Redis(host=record.host, port=record.port)
    client.ping()
    took = time.perf_counter() - start
    client.close()
    for tunnel in zenvik_ssh.tunnels():
        if tunnel.local_port == record.port:
            tunnel.close()
    return [took]


def _recovery(setup: Setup) -> dict[str, dict[str, Any]]:
    """sshd stopped and started again, then each leg's time to its first success and its
    failed calls before it (None: no success within RECOVERY_LIMIT)."""
    out: dict[str, dict[str, Any]] = {}
    for target in ("b", "o", "p"):  # ssh -L first: it ends with the SSH connection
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
        out[target] = {"first_success": first, "failed": failed}
    return out


def measure(quick: bool, profile: bool) -> dict[str, Any]:
    with tempfile.TemporaryDirectory(prefix="zenvik-ssh-bench-") as tmp:
        setup = Setup(Path(tmp))
        try:
            return _measure(setup, quick, profile)
        finally:
            setup.close()


def _measure(setup: Setup, quick: bool, profile: bool) -> dict[str, Any]:
    rounds = 3 if quick else 5
    small = 300 if quick else 1000
    stores = setup.stores
    for store in stores.values():  # each pool's connection made, and the keys in place
        store._set("k", "v")
        store._set("big", MIB)
    out: dict[str, Any] = {
        "machine": common.machine(),
        "openssh": _ssh_version(),
        "paramiko": common.version_of("paramiko"),
    }
    samples: dict[str, dict[str, list[float]]] = {}

    samples["connect_ping"] = _rounds(setup, rounds, lambda s, t: _connect_ping(s, t, small // 5))
    samples["get"] = _rounds(setup, rounds, lambda s, t: _times(lambda: stores[t]._get("k"), small))
    samples["set"] = _rounds(setup, rounds, lambda s, t: _times(lambda: stores[t]._set("k", "v"), small))
    samples["set_1mib"] = _rounds(setup, rounds, lambda s, t: _times(lambda: stores[t]._set("big", MIB), 10))
    raw = {t: redis.Redis(host=HOST, port=setup.ports[t]) for t in TARGETS}
    samples["get_1mib"] = _rounds(setup, rounds, lambda s, t: _times(lambda: raw[t].get("big"), 10))
    pairs = {f"p{n}": "x" for n in range(100_000)}
    samples["pipeline_100k"] = _rounds(
        setup, 1 if quick else 2, lambda s, t: _times(lambda: stores[t]._pipeline(pairs), 1)
    )

    seconds = 2.0 if quick else 4.0
    throughput: dict[str, list[float]] = {t: [] for t in TARGETS}
    errors = dict.fromkeys(TARGETS, 0)
    for _ in range(2 if quick else 3):
        for target in TARGETS:
            rate, failed = _threads(setup, target, seconds)
            throughput[target].append(rate)
            errors[target] += failed

    figures: dict[str, dict[str, float]] = {}
    for name, values in samples.items():
        figures.setdefault(name if name in LIMITS else f"{name}_median", {})
        for target in TARGETS:
            key = name if name in LIMITS else f"{name}_median"
            figures[key][target] = statistics.median(values[target])
            if name in ("get", "set"):
                figures.setdefault(f"{name}_p99", {})[target] = _p99(values[target])
    figures["threads_32"] = {t: statistics.median(throughput[t]) for t in TARGETS}
    figures["cpu_10k_get"] = {
        t: statistics.median(v) for t, v in _rounds(setup, 1 if quick else 3, _cpu_per_10k_get).items()
    }
    figures["tunnel_cpu_10k_get"] = {
        t: statistics.median(v) for t, v in _rounds(setup, 1 if quick else 3, _tunnel_cpu_per_10k_get).items()
    }
    figures["open_first_pong"] = {
        t: statistics.median(v) for t, v in _rounds(setup, 3 if quick else 5, _open_first_pong).items()
    }
    out["rss"] = {t: _rss_of(setup.processes(t)) for t in ("o", "b")}
    out["figures"] = figures
    out["errors_32_threads"] = errors
    out["tunnel_threads"] = sorted(t.name for t in threading.enumerate() if t.name.startswith("zenvik-ssh"))

    if profile:
        out["profile"] = str(_profile(setup, raw["p"]))
    for client in raw.values():
        client.close()
    out["recovery"] = _recovery(setup)  # last: it ends the ssh -L forward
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
    ``_get`` calls and the 32-thread run go through the tunnel; the functions with the most own
    time go to bench/results/ssh-profile.txt."""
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


def _ssh_version() -> str:
    ssh = find_tool("ssh", "openssh-client", "/usr/bin/ssh")
    return subprocess.run([ssh, "-V"], capture_output=True, text=True, timeout=10).stderr.strip()


def _shown(name: str, value: float) -> str:
    if name == "threads_32":
        return f"{value:,.0f}/s"
    if name in ("cpu_10k_get", "tunnel_cpu_10k_get"):
        return f"{value:.2f} s"
    return f"{value * 1e3:.3f} ms" if value < 1 else f"{value:.2f} s"


def report(result: dict[str, Any]) -> str:
    lines = [
        "| measurement | o: openssh engine | p: paramiko engine | b: ssh -L | c: direct | o/b | p/b | target (o) | met |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for name, (what, limit, higher) in LIMITS.items():
        values = result["figures"][name]
        ratios = {leg: values[leg] / values["b"] if values["b"] else float("nan") for leg in ("o", "p")}
        met = ratios["o"] >= limit if higher else ratios["o"] <= limit
        bound = f"≥ {limit}" if higher else f"≤ {limit}"
        shown = " | ".join(
            "—" if leg == "c" and name in ("tunnel_cpu_10k_get", "open_first_pong") else _shown(name, values[leg])
            for leg in TARGETS
        )
        lines.append(
            f"| {what} | {shown} | {ratios['o']:.2f}x | {ratios['p']:.2f}x | {bound} | {'yes' if met else 'no'} |"
        )
    rss = result["rss"]
    lines.append(
        f"| resident memory of the tunnel's processes | {rss['o'] / (1 << 20):.1f} MB | in the application | "
        f"{rss['b'] / (1 << 20):.1f} MB | — | | | ≤ {RSS_LIMIT >> 20} MB | {'yes' if rss['o'] <= RSS_LIMIT else 'no'} |"
    )
    recovery = result["recovery"]

    def came_back(leg: str) -> str:
        first = recovery[leg]["first_success"]
        told = "never" if first is None else f"{first * 1e3:.0f} ms"
        return f"{told}, {recovery[leg]['failed']} failed"

    good = recovery["o"]["first_success"] is not None and recovery["o"]["first_success"] <= 0.5
    lines.append(
        f"| recovery after sshd restart: first success, failed calls | {came_back('o')} | {came_back('p')} "
        f"| {came_back('b')} | — | | | ≤ 500 ms, 0 failed | {'yes' if good and recovery['o']['failed'] == 0 else 'no'} |"
    )
    errors = result["errors_32_threads"]
    lines.append("")
    lines.append("errors in the 32-thread runs: " + ", ".join(f"{leg} {errors[leg]}" for leg in TARGETS))
    lines.append(f"{result['openssh']}; paramiko {result['paramiko']}; tunnel threads: {result['tunnel_threads']}")
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds and shorter runs")
    parser.add_argument("--profile", action="store_true", help="also profile the tunnel's threads")
    args = parser.parse_args()
    result = measure(args.quick, args.profile)
    common.write_json("ssh.json", result)
    print(report(result))


if __name__ == "__main__":
    main()
