"""Hostile values: configurations, keys, database arguments, registries, batches, lists and
records whose special methods raise or misbehave.

Every exception raised by such an object must leave the method as the very same object (each
test raises a fresh, unique instance and checks identity), carrying the method's traceback
entry, with the instance in the state the failure tables describe, the caller's objects as they
were, and the process alive. No server is needed: where a pool or client is built, the
stand-in of ``fakes.py`` or a recording fake stands in for redis-py.
"""

from __future__ import annotations

import collections
import gc
import sys
from collections.abc import Callable, Iterator, Mapping
from typing import Any

import pytest
from fakes import RecordingClient, RecordingPool, standin
from support import QUALIFIED, run_script, traceback_names

import redis_main

Cls = redis_main.ZenvikRedisMain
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
    return Cls.__new__(Cls)


@pytest.fixture
def fake_redis(monkeypatch: pytest.MonkeyPatch) -> Any:
    fake = standin()
    monkeypatch.setattr(redis_main, "redis", fake)
    return fake


@pytest.fixture
def unraisable(monkeypatch: pytest.MonkeyPatch) -> Iterator[list[Any]]:
    seen: list[Any] = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    yield seen


# --- cleansing -------------------------------------------------------------------------------------

CLEANSED = ("_config", "_params_dict")  # assigned before the schema walk
ALL_CLEANSED = (*CLEANSED, "_default_params")


class RecordingMapping(Mapping[str, Any]):
    """A mapping (not a dict) that records keys()/update() calls and can be made to fail."""

    def __init__(self, data: dict[str, Any], *, keys_fail_after: int | None = None, update_error: BaseException | None = None, keys_error: BaseException | None = None, getitem_error: BaseException | None = None) -> None:  # fmt: skip
        self.data = dict(data)
        self.calls: list[str] = []
        self.keys_fail_after = keys_fail_after
        self.keys_error = keys_error
        self.update_error = update_error
        self.getitem_error = getitem_error

    def keys(self) -> Any:  # type: ignore[override]
        self.calls.append("keys")
        if self.keys_error is not None and (
            self.keys_fail_after is None or self.calls.count("keys") > self.keys_fail_after
        ):
            raise self.keys_error
        return self.data.keys()

    def update(self, other: dict[str, Any]) -> None:
        self.calls.append("update")
        if self.update_error is not None:
            raise self.update_error
        self.data.update(other)

    def __getitem__(self, key: str) -> Any:
        if self.getitem_error is not None:
            raise self.getitem_error
        return self.data[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self.data)

    def __len__(self) -> int:
        return len(self.data)


class KeyMapping(Mapping[Any, Any]):
    """A mapping of one key, which is hashed only when someone copies the mapping."""

    def __init__(self, key: Any) -> None:
        self.key = key

    def keys(self) -> Any:  # type: ignore[override]
        return [self.key]

    def __getitem__(self, key: Any) -> Any:
        return 1

    def __iter__(self) -> Iterator[Any]:
        return iter([self.key])

    def __len__(self) -> int:
        return 1


def value_case(key: str, *dunders: str, **answers: Any) -> Callable[[Boom], dict[str, Any]]:
    return lambda exc: {**GOOD, key: hostile(exc, *dunders, **answers)}


# (id, config factory, attributes present afterwards)
CLEANSE_CASES: list[tuple[str, Callable[[Boom], Any], tuple[str, ...]]] = [
    ("host __bool__", value_case("host", "__bool__"), CLEANSED),
    ("port __bool__", value_case("port", "__bool__"), CLEANSED),
    ("password __bool__", value_case("password", "__bool__"), CLEANSED),
    ("database __bool__", value_case("database", "__bool__"), CLEANSED),
    ("max_connections __bool__", value_case("max_connections", "__bool__"), CLEANSED),
    ("decode_responses __eq__", value_case("decode_responses", "__eq__", __bool__=True), CLEANSED),
    ("false decode_responses __eq__", value_case("decode_responses", "__eq__", __bool__=False), CLEANSED),
    ("mapping keys()", lambda exc: RecordingMapping(GOOD, keys_error=exc), ()),
    ("mapping __getitem__", lambda exc: RecordingMapping(GOOD, getitem_error=exc), ()),
    ("key __hash__", lambda exc: KeyMapping(hostile(exc, "__hash__")), ()),
    ("keys() on completion", lambda exc: RecordingMapping(GOOD, keys_error=exc, keys_fail_after=1), ALL_CLEANSED),
    ("update() on completion", lambda exc: RecordingMapping(GOOD, update_error=exc), ALL_CLEANSED),
]


@pytest.mark.parametrize(("make", "present"), [c[1:] for c in CLEANSE_CASES], ids=[c[0] for c in CLEANSE_CASES])
def test_cleansing_passes_the_exception_out(make: Callable[[Boom], Any], present: tuple[str, ...]) -> None:
    exc = Boom()
    config = make(exc)
    before = (
        dict(config.data)
        if isinstance(config, RecordingMapping)
        else {}
        if isinstance(config, KeyMapping)
        else dict(config)
    )
    inst = fresh()
    raises_same(exc, lambda: inst._cleanse_params(config), "_cleanse_params")
    assert tuple(a for a in ALL_CLEANSED if a in inst.__dict__) == present
    after = config.data if isinstance(config, RecordingMapping) else {} if isinstance(config, KeyMapping) else config
    assert after == before and list(after) == list(before), "the caller's mapping changed"


def test_str_subclass_key_that_fails_on_comparison() -> None:
    # A key that is a str subclass named like an SSH key but refusing comparison: the record
    # takes it (keyword names may be str subclasses), the completion step meets it.
    exc = Boom()

    class Key(str):
        def __eq__(self, other: object) -> bool:
            raise exc

        __hash__ = str.__hash__

    config = {**GOOD, Key("ssh"): 1}
    inst = fresh()
    raises_same(exc, lambda: inst._cleanse_params(config), "_cleanse_params")
    assert set(inst.__dict__) == set(ALL_CLEANSED)
    assert len(config) == 3


def test_value_never_looked_at_may_be_hostile() -> None:
    # Unknown keys and the SSH keys go into the record untested.
    exc = Boom()
    config = {
        **GOOD,
        "anything": hostile(exc, "__bool__", "__eq__", "__str__", "__repr__"),
        "ssh_host": hostile(exc, "__bool__"),
    }
    inst = fresh()
    assert inst._cleanse_params(config) is None
    assert list(config)[:4] == ["host", "port", "anything", "ssh_host"] and len(config) == 10


def test_truth_that_is_not_a_bool() -> None:
    class Odd:
        def __bool__(self) -> Any:
            return 1  # noqa: PLE0304  (not a bool, on purpose)

    with pytest.raises(TypeError, match="__bool__ should return bool, returned int") as info:
        fresh()._cleanse_params({**GOOD, "port": Odd()})
    assert entries(info.value) == ["_cleanse_params"]


def test_non_text_key_is_refused_before_the_record_exists() -> None:
    inst = fresh()
    with pytest.raises(TypeError, match="keywords must be strings"):
        inst._cleanse_params({**GOOD, 1: "x"})
    assert "_config" not in inst.__dict__


class RecordBoom:
    """Makes ZenvikVar records (rebinding redis_main.ZenvikVar) whose operations raise."""

    def __init__(self, exc: BaseException, where: str) -> None:
        self.exc, self.where = exc, where
        base = redis_main.ZenvikVar
        outer = self

        class Record(base):  # type: ignore[misc, valid-type]
            __slots__ = ()

            def __init__(self, **entries: Any) -> None:
                if outer.where == "init":
                    raise outer.exc
                super().__init__(**entries)

            def get(self, name: str) -> Any:
                if outer.where == "get":
                    raise outer.exc
                return super().get(name)

            def set(self, name: str, value: Any) -> None:
                if outer.where == "set":
                    raise outer.exc
                super().set(name, value)

            def todict(self) -> dict[str, Any]:
                if outer.where == "todict":
                    raise outer.exc
                return super().todict()

            def __getattr__(self, name: str) -> Any:
                if outer.where == name:
                    raise outer.exc
                return super().__getattr__(name)

        self.Record = Record


@pytest.mark.parametrize(
    ("where", "config", "present"),
    [
        ("init", GOOD, ("_log",)),
        ("get", GOOD, ("_log", *CLEANSED)),
        ("set", GOOD, ("_log", *CLEANSED)),  # writing the default of decode_responses
        ("ssh", GOOD, ("_log", *ALL_CLEANSED)),  # the constructor reads the SSH switch
        ("todict", {**GOOD, "ssh": True}, ("_log", *ALL_CLEANSED)),
    ],
)
def test_record_operations_that_raise(
    monkeypatch: pytest.MonkeyPatch, where: str, config: dict[str, Any], present: tuple[str, ...]
) -> None:
    exc = Boom()
    boom = RecordBoom(exc, where)
    monkeypatch.setattr(redis_main, "ZenvikVar", boom.Record)
    inst = fresh()
    via = ["__init__"] if where in ("ssh", "todict") else ["__init__", "_cleanse_params"]
    raises_same(exc, lambda: inst.__init__(dict(config)), *via)
    assert tuple(inst.__dict__) == present
    if where == "todict":
        assert type(inst._config) is boom.Record  # still the cleansed record


def test_ssh_switch_whose_truth_raises() -> None:
    exc = Boom()
    inst = fresh()
    raises_same(exc, lambda: inst.__init__({**GOOD, "ssh": hostile(exc, "__bool__")}), "__init__")
    assert tuple(inst.__dict__) == ("_log", *ALL_CLEANSED)


def test_logger_that_raises(monkeypatch: pytest.MonkeyPatch) -> None:
    exc = Boom()

    def log(**_: Any) -> None:
        raise exc

    monkeypatch.setattr(redis_main, "ZenvikLog", log)
    inst = fresh()
    raises_same(exc, lambda: inst.__init__(dict(GOOD)), "__init__")
    assert inst.__dict__ == {}


@pytest.mark.parametrize("attribute", ["_params_dict", "_default_params"])
def test_schema_tables_replaced_by_none(attribute: str) -> None:
    inst = fresh()
    method = "_set_params_dict" if attribute == "_params_dict" else "_set_default_params"
    setattr(inst, method, lambda: setattr(inst, attribute, None))
    with pytest.raises(AttributeError, match=r"^'NoneType' object has no attribute 'items'$") as info:
        inst._cleanse_params(dict(GOOD))
    assert entries(info.value) == ["_cleanse_params"]


@pytest.mark.parametrize("what", ["get", "choices __bool__", "choices __repr__"])
def test_schema_entry_that_raises(what: str) -> None:
    exc = Boom()
    inst = fresh()
    if what == "get":
        entry: Any = hostile(exc, "get")
        key = "host"
    elif what == "choices __bool__":
        entry = {"type": False, "optional": hostile(exc, "__bool__")}
        key = "decode_responses"
    else:  # the message text of a value outside its choices
        entry = {"type": False, "optional": [hostile(exc, "__repr__", "__eq__", __bool__=True)]}
        key = "decode_responses"
    inst._set_params_dict = lambda: setattr(inst, "_params_dict", {key: entry})
    config = {**GOOD, "decode_responses": "x"}
    raises_same(exc, lambda: inst._cleanse_params(config), "_cleanse_params")
    assert len(config) == 3


# --- the database argument -------------------------------------------------------------------------


def ready(**overrides: Any) -> Any:
    return Cls({**GOOD, **overrides})


@pytest.mark.parametrize(
    ("method", "prepare"),
    [
        ("_get_engine", None),
        ("_connect", None),
        ("_close_db", "pool"),
        ("_get", None),
        ("_pipeline", None),
    ],
)
def test_db_whose_text_raises(fake_redis: Any, method: str, prepare: str | None) -> None:
    exc = Boom()
    inst = ready()
    if prepare == "pool":
        inst._get_engine(0)
    registry = dict(inst._db_dict)
    db = hostile(exc, "__str__")
    calls = {
        "_get_engine": (lambda: inst._get_engine(db), ["_get_engine"]),
        "_connect": (lambda: inst._connect(db), ["_connect"]),
        "_close_db": (lambda: inst._close_db(db), ["_close_db"]),
        "_get": (lambda: inst._get("k", db), ["_get", "_get_engine"]),
        "_pipeline": (lambda: inst._pipeline({"k": 1}, db=db), ["_pipeline", "_get_engine"]),
    }
    call, through = calls[method]
    raises_same(exc, call, *through)
    assert inst._db_dict == registry
    assert fake_redis.closes == 0 and fake_redis.pools == len(registry)


class Lying(str):
    """A text whose isdigit() answers what it is told."""

    answer: Any = True

    def isdigit(self) -> Any:
        return self.answer


def db_with_text(text: str, answer: Any, **dunders: Any) -> Any:
    cls = type("Lying", (Lying,), {"answer": answer})
    namespace = {"__str__": lambda self: cls(text), **dunders}
    return type("Db", (), namespace)()


def test_isdigit_that_lies_yes_uses_the_integer_conversion_of_the_argument(fake_redis: Any) -> None:
    inst = ready()
    db = db_with_text("abc", True, __int__=lambda self: 7)
    pool = inst._connect(db)
    assert pool.settings["db"] == 7
    assert list(inst._db_dict) == ["abc"] and type(next(iter(inst._db_dict))) is not str


def test_isdigit_that_lies_no_means_database_0(fake_redis: Any) -> None:
    inst = ready()
    assert inst._connect(db_with_text("5", False, __int__=lambda self: 5)).settings["db"] == 0


def test_isdigit_answer_whose_truth_raises(fake_redis: Any) -> None:
    exc = Boom()
    inst = ready()
    raises_same(exc, lambda: inst._connect(db_with_text("5", hostile(exc, "__bool__"))), "_connect")
    assert inst._db_dict == {} and fake_redis.pools == 0


def test_integer_conversion_that_raises(fake_redis: Any) -> None:
    exc = Boom()
    inst = ready()

    def refuse(self: Any) -> int:
        raise exc

    raises_same(exc, lambda: inst._get_engine(db_with_text("5", True, __int__=refuse)), "_get_engine", "_connect")
    assert inst._db_dict == {} and fake_redis.pools == 0


def test_integer_conversion_unsupported(fake_redis: Any) -> None:
    inst = ready()
    with pytest.raises(TypeError, match="int\\(\\) argument must be"):
        inst._connect(db_with_text("5", True))
    with pytest.raises(ValueError, match="invalid literal for int\\(\\) with base 10: '²'"):
        inst._connect("²")
    assert inst._db_dict == {} and fake_redis.pools == 0


def test_text_conversion_that_returns_no_text(fake_redis: Any) -> None:
    db = type("Db", (), {"__str__": lambda self: 5})()
    with pytest.raises(TypeError, match="__str__ returned non-string \\(type int\\)"):
        ready()._get_engine(db)


@pytest.mark.parametrize(
    ("dunder", "method"), [("__hash__", "_get_engine"), ("__eq__", "_get_engine"), ("__eq__", "_close_db")]
)
def test_registry_key_that_raises_in_the_lookup(fake_redis: Any, dunder: str, method: str) -> None:
    # str(db) is a str subclass equal in text to a registered key, whose hash or comparison
    # raises: the registry lookup, or the comparison of the closing walk, meets it.
    exc = Boom()
    inst = ready()
    inst._get_engine(0)

    def raiser(*_: Any) -> Any:
        raise exc

    text_class = type("Key", (str,), {"__hash__": str.__hash__, dunder: raiser})
    db = type("Db", (), {"__str__": lambda self: text_class("0")})()
    raises_same(exc, lambda: getattr(inst, method)(db), method)
    assert fake_redis.closes == 0 and list(inst._db_dict) == ["0"]


# --- the registry ----------------------------------------------------------------------------------


class Registry(collections.UserDict):  # type: ignore[type-arg]
    """A registry that is a mapping but not a dict; selected operations raise."""

    fail: dict[str, BaseException]

    def __init__(self, **fail: BaseException) -> None:
        super().__init__()
        self.fail = fail

    def get(self, key: Any, default: Any = None) -> Any:
        if "get" in self.fail:
            raise self.fail["get"]
        return super().get(key, default)

    def update(self, *args: Any, **kwargs: Any) -> None:
        if "update" in self.fail:
            raise self.fail["update"]
        super().update(*args, **kwargs)

    def items(self) -> Any:
        if "items" in self.fail:
            raise self.fail["items"]
        return super().items()


def test_registry_that_is_not_a_dict_works(fake_redis: Any) -> None:
    inst = ready()
    inst._db_dict = Registry()
    first = inst._get_engine(3)
    second = inst._get_engine("3")
    assert first.connection_pool is second.connection_pool and fake_redis.pools == 1
    assert list(inst._db_dict) == ["3"]
    inst._close()
    inst._close_db(3)
    assert fake_redis.closes == 2


@pytest.mark.parametrize(
    ("operation", "call", "through"),
    [
        ("get", lambda inst: inst._get_engine(0), ["_get_engine"]),
        ("update", lambda inst: inst._get_engine(0), ["_get_engine", "_connect"]),
        ("update", lambda inst: inst._set("k", "v"), ["_set", "_get_engine", "_connect"]),
        ("items", lambda inst: inst._close(), ["_close"]),
        ("items", lambda inst: inst._close_db(0), ["_close_db"]),
    ],
)
def test_registry_operation_that_raises(
    fake_redis: Any, operation: str, call: Callable[[Any], Any], through: list[str]
) -> None:
    exc = Boom()
    inst = ready()
    inst._db_dict = Registry(**{operation: exc})
    raises_same(exc, lambda: call(inst), *through)
    assert len(inst._db_dict) == 0
    if operation == "update":
        assert fake_redis.pools == 1  # built, then neither registered nor closed
    assert fake_redis.closes == 0


def test_registry_whose_lookup_answers_false_builds_a_pool(fake_redis: Any) -> None:
    inst = ready()
    inst._db_dict = {"0": 0}
    client = inst._get_engine(0)
    assert fake_redis.pools == 1 and inst._db_dict["0"] is client.connection_pool


def text_failing_from(exc: BaseException, call: int) -> Any:
    """A db whose str() raises ``exc`` from its call-th conversion on."""
    made: list[None] = []

    def text(self: Any) -> str:
        made.append(None)
        if len(made) >= call:
            raise exc
        return "5"

    return type("Db", (), {"__str__": text, "__int__": lambda self: 5})()


@pytest.mark.parametrize(
    ("method", "fails_from", "attribute"),
    [("_get_engine", 1, "get"), ("_get", 1, "get"), ("_connect", 2, "update")],
)
def test_registry_method_is_looked_up_before_the_text_of_db(
    fake_redis: Any, method: str, fails_from: int, attribute: str
) -> None:
    # self._db_dict.get(str(db)) and self._db_dict.update({str(db): pool}): the registry's method
    # is looked up first, so a registry without it fails before str(db) is taken.
    inst = ready()
    inst._db_dict = None
    db = text_failing_from(Boom(), fails_from)
    call = (lambda: inst._get("k", db)) if method == "_get" else (lambda: getattr(inst, method)(db))
    with pytest.raises(AttributeError, match=f"^'NoneType' object has no attribute '{attribute}'$"):
        call()


def test_registry_replaced_by_none(unraisable: list[Any]) -> None:
    inst = ready()
    inst._db_dict = None
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'get'"):
        inst._get_engine(0)
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        inst._close()
    del inst
    gc.collect()
    assert unraisable == []


@pytest.mark.parametrize("change", ["add", "remove"])
def test_registry_changing_size_during_close(change: str, unraisable: list[Any]) -> None:
    inst = ready()
    log: list[Any] = []

    # The closures read `inst` before the `del inst` below, which the linter cannot tell.
    def hook() -> None:
        if change == "add":
            inst._db_dict["new"] = RecordingPool(log)  # noqa: F821
        else:
            inst._db_dict.pop("b", None)  # noqa: F821

    first, second = RecordingPool(log, on_close=hook), RecordingPool(log)
    inst._db_dict.update({"a": first, "b": second})
    with pytest.raises(RuntimeError, match=r"^dictionary changed size during iteration$") as info:
        inst._close()
    assert entries(info.value) == ["_close"]
    assert log == [first]
    log.clear()
    first.on_close = lambda: inst._db_dict.setdefault("again", RecordingPool(log)) if len(inst._db_dict) < 8 else None  # noqa: F821
    assert inst.__del__() is None  # absorbed
    del inst, first, second
    gc.collect()
    assert unraisable == []


def test_registry_dropped_by_a_close_keeps_being_walked() -> None:
    # The first close() replaces the registry and drops the only other reference to the old
    # one: the walk goes on over the old dictionary, which it keeps alive.
    inst = ready()
    log: list[Any] = []
    first = RecordingPool(log, on_close=lambda: setattr(inst, "_db_dict", {}))
    inst._db_dict = {"a": first, "b": RecordingPool(log), "c": RecordingPool(log)}
    assert inst._close() is None
    assert len(log) == 3 and inst._db_dict == {}


def test_registry_changing_size_during_close_db() -> None:
    inst = ready()
    log: list[Any] = []
    inst._db_dict.update({"a": RecordingPool(log), "b": RecordingPool(log)})

    class Db:
        def __str__(self) -> str:
            inst._db_dict[f"x{len(inst._db_dict)}"] = RecordingPool(log)
            return "b"

    with pytest.raises(RuntimeError, match=r"^dictionary changed size during iteration$"):
        inst._close_db(Db())
    assert log == []


def test_pool_close_raising_stops_the_walk() -> None:
    exc = Boom()
    inst = ready()
    log: list[Any] = []

    def refuse() -> None:
        raise exc

    pools = [RecordingPool(log), RecordingPool(log, on_close=refuse), RecordingPool(log)]
    inst._db_dict.update(zip("abc", pools, strict=True))
    raises_same(exc, inst._close, "_close")
    assert log == pools[:2]
    raises_same(exc, lambda: inst._close_db("b"), "_close_db")


def test_record_attribute_that_raises_while_building_a_pool(fake_redis: Any) -> None:
    exc = Boom()
    inst = ready()
    inst._config = type("Record", (), {"host": "h", "port": property(lambda self: (_ for _ in ()).throw(exc))})()
    raises_same(exc, lambda: inst._set("k", "v"), "_set", "_get_engine", "_connect")
    assert fake_redis.pools == 0 and inst._db_dict == {}


# --- batches and lists -----------------------------------------------------------------------------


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


# --- recursion -------------------------------------------------------------------------------------

RECURSION_SCRIPT = """
import functools, sys
import redis_main

Cls = redis_main.ZenvikRedisMain
inst = Cls({"host": "127.0.0.1", "port": 6379})
CASE
try:
    CALL
except RecursionError as exc:
    print("RecursionError", exc)
"""

RECURSIONS = {
    # Only C calls in the loop: the methods themselves must count the depth, as built-in
    # functions do, or the C stack overflows.
    "C calls only": ("inst._get_engine = functools.partial(Cls._get, inst, 'k')", "inst._get('k')"),
    "C calls through the class": ("inst._connect = functools.partial(Cls._get_engine, inst)", "inst._get_engine('x')"),
    "Python in between": ("inst._get_engine = lambda db: inst._get('k', db)", "inst._get('k')"),
    "text of db": (
        "class Db:\n    def __str__(self):\n        return str(inst._get_engine(self))",
        "inst._get_engine(Db())",
    ),
}


@pytest.mark.parametrize("case", list(RECURSIONS))
def test_endless_recursion_through_the_methods_is_a_recursion_error(case: str) -> None:

    setup, call = RECURSIONS[case]
    script = RECURSION_SCRIPT.replace("CASE", setup).replace("CALL", call)
    done = run_script(script, big_stack=True)
    assert done.returncode == 0, f"exit {done.returncode}: {done.stderr[-2000:]}"
    assert done.stdout.startswith("RecursionError maximum recursion depth exceeded")


# --- keys and values that redis-py cannot encode ---------------------------------------------------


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
    inst = Cls(make_config())
    method = label.split()[0]
    raises_same(exc, lambda: operation(inst, refusing_text(exc)), method)
    # What was sent before the refused text stays; the pipeline sends nothing at all.
    assert inst._get_size() == (1 if method == "_set_list" else 0)
    if method == "_set_list":
        assert inst._get_list("l") == ["a"]
    inst._close()  # exc's traceback holds this frame, so the instance goes only with a collection
