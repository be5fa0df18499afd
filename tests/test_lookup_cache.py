"""The lookups of the hot path give, call after call, what the uncached lookup would give at that
moment: every change to a module namespace, a class, an instance or the registry is seen at the
next call. Each test makes one call first, so that whatever is kept from it is in place, then
changes one thing and checks the next call against a real server."""

from __future__ import annotations

import builtins
import functools
import gc
import re
import threading
import types
import weakref
from collections.abc import Callable, Iterator
from typing import Any

import pytest
import redis
from redis_server import RedisServer
from support import QUALIFIED, ConfigFactory, plain_client, run_script, traceback_names

import redis_main

ZRM = redis_main.ZenvikRedisMain


def recording(base: type, seen: list[str], tag: str) -> Any:
    """A subclass of base (redis.Redis or redis.ConnectionPool) that notes `tag` in `seen` for
    every object made of it."""

    def __init__(self: Any, *args: Any, **kwargs: Any) -> None:
        seen.append(tag)
        base.__init__(self, *args, **kwargs)

    return type(base.__name__, (base,), {"__init__": __init__})


def recording_client(seen: list[str], tag: str) -> type[redis.Redis]:
    return recording(redis.Redis, seen, tag)  # type: ignore[no-any-return]


def recording_pool(seen: list[str], tag: str) -> type[redis.ConnectionPool]:
    return recording(redis.ConnectionPool, seen, tag)  # type: ignore[no-any-return]


def module_like_redis(**names: Any) -> types.ModuleType:
    module = types.ModuleType("redis")
    module.ConnectionPool = redis.ConnectionPool  # type: ignore[attr-defined]
    module.Redis = redis.Redis  # type: ignore[attr-defined]
    vars(module).update(names)
    return module


class Colliding:
    """A namespace key that hashes like the text `name`, so that a lookup of `name` in the same
    dict compares it with this key: while ``action`` is set, that comparison runs it (code run
    in the middle of a lookup). The key never equals anything but itself."""

    def __init__(self, name: str) -> None:
        self.name = name
        self.action: Callable[[], Any] | None = None

    def __hash__(self) -> int:
        return hash(self.name)

    def __eq__(self, other: object) -> bool:
        if self.action is not None and isinstance(other, str) and other == self.name:
            self.action()
        return self is other


def once(action: Callable[[], Any]) -> Callable[[], Any]:
    done: list[bool] = []

    def run() -> None:
        if not done:
            done.append(True)
            action()

    return run


def colliding_module(name: str, action: Callable[[], Any], **names: Any) -> types.ModuleType:
    """A module like redis whose lookup of `name` runs ``action``."""
    module = types.ModuleType("redis")
    key = Colliding(name)
    vars(module)[key] = None  # first, so that a lookup of `name` meets it before `name` itself
    module.ConnectionPool = redis.ConnectionPool  # type: ignore[attr-defined]
    module.Redis = redis.Redis  # type: ignore[attr-defined]
    vars(module).update(names)
    key.action = action
    return module


@pytest.fixture
def store(obj: ZRM, flush: RedisServer) -> Iterator[ZRM]:
    """An instance that has made one call, with "k" = "v" on the server."""
    obj._set("k", "v")
    yield obj
    obj._close()


# --- module-level names ------------------------------------------------------------------------


def test_rebinding_redis_is_seen_at_the_next_call(store: ZRM, monkeypatch: pytest.MonkeyPatch) -> None:
    seen: list[str] = []
    first = module_like_redis(Redis=recording_client(seen, "first"))
    second = module_like_redis(Redis=recording_client(seen, "second"))
    monkeypatch.setattr(redis_main, "redis", first)
    assert store._get("k") == "v"
    monkeypatch.setattr(redis_main, "redis", second)
    assert store._get("k") == "v"
    # The namespace left behind is no longer the one read: changing it changes nothing.
    first.Redis = recording_client(seen, "stale")  # type: ignore[attr-defined]
    assert store._get("k") == "v"
    assert seen == ["first", "second", "second"]


def test_deleted_redis_falls_back_to_builtins_then_fails(store: ZRM, monkeypatch: pytest.MonkeyPatch) -> None:
    seen: list[str] = []
    monkeypatch.delattr(redis_main, "redis")
    with pytest.raises(NameError, match=r"^name 'redis' is not defined$") as info:
        store._get("k")
    assert traceback_names(info.value)[-2:] == [QUALIFIED + "_get", QUALIFIED + "_get_engine"]
    monkeypatch.setattr(builtins, "redis", module_like_redis(Redis=recording_client(seen, "builtin")), raising=False)
    assert store._get("k") == "v"
    # A module-level binding hides the builtin again.
    monkeypatch.setattr(redis_main, "redis", module_like_redis(Redis=recording_client(seen, "module")), raising=False)
    assert store._get("k") == "v"
    assert seen == ["builtin", "module"]


def test_module_released_when_replaced_may_call_back(store: ZRM, monkeypatch: pytest.MonkeyPatch) -> None:
    """Replacing the module releases it at once; its release runs code (here a __del__ in its
    namespace) that calls a method again in the middle of the rebinding."""
    answers: list[Any] = []

    class CallsBack:
        def __del__(self) -> None:
            answers.append(store._get("k"))

    monkeypatch.setattr(redis_main, "redis", module_like_redis(trap=CallsBack()))
    assert store._get("k") == "v"
    redis_main.redis = module_like_redis()  # the only reference left to the first is the cache's
    assert store._get("k") == "v"
    assert answers == ["v"]


# Code that runs in the middle of a lookup (a key whose hash equals that of the name looked up
# and whose comparison acts), or another thread that runs meanwhile, may change what is being
# read: the call in progress gets what the lookup found, as the uncached lookup would, and every
# later call sees the change.


def test_call_nested_in_a_lookup_of_the_client_class(store: ZRM, monkeypatch: pytest.MonkeyPatch) -> None:
    seen: list[str] = []
    new = module_like_redis(Redis=recording_client(seen, "new"))

    def rebind_and_call() -> None:
        redis_main.redis = new
        assert store._get("k") == "v"

    old = colliding_module("Redis", once(rebind_and_call), Redis=recording_client(seen, "old"))
    monkeypatch.setattr(redis_main, "redis", old)
    assert store._get("k") == "v"  # finds old.Redis after the nested call has run
    assert store._get("k") == "v"
    assert seen == ["new", "old", "new"]


def test_change_while_a_new_namespace_is_read(store: ZRM, monkeypatch: pytest.MonkeyPatch) -> None:
    seen: list[str] = []

    def rebind() -> None:
        module.Redis = recording_client(seen, "after")  # type: ignore[attr-defined]

    module = colliding_module("ConnectionPool", once(rebind), Redis=recording_client(seen, "before"))
    monkeypatch.setattr(redis_main, "redis", module)
    assert store._get("k", db=1) is None  # builds a pool, then a client: after the rebinding
    assert store._get("k") == "v"
    assert seen == ["after", "after"]


def test_thread_switch_during_a_lookup_of_the_client_class(
    store: ZRM, make_config: ConfigFactory, monkeypatch: pytest.MonkeyPatch
) -> None:
    seen: list[str] = []
    paused, resume = threading.Event(), threading.Event()
    new = module_like_redis(Redis=recording_client(seen, "new"))

    def pause() -> None:
        paused.set()
        resume.wait(30)

    old = colliding_module("Redis", once(pause), Redis=recording_client(seen, "old"))
    monkeypatch.setattr(redis_main, "redis", old)
    answers: list[Any] = []
    first = threading.Thread(target=lambda: answers.append(store._get("k")))
    first.start()
    try:
        assert paused.wait(30)
        other = ZRM(make_config())
        redis_main.redis = new
        assert other._get("k") == "v"
    finally:
        resume.set()
        first.join(30)
    assert answers == ["v"]
    assert store._get("k") == "v" and other._get("k") == "v"
    assert seen == ["new", "old", "new", "new"]
    other._close()


class LookupFailed(Exception):
    pass


def test_a_call_looks_up_only_the_names_it_needs(store: ZRM, monkeypatch: pytest.MonkeyPatch) -> None:
    def fail() -> None:
        raise LookupFailed

    monkeypatch.setattr(redis_main, "redis", colliding_module("ConnectionPool", fail))
    assert store._get("k") == "v"  # db 0 has its pool: ConnectionPool is never looked up
    with pytest.raises(LookupFailed) as info:
        store._get("k", db=1)
    entries = [name for name in traceback_names(info.value) if name.startswith(QUALIFIED)]
    assert entries == [QUALIFIED + "_get", QUALIFIED + "_get_engine", QUALIFIED + "_connect"]
    assert store._get("k") == "v"


def pool_factory(**settings: Any) -> redis.ConnectionPool:
    return redis.ConnectionPool(**settings)


@pytest.mark.parametrize("replaced", ["redis module", "client class", "pool class", "client __init__"])
def test_replaced_object_is_released_at_once(store: ZRM, monkeypatch: pytest.MonkeyPatch, replaced: str) -> None:
    """What the program replaces is not kept alive by the module: no weak reference outlives it."""

    class Client(redis.Redis):
        def __init__(self, connection_pool: Any) -> None:
            redis.Redis.__init__(self, connection_pool=connection_pool)

    factory = functools.partial(pool_factory)  # a new object, which nothing else refers to
    module = module_like_redis(Redis=Client, ConnectionPool=factory)
    monkeypatch.setattr(redis_main, "redis", module)
    assert store._get("k", db=1) is None  # the pool class and the client class are both used
    if replaced == "redis module":
        gone = weakref.ref(module)
        redis_main.redis = module_like_redis()
    elif replaced == "client class":
        gone = weakref.ref(Client)
        module.Redis = redis.Redis  # type: ignore[attr-defined]
    elif replaced == "pool class":
        gone = weakref.ref(factory)
        module.ConnectionPool = redis.ConnectionPool  # type: ignore[attr-defined]
    else:
        gone = weakref.ref(vars(Client)["__init__"])
        Client.__init__ = redis.Redis.__init__  # type: ignore[method-assign]
    del module, Client, factory
    gc.collect()
    assert gone() is None


def test_finaliser_of_a_replaced_module_runs_when_it_is_replaced(store: ZRM, monkeypatch: pytest.MonkeyPatch) -> None:
    seen: list[str] = []
    new = module_like_redis(Redis=recording_client(seen, "new"))

    class Rebinds:
        def __del__(self) -> None:
            new.Redis = recording_client(seen, "rebound")  # type: ignore[attr-defined]

    monkeypatch.setattr(redis_main, "redis", module_like_redis(trap=Rebinds()))
    assert store._get("k") == "v"
    redis_main.redis = new  # drops the only reference to the old module, and so the trap
    assert store._get("k") == "v"
    assert seen == ["rebound"]


WATCHERS_SCRIPT = """
    import ctypes
    from fakes import standin

    # Take every dict watcher the interpreter has, then load the module: it runs uncached.
    Callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
    never_called = Callback(lambda *args: 0)
    add_watcher = ctypes.pythonapi.PyDict_AddWatcher
    add_watcher.argtypes, add_watcher.restype = [Callback], ctypes.c_int
    taken = []
    while True:
        try:
            taken.append(add_watcher(never_called))
        except RuntimeError:
            break
    assert taken, "no dict watcher was free"
    import redis_main

    obj = redis_main.ZenvikRedisMain({"host": "127.0.0.1", "port": 6379})
    first, second = standin(), standin()
    redis_main.redis = first
    assert type(obj._get_engine(0)) is first.Redis and first.pools == 1
    first.Redis = second.Redis
    assert type(obj._get_engine(0)) is second.Redis
    redis_main.redis = second
    assert type(obj._get_engine(1)) is second.Redis and first.pools == 1 and second.pools == 1
    del redis_main.redis
    try:
        obj._get("k")
    except NameError as exc:
        print("uncached:", exc)
"""


def test_without_a_free_dict_watcher_every_lookup_is_made_afresh() -> None:
    done = run_script(WATCHERS_SCRIPT)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout == "uncached: name 'redis' is not defined\n"


@pytest.mark.parametrize("change", ["replace", "delete", "module __getattr__", "module class"])
def test_client_class_on_the_redis_module(store: ZRM, monkeypatch: pytest.MonkeyPatch, change: str) -> None:
    seen: list[str] = []
    module = module_like_redis(Redis=recording_client(seen, "before"))
    monkeypatch.setattr(redis_main, "redis", module)
    assert store._get("k") == "v"
    if change == "replace":
        module.Redis = recording_client(seen, "after")  # type: ignore[attr-defined]
        assert store._get("k") == "v"
        assert seen == ["before", "after"]
    elif change == "delete":
        del module.Redis  # type: ignore[attr-defined]
        with pytest.raises(AttributeError, match=r"^module 'redis' has no attribute 'Redis'$"):
            store._get("k")
        assert seen == ["before"]
    elif change == "module __getattr__":
        del module.Redis  # type: ignore[attr-defined]
        module.__getattr__ = lambda name: recording_client(seen, "hook") if name == "Redis" else None  # type: ignore[attr-defined]
        assert store._get("k") == "v"
        assert seen == ["before", "hook"]
    else:
        # A module whose class is changed is no longer an exact module: its type decides, and
        # the type's data descriptor wins over the namespace entry. The namespace is untouched.
        hooked = recording_client(seen, "property")

        class Module(types.ModuleType):
            @property
            def Redis(self) -> type[redis.Redis]:
                return hooked

        module.__class__ = Module
        assert store._get("k") == "v"
        assert seen == ["before", "property"]


def test_pool_class_on_the_redis_module(store: ZRM, monkeypatch: pytest.MonkeyPatch) -> None:
    seen: list[str] = []
    module = module_like_redis(ConnectionPool=recording_pool(seen, "before"))
    monkeypatch.setattr(redis_main, "redis", module)
    store._get("k", db=1)  # a new pool
    module.ConnectionPool = recording_pool(seen, "after")  # type: ignore[attr-defined]
    store._get("k", db=2)
    assert seen == ["before", "after"]
    assert isinstance(store._db_dict["2"], redis.ConnectionPool)
    del module.ConnectionPool  # type: ignore[attr-defined]
    with pytest.raises(AttributeError, match=r"^module 'redis' has no attribute 'ConnectionPool'$"):
        store._get("k", db=3)
    assert store._get("k") == "v"  # db 0 has its pool and needs no ConnectionPool


def test_redis_that_is_not_a_module_is_read_every_call(store: ZRM, monkeypatch: pytest.MonkeyPatch) -> None:
    seen: list[str] = []
    namespace = types.SimpleNamespace(ConnectionPool=redis.ConnectionPool, Redis=recording_client(seen, "a"))
    monkeypatch.setattr(redis_main, "redis", namespace)
    assert store._get("k") == "v"
    namespace.Redis = recording_client(seen, "b")
    assert store._get("k") == "v"
    assert seen == ["a", "b"]


# --- the instance and its class -----------------------------------------------------------------


def counting_engine(calls: list[Any]) -> Callable[..., Any]:
    def _get_engine(self: ZRM, db: Any) -> redis.Redis:
        calls.append(db)
        return ZRM._get_engine(self, db)

    return _get_engine


@pytest.mark.parametrize("where", ["instance", "subclass", "class attribute added later", "__class__"])
def test_get_engine_override_is_called(make_config: ConfigFactory, flush: RedisServer, where: str) -> None:
    calls: list[Any] = []

    class Sub(ZRM):
        pass

    store = Sub(make_config()) if where == "class attribute added later" else ZRM(make_config())
    store._set("k", "v", db=5)
    assert calls == []
    if where == "instance":
        store._get_engine = counting_engine(calls).__get__(store)  # type: ignore[method-assign]
    elif where == "subclass":
        store = type("Sub2", (ZRM,), {"_get_engine": counting_engine(calls)})(make_config())
    elif where == "class attribute added later":
        Sub._get_engine = counting_engine(calls)  # type: ignore[method-assign]
    else:
        store.__class__ = type("Sub3", (ZRM,), {"_get_engine": counting_engine(calls)})
    assert store._get("k", db=5) == "v"
    assert calls == [5]
    if where == "instance":
        del store._get_engine
        assert store._get("k", db=5) == "v"
        assert calls == [5]
    store._close()


@pytest.mark.parametrize("where", ["instance", "subclass"])
def test_connect_override_is_called(make_config: ConfigFactory, flush: RedisServer, where: str) -> None:
    calls: list[Any] = []

    def _connect(self: ZRM, db: Any) -> redis.ConnectionPool:
        calls.append(db)
        return ZRM._connect(self, db)

    store: ZRM
    if where == "instance":
        store = ZRM(make_config())
        store._get("k")
        store._connect = _connect.__get__(store)  # type: ignore[method-assign]
    else:
        store = type("Sub", (ZRM,), {"_connect": _connect})(make_config())
        store._get("k")
    store._get("k", db=6)
    assert calls == ([6] if where == "instance" else [0, 6])
    store._close()


def recorder(calls: list[str], tag: str) -> Callable[..., Any]:
    def _get_engine(self: ZRM, db: Any) -> redis.Redis:
        calls.append(tag)
        return ZRM._get_engine(self, db)

    return _get_engine


@pytest.mark.parametrize("start", ["inherited", "own function"])
def test_class_changed_while_its_attributes_are_looked_up(store: ZRM, start: str) -> None:
    """A lookup of _db_dict on the class runs code that gives the class a _get_engine of its
    own: the call in progress goes on as it began, every later one calls the new _get_engine.
    With a _get_engine of the class's own at the start, the change frees it in the middle of the
    call that found it."""
    calls: list[str] = []
    key = Colliding("_db_dict")
    namespace: dict[Any, Any] = {key: None}
    if start == "own function":
        namespace["_get_engine"] = recorder(calls, "first")
    with pytest.warns(RuntimeWarning, match="non-string key"):
        sub = type("Sub", (ZRM,), namespace)
    del namespace
    key.action = once(lambda: setattr(sub, "_get_engine", recorder(calls, "override")))
    store.__class__ = sub
    for _ in range(4):
        assert store._get("k") == "v"
    assert calls == (["first"] if start == "own function" else []) + ["override"] * 3


def test_getattribute_override_sees_every_lookup(make_config: ConfigFactory, flush: RedisServer) -> None:
    looked_up: list[str] = []

    class Sub(ZRM):
        def __getattribute__(self, name: str) -> Any:
            looked_up.append(name)
            return super().__getattribute__(name)

    store = Sub(make_config())
    store._set("k", "v")
    looked_up.clear()
    assert store._get("k") == "v"
    assert looked_up == ["_get", "_get_engine", "_db_dict"]
    store._close()


def test_db_dict_replaced_deleted_or_shadowed(store: ZRM, redis_server: RedisServer) -> None:
    other = redis.ConnectionPool(host=redis_server.host, port=redis_server.port, db=7, decode_responses=True)
    plain_client(redis_server, db=7).set("k", "seven")
    store._close()  # the pool replaced below holds a connection
    store._db_dict = {"0": other}
    assert store._get("k") == "seven"

    del store._db_dict
    with pytest.raises(AttributeError, match=r"^'ZenvikRedisMain' object has no attribute '_db_dict'$"):
        store._get("k")
    store._db_dict = {}
    other.disconnect()


def test_db_dict_class_attribute_added_later(make_config: ConfigFactory, redis_server: RedisServer) -> None:
    class Sub(ZRM):
        pass

    store = Sub(make_config())
    store._set("k", "v")
    plain_client(redis_server, db=8).set("k", "eight")
    eight = redis.ConnectionPool(host=redis_server.host, port=redis_server.port, db=8, decode_responses=True)
    # A plain class attribute is hidden by the instance's own entry.
    Sub._db_dict = {"0": eight}  # type: ignore[attr-defined]
    assert store._get("k") == "v"
    # A data descriptor wins over it.
    Sub._db_dict = property(lambda self: {"0": eight})  # type: ignore[attr-defined,assignment]
    assert store._get("k") == "eight"
    del Sub._db_dict
    assert store._get("k") == "v"
    store._close()
    eight.disconnect()


# --- the client class ---------------------------------------------------------------------------


def test_client_class_changed_between_calls(store: ZRM, monkeypatch: pytest.MonkeyPatch) -> None:
    class Client(redis.Redis):
        pass

    monkeypatch.setattr(redis_main, "redis", module_like_redis(Redis=Client))
    assert store._get("k") == "v"

    Client.get = lambda self, name: "replaced get"  # type: ignore[method-assign,assignment,misc]
    assert store._get("k") == "replaced get"
    del Client.get

    made: list[Any] = []

    def __init__(self: redis.Redis, connection_pool: Any = None) -> None:
        made.append(connection_pool)
        redis.Redis.__init__(self, connection_pool=connection_pool)

    Client.__init__ = __init__  # type: ignore[method-assign]
    assert store._get("k") == "v"
    assert made == [store._db_dict["0"]]

    Client.__init__ = lambda self, connection_pool=None: 1  # type: ignore[method-assign,assignment,return-value]
    with pytest.raises(TypeError, match=r"^__init__\(\) should return None, not 'int'$"):
        store._get("k")
    del Client.__init__

    def __new__(cls: type, *args: Any, **kwargs: Any) -> Any:
        made.append("new")
        return object.__new__(cls)

    Client.__new__ = __new__  # type: ignore[method-assign,assignment]
    assert store._get("k") == "v"
    assert made[-1] == "new"
    # Deleted again, __new__ leaves a slot that refuses the keyword: made the same way as by a
    # call of the class.
    del Client.__new__
    with pytest.raises(TypeError) as direct:
        Client(connection_pool=store._db_dict["0"])
    with pytest.raises(TypeError, match=f"^{re.escape(str(direct.value))}$"):
        store._get("k")


@pytest.mark.parametrize("kind", ["metaclass __call__", "not a class", "__init__ not a function"])
def test_client_class_made_another_way(store: ZRM, monkeypatch: pytest.MonkeyPatch, kind: str) -> None:
    calls: list[Any] = []
    factory: Any
    if kind == "metaclass __call__":

        class Meta(type):
            def __call__(cls, *args: Any, **kwargs: Any) -> Any:
                calls.append(kwargs)
                return redis.Redis(*args, **kwargs)

        factory = Meta("Client", (), {})
    elif kind == "not a class":

        def factory(**kwargs: Any) -> redis.Redis:
            calls.append(kwargs)
            return redis.Redis(**kwargs)

    else:

        def init(self: Any, tag: str, **kwargs: Any) -> None:
            calls.append(kwargs)
            redis.Redis.__init__(self, **kwargs)

        factory = type("Client", (redis.Redis,), {"__init__": functools.partialmethod(init, "tag")})
    monkeypatch.setattr(redis_main, "redis", module_like_redis(Redis=factory))
    assert store._get("k") == "v"
    assert calls == [{"connection_pool": store._db_dict["0"]}]


# --- threads ------------------------------------------------------------------------------------

RACE_SCRIPT = """
    import sys, threading
    import redis
    import redis_main

    port, threads = int(sys.argv[1]), int(sys.argv[2])

    class Sub(redis_main.ZenvikRedisMain):
        pass

    objs = [(Sub if i % 2 else redis_main.ZenvikRedisMain)({"host": "127.0.0.1", "port": port})
            for i in range(threads)]
    barrier = threading.Barrier(threads)
    failures = []

    def work(i):
        obj = objs[i]
        barrier.wait()
        try:
            for n in range(200):
                obj._set(f"race:{i}", str(n), db=i % 4)
                if obj._get(f"race:{i}", db=i % 4) != str(n):
                    failures.append((i, n))
        except BaseException as exc:
            failures.append((i, repr(exc)))

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    print("failures", failures)
    assert not failures
    assert all(sorted(o._db_dict) == [str(i % 4)] for i, o in enumerate(objs))
"""


def test_threads_racing_the_first_call(flush: RedisServer) -> None:
    done = run_script(RACE_SCRIPT, str(flush.port), "16", flags=("-X", "dev"))
    assert done.returncode == 0, done.stdout + done.stderr
    assert "failures []" in done.stdout
