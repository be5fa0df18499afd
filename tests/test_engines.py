"""The engine registry: one redis.ConnectionPool per str(db), built on first use from the record's
settings, a new redis.Redis client per request, pools closed one key at a time or all together."""

from __future__ import annotations

import collections
import gc
import sys
import types
from collections.abc import Callable, Iterator
from typing import Any

import pytest
import redis
from fakes import RecordingPool, standin
from hostile import GOOD, Boom, entries, hostile, raises_same, ready
from redis_server import RedisServer
from support import ConfigFactory, traceback_names

import redis_main

ZRM = redis_main.ZenvikRedisMain


class Watched:
    """An instance whose _connect calls and pool close() calls are recorded.

    The recorders are instance attributes, which the methods find through the ordinary lookup;
    they are removed again at the end so that no reference cycle outlives the test."""

    def __init__(self, obj: ZRM) -> None:
        self.obj = obj
        self.connects: list[Any] = []
        self.closed: list[str] = []
        self.pools: list[redis.ConnectionPool] = []
        original = obj._connect

        def connect(db: Any) -> Any:
            self.connects.append(db)
            return original(db)

        obj._connect = connect

    def watch_close(self, key: str, raising: BaseException | None = None) -> redis.ConnectionPool:
        pool = self.obj._db_dict[key]
        original = pool.close

        def close() -> None:
            self.closed.append(key)
            if raising is not None:
                raise raising
            original()

        pool.close = close
        self.pools.append(pool)
        return pool

    def release(self) -> None:
        vars(self.obj).pop("_connect", None)
        for pool in self.pools:
            vars(pool).pop("close", None)


@pytest.fixture
def watched(obj: ZRM) -> Iterator[Watched]:
    w = Watched(obj)
    yield w
    w.release()


def settings(pool: redis.ConnectionPool) -> dict[str, Any]:
    kwargs = pool.connection_kwargs
    return {name: kwargs[name] for name in ("host", "port", "password", "db", "decode_responses")} | {
        "max_connections": pool.max_connections
    }


# -- keys and database indexes --------------------------------------------------------------------


def test_int_and_text_share_one_pool_and_get_two_clients(watched: Watched) -> None:
    obj = watched.obj
    first = obj._get_engine(3)
    second = obj._get_engine("3")
    assert watched.connects == [3]
    assert list(obj._db_dict) == ["3"]
    assert type(first) is redis.Redis and first is not second
    assert first.connection_pool is second.connection_pool is obj._db_dict["3"]
    assert first.connection_pool.connection_kwargs["db"] == 3


def test_leading_zero_is_a_key_of_its_own_on_the_same_database(watched: Watched) -> None:
    obj = watched.obj
    obj._get_engine(3)
    client = obj._get_engine("03")
    assert watched.connects == [3, "03"]
    assert list(obj._db_dict) == ["3", "03"]
    assert obj._db_dict["03"] is client.connection_pool is not obj._db_dict["3"]
    assert client.connection_pool.connection_kwargs["db"] == 3


@pytest.mark.parametrize(
    "db, key", [(-1, "-1"), ("abc", "abc"), ("", ""), (None, "None"), (True, "True"), (2.0, "2.0")]
)
def test_non_digit_keys_get_pools_of_their_own_on_database_0(watched: Watched, db: Any, key: str) -> None:
    obj = watched.obj
    zero = obj._get_engine(0).connection_pool
    client = obj._get_engine(db)
    assert list(obj._db_dict) == ["0", key]
    assert client.connection_pool is obj._db_dict[key] is not zero
    assert client.connection_pool.connection_kwargs["db"] == 0
    assert watched.connects == [0, db]


def test_no_range_check_on_the_database_index(obj: ZRM) -> None:
    assert obj._get_engine("99").connection_pool.connection_kwargs["db"] == 99


def test_superscript_digit_passes_isdigit_but_not_int(obj: ZRM) -> None:
    with pytest.raises(ValueError, match=r"^invalid literal for int\(\) with base 10: '²'$") as caught:
        obj._get_engine("²")
    names = traceback_names(caught.value)
    assert names[1:3] == ["redis_main.ZenvikRedisMain._get_engine", "redis_main.ZenvikRedisMain._connect"]
    assert obj._db_dict == {}


class Counting:
    """A db whose text is the number of times it was converted, and whose integer is 7."""

    def __init__(self) -> None:
        self.texts = 0

    def __str__(self) -> str:
        self.texts += 1
        return str(self.texts)

    def __int__(self) -> int:
        return 7


@pytest.mark.parametrize(
    "method, texts, key",
    [
        # _connect: str(db) for isdigit, then str(db) again for the entry.
        ("_connect", 2, "2"),
        # _get_engine: str(db) for the lookup, then the two of _connect.
        ("_get_engine", 3, "3"),
    ],
)
def test_every_step_converts_db_to_text_afresh(obj: ZRM, method: str, texts: int, key: str) -> None:
    db = Counting()
    getattr(obj, method)(db)
    assert db.texts == texts
    assert list(obj._db_dict) == [key]
    assert obj._db_dict[key].connection_kwargs["db"] == 7


def test_false_registry_value_counts_as_missing(watched: Watched) -> None:
    obj = watched.obj
    obj._db_dict["7"] = None
    client = obj._get_engine(7)
    assert watched.connects == [7]
    assert obj._db_dict["7"] is client.connection_pool


# -- settings taken from the record ---------------------------------------------------------------


def test_pool_settings_come_from_the_record_when_the_pool_is_built(
    make_config: ConfigFactory, flush: RedisServer
) -> None:
    obj = ZRM(make_config(password="", decode_responses=False, max_connections=7, database=5))
    early = obj._get_engine(2).connection_pool
    assert settings(early) == {
        "host": flush.host,
        "port": flush.port,
        "password": "",
        "db": 2,
        "decode_responses": False,
        "max_connections": 7,
    }
    obj._config.set("max_connections", 3)
    obj._config.set("decode_responses", True)
    later = obj._get_engine(4).connection_pool
    assert settings(later)["max_connections"] == 3 and settings(later)["decode_responses"] is True
    assert settings(early)["max_connections"] == 7  # a pool keeps what it was built with

    defaulted = ZRM(make_config())._get_engine(0).connection_pool
    assert settings(defaulted) == {
        "host": flush.host,
        "port": flush.port,
        "password": None,
        "db": 0,
        "decode_responses": True,
        "max_connections": 2147483648,
    }


def test_pool_with_the_servers_password_authenticates(
    make_auth_config: ConfigFactory, redis_auth_server: RedisServer
) -> None:
    obj = ZRM(make_auth_config())
    client = obj._get_engine(1)
    assert client.connection_pool.connection_kwargs["password"] == redis_auth_server.password
    assert client.ping() is True
    obj._set("k", "v", 1)
    assert obj._get("k", 1) == "v"


def test_stand_in_redis_module_is_used_at_the_next_call(obj: ZRM, monkeypatch: pytest.MonkeyPatch) -> None:
    calls: list[tuple[str, tuple[Any, ...], list[tuple[str, Any]]]] = []

    def pool(*args: Any, **kwargs: Any) -> redis.ConnectionPool:
        calls.append(("ConnectionPool", args, list(kwargs.items())))
        return redis.ConnectionPool(**kwargs)

    def client(*args: Any, **kwargs: Any) -> redis.Redis:
        calls.append(("Redis", args, list(kwargs.items())))
        return redis.Redis(**kwargs)

    stand_in = types.ModuleType("stand_in")
    stand_in.ConnectionPool = pool  # type: ignore[attr-defined]
    stand_in.Redis = client  # type: ignore[attr-defined]
    monkeypatch.setattr(redis_main, "redis", stand_in)
    made = obj._get_engine(6)
    built = obj._db_dict["6"]
    assert calls == [
        (
            "ConnectionPool",
            (),
            [
                ("host", obj._config.host),
                ("port", obj._config.port),
                ("password", None),
                ("db", 6),
                ("decode_responses", True),
                ("max_connections", 2147483648),
            ],
        ),
        ("Redis", (), [("connection_pool", built)]),
    ]
    assert made.connection_pool is built

    monkeypatch.undo()
    again = obj._get_engine(6)
    assert len(calls) == 2 and again.connection_pool is built


# -- closing --------------------------------------------------------------------------------------


def test_close_db_closes_only_the_matching_key(watched: Watched) -> None:
    obj = watched.obj
    obj._get_engine(3)
    watched.watch_close("3")
    assert obj._close_db(5) is None
    assert obj._close_db("03") is None
    assert watched.closed == []

    obj._get_engine("03")
    watched.watch_close("03")
    assert obj._close_db("3") is None
    assert watched.closed == ["3"]
    assert obj._close_db(db="03") is None
    assert watched.closed == ["3", "03"]
    assert list(obj._db_dict) == ["3", "03"]


def test_closed_pool_keeps_serving_without_a_new_connect(watched: Watched) -> None:
    obj = watched.obj
    pool = obj._get_engine(3).connection_pool
    obj._set("k", "v", 3)
    obj._close_db(3)
    client = obj._get_engine(3)
    assert client.connection_pool is pool
    assert watched.connects == [3]
    assert obj._get("k", 3) == "v"


def test_close_on_an_empty_registry(obj: ZRM) -> None:
    assert obj._close() is None
    assert obj._db_dict == {}


def test_close_twice_closes_every_pool_both_times(watched: Watched) -> None:
    obj = watched.obj
    for db in (1, "x", 0):
        obj._get_engine(db)
    for key in ("1", "x", "0"):
        watched.watch_close(key)
    registry = dict(obj._db_dict)
    assert obj._close() is None
    assert obj._close() is None
    assert watched.closed == ["1", "x", "0", "1", "x", "0"]
    assert obj._db_dict == registry


def test_close_stops_at_the_pool_whose_close_raises(watched: Watched) -> None:
    obj = watched.obj
    for db in (1, 2, 3):
        obj._get_engine(db)
    failure = OSError("close failed")
    watched.watch_close("1")
    watched.watch_close("2", raising=failure)
    watched.watch_close("3")
    with pytest.raises(OSError) as caught:
        obj._close()
    assert caught.value is failure
    assert "redis_main.ZenvikRedisMain._close" in traceback_names(failure)
    assert watched.closed == ["1", "2"]


def test_connect_twice_replaces_without_closing(watched: Watched) -> None:
    obj = watched.obj
    first = obj._connect(3)
    watched.watch_close("3")
    second = obj._connect(db=3)
    assert type(first) is type(second) is redis.ConnectionPool
    assert first is not second
    assert obj._db_dict == {"3": second}
    assert watched.closed == []
    assert obj._get_engine(3).connection_pool is second


# --- hostile database arguments (see hostile.py) --------------------------------------------------


@pytest.fixture
def fake_redis(monkeypatch: pytest.MonkeyPatch) -> Any:
    """The stand-in of fakes.py as the module's ``redis``."""
    fake = standin()
    monkeypatch.setattr(redis_main, "redis", fake)
    return fake


@pytest.fixture
def unraisable(monkeypatch: pytest.MonkeyPatch) -> Iterator[list[Any]]:
    """The unraisable exceptions reported during the test."""
    seen: list[Any] = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    yield seen


@pytest.mark.parametrize(
    ("method", "prepare"),
    [
        ("_get_engine", None),
        ("_connect", None),
        ("_close_db", "pool"),
        ("_get", None),
        ("_pipeline", None),
    ],
)
def test_db_whose_text_raises(fake_redis: Any, method: str, prepare: str | None) -> None:
    exc = Boom()
    inst = ready()
    if prepare == "pool":
        inst._get_engine(0)
    registry = dict(inst._db_dict)
    db = hostile(exc, "__str__")
    calls = {
        "_get_engine": (lambda: inst._get_engine(db), ["_get_engine"]),
        "_connect": (lambda: inst._connect(db), ["_connect"]),
        "_close_db": (lambda: inst._close_db(db), ["_close_db"]),
        "_get": (lambda: inst._get("k", db), ["_get", "_get_engine"]),
        "_pipeline": (lambda: inst._pipeline({"k": 1}, db=db), ["_pipeline", "_get_engine"]),
    }
    call, through = calls[method]
    raises_same(exc, call, *through)
    assert inst._db_dict == registry
    assert fake_redis.closes == 0 and fake_redis.pools == len(registry)


class Lying(str):
    """A text whose isdigit() answers what it is told."""

    answer: Any = True

    def isdigit(self) -> Any:
        return self.answer


def db_with_text(text: str, answer: Any, **dunders: Any) -> Any:
    cls = type("Lying", (Lying,), {"answer": answer})
    namespace = {"__str__": lambda self: cls(text), **dunders}
    return type("Db", (), namespace)()


def test_isdigit_that_lies_yes_uses_the_integer_conversion_of_the_argument(fake_redis: Any) -> None:
    inst = ready()
    db = db_with_text("abc", True, __int__=lambda self: 7)
    pool = inst._connect(db)
    assert pool.settings["db"] == 7
    assert list(inst._db_dict) == ["abc"] and type(next(iter(inst._db_dict))) is not str


def test_isdigit_that_lies_no_means_database_0(fake_redis: Any) -> None:
    inst = ready()
    assert inst._connect(db_with_text("5", False, __int__=lambda self: 5)).settings["db"] == 0


def test_isdigit_answer_whose_truth_raises(fake_redis: Any) -> None:
    exc = Boom()
    inst = ready()
    raises_same(exc, lambda: inst._connect(db_with_text("5", hostile(exc, "__bool__"))), "_connect")
    assert inst._db_dict == {} and fake_redis.pools == 0


def test_integer_conversion_that_raises(fake_redis: Any) -> None:
    exc = Boom()
    inst = ready()

    def refuse(self: Any) -> int:
        raise exc

    raises_same(exc, lambda: inst._get_engine(db_with_text("5", True, __int__=refuse)), "_get_engine", "_connect")
    assert inst._db_dict == {} and fake_redis.pools == 0


def test_integer_conversion_unsupported(fake_redis: Any) -> None:
    inst = ready()
    with pytest.raises(TypeError, match="int\\(\\) argument must be"):
        inst._connect(db_with_text("5", True))
    with pytest.raises(ValueError, match="invalid literal for int\\(\\) with base 10: '²'"):
        inst._connect("²")
    assert inst._db_dict == {} and fake_redis.pools == 0


def test_text_conversion_that_returns_no_text(fake_redis: Any) -> None:
    db = type("Db", (), {"__str__": lambda self: 5})()
    with pytest.raises(TypeError, match="__str__ returned non-string \\(type int\\)"):
        ready()._get_engine(db)


@pytest.mark.parametrize(
    ("dunder", "method"), [("__hash__", "_get_engine"), ("__eq__", "_get_engine"), ("__eq__", "_close_db")]
)
def test_registry_key_that_raises_in_the_lookup(fake_redis: Any, dunder: str, method: str) -> None:
    # str(db) is a str subclass equal in text to a registered key, whose hash or comparison
    # raises: the registry lookup, or the comparison of the closing walk, meets it.
    exc = Boom()
    inst = ready()
    inst._get_engine(0)

    def raiser(*_: Any) -> Any:
        raise exc

    text_class = type("Key", (str,), {"__hash__": str.__hash__, dunder: raiser})
    db = type("Db", (), {"__str__": lambda self: text_class("0")})()
    raises_same(exc, lambda: getattr(inst, method)(db), method)
    assert fake_redis.closes == 0 and list(inst._db_dict) == ["0"]


# --- hostile registries (see hostile.py) ----------------------------------------------------------


class Registry(collections.UserDict):  # type: ignore[type-arg]
    """A registry that is a mapping but not a dict; selected operations raise."""

    fail: dict[str, BaseException]

    def __init__(self, **fail: BaseException) -> None:
        super().__init__()
        self.fail = fail

    def get(self, key: Any, default: Any = None) -> Any:
        if "get" in self.fail:
            raise self.fail["get"]
        return super().get(key, default)

    def update(self, *args: Any, **kwargs: Any) -> None:
        if "update" in self.fail:
            raise self.fail["update"]
        super().update(*args, **kwargs)

    def items(self) -> Any:
        if "items" in self.fail:
            raise self.fail["items"]
        return super().items()


def test_registry_that_is_not_a_dict_works(fake_redis: Any) -> None:
    inst = ready()
    inst._db_dict = Registry()
    first = inst._get_engine(3)
    second = inst._get_engine("3")
    assert first.connection_pool is second.connection_pool and fake_redis.pools == 1
    assert list(inst._db_dict) == ["3"]
    inst._close()
    inst._close_db(3)
    assert fake_redis.closes == 2


@pytest.mark.parametrize(
    ("operation", "call", "through"),
    [
        ("get", lambda inst: inst._get_engine(0), ["_get_engine"]),
        ("update", lambda inst: inst._get_engine(0), ["_get_engine", "_connect"]),
        ("update", lambda inst: inst._set("k", "v"), ["_set", "_get_engine", "_connect"]),
        ("items", lambda inst: inst._close(), ["_close"]),
        ("items", lambda inst: inst._close_db(0), ["_close_db"]),
    ],
)
def test_registry_operation_that_raises(
    fake_redis: Any, operation: str, call: Callable[[Any], Any], through: list[str]
) -> None:
    exc = Boom()
    inst = ready()
    inst._db_dict = Registry(**{operation: exc})
    raises_same(exc, lambda: call(inst), *through)
    assert len(inst._db_dict) == 0
    if operation == "update":
        assert fake_redis.pools == 1  # built, then neither registered nor closed
    assert fake_redis.closes == 0


def test_registry_whose_lookup_answers_false_builds_a_pool(fake_redis: Any) -> None:
    inst = ready()
    inst._db_dict = {"0": 0}
    client = inst._get_engine(0)
    assert fake_redis.pools == 1 and inst._db_dict["0"] is client.connection_pool


def text_failing_from(exc: BaseException, call: int) -> Any:
    """A db whose str() raises ``exc`` from its call-th conversion on."""
    made: list[None] = []

    def text(self: Any) -> str:
        made.append(None)
        if len(made) >= call:
            raise exc
        return "5"

    return type("Db", (), {"__str__": text, "__int__": lambda self: 5})()


@pytest.mark.parametrize(
    ("method", "fails_from", "attribute"),
    [("_get_engine", 1, "get"), ("_get", 1, "get"), ("_connect", 2, "update")],
)
def test_registry_method_is_looked_up_before_the_text_of_db(
    fake_redis: Any, method: str, fails_from: int, attribute: str
) -> None:
    # self._db_dict.get(str(db)) and self._db_dict.update({str(db): pool}): the registry's method
    # is looked up first, so a registry without it fails before str(db) is taken.
    inst = ready()
    inst._db_dict = None
    db = text_failing_from(Boom(), fails_from)
    call = (lambda: inst._get("k", db)) if method == "_get" else (lambda: getattr(inst, method)(db))
    with pytest.raises(AttributeError, match=f"^'NoneType' object has no attribute '{attribute}'$"):
        call()


def test_registry_replaced_by_none(unraisable: list[Any]) -> None:
    inst = ready()
    inst._db_dict = None
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'get'"):
        inst._get_engine(0)
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        inst._close()
    del inst
    gc.collect()
    assert unraisable == []


@pytest.mark.parametrize("change", ["add", "remove"])
def test_registry_changing_size_during_close(change: str, unraisable: list[Any]) -> None:
    inst = ready()
    log: list[Any] = []

    # The closures read `inst` before the `del inst` below, which the linter cannot tell.
    def hook() -> None:
        if change == "add":
            inst._db_dict["new"] = RecordingPool(log)  # noqa: F821
        else:
            inst._db_dict.pop("b", None)  # noqa: F821

    first, second = RecordingPool(log, on_close=hook), RecordingPool(log)
    inst._db_dict.update({"a": first, "b": second})
    with pytest.raises(RuntimeError, match=r"^dictionary changed size during iteration$") as info:
        inst._close()
    assert entries(info.value) == ["_close"]
    assert log == [first]
    log.clear()
    first.on_close = lambda: inst._db_dict.setdefault("again", RecordingPool(log)) if len(inst._db_dict) < 8 else None  # noqa: F821
    assert inst.__del__() is None  # absorbed
    del inst, first, second
    gc.collect()
    assert unraisable == []


def test_registry_dropped_by_a_close_keeps_being_walked() -> None:
    # The first close() replaces the registry and drops the only other reference to the old
    # one: the walk goes on over the old dictionary, which it keeps alive.
    inst = ready()
    log: list[Any] = []
    first = RecordingPool(log, on_close=lambda: setattr(inst, "_db_dict", {}))
    inst._db_dict = {"a": first, "b": RecordingPool(log), "c": RecordingPool(log)}
    assert inst._close() is None
    assert len(log) == 3 and inst._db_dict == {}


def test_registry_changing_size_during_close_db() -> None:
    inst = ready()
    log: list[Any] = []
    inst._db_dict.update({"a": RecordingPool(log), "b": RecordingPool(log)})

    class Db:
        def __str__(self) -> str:
            inst._db_dict[f"x{len(inst._db_dict)}"] = RecordingPool(log)
            return "b"

    with pytest.raises(RuntimeError, match=r"^dictionary changed size during iteration$"):
        inst._close_db(Db())
    assert log == []


def test_pool_close_raising_stops_the_walk() -> None:
    exc = Boom()
    inst = ready()
    log: list[Any] = []

    def refuse() -> None:
        raise exc

    pools = [RecordingPool(log), RecordingPool(log, on_close=refuse), RecordingPool(log)]
    inst._db_dict.update(zip("abc", pools, strict=True))
    raises_same(exc, inst._close, "_close")
    assert log == pools[:2]
    raises_same(exc, lambda: inst._close_db("b"), "_close_db")


def test_record_attribute_that_raises_while_building_a_pool(fake_redis: Any) -> None:
    exc = Boom()
    inst = ready()
    inst._config = type("Record", (), {"host": "h", "port": property(lambda self: (_ for _ in ()).throw(exc))})()
    raises_same(exc, lambda: inst._set("k", "v"), "_set", "_get_engine", "_connect")
    assert fake_redis.pools == 0 and inst._db_dict == {}


def test_a_pool_reads_the_record_once_per_setting_after_the_pool_class(monkeypatch: pytest.MonkeyPatch) -> None:
    events: list[str] = []
    fake = standin()

    class Logged(types.ModuleType):
        def __getattribute__(self, name: str) -> Any:
            if name == "ConnectionPool":
                events.append(name)
            return super().__getattribute__(name)

    logged = Logged("redis")
    logged.__dict__.update(fake.__dict__)
    monkeypatch.setattr(redis_main, "redis", logged)

    class Counted(ZRM):
        @property  # type: ignore[override]
        def _config(self) -> Any:
            events.append("_config")
            return self.__dict__["_config"]

        @_config.setter
        def _config(self, record: Any) -> None:
            self.__dict__["_config"] = record

    inst = Counted(dict(GOOD))
    events.clear()
    inst._connect(0)
    assert events == ["ConnectionPool"] + ["_config"] * 5
