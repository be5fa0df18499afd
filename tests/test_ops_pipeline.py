"""_pipeline: one SET per pair of a dict, queued on the client's transactional pipeline and sent
as MULTI ... EXEC; nothing of the batch is sent when queuing fails or the dict changes size."""

from __future__ import annotations

import types
from collections import OrderedDict, defaultdict
from collections.abc import Callable
from typing import Any

import pytest
import redis
from fakes import RecordingClient
from hostile import Boom, entries, raises_same, ready
from monitor import HANDSHAKE, Monitor
from redis_server import RedisServer
from support import (
    QUALIFIED,
    ConfigFactory,
    as_answer,
    engine_calls,
    frames_inside_entry,
    plain_client,
    refused_unsent,
    traceback_names,
)

import redis_main

ZRM = redis_main.ZenvikRedisMain


@pytest.mark.parametrize("decode", [True, False], ids=["str", "bytes"])
def test_pairs_are_set_and_nothing_is_returned(make_config: ConfigFactory, decode: bool) -> None:
    obj = ZRM(make_config(decode_responses=decode))
    T = as_answer(decode)
    assert obj._pipeline({"a": "1", "b": 2}) is None
    assert (obj._get("a"), obj._get("b")) == (T("1"), T("2"))


def test_batch_is_one_transaction_in_insertion_order(obj: ZRM, wire: Monitor) -> None:
    obj._pipeline({"b": 2, "a": "x", "c": b"\x00y"})
    sent = [c for c in wire.commands() if c.args[0] not in HANDSHAKE]
    assert [c.args for c in sent] == [
        (b"MULTI",),
        (b"SET", b"b", b"2"),
        (b"SET", b"a", b"x"),
        (b"SET", b"c", b"\x00y"),
        (b"EXEC",),
    ]
    assert len({c.client for c in sent}) == 1  # one connection, one exchange


def test_empty_batch_builds_the_pool_and_changes_nothing(obj: ZRM, flush: RedisServer, raw: redis.Redis) -> None:
    raw.set("k", "v")
    assert obj._pipeline({}, 9) is None
    assert list(obj._db_dict) == ["9"]
    assert plain_client(flush, 9).dbsize() == 0 and raw.dbsize() == 1


@pytest.mark.parametrize("kind", ["string", "list", "hash"])
def test_pair_replaces_a_key_of_any_type(obj: ZRM, raw: redis.Redis, kind: str) -> None:
    {
        "string": lambda: raw.set("k", "old"),
        "list": lambda: raw.rpush("k", "a"),
        "hash": lambda: raw.hset("k", "f", "a"),
    }[kind]()
    obj._pipeline({"k": "new", "other": "o"})
    assert raw.type("k") == b"string" and raw.get("k") == b"new"


@pytest.mark.parametrize(
    "args, kwargs, db",
    [
        (({"k": "v"},), {}, 0),
        (({"k": "v"}, 4), {}, 4),
        (({"k": "v"},), {"db": 4}, 4),
        ((), {"pipe_dict": {"k": "v"}, "db": 4}, 4),
        ((), {"db": 4, "pipe_dict": {"k": "v"}}, 4),
        ((), {"pipe_dict": {"k": "v"}}, 0),
    ],
    ids=["default", "position", "db-keyword", "both-keywords", "keywords-reversed", "dict-keyword"],
)
def test_argument_forms(obj: ZRM, flush: RedisServer, args: tuple[Any, ...], kwargs: dict[str, Any], db: int) -> None:
    calls = engine_calls(obj)
    try:
        assert obj._pipeline(*args, **kwargs) is None
    finally:
        del obj._get_engine
    assert calls == [db] and calls[0] is (args[1] if len(args) > 1 else kwargs.get("db", 0))
    assert plain_client(flush, db).get("k") == b"v"
    assert plain_client(flush, 4 - db).dbsize() == 0


@pytest.mark.parametrize(
    "batch, got",
    [
        (OrderedDict(k="v"), "collections.OrderedDict"),
        (defaultdict(str, k="v"), "collections.defaultdict"),
        (None, "NoneType"),
        ([("k", "v")], "list"),
    ],
    ids=["OrderedDict", "defaultdict", "None", "pairs"],
)
def test_batch_that_is_not_exactly_a_dict_sends_nothing(obj: ZRM, wire: Monitor, batch: Any, got: str) -> None:
    refused_unsent(
        obj, wire, lambda: obj._pipeline(batch), f"Argument 'pipe_dict' has incorrect type (expected dict, got {got})"
    )


def test_value_the_client_cannot_encode_sends_none_of_the_batch(obj: ZRM, wire: Monitor, raw: redis.Redis) -> None:
    with pytest.raises(redis.DataError) as caught:
        obj._pipeline({"a": "1", "b": object(), "c": "3"})
    with pytest.raises(redis.DataError) as direct:
        raw.pipeline().set("a", "1").set("b", object()).set("c", "3").execute()
    assert type(caught.value) is redis.DataError and caught.value.args == direct.value.args
    assert frames_inside_entry(caught.value, "_pipeline") == traceback_names(direct.value)[1:]
    assert wire.data_commands() == []
    assert raw.dbsize() == 0


def recording(on_set: Callable[[int], None]) -> tuple[list[Any], types.SimpleNamespace]:
    """A stand-in for the redis module whose clients are recording clients over real ones, and
    the log they write. ``on_set(count)`` runs before each queued SET reaches the real pipeline
    (count from 1)."""
    log: list[Any] = []

    def hook(name: str, args: tuple[Any, ...]) -> None:
        if name == "pipe.set":
            on_set(sum(1 for entry in log if entry[0] == "pipe.set"))

    def client(connection_pool: redis.ConnectionPool) -> RecordingClient:
        return RecordingClient(log, hook=hook, target=redis.Redis(connection_pool=connection_pool))

    return log, types.SimpleNamespace(ConnectionPool=redis.ConnectionPool, Redis=client)


def test_pipeline_calls_on_the_client(obj: ZRM, monkeypatch: pytest.MonkeyPatch) -> None:
    log, stand_in = recording(lambda count: None)
    monkeypatch.setattr(redis_main, "redis", stand_in)
    obj._pipeline({"a": "1", "b": 2})
    assert log == [("pipeline",), ("pipe.set", "a", "1"), ("pipe.set", "b", 2), ("pipe.execute",)]


BROKEN = RuntimeError("queuing failed")


@pytest.mark.parametrize("change", ["grow", "shrink", "raise"])
def test_walk_that_breaks_sends_none_of_the_batch(
    obj: ZRM, wire: Monitor, raw: redis.Redis, monkeypatch: pytest.MonkeyPatch, change: str
) -> None:
    batch: dict[str, Any] = {"a": "1", "b": "2", "c": "3"}

    def on_set(count: int) -> None:
        if count == 1 and change == "grow":
            batch["d"] = "4"
        elif count == 1 and change == "shrink":
            del batch["c"]
        elif count == 2 and change == "raise":
            raise BROKEN

    log, stand_in = recording(on_set)
    monkeypatch.setattr(redis_main, "redis", stand_in)
    with pytest.raises(RuntimeError) as caught:
        obj._pipeline(batch)
    if change == "raise":
        assert caught.value is BROKEN
        assert [entry[0] for entry in log] == ["pipeline", "pipe.set", "pipe.set"]
    else:
        assert type(caught.value) is RuntimeError
        assert caught.value.args == ("dictionary changed size during iteration",)
        assert [entry[0] for entry in log] == ["pipeline", "pipe.set"]
    assert traceback_names(caught.value).count(QUALIFIED + "_pipeline") == 1
    assert wire.commands() == []
    assert raw.dbsize() == 0


def test_change_that_keeps_the_size_is_not_noticed(obj: ZRM, raw: redis.Redis, monkeypatch: pytest.MonkeyPatch) -> None:
    batch = {"a": "1", "b": "2"}

    def on_set(count: int) -> None:
        if count == 1:
            batch["b"] = "changed"

    monkeypatch.setattr(redis_main, "redis", recording(on_set)[1])
    obj._pipeline(batch)
    assert (raw.get("a"), raw.get("b")) == (b"1", b"changed")


# --- hostile batches (see hostile.py) -------------------------------------------------------------


@pytest.mark.parametrize("change", ["add", "remove", "clear"])
def test_batch_changed_by_the_pipeline_set(change: str) -> None:
    client = RecordingClient()
    inst = client.attach(ready())
    batch = {"a": 1, "b": 2, "c": 3}

    def hook(command: str, args: tuple[Any, ...]) -> None:
        if command == "pipe.set":
            {"add": lambda: batch.setdefault("z", 0), "remove": lambda: batch.pop("c"), "clear": batch.clear}[change]()

    client.hook = hook
    with pytest.raises(RuntimeError, match=r"^dictionary changed size during iteration$") as info:
        inst._pipeline(batch)
    assert entries(info.value) == ["_pipeline"]
    assert ("pipe.execute",) not in client.log and client.log[1] == ("pipe.set", "a", 1) and len(client.log) == 2


@pytest.mark.parametrize("dunder", ["__hash__", "__eq__"])
def test_batch_changed_by_a_key_the_pipeline_looks_at(dunder: str) -> None:
    client = RecordingClient()
    inst = client.attach(ready())
    batch: dict[Any, Any] = {}
    seen: dict[Any, Any] = {}

    class Key:
        def __hash__(self) -> int:
            if dunder == "__hash__" and len(batch) < 10:
                batch[len(batch)] = "grown"
            return 1

        def __eq__(self, other: object) -> bool:
            if dunder == "__eq__" and len(batch) < 10:
                batch[len(batch)] = "grown"
            return other is self

    key = Key()
    batch[key] = "v"
    batch["other"] = "w"

    def hook(command: str, args: tuple[Any, ...]) -> None:
        if command == "pipe.set":
            seen[args[0]] = args[1]  # hashes the key
            if dunder == "__eq__":
                _ = args[0] == "other"

    client.hook = hook
    with pytest.raises(RuntimeError, match=r"^dictionary changed size during iteration$"):
        inst._pipeline(batch)
    assert ("pipe.execute",) not in client.log


def test_batch_change_that_keeps_the_size_is_not_detected() -> None:
    client = RecordingClient()
    inst = client.attach(ready())
    batch = {"a": 1, "b": 2}
    swapped: list[str] = []

    def hook(command: str, args: tuple[Any, ...]) -> None:
        if command == "pipe.set" and not swapped:
            del batch["b"]
            batch["c"] = 3
            swapped.append("c")

    client.hook = hook
    assert inst._pipeline(batch) is None
    assert client.log == [("pipeline",), ("pipe.set", "a", 1), ("pipe.set", "c", 3), ("pipe.execute",)]


def test_batch_set_that_raises_sends_nothing() -> None:
    exc = Boom()
    client = RecordingClient()
    inst = client.attach(ready())

    def hook(command: str, args: tuple[Any, ...]) -> None:
        if args[:1] == ("b",):
            raise exc

    client.hook = hook
    raises_same(exc, lambda: inst._pipeline({"a": 1, "b": 2, "c": 3}), "_pipeline")
    assert [entry[0] for entry in client.log] == ["pipeline", "pipe.set", "pipe.set"]
