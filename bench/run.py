"""Runs every benchmark of redis_main and prints the tables; ``bash scripts/bench.sh`` calls it.

    python bench/run.py [--quick] [--only layer,memory,e2e,scaling]

Steps, each writing bench/results/<name>.json:

1. build   - the Cython variant of plain.py (bench/build.py);
2. layer   - layer cost of every data operation and _get_engine, against the stand-in (layer.py);
3. memory  - RSS and allocated blocks over 1,000,000 calls of hot methods (memory.py);
4. e2e     - redis_main against inline redis-py on a throwaway redis-server, with redis-py's
             pure-Python parser and with hiredis (e2e.py; hiredis is installed or removed with
             pip for the second run and put back as it was afterwards), plus redis-benchmark
             with one connection for context;
5. scaling - time against N for five operations, N = 1 ... 100,000 (scaling.py), and the plot
             bench/results/scaling.png.

Finally report.py prints everything and writes summary.json. ``--quick`` takes fewer processes
and values everywhere and stops the scaling at N = 10,000 (a rough run of a few minutes); the
full run stays under ~15 minutes on two cores.
"""

from __future__ import annotations

import argparse
import csv
import io
import shutil
import subprocess
import sys
import time
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

import common
from common import BENCH, RESULTS

STEPS = ("layer", "memory", "e2e", "scaling")

# pyperf settings per step: (full run, --quick run).
LAYER_ARGS = (["--processes", "3", "--values", "3"], ["--processes", "2", "--values", "2"])
E2E_ARGS = (["--processes", "4", "--values", "3"], ["--processes", "2", "--values", "3"])
# Scaling groups: sizes, then pyperf settings (full run, --quick run); --quick stops at 10,000.
SCALING_GROUPS = (
    ("small", "1,10,100,1000", (["--processes", "3", "--values", "3"], ["--processes", "2", "--values", "2"])),
    ("10k", "10000", (["--processes", "2", "--values", "3"], ["--processes", "1", "--values", "2"])),
    ("100k", "100000", (["--processes", "1", "--values", "3", "--warmups", "1", "--loops", "1"], None)),
)
# _set_list makes one round trip per element, so at N = 100,000 one call takes 100,000 round
# trips (seconds on loopback). Its repetitions there are chosen from the time measured at
# N = 10,000 so that the step stays within this many seconds, or it is left out.
SET_LIST_100K_BUDGET = 90.0
REDIS_BENCHMARK_REQUESTS = (100_000, 20_000)


def say(message: str) -> None:
    print(f"bench: {message}", file=sys.stderr, flush=True)


def python(*args: str | Path, check: bool = True) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run([sys.executable, *map(str, args)], check=check)


def pyperf_script(script: str, output: str, *args: str) -> None:
    path = RESULTS / output
    path.unlink(missing_ok=True)
    python(BENCH / script, "--quiet", "-o", path, *args)


def step_layer(quick: bool) -> None:
    say("layer cost against the in-process stand-in")
    windows = RESULTS / "layer-windows.jsonl"
    windows.unlink(missing_ok=True)
    pyperf_script("layer.py", "layer.json", "--windows", str(windows), *LAYER_ARGS[quick])


def step_memory(quick: bool) -> None:
    say("memory over 1,000,000 calls")
    python(BENCH / "memory.py")


# -- e2e ------------------------------------------------------------------------------------------


def hiredis_installed() -> bool:
    done = subprocess.run([sys.executable, "-c", "import hiredis"], capture_output=True)
    return done.returncode == 0


def pip(*args: str) -> bool:
    done = subprocess.run([sys.executable, "-m", "pip", "--disable-pip-version-check", "-q", *args], check=False)
    return done.returncode == 0


def e2e_run(port: int, quick: bool) -> None:
    stem = "e2e-hiredis" if hiredis_installed() else "e2e-plain"
    say(f"end to end, redis-py {'with' if stem == 'e2e-hiredis' else 'without'} hiredis")
    pairs = RESULTS / f"{stem}-pairs.jsonl"
    pairs.unlink(missing_ok=True)
    pyperf_script("e2e.py", f"{stem}.json", "--port", str(port), "--pairs", str(pairs), *E2E_ARGS[quick])


def redis_benchmark(port: int, quick: bool) -> None:
    exe = shutil.which("redis-benchmark")
    if exe is None:
        say("redis-benchmark not found (Debian: apt-get install redis-tools); skipped")
        return
    requests = REDIS_BENCHMARK_REQUESTS[quick]
    runs = []
    for pipeline in (1, 16):
        say(f"redis-benchmark -c 1 -P {pipeline}")
        done = subprocess.run(
            [
                exe,
                "-h",
                "127.0.0.1",
                "-p",
                str(port),
                "-c",
                "1",
                "-n",
                str(requests),
                "-t",
                "set,get",
                "-P",
                str(pipeline),
                "--csv",
            ],
            capture_output=True,
            text=True,
            check=True,
        )
        for row in csv.DictReader(io.StringIO(done.stdout)):
            runs.append(
                {
                    "test": row["test"],
                    "pipeline": pipeline,
                    "rps": float(row["rps"]),
                    "p50_ms": float(row["p50_latency_ms"]),
                }
            )
    common.write_json("redis-benchmark.json", {"requests": requests, "runs": runs})


@contextmanager
def toggled_hiredis() -> Iterator[bool]:
    """hiredis installed if it was not, or removed if it was; put back as it was afterwards."""
    had = hiredis_installed()
    ok = pip("uninstall", "-y", "hiredis") if had else pip("install", "hiredis>=3")
    try:
        yield ok and hiredis_installed() != had
    finally:
        if hiredis_installed() != had and not (
            pip("install", "hiredis>=3") if had else pip("uninstall", "-y", "hiredis")
        ):
            say("could not put hiredis back as it was: check the environment")


@contextmanager
def redis_server() -> Iterator[int]:
    from redis_server import RedisServer

    with RedisServer() as server:
        assert server.port is not None
        yield server.port


def step_e2e(quick: bool) -> None:
    with redis_server() as port:
        e2e_run(port, quick)
        with toggled_hiredis() as toggled:
            if toggled:
                e2e_run(port, quick)
            else:
                say("could not switch hiredis with pip: only one parser measured")
        redis_benchmark(port, quick)


def set_list_100k_args(budget: float) -> list[str] | None:
    """pyperf settings for _set_list at N = 100,000 that fit the budget, from the 10k timings."""
    path = RESULTS / "scaling-10k.json"
    if not path.exists():
        return None
    means = common.pyperf_means(path)
    times = [
        means[f"scaling/_set_list/{who}/10000"]["mean"]
        for who in ("redis_main", "inline")
        if f"scaling/_set_list/{who}/10000" in means
    ]
    if not times:
        return None
    per_call = 10 * max(times)  # both variants run
    for warmups, values in ((1, 3), (1, 2), (0, 2), (0, 1)):
        if 2 * per_call * (warmups + values) <= budget:
            return ["--processes", "1", "--values", str(values), "--warmups", str(warmups), "--loops", "1"]
    return None


def step_scaling(quick: bool) -> None:
    for old in RESULTS.glob("scaling-*.json"):
        old.unlink()
    with redis_server() as port:
        for group, sizes, settings in SCALING_GROUPS:
            if settings[quick] is None:
                continue
            ops = "_pipeline,_get_list,_get_dict,_keys" if group == "100k" else None
            say(f"scaling, N = {sizes}" + (f" ({ops})" if ops else ""))
            args = ["--port", str(port), "--sizes", sizes]
            if ops:
                args += ["--ops", ops]
            pyperf_script("scaling.py", f"scaling-{group}.json", *args, *settings[quick])
        if quick:
            return
        settings_100k = set_list_100k_args(SET_LIST_100K_BUDGET)
        if settings_100k is None:
            say("scaling: _set_list at N = 100000 would not fit its time budget; left out")
            return
        say("scaling, N = 100000 (_set_list, " + " ".join(settings_100k) + ")")
        pyperf_script(
            "scaling.py",
            "scaling-100k-set-list.json",
            "--port",
            str(port),
            "--sizes",
            "100000",
            "--ops",
            "_set_list",
            *settings_100k,
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repetitions: a rough run")
    parser.add_argument(
        "--only", default=",".join(STEPS), help=f"comma-separated steps to run (default: all of {', '.join(STEPS)})"
    )
    args = parser.parse_args()
    steps = [s for s in args.only.split(",") if s]
    unknown = set(steps) - set(STEPS)
    if unknown:
        parser.error(f"unknown steps: {', '.join(sorted(unknown))}")

    started = time.monotonic()
    RESULTS.mkdir(parents=True, exist_ok=True)
    python(BENCH / "build.py")
    common.write_json("machine.json", common.machine())
    for step in STEPS:
        if step in steps:
            begun = time.monotonic()
            globals()[f"step_{step}"](args.quick)
            say(f"{step} took {time.monotonic() - begun:.0f} s")
    python(BENCH / "report.py")
    say(f"done in {time.monotonic() - started:.0f} s; results in {RESULTS}")


if __name__ == "__main__":
    main()
