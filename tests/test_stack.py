"""The C stack that loops of C calls alone take: a loop of the methods that passes through no
Python frame (a method replaced on the instance by a ``functools.partial`` of another one) stops
at the interpreter's C recursion limit, and each loop must reach it with RecursionError on a
thread with a 4 MiB stack instead of overflowing it (bench/stack.py measures how much less each
needs)."""

from __future__ import annotations

import os

import pytest
from stack_loops import LOOPS, script
from support import run_script


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer's frames are several times larger"
)
@pytest.mark.parametrize("loop", list(LOOPS))
def test_a_loop_of_c_calls_ends_in_recursion_error_on_a_4_mib_thread(loop: str) -> None:
    setup, call = LOOPS[loop]
    done = run_script(script(setup, call, 4 * 2**20))
    assert done.returncode == 0, f"exit {done.returncode}: {done.stderr[-2000:]}"
    assert done.stdout.strip() == "['maximum recursion depth exceeded while calling a Python object']"
