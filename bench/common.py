"""Shared pieces of the benchmarks: paths, the three variants, machine facts, result files."""

from __future__ import annotations

import json
import os
import platform
import re
import subprocess
import sys
from importlib import metadata
from pathlib import Path
from types import ModuleType
from typing import Any

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
RESULTS = BENCH / "results"
BUILD = BENCH / "build"

# plain.py and standin.py live here, the Cython build of plain.py in build/, the throwaway
# redis-server and sshd (RedisServer, OpenSSHServer) in tools/.
for folder in (BUILD, BENCH, ROOT / "tools"):
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))

VARIANTS = {
    "a": "redis_main (C++ extension)",
    "b": "plain.py (pure Python)",
    "c": "plain.py compiled with Cython 3",
}

# Configuration handed to every constructor; nothing connects until an operation runs.
CONFIG = {"host": "127.0.0.1", "port": 6379}


def load_variant(letter: str) -> ModuleType:
    """The module of variant a, b or c; each has ZenvikRedisMain and a module-level ``redis``."""
    if letter == "a":
        import redis_main

        return redis_main
    if letter == "b":
        import plain

        return plain
    if letter == "c":
        try:
            import plain_cy
        except ImportError as exc:
            raise SystemExit(f"the Cython build of plain.py is missing ({exc}): run `python bench/build.py`") from exc
        return plain_cy
    raise ValueError(f"unknown variant {letter!r}")


def version_of(distribution: str) -> str | None:
    try:
        return metadata.version(distribution)
    except metadata.PackageNotFoundError:
        return None


def _cpu_model() -> str:
    try:
        text = Path("/proc/cpuinfo").read_text(encoding="utf-8", errors="replace")
    except OSError:
        return platform.processor() or "unknown"
    found = re.search(r"^model name\s*:\s*(.+)$", text, re.MULTILINE)
    return found.group(1).strip() if found else (platform.processor() or "unknown")


def _command_version(*args: str) -> str | None:
    try:
        out = subprocess.run(args, capture_output=True, text=True, timeout=10, check=False)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return out.stdout.strip() or None


def machine() -> dict[str, Any]:
    """What the numbers were measured on."""
    try:
        usable = len(os.sched_getaffinity(0))
    except AttributeError:
        usable = os.cpu_count()
    return {
        "cpu_model": _cpu_model(),
        "cpu_count": os.cpu_count(),
        "cpus_usable": usable,
        "platform": platform.platform(),
        "python": sys.version.split()[0],
        "python_build": " ".join(platform.python_build()),
        "python_compiler": platform.python_compiler(),
        "redis_py": version_of("redis"),
        "hiredis": version_of("hiredis"),
        "pyperf": version_of("pyperf"),
        "cython": version_of("Cython"),
        "redis_server": _command_version("redis-server", "--version"),
    }


def write_json(name: str, data: Any) -> Path:
    RESULTS.mkdir(parents=True, exist_ok=True)
    path = RESULTS / name
    path.write_text(json.dumps(data, indent=2, sort_keys=False) + "\n", encoding="utf-8")
    return path


def read_json(name: str) -> Any:
    return json.loads((RESULTS / name).read_text(encoding="utf-8"))


def pyperf_means(path: Path) -> dict[str, dict[str, float]]:
    """name -> {mean, stdev, n} in seconds per call, from a pyperf result file."""
    import pyperf

    suite = pyperf.BenchmarkSuite.load(str(path))
    out: dict[str, dict[str, float]] = {}
    for bench in suite.get_benchmarks():
        values = bench.get_values()
        out[bench.get_name()] = {
            "mean": bench.mean(),
            "median": bench.median(),
            "stdev": bench.stdev() if len(values) > 1 else 0.0,
            "n": len(values),
        }
    return out


class Recorder:
    """Writes, one JSON line per pyperf value, the times of the other blocks of a timing window.

    pyperf calibrates, warms up and keeps the time of the block it is given; the blocks timed
    beside it in the same window (a baseline, a reference) go to this file. Only value workers
    record: the calibration worker's calls and the warmups of every worker are skipped.
    """

    def __init__(self, path: str | None, args: Any) -> None:
        calibrating = bool(getattr(args, "calibrate_loops", False) or getattr(args, "recalibrate_loops", False))
        self.path = path if getattr(args, "worker", False) and not calibrating else None
        self.skip = getattr(args, "warmups", 0) or 0
        self.seen = 0

    def __call__(self, name: str, loops: int, **times: float) -> None:
        self.seen += 1
        if self.path is None or self.seen <= self.skip:
            return
        line = json.dumps({"bench": name, "loops": loops, **times})
        with open(self.path, "a", encoding="utf-8") as out:
            out.write(line + "\n")


def read_windows(path: Path) -> dict[str, list[dict[str, Any]]]:
    """bench name -> the recorded windows of a Recorder file."""
    out: dict[str, list[dict[str, Any]]] = {}
    if path.exists():
        for line in path.read_text(encoding="utf-8").splitlines():
            record = json.loads(line)
            out.setdefault(record["bench"], []).append(record)
    return out
