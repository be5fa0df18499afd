"""C stack of the loops that pass through C calls alone: the smallest thread stack on which each
loop ends in RecursionError rather than a crash.

    python bench/stack.py [--step KiB] [--loops name,...]

A loop of the methods that passes through no Python frame (a method replaced on the instance by
a ``functools.partial`` of another one) is stopped by the interpreter's C recursion limit, not by
``sys.getrecursionlimit()``; whether the thread's C stack holds out until then depends on what
each level of the loop takes from it. For each loop this runs the loop in a thread whose stack
is set with ``threading.stack_size``, in a child process, and bisects the size between the
bounds below: the child exits 0 when the loop ended in RecursionError and dies of a signal when
the stack ran out. Printed per loop: the smallest size that held, and the bytes per level that
implies (the size over the number of levels the limit allows).
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import textwrap

import common  # noqa: F401  (puts tools/ on the import path)
import stack_loops

# The loops of the tests, and for comparison CPython's own loop of C calls alone.
LOOPS = {
    **stack_loops.LOOPS,
    "operator.call partial (CPython)": (
        "loop = functools.partial(operator.call)\nloop.__setstate__((operator.call, (loop,), None, None))",
        "loop()",
    ),
}

KIB = 1024


def holds(setup: str, call: str, size: int) -> bool:
    program = textwrap.dedent(stack_loops.script(setup, call, size))
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120)
    return done.returncode == 0 and done.stdout.strip() != "[]"


def smallest(setup: str, call: str, step: int, low: int, high: int) -> int | None:
    """The smallest multiple of step in (low, high] that holds, or None if high does not."""
    if not holds(setup, call, high):
        return None
    while high - low > step:
        middle = (low + high) // 2 // step * step
        if middle <= low:
            middle = low + step
        if holds(setup, call, middle):
            high = middle
        else:
            low = middle
    return high


# The depth at which a loop of C calls alone stops on 3.13 (Py_C_RECURSION_LIMIT of an ordinary
# build): each level of the loops above enters the recursion check once.
LEVELS = 10_000


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--step", type=int, default=16, help="resolution in KiB (default 16)")
    parser.add_argument("--loops", default=",".join(LOOPS), help="comma-separated loop names")
    args = parser.parse_args()
    step = args.step * KIB
    results = {}
    for name in args.loops.split(","):
        setup, call = LOOPS[name]
        size = smallest(setup, call, step, 256 * KIB, 16 * 1024 * KIB)
        results[name] = size
        if size is None:
            print(f"{name:34s} crashes even with 16 MiB")
        else:
            print(f"{name:34s} {size / 1024 / 1024:5.2f} MiB  (~{size // LEVELS} bytes per level)")
    print(json.dumps(results))


if __name__ == "__main__":
    main()
