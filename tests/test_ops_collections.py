"""Lists and hashes: _set_list (one RPUSH per element), _get_list (LRANGE key 0 -1), _set_dict
(one HMSET), _get_dict (HGETALL)."""

from __future__ import annotations

import gc
from collections import OrderedDict, defaultdict
from collections.abc import Callable
from typing import Any

import pytest
import redis
from fakes import RecordingClient
from hostile import Boom, raises_same, ready
from monitor import Monitor
from redis_server import RedisServer
from support import engine_calls, frames_inside_entry, plain_client, refused_unsent, traceback_names

import redis_main

ZRM = redis_main.ZenvikRedisMain


# -- lists ----------------------------------------------------------------------------------------


def test_set_list_appends_after_what_is_there(decoded: tuple[ZRM, Callable[[Any], Any]], raw: redis.Redis) -> None:
    obj, T = decoded
    raw.rpush("l", "x")
    assert obj._set_list("l", ["a", "b"]) is None
    assert obj._get_list("l") == [T("x"), T("a"), T("b")]
    assert obj._set_list("l", [1, 2.5, b"\xc3\xa9"]) is None
    assert obj._set_list("l", ["a"]) is None  # nothing is replaced: the same element twice
    assert obj._get_list("l") == [T("x"), T("a"), T("b"), T("1"), T("2.5"), T("é"), T("a")]


def test_set_list_sends_one_rpush_per_element(obj: ZRM, wire: Monitor) -> None:
    obj._set_list("l", ["a", 1, b"c"])
    assert wire.data_commands() == [(b"RPUSH", b"l", b"a"), (b"RPUSH", b"l", b"1"), (b"RPUSH", b"l", b"c")]
    assert obj._get_list("l") == ["a", "1", "c"]
    assert wire.data_commands() == [(b"LRANGE", b"l", b"0", b"-1")]


def test_set_list_of_nothing_builds_the_pool_and_sends_nothing(obj: ZRM, wire: Monitor, flush: RedisServer) -> None:
    assert obj._set_list("l", [], 4) is None
    assert list(obj._db_dict) == ["4"]
    assert wire.commands() == []  # not even a connection was opened
    assert plain_client(flush, 4).exists("l") == 0


def test_set_list_walks_the_live_list(obj: ZRM, wire: Monitor) -> None:
    elements: list[Any] = ["a"]

    class Growing(str):
        """A text whose encoding (redis-py calls its encode()) appends to the list being sent."""

        def encode(self, *args: Any, **kwargs: Any) -> bytes:
            elements.append("tail")
            return str.encode(self, *args, **kwargs)

    elements.append(Growing("g"))
    obj._set_list("l", elements)
    assert elements == ["a", "g", "tail"]
    assert wire.data_commands() == [(b"RPUSH", b"l", b"a"), (b"RPUSH", b"l", b"g"), (b"RPUSH", b"l", b"tail")]
    assert obj._get_list("l") == ["a", "g", "tail"]


def test_get_list_of_a_missing_key_is_empty(decoded: tuple[ZRM, Callable[[Any], Any]]) -> None:
    obj, _ = decoded
    assert obj._get_list("missing") == []


# -- hashes ---------------------------------------------------------------------------------------


def test_set_dict_replaces_the_named_fields_only(decoded: tuple[ZRM, Callable[[Any], Any]], raw: redis.Redis) -> None:
    obj, T = decoded
    raw.hset("h", mapping={"f": "old", "g": "keep"})
    assert obj._set_dict("h", {"f": "new", 1: 2.5}) is None
    assert obj._get_dict("h") == {T("f"): T("new"), T("g"): T("keep"), T("1"): T("2.5")}


def test_set_dict_sends_one_hmset(obj: ZRM, wire: Monitor) -> None:
    obj._set_dict("h", {"f": 1, "g": "x", b"b": b"\x00"})
    assert wire.data_commands() == [(b"HMSET", b"h", b"f", b"1", b"g", b"x", b"b", b"\x00")]
    assert obj._get_dict("h") == {"f": "1", "g": "x", "b": "\x00"}
    assert wire.data_commands() == [(b"HGETALL", b"h")]


def test_get_dict_of_a_missing_key_is_empty(decoded: tuple[ZRM, Callable[[Any], Any]]) -> None:
    obj, _ = decoded
    assert obj._get_dict("missing") == {}


# -- the database argument ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "db_args, db_kwargs, db",
    [((), {}, 0), ((5,), {}, 5), ((), {"db": 6}, 6), (("7",), {}, 7)],
    ids=["default", "position", "keyword", "text"],
)
def test_db_argument(
    obj: ZRM, flush: RedisServer, db_args: tuple[Any, ...], db_kwargs: dict[str, Any], db: int
) -> None:
    calls = engine_calls(obj)
    try:
        obj._set_list("l", ["a"], *db_args, **db_kwargs)
        obj._set_dict("h", {"f": "v"}, *db_args, **db_kwargs)
        assert obj._get_list("l", *db_args, **db_kwargs) == ["a"]
        assert obj._get_dict("h", *db_args, **db_kwargs) == {"f": "v"}
        given = (db_args or tuple(db_kwargs.values()) or (0,))[0]
        assert len(calls) == 4 and all(call is given for call in calls)
        assert list(obj._db_dict) == [str(given)]
    finally:
        del obj._get_engine
    for other in {0, 5, 6, 7} - {db}:
        assert plain_client(flush, other).dbsize() == 0
    assert plain_client(flush, db).lrange("l", 0, -1) == [b"a"]


# -- refusals and failures ------------------------------------------------------------------------


class MyList(list[Any]):
    pass


@pytest.mark.parametrize(
    "method, value, message",
    [
        ("_set_list", ("a",), "expected list, got tuple"),
        ("_set_list", MyList(["a"]), "expected list, got MyList"),
        ("_set_list", None, "expected list, got NoneType"),
        ("_set_list", "ab", "expected list, got str"),
        ("_set_dict", OrderedDict(f="v"), "expected dict, got collections.OrderedDict"),
        ("_set_dict", defaultdict(str, f="v"), "expected dict, got collections.defaultdict"),
        ("_set_dict", None, "expected dict, got NoneType"),
        ("_set_dict", [("f", "v")], "expected dict, got list"),
    ],
)
def test_value_of_the_wrong_type_sends_nothing(obj: ZRM, wire: Monitor, method: str, value: Any, message: str) -> None:
    refused_unsent(
        obj, wire, lambda: getattr(obj, method)("k", value), f"Argument 'value' has incorrect type ({message})"
    )


def test_element_the_client_cannot_encode_stops_the_appends(obj: ZRM, wire: Monitor, raw: redis.Redis) -> None:
    with pytest.raises(redis.DataError) as caught:
        obj._set_list("l", ["a", object(), "c"])
    with pytest.raises(redis.DataError) as direct:
        raw.rpush("l", object())
    assert type(caught.value) is redis.DataError and caught.value.args == direct.value.args
    assert frames_inside_entry(caught.value, "_set_list") == traceback_names(direct.value)[1:]
    assert wire.data_commands() == [(b"RPUSH", b"l", b"a")]
    assert raw.lrange("l", 0, -1) == [b"a"]


@pytest.mark.parametrize("mapping", [{"f": object()}, {"f": {"nested": 1}}, {}], ids=["object", "dict", "empty"])
def test_hash_the_client_refuses(obj: ZRM, wire: Monitor, raw: redis.Redis, mapping: dict[str, Any]) -> None:
    with pytest.raises(redis.DataError) as caught:
        obj._set_dict("h", mapping)
    with pytest.raises(redis.DataError) as direct:
        raw.hmset("h", mapping)
    assert type(caught.value) is redis.DataError and caught.value.args == direct.value.args
    assert frames_inside_entry(caught.value, "_set_dict") == traceback_names(direct.value)[1:]
    assert wire.data_commands() == []
    assert raw.exists("h") == 0


@pytest.mark.parametrize(
    "prepare, method, args, same_call",
    [
        ("list", "_get", ("k",), lambda c: c.get("k")),
        ("hash", "_get_list", ("k",), lambda c: c.lrange("k", 0, -1)),
        ("hash", "_set_list", ("k", ["a", "b"]), lambda c: c.rpush("k", "a")),
        ("string", "_set_dict", ("k", {"f": "v"}), lambda c: c.hmset("k", {"f": "v"})),
        ("list", "_get_dict", ("k",), lambda c: c.hgetall("k")),
    ],
)
def test_wrong_type_error_passes_through(
    obj: ZRM,
    raw: redis.Redis,
    wire: Monitor,
    prepare: str,
    method: str,
    args: tuple[Any, ...],
    same_call: Callable[[redis.Redis], Any],
) -> None:
    {"list": lambda: raw.rpush("k", "x"), "hash": lambda: raw.hset("k", "f", "x"), "string": lambda: raw.set("k", "x")}[
        prepare
    ]()
    wire.commands()
    with pytest.raises(redis.ResponseError) as caught:
        getattr(obj, method)(*args)
    with pytest.raises(redis.ResponseError) as direct:
        same_call(raw)
    assert type(caught.value) is type(direct.value) and caught.value.args == direct.value.args
    assert str(caught.value).startswith("WRONGTYPE ")
    assert frames_inside_entry(caught.value, method) == traceback_names(direct.value)[2:]
    # One command from the method (_set_list stopped at its first element) and one direct.
    assert len(wire.data_commands()) == 2


# --- hostile lists (see hostile.py) ---------------------------------------------------------------


def test_list_growing_during_the_walk_is_sent_whole() -> None:
    client = RecordingClient()
    inst = client.attach(ready())
    items = [0]
    client.hook = lambda command, args: items.append(len(items)) if len(items) < 5 else None
    assert inst._set_list("k", items) is None
    assert [entry[2] for entry in client.log] == [0, 1, 2, 3, 4]


@pytest.mark.parametrize(("change", "sent"), [("pop", [0, 1, 2]), ("clear", [0]), ("delete front", [0, 2, 4])])
def test_list_shrinking_during_the_walk(change: str, sent: list[int]) -> None:
    client = RecordingClient()
    inst = client.attach(ready())
    items = list(range(6))
    actions = {"pop": items.pop, "clear": items.clear, "delete front": lambda: items.pop(0)}
    client.hook = lambda command, args: actions[change]()
    assert inst._set_list("k", items) is None
    assert [entry[2] for entry in client.log] == sent


def test_list_element_outlives_its_list_during_the_command() -> None:
    # The only reference to the element is the list, which the command empties: the element
    # must stay alive while the command still uses it.
    client = RecordingClient()
    inst = client.attach(ready())
    items = [object().__class__.__new__(type("Element", (), {}))]  # referenced by the list only
    texts: list[str] = []

    def hook(command: str, args: tuple[Any, ...]) -> None:
        items.clear()
        gc.collect()
        texts.append(type(args[1]).__name__)

    client.hook = hook
    assert inst._set_list("k", items) is None
    assert texts == ["Element"]


def test_list_command_that_raises_stops_the_walk() -> None:
    exc = Boom()
    client = RecordingClient()
    inst = client.attach(ready())

    def hook(command: str, args: tuple[Any, ...]) -> None:
        if args[1] == 1:
            raise exc

    client.hook = hook
    raises_same(exc, lambda: inst._set_list("k", [0, 1, 2]), "_set_list")
    assert [entry[2] for entry in client.log] == [0, 1]
