"""What the connection keys cost: a small ``_get`` over TLS, and the time to recover from a
failover under Redis Sentinel, each against redis-py used directly in the same run.

    .venv/bin/python bench/connections.py tls [--windows 400 --calls 50]
    .venv/bin/python bench/connections.py failover [--rounds 5]
    .venv/bin/python bench/connections.py all

**tls**: one TLS-only redis-server (tools/redis_server.py, a CA made by tools/tls.py), a store
with ``ssl`` and ``ssl_ca_certs`` against ``redis.Redis(connection_pool=pool).get(k)`` over a
pool with the same settings (``redis.SSLConnection``, the same CA, a verified name). The two
sides are timed in the same windows, alternately first: each window makes ``--calls`` calls of
one side, then of the other. Paired ratio = mean over the windows of redis_main's time per call
/ inline's, with its standard error. The same loop then runs over a plaintext server, for the
plaintext figure of the same run.

**failover**: per round, a new Sentinel group (tools/sentinel_group.py: a master, a replica,
three Sentinels, quorum 2, down-after 400 ms) and two writers in threads of their own, one
through a store with ``sentinel_service``, one through ``Sentinel(...).master_for(service)``
with the same settings, each appending numbers to a list of its own. The master is SIGKILLed;
for each side the time from the kill to its first write that returned, and the calls that
failed after the kill. Ratio per round = the store's time / redis-py's; the mean over rounds.
"""

from __future__ import annotations

import argparse
import json
import math
import statistics
import tempfile
import time
from pathlib import Path
from typing import Any

import common
import redis
from failover import Writer
from redis.sentinel import Sentinel
from redis_server import RedisServer, ServerTLS
from sentinel_group import SERVICE, SentinelGroup
from tls import CertificateAuthority

import redis_main


def mean_and_error(values: list[float]) -> tuple[float, float]:
    if len(values) < 2:
        return values[0], math.nan
    return statistics.fmean(values), statistics.stdev(values) / math.sqrt(len(values))


def paired(store: Any, pool: Any, windows: int, calls: int) -> dict[str, Any]:
    """Small ``_get`` of ``store`` against the same GET inline over ``pool``, in the same windows."""
    store._set("bench:k", "v")

    def module() -> None:
        store._get("bench:k")

    def inline() -> None:
        redis.Redis(connection_pool=pool).get("bench:k")

    def timed(side: Any) -> float:
        start = time.perf_counter()
        for _ in range(calls):
            side()
        return (time.perf_counter() - start) / calls

    for _ in range(200):  # warm up both pools' connections and the interpreter
        module()
        inline()
    ratios, module_times, inline_times = [], [], []
    for window in range(windows):
        if window % 2 == 0:
            a, b = timed(module), timed(inline)
        else:
            b, a = timed(inline), timed(module)
        ratios.append(a / b)
        module_times.append(a)
        inline_times.append(b)
    ratio, error = mean_and_error(ratios)
    return {
        "redis_main_us": statistics.fmean(module_times) * 1e6,
        "inline_us": statistics.fmean(inline_times) * 1e6,
        "paired_ratio": ratio,
        "paired_ratio_stderr": error,
    }


def tls_get(windows: int, calls: int) -> dict[str, Any]:
    """The TLS figure, and the plaintext one beside it in the same run (same loop, same shape)."""
    with tempfile.TemporaryDirectory(prefix="zrm-bench-tls-") as folder:
        base = Path(folder)
        ca = CertificateAuthority(base)
        issued = ca.issue(base, "server", ips=["127.0.0.1"])
        tls = ServerTLS(issued.cert, issued.key, ca.cert)
        with RedisServer(tmpdir=base, tls=tls) as secure, RedisServer(tmpdir=base) as plain:
            common_keywords: dict[str, Any] = {
                "password": None,
                "db": 0,
                "decode_responses": True,
                "max_connections": 2**31,
            }
            sides = {
                "tls": (
                    {"host": secure.host, "port": secure.port, "ssl": True, "ssl_ca_certs": str(ca.cert)},
                    redis.ConnectionPool(
                        connection_class=redis.SSLConnection,
                        host=secure.host,
                        port=secure.port,
                        ssl_ca_certs=str(ca.cert),
                        **common_keywords,
                    ),
                ),
                "plain": (
                    {"host": plain.host, "port": plain.port},
                    redis.ConnectionPool(host=plain.host, port=plain.port, **common_keywords),
                ),
            }
            out: dict[str, Any] = {"windows": windows, "calls_per_window": calls}
            for name, (config, pool) in sides.items():
                store = redis_main.ZenvikRedisMain(config)
                try:
                    out[name] = paired(store, pool, windows, calls)
                finally:
                    store._close()
                    pool.close()
    return out


def failover_round() -> dict[str, Any]:
    with tempfile.TemporaryDirectory(prefix="zrm-bench-sentinel-") as folder, SentinelGroup(Path(folder)) as group:
        (host, port), *others = group.sentinels
        store = redis_main.ZenvikRedisMain(
            {"host": host, "port": port, "sentinel_service": SERVICE, "sentinels": [list(o) for o in others]}
        )
        manager = Sentinel(group.sentinels)
        client = manager.master_for(SERVICE, decode_responses=True)
        writers = {
            "redis_main": Writer(lambda n: store._set_list("bench:store", [n])),
            "redis-py": Writer(lambda n: client.rpush("bench:direct", n)),
        }
        try:
            for writer in writers.values():
                writer.start()
            while any(len(w.acknowledged) < 50 for w in writers.values()):
                time.sleep(0.01)
            group.kill_master()
            killed = time.monotonic()
            while any(w.first_success_after(killed) is None for w in writers.values()):
                time.sleep(0.01)
        finally:
            for writer in writers.values():
                writer.stop()
            store._close()
            client.close()
            manager.close()
        out: dict[str, Any] = {}
        for side, writer in writers.items():
            first = writer.first_success_after(killed)
            assert first is not None
            out[side] = {
                "recovery_s": first - killed,
                "failed_calls": writer.failures_after(killed),
                "errors": dict(writer.errors),
            }
        out["ratio"] = out["redis_main"]["recovery_s"] / out["redis-py"]["recovery_s"]
        return out


def failover(rounds: int) -> dict[str, Any]:
    results = [failover_round() for _ in range(rounds)]
    ratio, error = mean_and_error([r["ratio"] for r in results])
    return {
        "rounds": results,
        "ratio_mean": ratio,
        "ratio_stderr": error,
        "redis_main_recovery_s_mean": statistics.fmean(r["redis_main"]["recovery_s"] for r in results),
        "redis_py_recovery_s_mean": statistics.fmean(r["redis-py"]["recovery_s"] for r in results),
        "redis_main_failed_calls": [r["redis_main"]["failed_calls"] for r in results],
        "redis_py_failed_calls": [r["redis-py"]["failed_calls"] for r in results],
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("what", choices=["tls", "failover", "all"])
    parser.add_argument("--windows", type=int, default=400)
    parser.add_argument("--calls", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("-o", "--output", type=Path, default=common.RESULTS / "connections.json")
    args = parser.parse_args()
    summary: dict[str, Any] = {}
    if args.what in ("tls", "all"):
        summary["small_get"] = found = tls_get(args.windows, args.calls)
        for name in ("tls", "plain"):
            side = found[name]
            print(
                f"small _get, {name}: redis_main {side['redis_main_us']:.1f} us, inline redis-py "
                f"{side['inline_us']:.1f} us, paired ratio {side['paired_ratio']:.4f} "
                f"± {side['paired_ratio_stderr']:.4f} ({args.windows} windows of {args.calls} calls)"
            )
    if args.what in ("failover", "all"):
        summary["failover"] = found = failover(args.rounds)
        print(
            f"failover, {args.rounds} rounds: recovery redis_main {found['redis_main_recovery_s_mean']:.3f} s, "
            f"redis-py Sentinel client {found['redis_py_recovery_s_mean']:.3f} s, ratio "
            f"{found['ratio_mean']:.3f} ± {found['ratio_stderr']:.3f}; failed calls per round: redis_main "
            f"{found['redis_main_failed_calls']}, redis-py {found['redis_py_failed_calls']}"
        )
    args.output.parent.mkdir(parents=True, exist_ok=True)
    args.output.write_text(json.dumps(summary, indent=2) + "\n")


if __name__ == "__main__":
    main()
