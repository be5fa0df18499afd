"""Where the time of a call goes: instructions per call, counted by callgrind, by function.

    python bench/profile.py _get                      # hit path, variants a, b, c and inline
    python bench/profile.py _set --path error --top 30
    python bench/profile.py _pipeline --variants a,inline --calls 50000

Each variant runs the operation of layer.py against the stand-in under
``valgrind --tool=callgrind`` twice, with 0 and with --calls calls, after the same set-up; the
difference divided by --calls is the exact instruction count of one call, free of start-up and
of machine noise. Prints the total per call of every variant, the layer in instructions (minus
``inline``: on the hit path the stand-in calls written inline, on the error path the same
try/except loop around a bare method that returns None, as in layer.py), and the functions where variant a spends more than the baseline, by self cost.
(``perf stat -e instructions`` gives the same totals where hardware counters are available;
callgrind also works where they are not, as in most containers.)
"""

from __future__ import annotations

import argparse
import collections
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

BENCH = Path(__file__).resolve().parent


def worker(variant: str, path: str, op: str, calls: int) -> None:
    import layer

    objs = layer.objects()
    if path == "hit":
        call = layer.OPS[op][0]
    else:
        call = str(layer.OPS[op][1]) if variant != "inline" else "o._noop()"
    source = "def run(loops, o, k, v, p, lst, dct, lst10, dct10):\n    for _ in range(loops):\n" + layer._block(
        call, catch=path == "error"
    )
    namespace: dict[str, object] = {}
    exec(compile(source, f"<profile {call}>", "exec"), namespace)
    run = namespace["run"]
    run(
        calls // layer.UNROLL,
        objs[variant],
        layer.KEY,
        layer.VALUE,
        layer.PATTERN,  # type: ignore[operator]
        layer.SMALL_LIST,
        layer.SMALL_DICT,
        layer.LIST_10,
        layer.DICT_10,
    )


def layer_ops() -> dict[str, tuple[str, str | None]]:
    import layer

    return layer.OPS


def callgrind(out: Path, *args: str) -> None:
    subprocess.run(
        [
            "valgrind",
            "--tool=callgrind",
            f"--callgrind-out-file={out}",
            sys.executable,
            str(Path(__file__)),
            "--worker",
            *args,
        ],
        check=True,
        capture_output=True,
    )


def self_costs(path: Path) -> collections.Counter[str]:
    out = subprocess.run(
        ["callgrind_annotate", "--inclusive=no", "--threshold=100", str(path)],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    costs: collections.Counter[str] = collections.Counter()
    for line in out.splitlines():
        found = re.match(r"\s*([\d,]+) \([^)]*\)\s+(\S.*)", line)
        if found:
            name = found.group(2).split(" [")[0].split(":")[-1]
            costs[name] += int(found.group(1).replace(",", ""))
    return costs


def per_call(variant: str, path: str, op: str, calls: int, folder: Path) -> collections.Counter[str]:
    zero, many = folder / f"{variant}.0.out", folder / f"{variant}.n.out"
    callgrind(zero, variant, path, op, "0")
    callgrind(many, variant, path, op, str(calls))
    a, b = self_costs(zero), self_costs(many)
    return collections.Counter({k: (b[k] - a[k]) / calls for k in set(a) | set(b)})


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        variant, path, op, calls = sys.argv[2:6]
        worker(variant, path, op, int(calls))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("op", help="operation, as in layer.py (e.g. _get, _pipeline)")
    parser.add_argument("--path", choices=("hit", "error"), default="hit")
    parser.add_argument("--variants", default="a,b,c,inline")
    parser.add_argument("--calls", type=int, default=100_000)
    parser.add_argument("--top", type=int, default=20)
    args = parser.parse_args()
    if args.path == "error" and layer_ops()[args.op][1] is None:
        raise SystemExit(f"{args.op} has no error path of its own")
    if shutil.which("valgrind") is None or shutil.which("callgrind_annotate") is None:
        raise SystemExit("valgrind is needed (Debian: apt-get install valgrind)")
    variants = [v for v in args.variants.split(",") if v]
    if "inline" not in variants:
        variants.append("inline")
    with tempfile.TemporaryDirectory(prefix="zrm-profile-") as tmp:
        costs = {v: per_call(v, args.path, args.op, args.calls, Path(tmp)) for v in variants}
    totals = {v: c["PROGRAM TOTALS"] for v, c in costs.items()}
    base = "inline: the stand-in calls" if args.path == "hit" else "inline: a call doing nothing"
    print(f"{args.op}, {args.path} path: instructions per call (baseline: {base})")
    for v in variants:
        layer_cost = "" if v == "inline" else f"   layer {totals[v] - totals['inline']:+9.0f}"
        print(f"  {v:7s} {totals[v]:9.0f}{layer_cost}")
    if "a" in costs:
        diff = {k: costs["a"][k] - costs["inline"][k] for k in set(costs["a"]) | set(costs["inline"])}
        diff.pop("PROGRAM TOTALS", None)
        print("\nwhere a spends more (+) or less (-) than the baseline, self instructions per call:")
        for name, value in sorted(diff.items(), key=lambda kv: -abs(kv[1]))[: args.top]:
            if abs(value) >= 1:
                print(f"  {value:+8.0f}  {name}")


if __name__ == "__main__":
    main()
