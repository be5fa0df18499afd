"""Single keys and whole databases (_set, _get, _delete, _get_size, _keys), and how failures of
the server or the network reach the caller of every data operation."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import pytest
import redis
from hostile import Boom, raises_same
from monitor import HANDSHAKE, Monitor
from redis_server import RedisServer, free_port
from support import engine_calls, frames_inside_entry, plain_client, pooled_client, traceback_names

import redis_main

ZRM = redis_main.ZenvikRedisMain


def test_set_get_delete(decoded: tuple[ZRM, Callable[[Any], Any]]) -> None:
    obj, T = decoded
    assert obj._get("k") is None
    assert obj._set("k", "v") is None
    assert obj._get("k") == T("v")
    assert obj._set("k", 12) is None
    assert obj._get("k") == T("12")
    assert obj._delete("k") == 1
    assert obj._get("k") is None
    assert obj._delete("k") == 0


def test_size_and_keys(decoded: tuple[ZRM, Callable[[Any], Any]]) -> None:
    obj, T = decoded
    assert obj._get_size() == 0
    assert obj._keys("*") == []
    for key in ("a:1", "a:2", "b"):
        obj._set(key, "x")
    assert obj._get_size() == 3
    found = obj._keys("a:*")
    assert type(found) is list and sorted(found) == [T("a:1"), T("a:2")]
    assert obj._keys("zz*") == []


@pytest.mark.parametrize("kind", ["list", "hash", "set", "zset"])
def test_set_replaces_a_key_of_any_type(obj: ZRM, raw: redis.Redis, kind: str) -> None:
    {
        "list": lambda: raw.rpush("k", "a"),
        "hash": lambda: raw.hset("k", "f", "a"),
        "set": lambda: raw.sadd("k", "a"),
        "zset": lambda: raw.zadd("k", {"a": 1}),
    }[kind]()
    assert obj._set("k", "v") is None
    assert raw.type("k") == b"string" and raw.get("k") == b"v"


def test_db_by_position_keyword_and_default(obj: ZRM, flush: RedisServer) -> None:
    calls = engine_calls(obj)
    try:
        obj._set("k", "five", 5)
        obj._set(key="k", value="six", db=6)
        obj._set("k", "zero")
        assert [plain_client(flush, db).get("k") for db in (0, 5, 6)] == [b"zero", b"five", b"six"]
        pools = dict(obj._db_dict)
        assert list(pools) == ["5", "6", "0"]

        assert (obj._get("k", 5), obj._get("k", db=6), obj._get("k")) == ("five", "six", "zero")
        assert (obj._get_size(5), obj._get_size(db=6), obj._get_size()) == (1, 1, 1)
        assert (obj._keys("*", 5), obj._keys(pattern="k", db=6), obj._keys("k")) == (["k"], ["k"], ["k"])
        assert (obj._delete("k", 5), obj._delete("k", db=6), obj._delete("k")) == (1, 1, 1)
        assert calls == [5, 6, 0] * 5
        assert type(calls[2]) is int  # the default is the integer 0, not a text
        # The first operation on each number built its pool; everything after reused it.
        assert obj._db_dict == pools and all(obj._db_dict[k] is pools[k] for k in pools)
    finally:
        del obj._get_engine


def test_commands_on_the_wire(obj: ZRM, wire: Monitor) -> None:
    obj._set("k", "v")
    obj._get("k")
    obj._delete("k")
    obj._get_size()
    obj._keys("k*")
    obj._set(b"\x00k", b"\xff\r\n", 3)
    seen = [(c.db, c.args) for c in wire.commands() if c.args[0] not in HANDSHAKE]
    assert seen == [
        (0, (b"SET", b"k", b"v")),
        (0, (b"GET", b"k")),
        (0, (b"DEL", b"k")),
        (0, (b"DBSIZE",)),
        (0, (b"KEYS", b"k*")),
        (3, (b"SET", b"\x00k", b"\xff\r\n")),
    ]


def test_keys_needs_a_pattern(obj: ZRM) -> None:
    with pytest.raises(TypeError, match=r"^_keys\(\) takes at least 2 positional arguments \(1 given\)$"):
        obj._keys()


@pytest.mark.parametrize("value", [{"a": 1}, object(), True, None], ids=["dict", "object", "bool", "None"])
def test_value_the_client_cannot_encode(obj: ZRM, wire: Monitor, flush: RedisServer, value: Any) -> None:
    with pytest.raises(redis.DataError) as caught:
        obj._set("k", value)
    with pytest.raises(redis.DataError) as direct:
        plain_client(flush).set("k", value)
    assert type(caught.value) is redis.DataError and caught.value.args == direct.value.args
    assert frames_inside_entry(caught.value, "_set") == traceback_names(direct.value)[1:]
    assert wire.data_commands() == []


# -- failures of the server and the network, for every data operation -----------------------------

OPERATIONS = [
    pytest.param("_set", ("k", "v"), "set", lambda c: c.set("k", "v"), id="_set"),
    pytest.param("_get", ("k",), "get", lambda c: c.get("k"), id="_get"),
    pytest.param("_delete", ("k",), "delete", lambda c: c.delete("k"), id="_delete"),
    pytest.param("_get_size", (), "dbsize", lambda c: c.dbsize(), id="_get_size"),
    pytest.param("_keys", ("*",), "keys", lambda c: c.keys("*"), id="_keys"),
    pytest.param("_set_list", ("l", ["a"]), "rpush", lambda c: c.rpush("l", "a"), id="_set_list"),
    pytest.param("_get_list", ("l",), "lrange", lambda c: c.lrange("l", 0, -1), id="_get_list"),
    pytest.param("_set_dict", ("h", {"f": "1"}), "hmset", lambda c: c.hmset("h", {"f": "1"}), id="_set_dict"),
    pytest.param("_get_dict", ("h",), "hgetall", lambda c: c.hgetall("h"), id="_get_dict"),
    pytest.param("_pipeline", ({"k": "v"},), "execute", lambda c: c.pipeline().set("k", "v").execute(), id="_pipeline"),
]


@pytest.fixture(params=["wrong-password", "no-password", "unreachable"])
def refusing(request: pytest.FixtureRequest, redis_auth_server: RedisServer) -> tuple[dict[str, Any], type]:
    """A configuration the server refuses or cannot be reached with, and the error class family."""
    server = {"host": redis_auth_server.host, "port": redis_auth_server.port}
    if request.param == "wrong-password":
        return {**server, "password": "not-" + str(redis_auth_server.password)}, redis.AuthenticationError
    if request.param == "no-password":
        return server, (redis.AuthenticationError, redis.ResponseError)  # type: ignore[return-value]
    return {"host": "127.0.0.1", "port": free_port()}, redis.ConnectionError


@pytest.mark.parametrize("method, args, client_method, same_call", OPERATIONS)
def test_refusals_pass_through_unchanged(
    refusing: tuple[dict[str, Any], type],
    method: str,
    args: tuple[Any, ...],
    client_method: str,
    same_call: Callable[[redis.Redis], Any],
) -> None:
    config, family = refusing
    obj = ZRM(dict(config))
    with pytest.raises(redis.RedisError) as caught:
        getattr(obj, method)(*args)
    with pytest.raises(redis.RedisError) as direct:
        same_call(pooled_client(config["host"], config["port"], config.get("password")))
    assert isinstance(caught.value, family)
    assert type(caught.value) is type(direct.value) and caught.value.args == direct.value.args
    # The same frames as the direct call below its lambda: nothing wrapped or re-raised.
    inside = frames_inside_entry(caught.value, method)
    assert inside == traceback_names(direct.value)[2:] and client_method in inside


# --- keys and values that redis-py cannot encode (see hostile.py) ---------------------------------


def refusing_text(exc: BaseException) -> str:
    """A str subclass whose encoding (what redis-py does with every text it sends) raises."""

    class Refusing(str):
        def encode(self, *args: Any, **kwargs: Any) -> bytes:
            raise exc

    return Refusing("hostile")


KEY_OPERATIONS: list[tuple[str, Callable[[Any, Any], Any]]] = [
    ("_set key", lambda inst, bad: inst._set(bad, "v")),
    ("_set value", lambda inst, bad: inst._set("k", bad)),
    ("_get", lambda inst, bad: inst._get(bad)),
    ("_delete", lambda inst, bad: inst._delete(bad)),
    ("_keys", lambda inst, bad: inst._keys(bad)),
    ("_set_list element", lambda inst, bad: inst._set_list("l", ["a", bad, "c"])),
    ("_get_list", lambda inst, bad: inst._get_list(bad)),
    ("_set_dict field", lambda inst, bad: inst._set_dict("h", {"f": "v", bad: "w"})),
    ("_get_dict", lambda inst, bad: inst._get_dict(bad)),
    ("_pipeline value", lambda inst, bad: inst._pipeline({"p": "1", "q": bad})),
]


@pytest.mark.parametrize(("label", "operation"), KEY_OPERATIONS, ids=[op[0] for op in KEY_OPERATIONS])
def test_text_that_redis_py_cannot_encode(
    make_config: Callable[..., dict[str, Any]], label: str, operation: Callable[[Any, Any], Any]
) -> None:
    exc = Boom()
    inst = ZRM(make_config())
    method = label.split()[0]
    raises_same(exc, lambda: operation(inst, refusing_text(exc)), method)
    # What was sent before the refused text stays; the pipeline sends nothing at all.
    assert inst._get_size() == (1 if method == "_set_list" else 0)
    if method == "_set_list":
        assert inst._get_list("l") == ["a"]
    inst._close()  # exc's traceback holds this frame, so the instance goes only with a collection
