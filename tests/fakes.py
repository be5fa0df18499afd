"""Stand-ins for redis-py, shared by the tests.

``RecordingPool`` stands in for a registered pool and ``RecordingClient`` for a client and its
pipeline: both append what is done to them to a log that the test keeps, and run a hook the test
gives them (to raise, or to change something in the middle of a call). A ``RecordingClient`` can
also wrap a real client, so that the commands still reach the server.

``standin()`` is a whole ``redis`` module to bind to ``redis_main.redis``, so that pools and
clients cost no server and no sockets:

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
from collections.abc import Callable
from typing import Any

FAIL_HOST = "fail"

# The client commands the extension sends, and those of a pipeline.
COMMANDS = frozenset({"set", "get", "delete", "dbsize", "keys", "rpush", "lrange", "hmset", "hgetall"})
PIPELINE_COMMANDS = frozenset({"set", "execute"})

Hook = Callable[[str, tuple[Any, ...]], Any]


def raising(exc: BaseException) -> Callable[..., Any]:
    """A hook that raises ``exc``."""

    def hook(*args: Any) -> Any:
        raise exc

    return hook


class RecordingPool:
    """Stands in for a registered pool: ``close()`` appends ``entry`` (the pool itself unless
    given) to ``log``, then runs ``on_close()`` when there is one, which may raise. The keyword
    settings a pool is built with are kept in ``settings``."""

    def __init__(
        self, log: list[Any], entry: Any = None, on_close: Callable[[], Any] | None = None, **settings: Any
    ) -> None:
        self.log, self.entry, self.on_close, self.settings = log, entry, on_close, settings

    def close(self) -> None:
        self.log.append(self if self.entry is None else self.entry)
        if self.on_close is not None:
            self.on_close()


class RecordingClient:
    """Stands in for a client: every command appends ``(name, *args)`` to ``log``, runs
    ``hook(name, args)`` when there is one, then forwards the call to ``target`` (a real client)
    when there is one and keeps what the target raises in ``raised``. Without a target the answer
    is the hook's result, or ``answer`` when there is no hook. ``pipeline()`` appends
    ``("pipeline",)`` and returns a recording pipeline over the same log, hook and ``raised``,
    whose commands are named ``pipe.set`` and ``pipe.execute``. Keyword arguments are refused:
    the extension passes none."""

    def __init__(
        self,
        log: list[Any] | None = None,
        *,
        answer: Any = None,
        hook: Hook | None = None,
        target: Any = None,
        raised: list[BaseException] | None = None,
        prefix: str = "",
    ) -> None:
        self.log: list[Any] = [] if log is None else log
        self.answer, self.hook, self.target, self.prefix = answer, hook, target, prefix
        self.raised: list[BaseException] = [] if raised is None else raised

    def attach(self, inst: Any) -> Any:
        """Makes ``inst`` use this client for every database (an instance attribute, found by
        the methods' ordinary lookup)."""
        inst._get_engine = lambda db: self
        return inst

    def _run(self, command: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
        assert not kwargs, f"{command} got keywords {kwargs}"
        name = self.prefix + command
        self.log.append((name, *args))
        if self.hook is not None:
            answer = self.hook(name, args)
            if self.target is None:
                return answer
        elif self.target is None:
            return self.answer
        try:
            return getattr(self.target, command)(*args)
        except Exception as exc:
            self.raised.append(exc)
            raise

    def __getattr__(self, command: str) -> Callable[..., Any]:
        if command not in (PIPELINE_COMMANDS if self.prefix else COMMANDS):
            raise AttributeError(command)
        return lambda *args, **kwargs: self._run(command, args, kwargs)

    def pipeline(self, *args: Any, **kwargs: Any) -> RecordingClient:
        assert not args and not kwargs
        self.log.append(("pipeline",))
        target = None if self.target is None else self.target.pipeline()
        return RecordingClient(
            self.log, answer=self.answer, hook=self.hook, target=target, raised=self.raised, prefix="pipe."
        )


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
