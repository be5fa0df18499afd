"""An in-process stand-in for the ``redis`` package: every call returns at once.

``redis_main`` (and the two Python variants in this folder) look the module-level name ``redis``
up at every call, so rebinding it to this module makes them talk to these classes instead of a
server. What is left of the time of a call is then the layer itself plus the few calls made here,
and the benchmarks measure those calls on their own (``inline_*`` in ``layer.py``) and subtract
them.

The classes are as cheap as Python classes get (``__slots__``, no work in the bodies) so that the
subtracted part stays small next to the part being measured. Answers are fixed objects made once:
the command methods allocate nothing.
"""

from __future__ import annotations

from typing import Any

__all__ = ["ConnectionPool", "Pipeline", "Redis"]

_LIST: list[Any] = ["a", "b"]
_DICT: dict[Any, Any] = {"f": "v"}
_KEYS: list[Any] = ["k"]


class ConnectionPool:
    """Keeps its settings, holds no connection; close() does nothing."""

    __slots__ = ("kwargs",)

    def __init__(self, **kwargs: Any) -> None:
        self.kwargs = kwargs

    def close(self) -> None:
        return None


class Pipeline:
    __slots__ = ()

    def set(self, name: Any, value: Any) -> None:
        return None

    def execute(self) -> None:
        return None


_PIPELINE = Pipeline()


class Redis:
    """A client over a pool; each command answers with a fixed object, never touching the pool."""

    __slots__ = ("connection_pool",)

    def __init__(self, connection_pool: Any = None) -> None:
        self.connection_pool = connection_pool

    def set(self, name: Any, value: Any) -> bool:
        return True

    def get(self, name: Any) -> Any:
        return "v"

    def delete(self, name: Any) -> int:
        return 1

    def dbsize(self) -> int:
        return 1

    def keys(self, pattern: Any) -> list[Any]:
        return _KEYS

    def rpush(self, name: Any, value: Any) -> int:
        return 1

    def lrange(self, name: Any, start: int, end: int) -> list[Any]:
        return _LIST

    def hmset(self, name: Any, mapping: Any) -> bool:
        return True

    def hgetall(self, name: Any) -> dict[Any, Any]:
        return _DICT

    def pipeline(self) -> Pipeline:
        return _PIPELINE
