"""A stand-in for the ``redis`` package, for tests that bind it to ``redis_main.redis`` so that
pools and clients cost no server and no sockets.

    fake = standin()
    monkeypatch.setattr(redis_main, "redis", fake)

It offers what the extension uses: ``ConnectionPool(**settings)`` with ``close()``, and
``Redis(connection_pool=...)`` with the ten commands and a pipeline. It keeps counters only
(``fake.pools``, ``fake.closes``), never a growing log, so it can run a method a million times.
A pool built with ``host="fail"`` gives clients whose every command raises ``ConnectionError``,
and whose ``close()`` raises it too.
"""

from __future__ import annotations

import types
from typing import Any

FAIL_HOST = "fail"


def standin() -> types.ModuleType:
    module = types.ModuleType("redis")
    module.pools = 0  # type: ignore[attr-defined]
    module.closes = 0  # type: ignore[attr-defined]

    class ConnectionPool:
        def __init__(self, **settings: Any) -> None:
            self.settings = settings
            self.failing = settings.get("host") == FAIL_HOST
            module.pools += 1  # type: ignore[attr-defined]

        def close(self) -> None:
            module.closes += 1  # type: ignore[attr-defined]
            if self.failing:
                raise ConnectionError("stand-in pool cannot close")

    class Pipeline:
        def __init__(self, failing: bool) -> None:
            self.failing = failing

        def set(self, key: Any, value: Any) -> Pipeline:
            return self

        def execute(self) -> list[Any]:
            if self.failing:
                raise ConnectionError("stand-in server is down")
            return []

    class Redis:
        def __init__(self, *, connection_pool: ConnectionPool) -> None:
            self.connection_pool = connection_pool
            self.failing = connection_pool.failing

        def _answer(self, answer: Any) -> Any:
            if self.failing:
                raise ConnectionError("stand-in server is down")
            return answer

        def set(self, key: Any, value: Any) -> Any:
            return self._answer(True)

        def get(self, key: Any) -> Any:
            return self._answer(b"value")

        def delete(self, key: Any) -> Any:
            return self._answer(1)

        def dbsize(self) -> Any:
            return self._answer(0)

        def keys(self, pattern: Any) -> Any:
            return self._answer([])

        def rpush(self, key: Any, element: Any) -> Any:
            return self._answer(1)

        def lrange(self, key: Any, start: int, end: int) -> Any:
            return self._answer([])

        def hmset(self, key: Any, mapping: Any) -> Any:
            return self._answer(True)

        def hgetall(self, key: Any) -> Any:
            return self._answer({})

        def pipeline(self) -> Pipeline:
            return Pipeline(self.failing)

    module.ConnectionPool = ConnectionPool  # type: ignore[attr-defined]
    module.Redis = Redis  # type: ignore[attr-defined]
    return module
