"""Helpers for the tests of hostile values: configurations, keys, database arguments,
registries, batches, lists and records whose special methods raise or misbehave. Each area's
test file has a section of them, marked "(see hostile.py)".

Every exception raised by such an object must leave the method as the very same object (each
test raises a fresh, unique instance and checks identity), carrying the method's traceback
entry, with the instance in the state the failure tables describe, the caller's objects as they
were, and the process alive. No server is needed: where a pool or client is built, the
stand-in of ``fakes.py`` or a recording fake stands in for redis-py.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import pytest
from support import QUALIFIED, traceback_names

import redis_main

GOOD = {"host": "127.0.0.1", "port": 6379}


class Boom(Exception):
    """The unique exception of one test."""


def entries(exc: BaseException) -> list[str]:
    """The methods ``exc`` passed through, by name, outermost first."""
    return [name[len(QUALIFIED) :] for name in traceback_names(exc) if name.startswith(QUALIFIED)]


def raises_same(exc: BaseException, call: Callable[[], Any], *methods: str) -> None:
    """call() raises exc itself, after passing through ``methods`` (outermost first)."""
    exc.__traceback__ = None  # a test may raise the same object more than once
    with pytest.raises(type(exc)) as info:
        call()
    assert info.value is exc
    assert entries(info.value) == list(methods)


def hostile(exc: BaseException, *dunders: str, base: type = object, **answers: Any) -> Any:
    """An instance of a new class whose listed special methods raise ``exc``; other methods can
    be given as plain answers (``__bool__=True``)."""

    def raiser(*_: Any, **__: Any) -> Any:
        raise exc

    namespace: dict[str, Any] = dict.fromkeys(dunders, raiser)
    for name, answer in answers.items():
        namespace[name] = (lambda a: lambda *_: a)(answer)
    if "__eq__" in dunders and "__hash__" not in namespace:
        namespace["__hash__"] = object.__hash__ if base is object else base.__hash__
    return type("Hostile", (base,), namespace)()


def fresh() -> Any:
    """An instance as allocation leaves it: no attribute yet."""
    return redis_main.ZenvikRedisMain.__new__(redis_main.ZenvikRedisMain)


def ready(**overrides: Any) -> Any:
    """An instance built from a good configuration (with ``overrides``); it opens nothing."""
    return redis_main.ZenvikRedisMain({**GOOD, **overrides})
