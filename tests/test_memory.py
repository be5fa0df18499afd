"""Memory and references: every method's success path, its failure path and the binding failures
run ``ROUNDS`` times (100,000 by default) without the interpreter's allocated blocks, the
process's resident memory or the reference counts of the objects involved growing.

The ``redis`` package is replaced by the stand-in of ``fakes.py`` bound to
``redis_main.redis``, so no server is needed and a call costs microseconds. A leak of one block,
one reference or a few dozen bytes per call shows up as tens of thousands after the run, far
above the tolerances below.

``ZRM_MEMORY_ROUNDS`` lowers the count for a quick local run; the sanitizer script lowers it
too, since under ``PYTHONMALLOC=malloc`` and AddressSanitizer only the reference counts are
meaningful (and checked).
"""

from __future__ import annotations

import collections
import gc
import os
import sys
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any

import pytest
from fakes import FAIL_HOST, standin

import redis_main

try:
    import _testcapi
except ImportError:
    _testcapi = None

# Every row makes ROUNDS calls: deliberately heavy.
pytestmark = pytest.mark.slow

ROUNDS = int(os.environ.get("ZRM_MEMORY_ROUNDS", "100000"))
# Under PYTHONMALLOC=malloc the interpreter counts no blocks, and under AddressSanitizer freed
# memory is held in quarantine, so resident memory grows by design: only references are checked.
SANITIZED = os.environ.get("PYTHONMALLOC", "").startswith("malloc") or "ASAN_OPTIONS" in os.environ
WARMUP = 2_000
BLOCK_TOLERANCE = 200  # pymalloc blocks, over the whole run
RSS_TOLERANCE = 4 * 1024 * 1024  # bytes, over the whole run
REF_TOLERANCE = 5  # references, over the whole run

Cls = redis_main.ZenvikRedisMain


class Text:
    """A db argument whose text conversion raises."""

    def __str__(self) -> str:
        raise LookupError("no text")


class ListSub(list):  # type: ignore[type-arg]
    pass


@dataclass
class World:
    inst: Any  # works: pools and clients of the stand-in answer
    bad: Any  # every command and every close() raises
    config: dict[str, Any]
    key: object
    value: object
    items: list[object]
    mapping: dict[object, object]


@pytest.fixture
def world(monkeypatch: pytest.MonkeyPatch) -> Iterator[World]:
    monkeypatch.setattr(redis_main, "redis", standin())
    config = {"host": "127.0.0.1", "port": 6379, "password": "pw"}
    inst = Cls(config)
    bad = Cls({"host": FAIL_HOST, "port": 6379})
    bad._get_engine(0)  # a failing pool in the registry for _close, _close_db and __del__
    key, value = object(), object()
    world = World(inst, bad, config, key, value, [key, value], {key: value})
    yield world
    bad._db_dict.clear()  # nothing left for the destructor to fail on


def rows() -> list[tuple[str, Callable[[World], Any], type[BaseException] | None]]:
    """(label, call, the exception it raises or None): per method its success path and the
    failure of its body, then binding failures of every kind."""
    ok: list[tuple[str, Callable[[World], Any]]] = [
        ("__init__", lambda w: w.inst.__init__(w.config)),
        ("_cleanse_params", lambda w: w.inst._cleanse_params(w.config)),
        ("_set_params_dict", lambda w: w.inst._set_params_dict()),
        ("_set_default_params", lambda w: w.inst._set_default_params()),
        ("_connect", lambda w: w.inst._connect(3)),
        ("_close", lambda w: w.inst._close()),
        ("_close_db", lambda w: w.inst._close_db(0)),
        ("_get_engine", lambda w: w.inst._get_engine(0)),
        ("_set", lambda w: w.inst._set(w.key, w.value)),
        ("_get", lambda w: w.inst._get(w.key, db=0)),
        ("_set_list", lambda w: w.inst._set_list(w.key, w.items)),
        ("_get_list", lambda w: w.inst._get_list(w.key)),
        ("_set_dict", lambda w: w.inst._set_dict(w.key, w.mapping, 1)),
        ("_get_dict", lambda w: w.inst._get_dict(key=w.key)),
        ("_delete", lambda w: w.inst._delete(w.key)),
        ("_get_size", lambda w: w.inst._get_size()),
        ("_pipeline", lambda w: w.inst._pipeline(w.mapping)),
        ("_keys", lambda w: w.inst._keys("*")),
        ("__del__", lambda w: w.inst.__del__()),
    ]
    failing: list[tuple[str, Callable[[World], Any], type[BaseException]]] = [
        ("__init__", lambda w: w.inst.__init__({"port": 1}), Exception),
        ("_cleanse_params", lambda w: w.inst._cleanse_params({"host": "h", "decode_responses": "x"}), Exception),
        ("_cleanse_params", lambda w: w.inst._cleanse_params(None), TypeError),
        ("_connect", lambda w: w.inst._connect("²"), ValueError),
        ("_connect", lambda w: w.inst._connect(Text()), LookupError),
        ("_close", lambda w: w.bad._close(), ConnectionError),
        ("_close_db", lambda w: w.bad._close_db(0), ConnectionError),
        ("_get_engine", lambda w: w.inst._get_engine(Text()), LookupError),
        ("_set", lambda w: w.bad._set(w.key, w.value), ConnectionError),
        ("_get", lambda w: w.bad._get(w.key), ConnectionError),
        ("_set_list", lambda w: w.bad._set_list(w.key, w.items), ConnectionError),
        ("_set_list", lambda w: w.inst._set_list(w.key, ListSub()), TypeError),  # refusal with a note
        ("_get_list", lambda w: w.bad._get_list(w.key), ConnectionError),
        ("_set_dict", lambda w: w.bad._set_dict(w.key, w.mapping), ConnectionError),
        ("_set_dict", lambda w: w.inst._set_dict(w.key, None), TypeError),
        ("_get_dict", lambda w: w.bad._get_dict(w.key), ConnectionError),
        ("_delete", lambda w: w.bad._delete(w.key), ConnectionError),
        ("_get_size", lambda w: w.bad._get_size(), ConnectionError),
        ("_pipeline", lambda w: w.bad._pipeline(w.mapping), ConnectionError),
        ("_pipeline", lambda w: w.inst._pipeline(collections.OrderedDict()), TypeError),
        ("_keys", lambda w: w.bad._keys("*"), ConnectionError),
        ("__del__", lambda w: w.bad.__del__(), None),  # the failing close() is absorbed
    ]
    binding: list[tuple[str, Callable[[World], Any]]] = [
        ("too few", lambda w: w.inst._set(w.key)),
        ("too many", lambda w: w.inst._get(w.key, 0, w.value)),
        ("too many with keywords", lambda w: w.inst._get(w.key, 0, w.value, db=1)),
        ("unexpected keyword", lambda w: w.inst._set(w.key, w.value, database=1)),
        ("multiple values", lambda w: w.inst._set(w.key, key=w.value)),
        ("missing after keywords", lambda w: w.inst._set(db=1)),
        ("exactly", lambda w: Cls._close()),
        ("non-text keyword dict", lambda w: w.inst._get(w.key, **{1: 2})),
        ("repeated keyword dicts", lambda w: w.inst._get(**{"key": 1}, **{"key": 2})),  # noqa: PIE804, PLE1132
    ]
    if _testcapi is not None:
        binding.append(
            ("non-text keyword name", lambda w: _testcapi.pyobject_vectorcall(w.inst._get, (w.key, 1), (1,)))
        )
    table: list[tuple[str, Callable[[World], Any], type[BaseException] | None]] = []
    table += [(f"{name} ok", call, None) for name, call in ok]
    table += [(f"{name} fails", call, exc) for name, call, exc in failing]
    table += [(f"binding: {label}", call, TypeError) for label, call in binding]
    return table


ROWS = rows()


def rss() -> int:
    try:
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except OSError:  # not Linux: only the block and reference counts are checked
        return 0


# Immortal objects (None, small ints, and in 3.13 most interned names) report this count
# whatever happens to them, so watching one asserts nothing.
IMMORTAL_REFCOUNT = 2**32 - 1


def shared_failure_objects() -> list[object]:
    """What the module keeps and hands out again on a binding failure: the cached message and
    the shared frame of the method's traceback entry, with its code object."""
    try:
        Cls._close()
    except TypeError as exc:
        tb, failure = exc.__traceback__, [exc.args[0]]
        while tb is not None:
            if tb.tb_frame.f_code.co_filename == "redis_main":
                failure += [tb.tb_frame, tb.tb_frame.f_code]
            tb = tb.tb_next
        return failure
    raise AssertionError("_close() without self did not fail")


def watched(w: World) -> list[object]:
    """Objects whose reference counts a leaked or stolen reference would change: the arguments,
    the instances and what they hold, the method objects and their code and defaults, the
    module-level names the methods look up, the registry keys (among them the texts the module
    keeps for small database numbers), and what a binding failure reuses."""
    methods = [m for m in vars(Cls).values() if type(m) is type(Cls._get)]
    module = redis_main.redis
    objects = [
        w.inst, w.bad, w.config, w.key, w.value, w.items, w.mapping, Cls, type(Cls._get),
        redis_main, vars(redis_main), *methods, *(m.__code__ for m in methods), Cls._get.__defaults__,
        module, module.ConnectionPool, module.Redis, redis_main.ZenvikLog, redis_main.ZenvikVar,
        redis_main.ZenvikSSH, *w.inst._db_dict, *w.inst._db_dict.values(), *w.bad._db_dict,
        *w.bad._db_dict.values(), *shared_failure_objects(),
    ]  # fmt: skip
    # The one-character registry keys ('0' to '9') are the interpreter's immortal singletons.
    return [o for o in objects if sys.getrefcount(o) < IMMORTAL_REFCOUNT]


def run(call: Callable[[World], Any], w: World, expect: type[BaseException] | None, rounds: int) -> None:
    if expect is None:
        for _ in range(rounds):
            call(w)
        return
    for _ in range(rounds):
        try:
            call(w)
        except expect:
            pass
        else:
            raise AssertionError("the failure path did not fail")


@pytest.mark.parametrize(("label", "call", "expect"), ROWS, ids=[row[0] for row in ROWS])
def test_no_growth(world: World, label: str, call: Callable[[World], Any], expect: type[BaseException] | None) -> None:
    run(call, world, expect, WARMUP)
    gc.collect()
    objects = watched(world)
    refs = [sys.getrefcount(o) for o in objects]
    blocks, memory = sys.getallocatedblocks(), rss()

    run(call, world, expect, ROUNDS)
    gc.collect()

    grown_blocks = sys.getallocatedblocks() - blocks
    grown_rss = rss() - memory
    grown_refs = {
        repr(o)[:60]: sys.getrefcount(o) - r
        for o, r in zip(objects, refs, strict=True)
        if abs(sys.getrefcount(o) - r) > REF_TOLERANCE
    }
    if not SANITIZED:
        assert grown_blocks < BLOCK_TOLERANCE, f"{grown_blocks} blocks more after {ROUNDS} calls"
        assert grown_rss < RSS_TOLERANCE, f"{grown_rss} bytes more resident after {ROUNDS} calls"
    assert not grown_refs, f"reference counts changed after {ROUNDS} calls: {grown_refs}"
