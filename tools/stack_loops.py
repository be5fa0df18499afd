"""The loops of C calls alone that tests/test_stack.py and bench/stack.py run: a loop of the
methods that passes through no Python frame (a method replaced on the instance by a
``functools.partial`` of another one) stops at the interpreter's C recursion limit, and must get
there with RecursionError rather than overflow the thread's C stack."""

from __future__ import annotations

# name: (setup, call); `store` is an instance, `Cls` the class.
LOOPS = {
    "_get <-> _get_engine": ("store._get_engine = functools.partial(Cls._get, store, 'k')", "store._get('k')"),
    "_get_engine <-> _connect": (
        "store._connect = functools.partial(Cls._get_engine, store)",
        "store._get_engine('x')",
    ),
    "_close <-> a pool's close": (
        "store._db_dict['x'] = types.SimpleNamespace(close=functools.partial(Cls._close, store))",
        "store._close()",
    ),
}

_SCRIPT = """
import functools, operator, threading, types
import redis_main

Cls = redis_main.ZenvikRedisMain
store = Cls({"host": "127.0.0.1", "port": 9})
SETUP
outcome = []

def run():
    try:
        CALL
    except RecursionError as exc:
        outcome.append(str(exc))

threading.stack_size(SIZE)
thread = threading.Thread(target=run)
thread.start()
thread.join()
print(outcome)
"""


def script(setup: str, call: str, stack_size: int) -> str:
    """A program that runs the loop on a thread with a ``stack_size``-byte stack and prints the
    RecursionError texts it ended in (``[]`` when it ended otherwise); a stack that runs out
    kills it with a signal."""
    return _SCRIPT.replace("SETUP", setup).replace("CALL", call).replace("SIZE", str(stack_size))
