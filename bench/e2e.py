"""End to end: redis_main against the same work written inline with redis-py, on a real server.

    python bench/e2e.py --port PORT --pairs PAIRS.jsonl -o bench/results/e2e-plain.json \\
        [pyperf options]

A pyperf script. Both sides use a pool with the same settings (127.0.0.1, decode_responses,
the default connection limit) and a fresh ``redis.Redis`` client per call, so the difference is
the layer alone. Operations:

- ``_set``: one SET; ``_get``: one GET;
- ``_pipeline``: one MULTI/EXEC pipeline of 100 SETs (inline: ``pipeline()``, ``set`` per pair,
  ``execute()``);
- ``_set_list``: 100 RPUSH, one per element (inline: one ``rpush`` per element).

The round trip on loopback drifts, by tens of percent between one tenth of a second and the
next on a busy machine, far more than the layer costs. Timing the two sides in separate windows
would measure the drift, so they are timed in the same windows: in ``e2e/<op>/redis_main`` every
loop iteration makes one redis_main call and then the same work inline, in ``e2e/<op>/inline``
the other way round. pyperf calibrates, warms up and records the first side of each benchmark
(its value is the time per call of that side alone); the time of the second side in the same
window is written beside it, one JSON line per pyperf value, to ``--pairs``. report.py turns
those into paired ratios. Whether redis-py parses with hiredis is recorded in the metadata
(``redis_py_parser``).
"""

from __future__ import annotations

from collections.abc import Callable
from time import perf_counter
from typing import Any

import common
import pyperf
import redis

PAIRS = {f"e2e:p:{i}": f"value-{i}" for i in range(100)}
ELEMENTS = [f"element-{i}" for i in range(100)]
LIST_KEY = "e2e:list"


def calls(obj: Any, pool: Any) -> dict[str, tuple[Callable[[], Any], Callable[[], Any]]]:
    """operation -> (the redis_main call, the same work inline with redis-py)."""

    def module_set() -> None:
        obj._set("e2e:k", "v")

    def inline_set() -> None:
        redis.Redis(connection_pool=pool).set("e2e:k", "v")

    def module_get() -> None:
        obj._get("e2e:k")

    def inline_get() -> None:
        redis.Redis(connection_pool=pool).get("e2e:k")

    def module_pipeline() -> None:
        obj._pipeline(PAIRS)

    def inline_pipeline() -> None:
        pipe = redis.Redis(connection_pool=pool).pipeline()
        for key, value in PAIRS.items():
            pipe.set(key, value)
        pipe.execute()

    def module_set_list() -> None:
        obj._set_list(LIST_KEY, ELEMENTS)

    def inline_set_list() -> None:
        engine = redis.Redis(connection_pool=pool)
        for i in ELEMENTS:
            engine.rpush(LIST_KEY, i)

    return {
        "_set": (module_set, inline_set),
        "_get": (module_get, inline_get),
        "_pipeline": (module_pipeline, inline_pipeline),
        "_set_list": (module_set_list, inline_set_list),
    }


def make_timer(
    name: str, first: Callable[[], Any], second: Callable[[], Any], record: common.Recorder
) -> Callable[[int], float]:
    def timer(loops: int) -> float:
        clock = perf_counter
        spent_first = spent_second = 0.0
        for _ in range(loops):
            t0 = clock()
            first()
            t1 = clock()
            second()
            t2 = clock()
            spent_first += t1 - t0
            spent_second += t2 - t1
        record(name, loops, first=spent_first / loops, second=spent_second / loops)
        return spent_first

    return timer


def parser_name() -> str:
    from redis.utils import HIREDIS_AVAILABLE

    return "hiredis" if HIREDIS_AVAILABLE else "python"


def add_cmdline_args(cmd: list[str], args: Any) -> None:
    cmd.extend(["--port", str(args.port)])
    if args.pairs:
        cmd.extend(["--pairs", args.pairs])


def main() -> None:
    runner = pyperf.Runner(processes=3, values=3, warmups=1, add_cmdline_args=add_cmdline_args)
    runner.argparser.add_argument("--port", type=int, required=True)
    runner.argparser.add_argument("--pairs", help="file the paired second-side times go to")
    args = runner.parse_args()
    runner.metadata["redis_py_parser"] = parser_name()
    runner.metadata["redis_py"] = common.version_of("redis") or "?"
    runner.metadata["hiredis"] = common.version_of("hiredis") or "not installed"

    record = common.Recorder(args.pairs, args)

    module = common.load_variant("a")
    obj = module.ZenvikRedisMain({"host": "127.0.0.1", "port": args.port})
    pool = redis.ConnectionPool(
        host="127.0.0.1",
        port=args.port,
        password=None,
        db=0,
        decode_responses=True,
        max_connections=2**31,
    )
    # One connection each, opened before timing; the list starts empty in every worker.
    obj._get_engine(0).ping()
    redis.Redis(connection_pool=pool).delete(LIST_KEY)

    for op, (module_call, inline_call) in calls(obj, pool).items():
        for who, first, second in (("redis_main", module_call, inline_call), ("inline", inline_call, module_call)):
            name = f"e2e/{op}/{who}"
            runner.bench_time_func(name, make_timer(name, first, second, record))


if __name__ == "__main__":
    main()
