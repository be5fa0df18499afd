"""Memory: hot methods of redis_main called 1,000,000 times against the stand-in.

    python bench/memory.py [--calls N] [--every K]

Every K calls (after a garbage collection, so that only live memory counts) it samples the peak
resident set size of the process (``resource.getrusage``, ru_maxrss in KiB on Linux) and the
number of memory blocks the interpreter has allocated (``sys.getallocatedblocks``). A method that
leaks, even one block per call, shows as a column that keeps growing; a flat one is what a layer
that keeps nothing between calls must show. Writes bench/results/memory.json.
"""

from __future__ import annotations

import argparse
import gc
import resource
import sys
from array import array
from collections.abc import Callable
from typing import Any

import common
import standin

# Growth allowed between the first sample (taken once caches, free lists and the first error's
# frame and message exist) and the last one. A leak of one block per call would be 900,000.
FLAT_BLOCKS = 100
FLAT_RSS_KIB = 1024


def run(label: str, func: Callable[[], Any], total: int, every: int) -> dict[str, Any]:
    # Samples go into arrays made beforehand, so that taking them allocates nothing that lives on.
    count = total // every
    rss = array("q", [0] * count)
    blocks = array("q", [0] * count)
    for index in range(count):
        for _ in range(every):
            func()
        gc.collect()  # only live memory counts
        rss[index] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        blocks[index] = sys.getallocatedblocks()
    samples = [{"calls": (i + 1) * every, "maxrss_kib": rss[i], "blocks": blocks[i]} for i in range(count)]
    rss_growth = rss[-1] - rss[0]
    blocks_growth = blocks[-1] - blocks[0]
    return {
        "call": label,
        "variant": "redis_main",
        "total": count * every,
        "every": every,
        "samples": samples,
        "rss_growth_kib": rss_growth,
        "blocks_growth": blocks_growth,
        "flat": rss_growth <= FLAT_RSS_KIB and abs(blocks_growth) <= FLAT_BLOCKS,
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=1_000_000)
    parser.add_argument("--every", type=int, default=100_000)
    args = parser.parse_args()

    module = common.load_variant("a")
    obj = module.ZenvikRedisMain(dict(common.CONFIG))
    module.redis = standin
    obj._get_engine(0)
    batch = {"f1": "v1", "f2": "v2", "f3": "v3"}

    def get() -> Any:
        return obj._get("k")

    def pipeline() -> Any:
        return obj._pipeline(batch)

    def binding_error() -> None:
        try:
            obj._set("k")
        except TypeError:
            pass

    def type_error() -> None:
        try:
            obj._set_list("k", None)
        except TypeError:
            pass

    runs = [
        run("_get('k') (hit path)", get, args.calls, args.every),
        run("_pipeline({3 pairs}) (hit path)", pipeline, args.calls, args.every),
        run("_set('k') (binding error, traceback entry)", binding_error, args.calls, args.every),
        run("_set_list('k', None) (exact-type error)", type_error, args.calls, args.every),
    ]
    common.write_json("memory.json", {"runs": runs})
    for r in runs:
        state = "flat" if r["flat"] else "NOT FLAT"
        print(f"memory: {r['call']}: RSS {r['rss_growth_kib']:+d} KiB, blocks {r['blocks_growth']:+d} ({state})")


if __name__ == "__main__":
    main()
