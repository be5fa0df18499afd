"""The C stack that loops of C calls alone take: a loop of the methods that passes through no
Python frame (a method replaced on the instance by a ``functools.partial`` of another one) stops
at the interpreter's C recursion limit, and each loop must reach it with RecursionError on a
thread with a 4 MiB stack instead of overflowing it (bench/stack.py measures how much less each
needs)."""

from __future__ import annotations

import os

import pytest
from support import run_script

# The loops; `store` is an instance, `Cls` the class.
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

SCRIPT = """
import functools, threading, types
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

threading.stack_size(4 * 2**20)
thread = threading.Thread(target=run)
thread.start()
thread.join()
print(outcome)
"""


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer's frames are several times larger"
)
@pytest.mark.parametrize("loop", list(LOOPS))
def test_a_loop_of_c_calls_ends_in_recursion_error_on_a_4_mib_thread(loop: str) -> None:
    setup, call = LOOPS[loop]
    done = run_script(SCRIPT.replace("SETUP", setup).replace("CALL", call))
    assert done.returncode == 0, f"exit {done.returncode}: {done.stderr[-2000:]}"
    assert done.stdout.strip() == "['maximum recursion depth exceeded while calling a Python object']"
