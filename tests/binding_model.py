"""A small pure-Python model of how the methods of ``ZenvikRedisMain`` bind their arguments.

The fuzz tests compare the extension with this model call by call, so the model is written to be
read: one table row per method, then the rules in the order the binder applies them. A call is
described by its positional arguments (``self`` included) and its keywords as a list of
``(name, value)`` pairs in the order they were passed.

``bind()`` answers with an :class:`Outcome`: either the bound arguments (parameter name ->
object), or the ``TypeError`` text together with whether the method's own traceback entry is
expected on it, and, for the exact-type refusal of a subclass instance, whether a note is
attached.
"""

from __future__ import annotations

import collections
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

from support import QUALIFIED


@dataclass(frozen=True)
class Method:
    name: str
    params: tuple[str, ...]  # self first
    req: int  # positional parameters without a default, self counted
    exact: tuple[str, type] | None = None  # (parameter, list or dict) for the exact-type test

    @property
    def max(self) -> int:
        return len(self.params)

    @property
    def db_default(self) -> bool:
        return self.max > self.req  # the one defaulted parameter is always the last one, db


METHODS: tuple[Method, ...] = (
    Method("__init__", ("self", "config"), 2),
    Method("_cleanse_params", ("self", "config"), 2),
    Method("_set_params_dict", ("self",), 1),
    Method("_set_default_params", ("self",), 1),
    Method("_connect", ("self", "db"), 2),
    Method("_close", ("self",), 1),
    Method("_close_db", ("self", "db"), 2),
    Method("_get_engine", ("self", "db"), 2),
    Method("_set", ("self", "key", "value", "db"), 3),
    Method("_get", ("self", "key", "db"), 2),
    Method("_set_list", ("self", "key", "value", "db"), 3, ("value", list)),
    Method("_get_list", ("self", "key", "db"), 2),
    Method("_set_dict", ("self", "key", "value", "db"), 3, ("value", dict)),
    Method("_get_dict", ("self", "key", "db"), 2),
    Method("_delete", ("self", "key", "db"), 2),
    Method("_get_size", ("self", "db"), 1),
    Method("_pipeline", ("self", "pipe_dict", "db"), 2, ("pipe_dict", dict)),
    Method("_keys", ("self", "pattern", "db"), 2),
    Method("__del__", ("self",), 1),
)
BY_NAME = {method.name: method for method in METHODS}

# The integer every defaulted db binds to when it is left out.
DB_DEFAULT = 0


@dataclass
class Outcome:
    bound: dict[str, Any] | None = None
    message: str | None = None
    traceback_entry: bool = False  # the method's own entry "redis_main.ZenvikRedisMain.<name>"
    note: bool = False  # the exact-type refusal of a subclass carries one note
    extra: dict[str, Any] = field(default_factory=dict)

    @classmethod
    def error(cls, message: str, *, entry: bool, note: bool = False) -> Outcome:
        return cls(message=message, traceback_entry=entry, note=note)


def arity_message(method: Method, count: int, too_many: bool) -> str:
    """ "%.200s() takes %.8s %zd positional argument%.1s (%zd given)" """
    if method.req == method.max:
        which, number = "exactly", method.req
    elif too_many:
        which, number = "at most", method.max
    else:
        which, number = "at least", method.req
    plural = "" if number == 1 else "s"
    return f"{method.name[:200]}() takes {which} {number} positional argument{plural} ({count} given)"


# Types written in C carry their module in their C-level name; classes written in Python and the
# built-in types carry the bare name.
C_TYPE_NAMES = {
    collections.OrderedDict: "collections.OrderedDict",
    collections.defaultdict: "collections.defaultdict",
}


def type_name(tp: type) -> str:
    """The name the refusal shows for the argument's type (its tp_name)."""
    return C_TYPE_NAMES.get(tp, tp.__name__)


def exact_type_check(method: Method, bound: dict[str, Any]) -> Outcome | None:
    if method.exact is None:
        return None
    param, want = method.exact
    arg = bound[param]
    if type(arg) is want:
        return None
    message = f"Argument '{param}' has incorrect type (expected {want.__name__}, got {type_name(type(arg))[:200]})"
    return Outcome.error(message, entry=False, note=isinstance(arg, want))


def bind(method: Method, args: Sequence[Any], keywords: Sequence[tuple[Any, Any]]) -> Outcome:
    """The binder itself: what the method does with a vector call of ``args`` (self counted)
    and keyword names/values ``keywords`` (names may be anything, repeated or not)."""
    n = len(args)
    if not keywords:
        if n < method.req or n > method.max:
            return Outcome.error(arity_message(method, n, n > method.max), entry=True)
        bound = dict(zip(method.params, args, strict=False))
    else:
        if n > method.max:  # counted before any keyword is looked at
            return Outcome.error(arity_message(method, n, True), entry=True)
        bound = dict(zip(method.params, args, strict=False))
        for keyword, value in keywords:
            if not isinstance(keyword, str):
                return Outcome.error(f"{method.name}() keywords must be strings", entry=True)
            if keyword not in method.params:
                return Outcome.error(f"{method.name}() got an unexpected keyword argument '{keyword}'", entry=True)
            # str() drops a str subclass: the parameter is found by the name's contents.
            param = str(keyword)
            if param in bound:  # by position, or by an earlier keyword
                return Outcome.error(
                    f"{method.name}() got multiple values for keyword argument '{keyword}'",
                    entry=True,
                )
            bound[param] = value
    if method.db_default:
        bound.setdefault("db", DB_DEFAULT)
    for position in range(n, method.req):
        if method.params[position] not in bound:
            return Outcome.error(arity_message(method, position, False), entry=True)
    refused = exact_type_check(method, bound)
    return refused if refused is not None else Outcome(bound=bound)


def call_with_keyword_dicts(
    method: Method,
    args: Sequence[Any],
    keyword_dicts: Sequence[dict[Any, Any]],
    callee: str | None = None,
) -> Outcome:
    """A call written ``f(*args, **d1, **d2, ...)``. The interpreter merges the dictionaries
    first (a repeated name ends the call with its own message, naming what was called by its
    module and qualified name: the method, or the class when the call constructs an instance)
    and refuses a non-text name itself before the method is entered; neither failure carries the
    method's traceback entry."""
    callee = callee or f"{QUALIFIED}{method.name}"
    merged: dict[Any, Any] = {}
    for mapping in keyword_dicts:
        for keyword, value in mapping.items():
            if keyword in merged:
                return Outcome.error(
                    f"{callee}() got multiple values for keyword argument '{keyword!s}'",
                    entry=False,
                )
            merged[keyword] = value
    if any(not isinstance(keyword, str) for keyword in merged):
        return Outcome.error("keywords must be strings", entry=False)
    return bind(method, args, list(merged.items()))
