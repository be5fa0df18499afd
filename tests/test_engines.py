"""The engine registry: one redis.ConnectionPool per str(db), built on first use from the record's
settings, a new redis.Redis client per request, pools closed one key at a time or all together."""

from __future__ import annotations

import types
from collections.abc import Iterator
from typing import Any

import pytest
import redis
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
