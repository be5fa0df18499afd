"""How every method of ZenvikRedisMain binds its arguments: the arity, keyword and exact-type
messages, the traceback entry a binding failure carries, the db default, and that a refused call
does nothing at all.

No server is needed: the instances used here have their ``_get_engine`` replaced by a recording
function on the instance (the data operations reach it through the instance), which hands out a
client that records the commands instead of sending them.
"""

from __future__ import annotations

from collections import OrderedDict
from collections.abc import Iterator
from types import MappingProxyType, SimpleNamespace
from typing import Any

import pytest
from fakes import RecordingPool
from support import QUALIFIED, traceback_names, unused_config

import redis_main
from redis_main import ZenvikRedisMain


def own_entries(exc: BaseException) -> list[str]:
    """The traceback entries that the module added to ``exc``."""
    return [name for name in traceback_names(exc) if name.startswith("redis_main")]


def show(name: str, *args: object) -> str:
    return f"{name}({', '.join(map(repr, args))})"


class Client:
    """Stands in for the client _get_engine hands out: records every command sent to it."""

    def __init__(self, events: list[str]) -> None:
        self._events = events

    def __getattr__(self, command: str) -> Any:
        def send(*args: object) -> Any:
            self._events.append(show(command, *args))
            return self if command == "pipeline" else None

        return send


class Observed(ZenvikRedisMain):
    """Records every attribute read, write and deletion on the instance ``target`` while
    ``watch`` is a list. Only that one instance is watched: a collection pass during the call
    may destroy an older instance, whose destructor reads its own attributes."""

    watch: list[str] | None = None
    target: object = None

    def _seen(self, what: str) -> None:
        if Observed.watch is not None and Observed.target is self:
            Observed.watch.append(what)

    def __getattribute__(self, name: str) -> Any:
        Observed._seen(self, f"read {name}")
        return super().__getattribute__(name)

    def __setattr__(self, name: str, value: object) -> None:
        Observed._seen(self, f"write {name}")
        super().__setattr__(name, value)

    def __delattr__(self, name: str) -> None:
        Observed._seen(self, f"delete {name}")
        super().__delattr__(name)


def recording(instance: ZenvikRedisMain) -> list[str]:
    """Replaces _get_engine on ``instance``; returns the list of what it and its client see."""
    events: list[str] = []
    client = Client(events)

    def get_engine(db: object) -> Client:
        events.append(show("_get_engine", db))
        return client

    object.__setattr__(instance, "_get_engine", get_engine)
    return events


@pytest.fixture
def plain() -> tuple[ZenvikRedisMain, list[str]]:
    instance = ZenvikRedisMain(unused_config())
    return instance, recording(instance)


@pytest.fixture
def observed() -> Iterator[tuple[Observed, list[str]]]:
    instance = Observed(unused_config())
    events = recording(instance)
    yield instance, events
    Observed.watch, Observed.target = None, None


SELF = object()  # in a table row: the instance, passed explicitly to a method called on the class


def resolve(instance: ZenvikRedisMain, method: str, via: str, args: tuple, kwargs: dict) -> tuple[Any, tuple, dict]:
    """The callable and the arguments of a table row. ``via`` is "instance" (the bound method),
    "class" (the function, with SELF standing for the instance) or "construct" (the class)."""
    args = tuple(instance if a is SELF else a for a in args)
    kwargs = {k: instance if v is SELF else v for k, v in kwargs.items()}
    if via == "instance":
        return getattr(instance, method), args, kwargs
    if via == "class":
        return getattr(ZenvikRedisMain, method), args, kwargs
    assert via == "construct" and method == "__init__"
    return ZenvikRedisMain, args, kwargs


def refused(instance: Observed, method: str, via: str, args: tuple, kwargs: dict) -> tuple[TypeError, list[str]]:
    """Calls a table row, which must raise TypeError, while watching the instance's attributes;
    returns the error and the accesses seen."""
    function, args, kwargs = resolve(instance, method, via, args, kwargs)
    accesses: list[str] = []
    Observed.watch, Observed.target = accesses, instance
    try:
        with pytest.raises(TypeError) as info:
            function(*args, **kwargs)
    finally:
        Observed.watch, Observed.target = None, None
    return info.value, accesses


def case(method: str, via: str, args: tuple, kwargs: dict, expected: object, id: str) -> Any:
    return pytest.param(method, via, args, kwargs, expected, id=id)


I, C = "instance", "class"

# A table laid out by hand, one case a row.
# fmt: off
BINDING_FAILURES = [
    # the arity message: exactly / at least / at most, singular and plural
    case("_set", I, ("k",), {}, "_set() takes at least 3 positional arguments (2 given)",
         "too few"),
    case("_set", I, ("k", "v", 0, 1), {}, "_set() takes at most 4 positional arguments (5 given)",
         "too many"),
    case("_get", I, (), {}, "_get() takes at least 2 positional arguments (1 given)", "get bare"),
    case("_set_list", I, ("k",), {}, "_set_list() takes at least 3 positional arguments (2 given)",
         "set_list too few"),
    case("_pipeline", C, (SELF,), {}, "_pipeline() takes at least 2 positional arguments (1 given)",
         "pipeline too few"),
    case("_keys", I, ("*", 0, 1), {}, "_keys() takes at most 3 positional arguments (4 given)",
         "keys too many"),
    case("_get_size", C, (), {}, "_get_size() takes at least 1 positional argument (0 given)",
         "singular at least"),
    case("_get_size", I, (0, 1), {}, "_get_size() takes at most 2 positional arguments (3 given)",
         "plural at most"),
    case("_close", I, (1,), {}, "_close() takes exactly 1 positional argument (2 given)",
         "exactly 1 too many"),
    case("_set_params_dict", C, (), {},
         "_set_params_dict() takes exactly 1 positional argument (0 given)", "exactly 1 too few"),
    case("_set_default_params", I, (1,), {},
         "_set_default_params() takes exactly 1 positional argument (2 given)",
         "exactly 1 default"),
    case("__del__", I, (1,), {}, "__del__() takes exactly 1 positional argument (2 given)",
         "del with an argument"),
    case("__init__", "construct", (), {},
         "__init__() takes exactly 2 positional arguments (1 given)", "class without config"),
    case("__init__", "construct", ({}, {}), {},
         "__init__() takes exactly 2 positional arguments (3 given)", "class with two configs"),
    case("_cleanse_params", I, (), {},
         "_cleanse_params() takes exactly 2 positional arguments (1 given)", "exactly 2 too few"),
    case("_connect", C, (), {}, "_connect() takes exactly 2 positional arguments (0 given)",
         "exactly 2 nothing"),
    case("_close_db", I, (1, 2), {}, "_close_db() takes exactly 2 positional arguments (3 given)",
         "exactly 2 too many"),
    # (_get_engine itself is replaced on the instance, so it is called through the class)
    case("_get_engine", C, (SELF,), {},
         "_get_engine() takes exactly 2 positional arguments (1 given)", "exactly 2 engine"),
    # with keywords, the count is the first position left unbound (self is position 0)
    case("_set", I, (), {"value": "v"},
         "_set() takes at least 3 positional arguments (1 given)", "only value"),
    case("_set", I, ("k",), {"db": 0}, "_set() takes at least 3 positional arguments (2 given)",
         "key and db"),
    case("_set", C, (SELF,), {"value": "v", "db": 1},
         "_set() takes at least 3 positional arguments (1 given)", "class, key missing"),
    case("_get", C, (), {"key": "k"}, "_get() takes at least 2 positional arguments (0 given)",
         "self missing"),
    case("_get_size", C, (), {"db": 1},
         "_get_size() takes at least 1 positional argument (0 given)", "self missing, db given"),
    case("_close_db", C, (), {"db": 1},
         "_close_db() takes exactly 2 positional arguments (0 given)", "exactly, self missing"),
    # too many positional arguments are reported before any keyword is looked at
    case("_set", I, ("k", "v", 0, 1), {"database": 1},
         "_set() takes at most 4 positional arguments (5 given)", "count before keywords"),
    case("_close", I, (1,), {"db": 2}, "_close() takes exactly 1 positional argument (2 given)",
         "exactly count before keywords"),
    # multiple values
    case("_set", I, ("k",), {"key": "x", "value": "v"},
         "_set() got multiple values for keyword argument 'key'", "key twice"),
    case("_set", I, ("k", "v", 0), {"db": 1},
         "_set() got multiple values for keyword argument 'db'", "db twice"),
    case("_set", I, ("k",), {"key": "x"},
         "_set() got multiple values for keyword argument 'key'", "key twice, value missing"),
    case("_get", I, (), {"self": SELF},
         "_get() got multiple values for keyword argument 'self'", "self twice"),
    case("__init__", "construct", ({},), {"config": {}},
         "__init__() got multiple values for keyword argument 'config'", "config twice"),
    # unexpected keywords, reported before a missing parameter
    case("_set", I, ("k", "v"), {"database": 1},
         "_set() got an unexpected keyword argument 'database'", "unexpected"),
    case("_set", I, ("k",), {"database": 1},
         "_set() got an unexpected keyword argument 'database'", "unexpected, value missing"),
    case("_close", I, (), {"db": 0}, "_close() got an unexpected keyword argument 'db'",
         "unexpected on exactly"),
    case("__init__", I, (), {"cfg": {}}, "__init__() got an unexpected keyword argument 'cfg'",
         "unexpected on init"),
    case("_get", I, ("k",), {"d b": 1}, "_get() got an unexpected keyword argument 'd b'",
         "keyword as passed"),
    # the first failing keyword ends the binding
    case("_set", I, ("k",), {"database": 1, "key": "x"},
         "_set() got an unexpected keyword argument 'database'", "unexpected first"),
    case("_set", I, ("k",), {"key": "x", "database": 1},
         "_set() got multiple values for keyword argument 'key'", "multiple first"),
]
# fmt: on


@pytest.mark.parametrize(("method", "via", "args", "kwargs", "message"), BINDING_FAILURES)
def test_binding_failures(
    observed: tuple[Observed, list[str]], method: str, via: str, args: tuple, kwargs: dict, message: str
) -> None:
    instance, events = observed
    error, accesses = refused(instance, method, via, args, kwargs)
    assert str(error) == message
    assert type(error) is TypeError
    assert own_entries(error) == [QUALIFIED + method]
    # nothing happened: no attribute of the instance was touched, no client was asked for
    assert accesses == []
    assert events == []


def test_a_foreign_self_binds_and_the_body_fails_on_it() -> None:
    stranger = object()
    with pytest.raises(TypeError) as refused:
        ZenvikRedisMain._get(stranger)
    assert str(refused.value) == "_get() takes at least 2 positional arguments (1 given)"
    with pytest.raises(AttributeError) as info:
        ZenvikRedisMain._get(stranger, "k")
    assert str(info.value) == "'object' object has no attribute '_get_engine'"
    assert own_entries(info.value) == [QUALIFIED + "_get"]


def test_non_str_keyword_in_a_keyword_dict(observed: tuple[Observed, list[str]]) -> None:
    # The interpreter refuses the key while turning the dict into a keyword call, before the
    # method is entered, so the message is the bare one and the method adds no entry.
    instance, events = observed
    for function, args in ((instance._get, ("k",)), (ZenvikRedisMain._get, (instance, "k"))):
        with pytest.raises(TypeError) as info:
            function(*args, **{1: 2})
        assert str(info.value) == "keywords must be strings"
        assert own_entries(info.value) == []
    assert events == []


def test_non_str_keyword_in_a_vectorcall(plain: tuple[ZenvikRedisMain, list[str]]) -> None:
    testcapi = pytest.importorskip("_testcapi")
    instance, events = plain
    with pytest.raises(TypeError) as info:
        testcapi.pyobject_vectorcall(ZenvikRedisMain._get, (instance, "k", 2), (1,))
    assert str(info.value) == "_get() keywords must be strings"
    assert own_entries(info.value) == [QUALIFIED + "_get"]
    assert events == []


class MyList(list):
    pass


class MyDict(dict):
    pass


NOTE = True  # a subclass instance: refused as well, with one note

# A table laid out by hand, one case a row.
# fmt: off
EXACT_TYPE_FAILURES = [
    case("_set_list", I, ("k", None), {},
         ("Argument 'value' has incorrect type (expected list, got NoneType)", not NOTE),
         "list None"),
    case("_set_list", I, ("k", (1, 2)), {},
         ("Argument 'value' has incorrect type (expected list, got tuple)", not NOTE),
         "list tuple"),
    case("_set_list", I, (), {"key": "k", "value": MyList([1])},
         ("Argument 'value' has incorrect type (expected list, got MyList)", NOTE),
         "list subclass"),
    case("_set_list", C, (SELF, "k", MyList()), {"db": 1},
         ("Argument 'value' has incorrect type (expected list, got MyList)", NOTE),
         "class, list subclass"),
    case("_set_dict", I, ("k", None), {"db": 1},
         ("Argument 'value' has incorrect type (expected dict, got NoneType)", not NOTE),
         "dict None"),
    case("_set_dict", I, ("k", [("a", 1)]), {},
         ("Argument 'value' has incorrect type (expected dict, got list)", not NOTE),
         "dict list"),
    case("_set_dict", I, ("k", MyDict(a=1)), {},
         ("Argument 'value' has incorrect type (expected dict, got MyDict)", NOTE),
         "dict subclass"),
    case("_pipeline", I, (None,), {},
         ("Argument 'pipe_dict' has incorrect type (expected dict, got NoneType)", not NOTE),
         "pipeline None"),
    case("_pipeline", I, (MappingProxyType({"a": 1}),), {},
         ("Argument 'pipe_dict' has incorrect type (expected dict, got mappingproxy)", not NOTE),
         "pipeline mappingproxy"),
    case("_pipeline", I, (), {"pipe_dict": OrderedDict(a=1)},
         ("Argument 'pipe_dict' has incorrect type (expected dict, got collections.OrderedDict)",
          NOTE),
         "pipeline OrderedDict"),
]
# fmt: on


@pytest.mark.parametrize(("method", "via", "args", "kwargs", "expected"), EXACT_TYPE_FAILURES)
def test_exact_type_failures(
    observed: tuple[Observed, list[str]], method: str, via: str, args: tuple, kwargs: dict, expected: tuple[str, bool]
) -> None:
    instance, events = observed
    message, noted = expected
    error, accesses = refused(instance, method, via, args, kwargs)
    assert str(error) == message
    notes = getattr(error, "__notes__", [])
    if noted:
        assert len(notes) == 1 and isinstance(notes[0], str) and notes[0]
    else:
        assert notes == []
    assert own_entries(error) == []  # this refusal carries no traceback entry
    assert accesses == []
    assert events == []  # no client was asked for


# A table laid out by hand, one case a row.
# fmt: off
KEYWORD_BINDINGS = [
    case("_set", I, ("k", "v"), {}, ["_get_engine(0)", "set('k', 'v')"], "set, db left out"),
    case("_set", I, ("k", "v", 3), {}, ["_get_engine(3)", "set('k', 'v')"], "set, db by position"),
    case("_set", I, ("k", "v"), {"db": 3}, ["_get_engine(3)", "set('k', 'v')"],
         "set, db by keyword"),
    case("_set", I, (), {"db": "3", "value": "v", "key": "k"},
         ["_get_engine('3')", "set('k', 'v')"], "set, keywords in any order"),
    case("_set", C, (), {"self": SELF, "key": "k", "value": "v", "db": 5},
         ["_get_engine(5)", "set('k', 'v')"], "set, self by keyword"),
    case("_set", C, (SELF, "k"), {"value": "v"}, ["_get_engine(0)", "set('k', 'v')"],
         "set, class, value by keyword"),
    case("_get", I, (), {"key": "k"}, ["_get_engine(0)", "get('k')"], "get"),
    case("_get", I, (), {"".join(["k", "ey"]): "k", "".join(["d", "b"]): 1},
         ["_get_engine(1)", "get('k')"], "get, keywords made at run time"),
    case("_set_list", I, (), {"key": "k", "value": [1, 2], "db": 1},
         ["_get_engine(1)", "rpush('k', 1)", "rpush('k', 2)"], "set_list"),
    case("_get_list", C, (SELF,), {"key": "k"}, ["_get_engine(0)", "lrange('k', 0, -1)"],
         "get_list"),
    case("_set_dict", I, ("k",), {"value": {"a": 1}}, ["_get_engine(0)", "hmset('k', {'a': 1})"],
         "set_dict"),
    case("_get_dict", I, (), {"key": "k", "db": None}, ["_get_engine(None)", "hgetall('k')"],
         "get_dict"),
    case("_delete", I, ("k",), {"db": 2}, ["_get_engine(2)", "delete('k')"], "delete"),
    case("_get_size", I, (), {}, ["_get_engine(0)", "dbsize()"], "get_size"),
    case("_get_size", C, (), {"self": SELF, "db": 4}, ["_get_engine(4)", "dbsize()"],
         "get_size, all by keyword"),
    case("_pipeline", I, (), {"pipe_dict": {"a": 1}, "db": 2},
         ["_get_engine(2)", "pipeline()", "set('a', 1)", "execute()"], "pipeline"),
    case("_keys", C, (), {"pattern": "p*", "self": SELF}, ["_get_engine(0)", "keys('p*')"],
         "keys"),
]
# fmt: on


@pytest.mark.parametrize(("method", "via", "args", "kwargs", "sent"), KEYWORD_BINDINGS)
def test_arguments_bind_by_position_and_keyword(
    plain: tuple[ZenvikRedisMain, list[str]], method: str, via: str, args: tuple, kwargs: dict, sent: list[str]
) -> None:
    instance, events = plain
    function, args, kwargs = resolve(instance, method, via, args, kwargs)
    assert function(*args, **kwargs) is None
    assert events == sent


def test_plain_calls_bind_like_keyword_calls(plain: tuple[ZenvikRedisMain, list[str]]) -> None:
    # Written out, so that the calls reach the methods the way ordinary code calls them.
    instance, events = plain
    instance._set("k", "v")
    instance._set("k", value="v", db=2)
    ZenvikRedisMain._get(instance, key="k")
    instance._keys(pattern="*")
    assert events == [
        "_get_engine(0)",
        "set('k', 'v')",
        "_get_engine(2)",
        "set('k', 'v')",
        "_get_engine(0)",
        "get('k')",
        "_get_engine(0)",
        "keys('*')",
    ]


# The ten methods with db=0, each with its other arguments by keyword.
DB_DEFAULTS = {
    "_set": {"key": "k", "value": "v"},
    "_get": {"key": "k"},
    "_set_list": {"key": "k", "value": []},
    "_get_list": {"key": "k"},
    "_set_dict": {"key": "k", "value": {}},
    "_get_dict": {"key": "k"},
    "_delete": {"key": "k"},
    "_get_size": {},
    "_pipeline": {"pipe_dict": {}},
    "_keys": {"pattern": "*"},
}


@pytest.mark.parametrize("method", list(DB_DEFAULTS))
def test_db_default_is_zero_also_after_replacing_defaults(
    plain: tuple[ZenvikRedisMain, list[str]], method: str
) -> None:
    instance, events = plain
    function = vars(ZenvikRedisMain)[method]
    saved = function.__defaults__
    assert saved == (0,)
    function.__defaults__ = ("replaced",)
    try:
        assert function.__defaults__ == ("replaced",)
        kwargs = DB_DEFAULTS[method]
        getattr(instance, method)(*kwargs.values())
        getattr(instance, method)(**kwargs)
        function(instance, *kwargs.values())
    finally:
        function.__defaults__ = saved
    assert [e for e in events if e.startswith("_get_engine")] == ["_get_engine(0)"] * 3


@pytest.fixture
def registry(monkeypatch: pytest.MonkeyPatch) -> tuple[ZenvikRedisMain, list[str]]:
    """An instance whose registry holds two recording pools, with the module's ``redis``
    replaced by recording pool and client classes."""
    events: list[str] = []

    def pool(**settings: object) -> RecordingPool:
        events.append(f"ConnectionPool(db={settings.get('db')!r})")
        return RecordingPool(events, f"close(db={settings.get('db')!r})", **settings)

    def client(connection_pool: RecordingPool) -> str:
        events.append(f"Redis(db={connection_pool.settings.get('db')!r})")
        return "client"

    monkeypatch.setattr(redis_main, "redis", SimpleNamespace(ConnectionPool=pool, Redis=client))
    instance = ZenvikRedisMain(unused_config())
    instance._db_dict.update({"1": pool(db=1), "2": pool(db=2)})
    events.clear()
    return instance, events


REGISTRY_BINDINGS = [
    case("_connect", C, (), {"self": SELF, "db": "7"}, ["ConnectionPool(db=7)"], "connect"),
    case("_connect", I, (), {"db": 8}, ["ConnectionPool(db=8)"], "connect, instance"),
    case("_get_engine", C, (), {"db": "1", "self": SELF}, ["Redis(db=1)"], "get_engine"),
    case("_get_engine", I, (), {"db": 3}, ["ConnectionPool(db=3)", "Redis(db=3)"], "get_engine, new pool"),
    case("_close_db", C, (), {"self": SELF, "db": 2}, ["close(db=2)"], "close_db"),
    case("_close_db", I, (), {"db": "1"}, ["close(db=1)"], "close_db, instance"),
    case("_close", C, (), {"self": SELF}, ["close(db=1)", "close(db=2)"], "close"),
    case("__del__", C, (), {"self": SELF}, ["close(db=1)", "close(db=2)"], "del"),
]


@pytest.mark.parametrize(("method", "via", "args", "kwargs", "seen"), REGISTRY_BINDINGS)
def test_registry_methods_bind_by_keyword(
    registry: tuple[ZenvikRedisMain, list[str]], method: str, via: str, args: tuple, kwargs: dict, seen: list[str]
) -> None:
    instance, events = registry
    function, args, kwargs = resolve(instance, method, via, args, kwargs)
    function(*args, **kwargs)
    assert events == seen


def test_configuration_methods_bind_by_keyword() -> None:
    instance = ZenvikRedisMain.__new__(ZenvikRedisMain)
    assert ZenvikRedisMain.__init__(config=unused_config(host="first"), self=instance) is None
    assert instance._config.host == "first"
    ZenvikRedisMain._cleanse_params(self=instance, config=unused_config(host="second"))
    assert instance._config.host == "second"
    del instance._params_dict, instance._default_params
    ZenvikRedisMain._set_params_dict(self=instance)
    ZenvikRedisMain._set_default_params(self=instance)
    assert "_params_dict" in vars(instance) and "_default_params" in vars(instance)
