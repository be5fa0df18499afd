"""Helpers shared by the data-operation tests: answers in either decoding, a plain client on a
database of the test server, and the traceback entry a method adds to what passes through it."""

from __future__ import annotations

import traceback
from collections.abc import Callable
from typing import Any

import redis

from redis_server import RedisServer

PREFIX = "redis_main.ZenvikRedisMain."


def as_answer(decode: bool) -> Callable[[Any], Any]:
    """How a text comes back from the server: as str when decoding, as bytes otherwise."""
    if decode:
        return lambda text: text
    return lambda text: text.encode() if isinstance(text, str) else text


def plain_client(server: RedisServer, db: int = 0) -> redis.Redis:
    """A redis-py client of our own, to look at the server independently of the module."""
    return redis.Redis(host=server.host, port=server.port, password=server.password, db=db)


def pooled_client(host: str, port: int, password: str | None = None) -> redis.Redis:
    """A client built the way the module builds its clients: over a ConnectionPool of its own
    (so with the pool's retry settings, not those Redis() picks when it makes the pool)."""
    pool = redis.ConnectionPool(host=host, port=port, password=password)
    return redis.Redis(connection_pool=pool)


def frame_names(exc: BaseException) -> list[str]:
    return [frame.name for frame in traceback.extract_tb(exc.__traceback__)]


def frames_inside_entry(exc: BaseException, method: str) -> list[str]:
    """Checks that the exception passed through ``method`` once and returns the frames inside
    that entry: those of the client call the exception came from."""
    names = frame_names(exc)
    entry = PREFIX + method
    assert names.count(entry) == 1, names
    return names[names.index(entry) + 1 :]


def engine_calls(obj: Any) -> list[Any]:
    """Records every db the instance's _get_engine is asked for (an instance attribute, found by
    the methods' ordinary lookup). Remove it with ``del obj._get_engine``."""
    calls: list[Any] = []
    original = obj._get_engine

    def get_engine(db: Any) -> Any:
        calls.append(db)
        return original(db)

    obj._get_engine = get_engine
    return calls
