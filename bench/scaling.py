"""Scaling: time per call against N for five operations of redis_main on a real server.

    python bench/scaling.py --port PORT --sizes 1,10,100 -o bench/results/scaling-small.json \\
        [--ops _pipeline,_set_list,_get_list,_get_dict,_keys] [pyperf options]

A pyperf script; ``bench/run.py`` runs it once per group of sizes with fewer repetitions for
the large ones. N is the number of

- pairs written by ``_pipeline`` (one MULTI/EXEC of N SETs),
- elements appended by ``_set_list`` (N RPUSH, one round trip each),
- elements fetched by ``_get_list`` (one LRANGE 0 -1 of an N-element list),
- fields fetched by ``_get_dict`` (one HGETALL of an N-field hash),
- keys listed by ``_keys`` (one KEYS over a database holding exactly the N matching keys).

Each is timed for redis_main and for the same work inline with redis-py (benchmarks
``scaling/<operation>/<redis_main|inline>/<N>``). The data an operation reads is written once
per worker process, before timing, by a separate client.
"""

from __future__ import annotations

from time import perf_counter
from typing import Any

import common
import pyperf
import redis

OPS = ("_pipeline", "_set_list", "_get_list", "_get_dict", "_keys")
KEYS_DB = 1  # _keys runs on its own database, holding nothing but the N keys
CHUNK = 10_000

_prepared: dict[tuple[str, int], Any] = {}


def _writer(port: int, db: int = 0) -> redis.Redis:
    return redis.Redis(host="127.0.0.1", port=port, db=db, decode_responses=True)


def prepare(op: str, n: int, port: int) -> Any:
    """The argument of the timed call; writes the data it reads, once per process."""
    found = _prepared.get((op, n))
    if found is not None:
        return found
    if op == "_pipeline":
        arg: Any = {f"sc:p:{i}": "v" for i in range(n)}
    elif op == "_set_list":
        arg = ["v"] * n
        _writer(port).delete(f"sc:sl:{n}")
    elif op == "_get_list":
        arg = f"sc:gl:{n}"
        client = _writer(port)
        client.delete(arg)
        for start in range(0, n, CHUNK):
            client.rpush(arg, *(["v"] * min(CHUNK, n - start)))
    elif op == "_get_dict":
        arg = f"sc:gd:{n}"
        client = _writer(port)
        client.delete(arg)
        for start in range(0, n, CHUNK):
            client.hset(arg, mapping={f"f{i}": "v" for i in range(start, min(n, start + CHUNK))})
    elif op == "_keys":
        arg = "sc:k:*"
        client = _writer(port, KEYS_DB)
        client.flushdb()
        for start in range(0, n, CHUNK):
            pipe = client.pipeline(transaction=False)
            for i in range(start, min(n, start + CHUNK)):
                pipe.set(f"sc:k:{i}", "v")
            pipe.execute()
    else:
        raise ValueError(op)
    _prepared[(op, n)] = arg
    return arg


def time_module(loops: int, o: Any, op: str, n: int, port: int) -> float:
    arg = prepare(op, n, port)
    method = getattr(o, op)
    it = range(loops)
    if op == "_set_list":
        key = f"sc:sl:{n}"
        t0 = perf_counter()
        for _ in it:
            method(key, arg)
        return perf_counter() - t0
    if op == "_keys":
        t0 = perf_counter()
        for _ in it:
            method(arg, KEYS_DB)
        return perf_counter() - t0
    t0 = perf_counter()
    for _ in it:
        method(arg)
    return perf_counter() - t0


def time_inline(loops: int, pools: dict[int, Any], op: str, n: int, port: int) -> float:
    arg = prepare(op, n, port)
    pool = pools[0]
    it = range(loops)
    if op == "_pipeline":
        t0 = perf_counter()
        for _ in it:
            pipe = redis.Redis(connection_pool=pool).pipeline()
            for key, value in arg.items():
                pipe.set(key, value)
            pipe.execute()
        return perf_counter() - t0
    if op == "_set_list":
        key = f"sc:sl:{n}"
        t0 = perf_counter()
        for _ in it:
            engine = redis.Redis(connection_pool=pool)
            for i in arg:
                engine.rpush(key, i)
        return perf_counter() - t0
    if op == "_get_list":
        t0 = perf_counter()
        for _ in it:
            redis.Redis(connection_pool=pool).lrange(arg, 0, -1)
        return perf_counter() - t0
    if op == "_get_dict":
        t0 = perf_counter()
        for _ in it:
            redis.Redis(connection_pool=pool).hgetall(arg)
        return perf_counter() - t0
    keys_pool = pools[KEYS_DB]
    t0 = perf_counter()
    for _ in it:
        redis.Redis(connection_pool=keys_pool).keys(arg)
    return perf_counter() - t0


def add_cmdline_args(cmd: list[str], args: Any) -> None:
    cmd.extend(["--port", str(args.port), "--sizes", args.sizes, "--ops", args.ops])


def main() -> None:
    runner = pyperf.Runner(processes=3, values=3, warmups=1, add_cmdline_args=add_cmdline_args)
    runner.argparser.add_argument("--port", type=int, required=True)
    runner.argparser.add_argument("--sizes", default="1,10,100,1000")
    runner.argparser.add_argument("--ops", default=",".join(OPS))
    args = runner.parse_args()
    sizes = [int(s) for s in args.sizes.split(",") if s]
    ops = [op for op in args.ops.split(",") if op]

    module = common.load_variant("a")
    obj = module.ZenvikRedisMain({"host": "127.0.0.1", "port": args.port})
    pools = {
        db: redis.ConnectionPool(
            host="127.0.0.1", port=args.port, password=None, db=db, decode_responses=True, max_connections=2**31
        )
        for db in (0, KEYS_DB)
    }
    for db, pool in pools.items():  # pools registered and connected before timing
        obj._get_engine(db).ping()
        redis.Redis(connection_pool=pool).ping()

    for op in ops:
        for n in sizes:
            runner.bench_time_func(f"scaling/{op}/redis_main/{n}", time_module, obj, op, n, args.port)
            runner.bench_time_func(f"scaling/{op}/inline/{n}", time_inline, pools, op, n, args.port)


if __name__ == "__main__":
    main()
