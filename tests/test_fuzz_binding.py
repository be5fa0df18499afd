"""Differential fuzzing of argument binding: generated calls of all 19 methods, through an
instance and through the class, compared with the readable model in ``binding_model.py``.

Every call either fails with the model's exception (same type, same text, the method's traceback
entry present exactly when the model says so, a note on a refused subclass instance) or binds
exactly the model's objects. What a method bound is seen without a server: each method gets an
instance prepared so that its body reports, by identity, the objects it received and then stops
or returns (a recording ``_get_engine`` with a fake client for the data operations, argument
objects that record their first use by ``str()`` or ``keys()``, recording overrides on the
instance for the rest).

Calls are made in these ways: written out as ordinary call syntax (the interpreter's fast path
with a tuple of keyword names), written with ``*args`` and one or more ``**dicts`` (converted by
the interpreter, which reports repeated and non-text names itself), for ``__init__`` also as a
call of the class, and, where the interpreter's test module is present, as raw vector calls
whose keyword names may be anything.
"""

from __future__ import annotations

import collections
import itertools
from collections.abc import Callable
from typing import Any, ClassVar

import pytest
from binding_model import BY_NAME, METHODS, Method, Outcome, bind, call_with_keyword_dicts
from fakes import RecordingClient, RecordingPool
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from support import QUALIFIED, traceback_names

import redis_main

try:
    import _testcapi
except ImportError:  # an interpreter built without its test modules
    _testcapi = None

Cls = redis_main.ZenvikRedisMain
Event = tuple[Any, ...]


class Reached(Exception):
    """Raised by an observed object once a body has shown what it received."""


class Arg:
    """An argument object: compared by identity, and it reports when a body takes its text
    (``str(db)``) or its keys (``dict(config)``), then stops the body there."""

    def __init__(self, tag: int, log: list[Event]) -> None:
        self.tag = tag
        self._log = log

    def __repr__(self) -> str:
        return f"Arg({self.tag})"

    def __str__(self) -> str:
        self._log.append(("str", self))
        raise Reached(self)

    def keys(self) -> Any:
        self._log.append(("keys", self))
        raise Reached(self)


class Answer:
    """What the fake client answers; the data operations must return it unchanged."""


# --- what each method's body shows of its bound arguments ----------------------------------------


class Constructed(Cls):
    """Calling this class runs ``__init__`` on a new instance (the interpreter's own route from a
    class call to the method); its cleansing reports the configuration it got and stops."""

    log: ClassVar[list[Event]] = []

    def _cleanse_params(self, config: Any) -> None:
        Constructed.log.append(("cleanse", config))
        raise Reached(config)


class Probe:
    """One call's instance and what it recorded."""

    def __init__(self) -> None:
        self.log: list[Event] = []
        self.answer = Answer()
        self.pool = RecordingPool(self.log)
        self.pool.entry = ("pool.close", self.pool)
        self.inst = Cls({"host": "127.0.0.1", "port": 6379})

    def engine_recorder(self) -> None:
        client = RecordingClient(self.log, answer=self.answer)

        def _get_engine(db: Any) -> RecordingClient:
            self.log.append(("engine", db))
            return client

        self.inst._get_engine = _get_engine


def prepare(method: Method, probe: Probe) -> None:
    inst = probe.inst
    if method.name in DATA_OPS:
        probe.engine_recorder()
    elif method.name == "__init__":

        def _cleanse_params(config: Any) -> None:
            probe.log.append(("cleanse", config))
            raise Reached(config)

        inst._cleanse_params = _cleanse_params
    elif method.name == "__del__":
        inst._close = lambda: probe.log.append(("_close",))
    elif method.name in {"_close", "_close_db"}:
        inst._db_dict = {"k": probe.pool}
    elif method.name == "_set_params_dict":
        del inst._params_dict
    elif method.name == "_set_default_params":
        del inst._default_params


DATA_OPS: dict[str, Callable[[dict[str, Any]], list[Event]]] = {
    "_set": lambda b: [("set", b["key"], b["value"])],
    "_get": lambda b: [("get", b["key"])],
    "_set_list": lambda b: [("rpush", b["key"], element) for element in b["value"]],
    "_get_list": lambda b: [("lrange", b["key"], 0, -1)],
    "_set_dict": lambda b: [("hmset", b["key"], b["value"])],
    "_get_dict": lambda b: [("hgetall", b["key"])],
    "_delete": lambda b: [("delete", b["key"])],
    "_get_size": lambda b: [("dbsize",)],
    "_pipeline": lambda b: (
        [("pipeline",)] + [("pipe.set", key, value) for key, value in b["pipe_dict"].items()] + [("pipe.execute",)]
    ),
    "_keys": lambda b: [("keys", b["pattern"])],
}
RETURNS_NONE = {"_set", "_set_list", "_set_dict", "_pipeline"}


def expected(method: Method, bound: dict[str, Any], probe: Probe) -> tuple[list[Event], Any]:
    """The events the body records for ``bound``, and what the call ends with: a returned value,
    or the Reached exception type."""
    name = method.name
    if name in DATA_OPS:
        events = [("engine", bound["db"]), *DATA_OPS[name](bound)]
        return events, (None if name in RETURNS_NONE else probe.answer)
    if name in {"_get_engine", "_connect", "_close_db"}:
        return [("str", bound["db"])], Reached
    if name == "_cleanse_params":
        return [("keys", bound["config"])], Reached
    if name == "__init__":
        return [("cleanse", bound["config"])], Reached
    if name == "_close":
        return [("pool.close", probe.pool)], None
    if name == "__del__":
        return [("_close",)], None
    attribute = {"_set_params_dict": "_params_dict", "_set_default_params": "_default_params"}[name]
    return [("assigned", attribute)], None


def observed_after(method: Method, probe: Probe) -> list[Event]:
    attribute = {"_set_params_dict": "_params_dict", "_set_default_params": "_default_params"}.get(method.name)
    if attribute is not None and attribute in probe.inst.__dict__:
        return [("assigned", attribute)]
    return []


def same(a: Any, b: Any) -> bool:
    """Identity for objects, equality for the integers 0 and -1 and for texts of the events."""
    if type(a) in (int, str) and type(b) is type(a):
        return bool(a == b)
    return a is b


def same_events(got: list[Event], want: list[Event]) -> bool:
    return len(got) == len(want) and all(
        len(g) == len(w) and all(same(x, y) for x, y in zip(g, w, strict=True)) for g, w in zip(got, want, strict=False)
    )


# --- generated calls -----------------------------------------------------------------------------

UNKNOWN_NAMES = ["database", "Key", "values", "", "dB", "kéy", "self_", "config "]


class Name(str):
    """A keyword name given as a str subclass: found by its contents."""


NON_TEXT_NAMES: list[Any] = [1, b"db", None, (1,), 2.5]

EXACT_KINDS = ["plain"] * 5 + ["None", "tuple", "subclass", "ordered", "default", "long", "arg", "text"]


class ListSub(list):  # type: ignore[type-arg]
    pass


class DictSub(dict):  # type: ignore[type-arg]
    pass


LongList = type("L" * 300, (list,), {})
LongDict = type("D" * 300, (dict,), {})


def exact_value(kind: str, want: type, fresh: Callable[[], Arg]) -> Any:
    is_list = want is list
    if kind == "plain":
        return [fresh(), fresh()] if is_list else {fresh(): fresh(), fresh(): fresh()}
    if kind == "None":
        return None
    if kind == "tuple":
        return (fresh(),)
    if kind == "subclass":
        return ListSub([fresh()]) if is_list else DictSub({fresh(): fresh()})
    if kind == "ordered":
        return collections.OrderedDict({fresh(): fresh()})
    if kind == "default":
        return collections.defaultdict(int, {fresh(): fresh()})
    if kind == "long":
        return LongList([fresh()]) if is_list else LongDict({fresh(): fresh()})
    if kind == "arg":
        return fresh()
    return "text"


ROUTES = ["syntax", "star", "vectorcall"]


@st.composite
def calls(draw: st.DrawFn, method: Method, probe: Probe) -> dict[str, Any]:
    counter = itertools.count()

    def fresh() -> Arg:
        return Arg(next(counter), probe.log)

    def value_for(param: str | None) -> Any:
        if param == "self":
            return probe.inst
        if method.exact is not None and param == method.exact[0]:
            return exact_value(draw(st.sampled_from(EXACT_KINDS)), method.exact[1], fresh)
        return fresh()

    # Through an instance the interpreter supplies self; through the class the first
    # positional argument, if any, is self (the instance), or self comes as a keyword.
    through_class = draw(st.booleans())
    route = draw(st.sampled_from(ROUTES + (["construct"] if method.name == "__init__" else [])))
    if route == "construct":
        through_class = False  # the interpreter supplies the new instance as self
    offset = 0 if through_class else 1
    count = draw(st.integers(0, method.max + 1 - offset))
    positional = [value_for(method.params[i + offset] if i + offset < method.max else None) for i in range(count)]

    # Mostly the parameters left unbound by position, each at most once, so that many calls
    # bind; now and then a wild name: unknown, repeated, a str subclass, or (outside call
    # syntax) not a text at all.
    n = count + offset
    free = method.params[n:] if n < method.max and draw(st.integers(0, 3)) else method.params
    names: list[Any] = draw(st.lists(st.sampled_from(free), unique=True, max_size=len(free)))
    if draw(st.integers(0, 2)) == 0:
        wild: list[Any] = list(method.params) + UNKNOWN_NAMES + [Name("key"), Name("db")]
        if route != "syntax":
            wild += NON_TEXT_NAMES
        names += draw(st.lists(st.sampled_from(wild), min_size=1, max_size=2))
        names = draw(st.permutations(names))
    keywords = [(n, value_for(str(n)) if isinstance(n, str) else fresh()) for n in names]
    if route == "syntax" and (
        len(set(map(str, names))) != len(names) or not all(type(n) is str and n.isidentifier() for n in names)
    ):
        route = "star"  # not writable as call syntax
    if route == "vectorcall" and _testcapi is None:
        route = "star"
    splits = draw(st.lists(st.booleans(), min_size=len(keywords), max_size=len(keywords)))
    return {
        "through_class": through_class,
        "positional": positional,
        "keywords": keywords,
        "route": route,
        "splits": splits,
    }


def keyword_dicts(keywords: list[tuple[Any, Any]], splits: list[bool]) -> list[dict[Any, Any]]:
    """Splits the keywords into ``**`` dictionaries: a repeated name always starts a new one
    (so it reaches the interpreter's merge), and so does a drawn split point."""
    dicts: list[dict[Any, Any]] = [{}]
    for (name, value), split in zip(keywords, splits, strict=True):
        if name in dicts[-1] or (split and dicts[-1]):
            dicts.append({})
        dicts[-1][name] = value
    return [d for d in dicts if d] or [{}]


def perform(method: Method, probe: Probe, call: dict[str, Any]) -> tuple[Outcome, Callable[[], Any]]:
    """The model's outcome and a thunk that makes the call."""
    positional = call["positional"]
    keywords = call["keywords"]
    target = getattr(Cls, method.name) if call["through_class"] else getattr(probe.inst, method.name)
    args = positional if call["through_class"] else [probe.inst, *positional]
    route = call["route"]

    if route == "construct":
        Constructed.log = probe.log
        dicts = keyword_dicts(keywords, call["splits"])
        namespace = {"C": Constructed, "pos": positional, **{f"d{i}": d for i, d in enumerate(dicts)}}
        stars = "".join(f", **d{i}" for i in range(len(dicts)))
        code = compile(f"C(*pos{stars})", "<fuzz>", "eval")
        callee = f"{Constructed.__module__}.{Constructed.__qualname__}"
        return call_with_keyword_dicts(method, args, dicts, callee), lambda: eval(code, namespace)

    if route == "vectorcall":
        values = tuple(positional) + tuple(value for _, value in keywords)
        kwnames = tuple(name for name, _ in keywords) or None
        return bind(method, args, keywords), lambda: _testcapi.pyobject_vectorcall(target, values, kwnames)

    if route == "syntax":
        owner = "C" if call["through_class"] else "inst"
        namespace: dict[str, Any] = {"C": Cls, "inst": probe.inst}
        pieces = []
        for i, value in enumerate(positional):
            namespace[f"_a{i}"] = value
            pieces.append(f"_a{i}")
        for i, (name, value) in enumerate(keywords):
            namespace[f"_k{i}"] = value
            pieces.append(f"{name}=_k{i}")
        code = compile(f"{owner}.{method.name}({', '.join(pieces)})", "<fuzz>", "eval")
        return bind(method, args, keywords), lambda: eval(code, namespace)

    dicts = keyword_dicts(keywords, call["splits"])
    namespace = {"f": target, "pos": positional, **{f"d{i}": d for i, d in enumerate(dicts)}}
    stars = "".join(f", **d{i}" for i in range(len(dicts)))
    code = compile(f"f(*pos{stars})", "<fuzz>", "eval")
    return call_with_keyword_dicts(method, args, dicts), lambda: eval(code, namespace)


def entries(exc: BaseException, method: Method) -> int:
    return traceback_names(exc).count(QUALIFIED + method.name)


def check_call(method: Method, probe: Probe, call: dict[str, Any]) -> None:
    prepare(method, probe)
    model, thunk = perform(method, probe, call)
    raised: BaseException | None = None
    result: Any = None
    try:
        result = thunk()
    except Exception as exc:  # compared with the model below
        raised = exc
    got = probe.log + observed_after(method, probe)

    if model.message is not None:
        assert type(raised) is TypeError, f"expected TypeError {model.message!r}, got {raised!r} / {result!r}"
        assert str(raised) == model.message
        assert entries(raised, method) == (1 if model.traceback_entry else 0)
        assert len(getattr(raised, "__notes__", ())) == (1 if model.note else 0)
        assert got == [], "a failed binding must not reach the body"
        return

    assert model.bound is not None
    want_events, ending = expected(method, model.bound, probe)
    if ending is Reached:
        assert type(raised) is Reached, f"expected the body to run, got {raised!r}"
        assert entries(raised, method) == 1
    else:
        assert raised is None, f"unexpected {raised!r}"
        assert result is ending
    assert same_events(got, want_events), f"bound {got}, model {want_events}"


FUZZ = settings(
    max_examples=150,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)


@pytest.mark.parametrize("method", METHODS, ids=[m.name for m in METHODS])
@FUZZ
@given(data=st.data())
def test_binding_matches_model(method: Method, data: st.DataObject) -> None:
    probe = Probe()
    check_call(method, probe, data.draw(calls(method, probe)))


# A few fixed calls pin the fuzzing harness itself to known answers, so that a model and an
# extension that were wrong in the same way could not agree silently.
@pytest.mark.parametrize(
    ("method", "through_class", "positional", "keywords", "message"),
    [
        ("_set", False, 1, [], "_set() takes at least 3 positional arguments (2 given)"),
        ("_get_size", True, 0, [], "_get_size() takes at least 1 positional argument (0 given)"),
        ("_set", False, 0, [("value", 1)], "_set() takes at least 3 positional arguments (1 given)"),
        ("_set", False, 1, [("key", 1)], "_set() got multiple values for keyword argument 'key'"),
        ("_set", False, 1, [("database", 1)], "_set() got an unexpected keyword argument 'database'"),
        ("_close", False, 1, [], "_close() takes exactly 1 positional argument (2 given)"),
    ],
)
def test_model_pins(
    method: str, through_class: bool, positional: int, keywords: list[tuple[str, int]], message: str
) -> None:
    model = BY_NAME[method]
    args = ([] if through_class else ["self"]) + ["x"] * positional
    assert bind(model, args, keywords).message == message
    probe = Probe()
    call = {
        "through_class": through_class,
        "positional": [Arg(i, probe.log) for i in range(positional)],
        "keywords": keywords,
        "route": "syntax",
        "splits": [False] * len(keywords),
    }
    check_call(model, probe, call)


def test_exact_type_name_of_a_static_subclass() -> None:
    probe = Probe()
    probe.engine_recorder()
    with pytest.raises(TypeError) as info:
        probe.inst._pipeline(collections.OrderedDict())
    assert str(info.value) == "Argument 'pipe_dict' has incorrect type (expected dict, got collections.OrderedDict)"
    assert len(info.value.__notes__) == 1
    assert probe.log == []
