"""Layer cost: every data operation and _get_engine of the three variants against the stand-in.

    python bench/layer.py --windows bench/results/layer-windows.jsonl \
        -o bench/results/layer.json [pyperf options, e.g. --fast]

A pyperf script: the runner spawns worker processes that calibrate, warm up and time each
benchmark. Benchmarks are named ``<path>/<operation>/<variant>``:

- path ``hit``: the pool for db 0 is registered, so every call takes the path a program takes
  after its first call; ``error``: a binding error (one argument missing, or one too many for
  ``_get_size``), raising TypeError before any work, caught by the timing loop;
- variant ``a`` (redis_main), ``b`` (plain.py), ``c`` (plain.py built with Cython).

The clock of a shared machine drifts by ten or twenty percent from one tenth of a second to the
next, as much as the layer itself costs, so every benchmark times its baseline in the same
windows: each loop iteration runs a block of UNROLL calls of the variant, then a block of the
baseline (and, on the error path, a block of a reference failure). pyperf keeps the variant's
block; the others go to the ``--windows`` file, one line per pyperf value. Baselines:

- hit path: the stand-in's own work, i.e. the pool, client and command calls the operation
  makes, written inline in a method of a bare class (``Inline``) and called the same way;
- error path: the same try/except around a bare method that returns None (on the error path the
  stand-in does nothing); the reference failure is a bare method whose body is
  ``raise TypeError(<prebuilt text>)``, the cheapest way a Python callee can fail.

report.py turns the windows into layer costs (see bench/README.md).
"""

from __future__ import annotations

from collections.abc import Callable
from time import perf_counter
from typing import Any

import common
import pyperf
import standin

UNROLL = 10  # calls per loop iteration, so that the loop itself weighs little

KEY = "k"
VALUE = "v"
PATTERN = "k*"
SMALL_LIST = ["a", "b", "c"]
SMALL_DICT = {"f1": "v1", "f2": "v2", "f3": "v3"}
# The same with 10 items, for the operations that make one call per item.
LIST_10 = [f"e{i}" for i in range(10)]
DICT_10 = {f"f{i}": f"v{i}" for i in range(10)}

# operation -> (call on the hit path, call on the error path); `o` is the object, and the
# remaining names are the timer's parameters.
OPS: dict[str, tuple[str, str | None]] = {
    "_get_engine": ("o._get_engine(0)", "o._get_engine()"),
    "_set": ("o._set(k, v)", "o._set(k)"),
    "_get": ("o._get(k)", "o._get()"),
    "_delete": ("o._delete(k)", "o._delete()"),
    "_get_size": ("o._get_size()", "o._get_size(0, 1)"),
    "_keys": ("o._keys(p)", "o._keys()"),
    "_set_list": ("o._set_list(k, lst)", "o._set_list(k)"),
    "_get_list": ("o._get_list(k)", "o._get_list()"),
    "_set_dict": ("o._set_dict(k, dct)", "o._set_dict(k)"),
    "_get_dict": ("o._get_dict(k)", "o._get_dict()"),
    "_pipeline": ("o._pipeline(dct)", "o._pipeline()"),
    # hit path only: their binding errors are those of _set_list and _pipeline
    "_set_list10": ("o._set_list(k, lst10)", None),
    "_pipeline10": ("o._pipeline(dct10)", None),
}

# The stand-in's own work: exactly the pool, client and command calls each operation makes,
# written inline, with `redis` looked up as a module global as the variants do.
redis = standin
pool = standin.ConnectionPool(host="127.0.0.1", port=6379)
ERROR_TEXT = "_get() takes at least 2 positional arguments (1 given)"


class Inline:
    def _get_engine(self, db):
        return redis.Redis(connection_pool=pool)

    def _set(self, key, value):
        redis.Redis(connection_pool=pool).set(key, value)

    def _get(self, key):
        return redis.Redis(connection_pool=pool).get(key)

    def _delete(self, key):
        return redis.Redis(connection_pool=pool).delete(key)

    def _get_size(self):
        return redis.Redis(connection_pool=pool).dbsize()

    def _keys(self, pattern):
        return redis.Redis(connection_pool=pool).keys(pattern)

    def _set_list(self, key, value):
        engine = redis.Redis(connection_pool=pool)
        for i in value:
            engine.rpush(key, i)

    def _get_list(self, key):
        return redis.Redis(connection_pool=pool).lrange(key, 0, -1)

    def _set_dict(self, key, value):
        redis.Redis(connection_pool=pool).hmset(key, value)

    def _get_dict(self, key):
        return redis.Redis(connection_pool=pool).hgetall(key)

    def _pipeline(self, pipe_dict):
        pipe = redis.Redis(connection_pool=pool).pipeline()
        for key, value in pipe_dict.items():
            pipe.set(key, value)
        pipe.execute()

    def _noop(self):
        return None

    def _error(self):
        raise TypeError(ERROR_TEXT)


def _block(call: str, catch: bool) -> str:
    if catch:
        step = f"        try:\n            {call}\n        except TypeError:\n            pass\n"
    else:
        step = f"        {call}\n"
    return step * UNROLL


def make_timer(
    name: str, call: str, base: str, reference: str | None, catch: bool, record: Callable[..., None]
) -> Callable[..., float]:
    """A pyperf time function: per loop iteration UNROLL calls of `call` (timed for pyperf), then
    UNROLL of `base` and, if given, of `reference` in the same window (recorded beside it)."""
    source = (
        "def timer(loops, o, i, k, v, p, lst, dct, lst10, dct10):\n"
        "    clock = perf_counter\n"
        "    own = base = ref = 0.0\n"
        "    for _ in range(loops):\n"
        "        t0 = clock()\n"
        + _block(call, catch)
        + "        t1 = clock()\n"
        + _block(base.replace("o.", "i.", 1), catch)
        + "        t2 = clock()\n"
        + (_block(reference.replace("o.", "i.", 1), catch) if reference else "")
        + "        t3 = clock()\n"
        "        own += t1 - t0\n"
        "        base += t2 - t1\n"
        "        ref += t3 - t2\n"
        "    calls = loops * UNROLL\n"
        "    record(NAME, loops, own=own / calls, base=base / calls, ref=ref / calls)\n"
        "    return own\n"
    )
    namespace: dict[str, Any] = {
        "perf_counter": perf_counter,
        "record": record,
        "NAME": name,
        "UNROLL": UNROLL,
    }
    exec(compile(source, f"<timer {name}>", "exec"), namespace)
    return namespace["timer"]


def objects() -> dict[str, Any]:
    """One object per variant, its module's `redis` rebound to the stand-in, pool registered."""
    out: dict[str, Any] = {}
    for letter in common.VARIANTS:
        module = common.load_variant(letter)
        obj = module.ZenvikRedisMain(dict(common.CONFIG))
        module.redis = standin
        obj._get_engine(0)  # registers the pool of db 0: every timed call takes the hit path
        out[letter] = obj
    out["inline"] = Inline()
    return out


def check(objs: dict[str, Any]) -> None:
    """Every variant answers like the inline code, and fails where expected."""
    args = {
        "o": None,
        "k": KEY,
        "v": VALUE,
        "p": PATTERN,
        "lst": SMALL_LIST,
        "dct": SMALL_DICT,
        "lst10": LIST_10,
        "dct10": DICT_10,
    }
    for op, (hit, error) in OPS.items():
        expected = eval(hit, {}, {**args, "o": objs["inline"]})
        for letter in common.VARIANTS:
            got = eval(hit, {}, {**args, "o": objs[letter]})
            if type(got) is not type(expected) or (op != "_get_engine" and got != expected):
                raise SystemExit(f"{letter} {hit} returned {got!r}, inline {expected!r}")
            if error is None:
                continue
            try:
                eval(error, {}, {**args, "o": objs[letter]})
            except TypeError:
                pass
            else:
                raise SystemExit(f"{letter} {error} did not raise TypeError")


def add_cmdline_args(cmd: list[str], args: Any) -> None:
    if args.windows:
        cmd.extend(["--windows", args.windows])


def main() -> None:
    runner = pyperf.Runner(processes=3, values=4, warmups=1, min_time=0.05, add_cmdline_args=add_cmdline_args)
    runner.argparser.add_argument("--windows", help="file the baseline blocks are written to")
    runner.metadata["description"] = "redis_main layer cost against an in-process stand-in"
    args = runner.parse_args()
    record = common.Recorder(args.windows, args)
    objs = objects()
    if not args.worker:
        check(objs)
    data = (KEY, VALUE, PATTERN, SMALL_LIST, SMALL_DICT, LIST_10, DICT_10)
    inline = objs["inline"]
    for op, (hit, _error) in OPS.items():
        for letter in common.VARIANTS:
            name = f"hit/{op}/{letter}"
            timer = make_timer(name, hit, hit, None, catch=False, record=record)
            runner.bench_time_func(name, timer, objs[letter], inline, *data, inner_loops=UNROLL)
    for op, (_hit, error) in OPS.items():
        if error is None:
            continue
        for letter in common.VARIANTS:
            name = f"error/{op}/{letter}"
            timer = make_timer(name, error, "o._noop()", "o._error()", catch=True, record=record)
            runner.bench_time_func(name, timer, objs[letter], inline, *data, inner_loops=UNROLL)


if __name__ == "__main__":
    main()
